// Verified item downloads: the resource list request and the batch.
#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <limits>
#include <map>
#include <string_view>
#include <thread>
#include <unordered_set>

#include <fcntl.h>
#include <unistd.h>

#include "cloud/byte_meter.h"
#include "cloud/item_files.h"
#include "cloud/json_text.h"
#include "cloud/private.h"
#include "cloud/shared_transfers.h"
#include "core/format.h"
#include "core/host_calls.h"
#include "net/file_writer.h"
#include "net/transport.h"
#include "net/url_error.h"
#include "platform/log.h"
#include "velmora/encrypt_utils.h"
#include "velmora/networking.h"
#include "velmora/tool.h"

namespace velmora {
namespace {

using detail::cancellationError;

// Formats "done/total"; for example, 3 of 10 gives "3/10". 48 bytes hold the longest int32 and
// size_t values with the slash.
std::string progressText(int32_t done, size_t total) {
    char text[48];
    std::snprintf(text, sizeof text, "%" PRId32 "/%zu", done, total);
    return text;
}

// A host's progress block that throws must not stop the batch's count: the completion waits for
// every item to be counted.
void reportProgress(const QelCloudService::ProgressBlock& progress, int32_t done, size_t total) {
    // Runs the block through callHostBlock, so a throwing block cannot skip the count that
    // follows.
    if (progress)
        detail::callHostBlock("the item batch progress block",
                              [&] { progress(progressText(done, total)); });
}

// Checks of downloaded items (MD5, meta files) compute; they take at most all cores but one, so
// that the transfer loop always has one and a batch does not starve its own downloads. Never
// destroyed: a check may hold the last reference to its service.
dispatch::OperationQueue& itemChecks() {
    // Worker count is max(1, cores - 1): 8 cores give 7, 1 core gives 1, and an unknown count (0)
    // gives 1 as well.
    static auto* queue = new dispatch::OperationQueue(
        std::max(1, static_cast<int>(std::thread::hardware_concurrency()) - 1));
    return *queue;
}

}  // namespace

// Stores the five fields as given; the item size is left unset and is added afterwards with
// setItemSize.
std::shared_ptr<QelItemDownloadModel> QelItemDownloadModel::createWithItemUrl(
    std::string itemUrl, std::string itemSavePath, std::string itemName, std::string itemFileId,
    std::optional<std::string> itemMd5) {
    auto model = std::make_shared<QelItemDownloadModel>();
    model->itemUrl_ = std::move(itemUrl);
    model->itemSavePath_ = std::move(itemSavePath);
    model->itemName_ = std::move(itemName);
    model->itemFileId_ = std::move(itemFileId);
    model->itemMd5_ = std::move(itemMd5);
    return model;
}

// Name and file id separated by "; ", for logs.
std::string QelItemDownloadModel::description() const {
    return detail::formatMessage("%@; %@", {itemName_, itemFileId_});
}

// The state of one batch, held through a shared_ptr by every callback of the batch. Its group is
// entered once per model and left by finishRecord, and finishBatch runs when the count reaches
// zero.
struct QelCloudService::Impl::Batch {
    std::vector<QelItemDownloadModelPtr> models;
    // Kept index for index with models.
    std::vector<std::string> refusals;  // per model: why it is not downloaded, or ""
    // What was fetched, as far as it is known: the resource ids asked for, and per model the one
    // its answer entry names (or ""). Empty for models a host made.
    std::vector<std::string> requested;
    // Each is aligned with models when it is filled; finishBatch reads them only up to the shorter
    // of the two lengths.
    std::vector<std::string> fetched;
    // The root the records were made for: a setup with another root meanwhile leaves the new
    // root's states alone.
    std::string root;
    ProgressBlock progress;
    DownloadCompletion completion;
    dispatch::Group group;

    // Appended to under the writers' lock only.
    std::vector<std::string> successFileIds;
    std::vector<std::string> failFileIds;
    std::vector<std::string> failTexts;

    // Counted and reported under this lock, so the texts leave in increasing order.
    std::mutex progressMutex;
    // Atomic, but always incremented under progressMutex, so each number is reported in order.
    std::atomic<int32_t> completed{0};

    std::shared_ptr<const QelTransferOptions> options;  // absent: none given
    // Given by admitToQuota and returned in finishBatch.
    uint64_t quotaTicket = 0;  // the bytes let in under the store's cap, until the end
    std::unique_ptr<detail::ByteMeter> meter;
    // The id returned by the token's addHandler; finishBatch removes the handler with it.
    uint64_t cancelHandler = 0;
    // The files this batch waits for, each to be left on cancellation.
    struct Lease {
        std::string key;
        uint64_t id;
        std::string fileId;
    };
    std::mutex leaseMutex;
    bool cancelled = false;
    std::vector<Lease> leases;
    // Left on cancellation while another batch still fetches them: that batch records them.
    std::vector<std::string> handedOver;

    // The static empty pointer lets this return a reference that stays valid when there are no
    // options.
    const QelCancellationTokenPtr& token() const {
        static const QelCancellationTokenPtr none;
        return options ? options->cancellationToken() : none;
    }
    // Acts once because of the cancelled flag. The leases are copied under the lock but left
    // outside it, because leave takes leaseMutex again and would deadlock if called while it is
    // held.
    void cancel() {
        std::vector<Lease> left;
        {
            std::lock_guard lock(leaseMutex);
            if (cancelled) return;
            cancelled = true;
            left = leases;
        }
        for (const Lease& lease : left) leave(lease);
    }
    // A lease added after cancel is left at once. A cancellation that lands while runBatch is
    // still joining transfers therefore reaches every file.
    void lease(const Lease& lease) {
        bool late;
        {
            std::lock_guard lock(leaseMutex);
            leases.push_back(lease);
            late = cancelled;
        }
        if (late) leave(lease);
    }
    // Leaves one shared transfer. If other batches still wait for the file, its id goes to
    // handedOver so finishBatch does not mark it for download again. This batch's own failure
    // callback, when it is returned, gets the cancellation error.
    void leave(const Lease& lease) {
        auto departure = detail::SharedTransfers::instance().leave(lease.key, lease.id);
        if (departure.othersWait) {
            std::lock_guard lock(leaseMutex);
            handedOver.push_back(lease.fileId);
        }
        // Not on the caller's thread: a host cancelling should not find our callbacks inside
        // its call.
        if (departure.failure)
            dispatch::globalQueue().async(
                [failure = std::move(departure.failure)] { failure(cancellationError()); });
    }
};

// Same as the full form with default transfer options, and so without cancellation or byte
// progress.
void QelCloudService::downloadItemsWithCloudSourceIds(const std::vector<std::string>& resourceIds,
                                                      ProgressBlock progress,
                                                      DownloadCompletion completion) {
    downloadItemsWithCloudSourceIds(resourceIds, std::move(progress), std::move(completion),
                                    QelTransferOptions());
}

void QelCloudService::downloadItemsWithCloudSourceIds(const std::vector<std::string>& resourceIds,
                                                      ProgressBlock progress,
                                                      DownloadCompletion completion,
                                                      const QelTransferOptions& options) {
    // Copied into a shared_ptr so that the answer callback and the batch keep the options alive
    // after the caller's object is gone.
    auto shared = std::make_shared<const QelTransferOptions>(options);
    // An empty id list ends here with a missing-argument error, before any request is sent.
    if (resourceIds.empty()) {
        if (completion)
            completion(QelTool::errorWithCode(QelErrorCodeMissingArgument,
                                              std::string(detail::kDownloadItemsMethod) +
                                                  "方法中 resourceIdList 为空"),
                       {}, {});
        return;
    }
    detail::AuthorisedRequest request;
    request.method = detail::AuthorisedRequest::Method::Post;
    request.path = "items/v3/resource/list";
    request.body = {{"resourceids", resourceIds}};
    // Marked idempotent, so the transport may send it again under its retry policy.
    request.idempotent = true;
    // A batch cancelled while its file list is coming ends at once, not when the list arrives.
    request.cancellation = options.cancellationToken();
    auto self = shared_from_this();

    // Turns the answer's resource list into models, one per entry, refusing unsafe paths. It then
    // starts the batch, with the ids asked for and the ids each entry names.
    auto onSuccess = [self, resourceIds, progress, completion,
                      options = std::move(shared)](const Json& envelope) {
        // A cancel that lands after the answer arrives still ends the batch before any model is
        // made.
        if (options && options->isCancelled()) {
            if (completion) completion(cancellationError(), {}, {});
            return;
        }
        const Json& data = jsonMemberRef(envelope, "data");
        const Json& list = jsonMemberRef(data, "resource_list");
        // Absent data, a resource_list that is not an array, or an empty list all end with the
        // same failure.
        if (!safeData(data) || !list.is_array() || list.empty()) {
            if (completion)
                completion(
                    QelTool::errorWithCode(QelErrorCodeFailure,
                                           detail::formatMessage("%@ 返回值中 resource_list 为空",
                                                                 {detail::kDownloadItemsMethod})),
                    {}, {});
            return;
        }
        // The root is read when the answer arrives; startBatch stores it again for its root check.
        const std::string root = self->downloadRootPath();
        std::vector<QelItemDownloadModelPtr> models;
        std::vector<std::string> refusals;
        std::vector<std::string> fetched;
        // Made, or refused, already. Entries come grouped by directory: the last one stays open
        // for the look at its entries, and only one, however many a list names.
        std::map<std::string, bool> directories;
        std::string openParent;
        int openDirectory = -1;
        // Each entry becomes exactly one model, refused or not, so the count check below compares
        // the answer's entries with the ids asked for.
        for (const auto& entry : list) {
            const std::string path = detail::stringMember(entry, "path");
            const Json& md5 = jsonMemberRef(entry, "md5");
            std::optional<std::string> expected;
            // An md5 that is not a string leaves the model without a digest, and such a file is
            // accepted without hashing.
            if (md5.is_string()) expected = md5.get<std::string>();
            const size_t slash = path.rfind('/');
            const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
            // A path without a slash has parent "", which is the root itself; its name is the
            // whole path.
            const std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
            // A path outside the root or in the SDK's own files, or one that a directory holds,
            // becomes a failed record; its directories are made without following links.
            std::string refusal;
            if (!detail::isStorableFileId(path)) {
                refusal = detail::formatMessage("%@ 路径超出下载目录", {path});
            } else {
                // Example: entries in "a/b", "a/b", "c" and then "a/b" again. The first opens
                // "a/b", the second reuses the open descriptor, and "c" closes it and opens "c".
                // The last reopens "a/b", because it was recorded as opened. A parent whose first
                // open failed is recorded false and is never tried again.
                auto [known, added] = directories.try_emplace(parent, false);
                if (added || parent != openParent) {
                    if (openDirectory >= 0) ::close(openDirectory);
                    openDirectory = added || known->second
                                        ? detail::openDirectoryBeneath(root, parent, true)
                                        : -1;
                    openParent = parent;
                    if (added) known->second = openDirectory >= 0;
                }
                // A directory that could not be opened refuses the entry, and so does a name that
                // already exists as a directory in it.
                if (openDirectory < 0)
                    refusal = detail::formatMessage("%@ 路径超出下载目录", {path});
                else if (detail::entryIn(openDirectory, name) == detail::EntryKind::Directory)
                    refusal = detail::formatMessage("%@ 路径是一个目录", {path});
            }
            // A refused entry keeps its url and name but gets an empty save path. The batch
            // records it as failed without any transfer.
            models.push_back(QelItemDownloadModel::createWithItemUrl(
                detail::stringMember(entry, "url"),
                refusal.empty() ? platform::appendPathComponent(root, parent) : std::string(), name,
                path, expected));
            refusals.push_back(std::move(refusal));
            // "" when the entry names no resource; finishBatch treats "" as contradicting nothing.
            fetched.push_back(detail::stringMember(entry, "resource_id"));
            const Json& size = jsonMemberRef(entry, "size");
            // Only an unsigned integer size is used, clamped to the int64 maximum. Negative,
            // fractional or text sizes leave the size unset.
            if (size.is_number_unsigned())
                models.back()->setItemSize(static_cast<int64_t>(
                    std::min<uint64_t>(size.get<uint64_t>(), std::numeric_limits<int64_t>::max())));
        }
        // Closes the single descriptor still open after the loop, if there is one.
        if (openDirectory >= 0) ::close(openDirectory);
        // Refused entries count as well. A list longer or shorter than the ids asked for downloads
        // nothing, and both lists are logged.
        if (models.size() != resourceIds.size()) {
            if (completion)
                completion(QelTool::errorWithCode(QelErrorCodeFailure,
                                                  "检测到参数个数和要下载的个数不一致"),
                           {}, {});
            Json returnedPaths = Json::array();
            for (const auto& entry : list)
                returnedPaths.push_back(detail::stringMember(entry, "path"));
            QelTool::errorLog(detail::formatMessage(
                "参数：%@ \n下载返回的内容：%@\n",
                {jsonDescription(Json(resourceIds)), jsonDescription(returnedPaths)}));
            return;
        }
        // The ids asked for become the batch's requested list, and each entry's resource_id
        // becomes its fetched list.
        Impl::startBatch(self, std::move(models), std::move(refusals), progress, completion,
                         options, resourceIds, std::move(fetched));
    };
    // Sent through the renewal, so an expired token can be renewed and the request sent again
    // before failure is reported.
    d_->renewal.send(self, std::move(request), detail::kDownloadItemsMethod, std::move(onSuccess),
                     [completion, token = options.cancellationToken()](const QelErrorPtr& error) {
                         // Cancelled meanwhile, the batch ends as every cancelled batch does.
                         const bool cancelled = token && token->isCancelled();
                         if (completion)
                             completion(cancelled ? cancellationError() : error, {}, {});
                     });
}

void QelCloudService::batchDownloadItemsWithModels(
    const std::vector<QelItemDownloadModelPtr>& models, ProgressBlock progress,
    DownloadCompletion completion) {
    batchDownloadItemsWithModels(models, std::move(progress), std::move(completion),
                                 QelTransferOptions());
}

// Refuses only models with a non-empty file id that isStorableFileId rejects. Host models carry no
// requested or fetched ids, so finishBatch's currency check accepts them when no resource id is
// recorded.
void QelCloudService::batchDownloadItemsWithModels(
    const std::vector<QelItemDownloadModelPtr>& models, ProgressBlock progress,
    DownloadCompletion completion, const QelTransferOptions& options) {
    std::vector<std::string> refusals;
    for (const auto& model : models) {
        const bool refused =
            model && !model->itemFileId().empty() && !isStorableFileId(model->itemFileId());
        refusals.push_back(refused
                               ? detail::formatMessage("%@ 路径超出下载目录", {model->itemFileId()})
                               : std::string());
    }
    Impl::startBatch(shared_from_this(), models, std::move(refusals), std::move(progress),
                     std::move(completion), std::make_shared<const QelTransferOptions>(options));
}

// Builds the batch's shared state, sizes the byte meter, reports "0/N" for multi-model batches,
// and runs the batch on the global queue.
void QelCloudService::Impl::startBatch(const std::shared_ptr<QelCloudService>& service,
                                       std::vector<QelItemDownloadModelPtr> models,
                                       std::vector<std::string> refusals, ProgressBlock progress,
                                       DownloadCompletion completion,
                                       std::shared_ptr<const QelTransferOptions> options,
                                       std::vector<std::string> requested,
                                       std::vector<std::string> fetched) {
    // Reached with an empty model list from batchDownloadItemsWithModels only; the list path has
    // already refused an empty resource list.
    if (models.empty()) {
        if (completion)
            completion(QelTool::errorWithCode(QelErrorCodeMissingArgument,
                                              std::string(detail::kBatchDownloadMethod) +
                                                  "QelItemDownloadModel 数组为空"),
                       {}, {});
        return;
    }
    auto batch = std::make_shared<Batch>();
    batch->models = std::move(models);
    batch->refusals = std::move(refusals);
    batch->requested = std::move(requested);
    batch->fetched = std::move(fetched);
    batch->root = service->downloadRootPath();
    batch->progress = std::move(progress);
    batch->completion = std::move(completion);
    batch->options = std::move(options);
    // The expected total is known only when every model is non-null and has a size. Sizes 100 and
    // 200 give 300, while 100, unset and 200 give -1, and the expected < 0 check keeps it at -1.
    if (batch->options && batch->options->byteProgress()) {
        int64_t expected = 0;
        for (const auto& model : batch->models) {
            if (!model || !model->itemSize() || expected < 0) {
                expected = -1;
                continue;
            }
            expected += *model->itemSize();
        }
        batch->meter = std::make_unique<detail::ByteMeter>(batch->models.size(), expected,
                                                           batch->options->byteProgress());
    }
    const size_t total = batch->models.size();
    // A single-model batch reports no counts; its progress block goes to the transfer itself
    // instead.
    if (total >= 2) reportProgress(batch->progress, 0, total);

    dispatch::globalQueue().async([service, batch] { runBatch(service, batch); });
}

void QelCloudService::Impl::runBatch(const std::shared_ptr<QelCloudService>& service,
                                     const std::shared_ptr<Batch>& batch) {
    // The downloading marks go first, so no end mark of this batch can precede them.
    std::vector<std::string> downloading;
    for (size_t i = 0; i < batch->models.size(); ++i) {
        const auto& model = batch->models[i];
        if (model && batch->refusals[i].empty() && !model->itemFileId().empty())
            downloading.push_back(model->itemFileId());
    }
    detail::StateStore& store = service->d_->store;
    // After a setup with another root, this batch neither takes quota nor touches the new root's
    // states.
    if (store.root() == batch->root) {
        // Room under the store's byte cap is made before anything is fetched, or the batch ends.
        if (QelErrorPtr refused =
                admitToQuota(*service, batch->models, batch->refusals, batch->quotaTicket)) {
            QelTool::errorLog(QelTool::errorMessage(refused));
            if (batch->completion)
                dispatch::mainQueue().async(
                    [completion = batch->completion, refused] { completion(refused, {}, {}); });
            return;
        }
        store.setStates(downloading, QelFileStateDownloading, {});
    }

    // The handler holds the batch weakly, so a long-lived token does not keep a finished batch
    // alive.
    if (const auto& token = batch->token()) {
        std::weak_ptr<Batch> weak = batch;
        batch->cancelHandler = token->addHandler([weak] {
            if (auto running = weak.lock()) running->cancel();
        });
    }

    const auto& self = service;
    const std::shared_ptr<detail::Transport> net = detail::sharedTransport();
    const bool single = batch->models.size() == 1;
    for (size_t i = 0; i < batch->models.size(); ++i) {
        QelItemDownloadModelPtr model = batch->models[i];
        // A null model is replaced by an empty one. With empty name and file id, its outcome is
        // counted but nothing about it is recorded.
        if (!model) model = std::make_shared<QelItemDownloadModel>();
        // Entered for every model, refused ones included, before any of its callbacks can leave
        // the group.
        batch->group.enter();
        // A refused model is recorded as failed and counted at once, with no transfer.
        if (!batch->refusals[i].empty()) {
            QelTool::errorLog(batch->refusals[i]);
            {
                const auto held = store.writersLock();
                batch->failTexts.push_back(batch->refusals[i]);
                if (!model->itemFileId().empty()) batch->failFileIds.push_back(model->itemFileId());
            }
            finishRecord(batch);
            continue;
        }
        // Only a single-model batch forwards its progress block into the transfer; larger batches
        // report item counts instead.
        ProgressBlock progress = single ? batch->progress : ProgressBlock();
        // Records a failure once per waiter. A digest mismatch gets its "MD5" text, and any other
        // error records the bare item name.
        auto failed = [self, batch, model](const QelErrorPtr& error) {
            if (detail::isDigestMismatch(error)) {
                // The file never got its name: whatever was at the target is still there.
                recordMismatch(*self, batch, model);
            } else {
                platform::systemLog("道具下载保存失败");
                const auto held = self->d_->store.writersLock();
                if (!model->itemName().empty()) batch->failTexts.push_back(model->itemName());
                if (!model->itemFileId().empty()) batch->failFileIds.push_back(model->itemFileId());
            }
            finishRecord(batch);
        };
        detail::TransferWaiter waiter;
        waiter.failure = std::move(failed);
        // With a digest, a transfer that succeeds has already matched it, so the check records the
        // file as accepted without hashing it again.
        if (model->itemMd5()) {
            // Checked while it is written: it reaches its name only with the right digest.
            waiter.success = [self, batch, model] {
                itemChecks().async([self, batch, model] {
                    recordAccepted(*self, batch, model);
                    self->saveMetaDataWithModel(model);
                    finishRecord(batch);
                });
            };
        } else {
            // Without a digest, verifyItemMD5WithModel accepts the file at once, because it has
            // nothing to compare.
            waiter.success = [self, batch, model] {
                itemChecks().async([self, batch, model] {
                    if (self->verifyItemMD5WithModel(model, batch->successFileIds,
                                                     batch->failFileIds, batch->failTexts))
                        self->saveMetaDataWithModel(model);
                    finishRecord(batch);
                });
            };
        }
        // Byte counts are reported by model index, so the meter can sum the per-file progress.
        if (batch->meter)
            waiter.bytes = [batch, i](int64_t written) { batch->meter->update(i, written); };
        // One transfer per file and version, whichever batches wait for it.
        const std::string key =
            platform::appendPathComponent(model->itemSavePath(), model->itemName()) + "\n" +
            model->itemUrl() + "\n" + model->itemMd5().value_or("");
        // The starting lambda gets a waiter named everyone and wires its success, failure and byte
        // callbacks into a single download request. The id returned identifies this batch's place
        // under the key.
        const uint64_t id = detail::SharedTransfers::instance().join(
            key, std::move(waiter),
            [net, model, progress = std::move(progress)](detail::TransferWaiter everyone) {
                detail::DownloadRequest request;
                request.url = model->itemUrl();
                request.directoryPath = model->itemSavePath();
                request.fileName = model->itemName();
                request.md5 = model->itemMd5();
                request.maximumSize = model->itemSize();
                request.progress = progress;
                request.success = [success = std::move(everyone.success)](const std::string&) {
                    success();
                };
                request.failure = std::move(everyone.failure);
                request.bytes = std::move(everyone.bytes);
                return net->download(std::move(request));
            });
        // The lease is taken after the join, and lease leaves it at once when the batch is already
        // cancelled.
        batch->lease({key, id, model->itemFileId()});
    }
    // Runs finishBatch on the global queue once every model's finishRecord has run.
    batch->group.notify(dispatch::globalQueue(), [self, batch] { finishBatch(*self, batch); });
}

// Records the file id as succeeded under the store's writers lock, the same lock finishBatch takes
// to copy the lists.
void QelCloudService::Impl::recordAccepted(QelCloudService& service,
                                           const std::shared_ptr<Batch>& batch,
                                           const QelItemDownloadModelPtr& model) {
    {
        const auto held = service.d_->store.writersLock();
        if (!model->itemFileId().empty()) batch->successFileIds.push_back(model->itemFileId());
    }
    platform::systemLog("道具下载保存成功");
}

// The file id and an "MD5" text are recorded together under the writers lock, so finishBatch never
// sees one without the other.
void QelCloudService::Impl::recordMismatch(QelCloudService& service,
                                           const std::shared_ptr<Batch>& batch,
                                           const QelItemDownloadModelPtr& model) {
    {
        const auto held = service.d_->store.writersLock();
        if (!model->itemFileId().empty()) batch->failFileIds.push_back(model->itemFileId());
        if (!model->itemName().empty())
            batch->failTexts.push_back(
                detail::formatMessage("%@ MD5值比对不一致", {model->itemName()}));
    }
    platform::systemLog("道具下载MD5值比对不一致");
}

// The progress report comes before the leave. The last model's report therefore always precedes
// finishBatch, which runs only once the group is empty.
void QelCloudService::Impl::finishRecord(const std::shared_ptr<Batch>& batch) {
    const size_t total = batch->models.size();
    if (total >= 2) {
        std::lock_guard lock(batch->progressMutex);
        const int32_t done = batch->completed.fetch_add(1) + 1;
        reportProgress(batch->progress, done, total);
    }
    batch->group.leave();
}

// Copies the results, detaches from the token, and frees the quota. It then chooses the batch
// error, updates states when the root is unchanged, saves, and calls the completion on the main
// queue.
void QelCloudService::Impl::finishBatch(QelCloudService& service,
                                        const std::shared_ptr<Batch>& batch) {
    detail::StateStore& store = service.d_->store;
    std::vector<std::string> succeeded, failed, texts;
    {
        // Copied under the writers lock, because late check tasks could still be appending to
        // these lists.
        const auto held = store.writersLock();
        succeeded = batch->successFileIds;
        failed = batch->failFileIds;
        texts = batch->failTexts;
    }
    // Removed first, so a cancel from here on no longer reaches this batch.
    if (const auto& token = batch->token()) token->removeHandler(batch->cancelHandler);
    bool cancelled;
    // The failed ids become need-download, except the ones handed over to another batch, which
    // that batch records. The completion still lists them all as failed.
    std::vector<std::string> needDownload = failed;
    {
        std::lock_guard lock(batch->leaseMutex);
        cancelled = batch->cancelled;
        // Still downloading, for another batch, which records how that ends.
        std::erase_if(needDownload, [&](const std::string& fileId) {
            return std::find(batch->handedOver.begin(), batch->handedOver.end(), fileId) !=
                   batch->handedOver.end();
        });
    }
    if (batch->meter) batch->meter->finish();
    service.d_->quota.release(batch->quotaTicket);
    QelErrorPtr error;
    // Cancellation wins over failure texts: a cancelled batch always reports the cancellation
    // error.
    if (cancelled) {
        error = cancellationError();
    } else if (!texts.empty()) {
        std::string joined;
        // Texts are joined with commas: "a.png,b.png" becomes "a.png,b.png" followed by the
        // failure suffix.
        for (size_t i = 0; i < texts.size(); ++i) joined += (i ? "," : "") + texts[i];
        error = QelTool::errorWithCode(QelErrorCodeFailure, joined + "下载失败！");
    }
    if (store.root() == batch->root) {
        // Verified bytes of another resource than the one the entry now names (an id the host
        // kept from an older list) are not the item: it stays to be downloaded.
        std::map<std::string, std::string> fetchedFor;
        for (size_t i = 0; i < batch->fetched.size() && i < batch->models.size(); ++i)
            if (batch->models[i] && !batch->fetched[i].empty())
                fetchedFor.emplace(batch->models[i]->itemFileId(), batch->fetched[i]);
        const std::unordered_set<std::string_view> requested(batch->requested.begin(),
                                                             batch->requested.end());
        // A store entry with no resource contradicts nothing. Otherwise a model's fetched id must
        // equal the entry's current one, or the current id must be among the requested ids; a host
        // batch, with none requested, accepts any. Fetched "r1" against a current "r2" keeps the
        // file to download.
        const auto isCurrent = [&](const std::string& fileId, const std::string& current) {
            if (current.empty()) return true;  // an entry without a resource contradicts nothing
            const auto named = fetchedFor.find(fileId);
            if (named != fetchedFor.end()) return named->second == current;
            return requested.empty() || requested.count(current) > 0;
        };
        // setDownloaded returns the ids it found out of date, and each one gets a warning.
        for (const auto& fileId : store.setDownloaded(succeeded, isCurrent))
            QelTool::warningLog(
                detail::formatMessage("%@ 下载的不是最新的资源，仍需下载", {fileId}));
        store.setStates(needDownload, QelFileStateNeedsDownload, std::nullopt);
        // Only the ids that succeeded are marked used.
        store.markUsed(succeeded);
        // Saved before the host hears of it, so a completion never runs ahead of the file. The
        // save syncs first: the accepted files reach the disk before their 3 does.
        store.saveInfo();
    }
    // The completion receives the full failed list, handed-over ids included, together with the
    // chosen error.
    if (batch->completion) {
        dispatch::mainQueue().async(
            [completion = batch->completion, error, succeeded = std::move(succeeded),
             failed = std::move(failed)] { completion(error, succeeded, failed); });
    }
}

// A null model returns false without recording anything. Without a digest the file is accepted
// unread. A digest that is unreadable or different removes the file and records a failure. The
// lists are appended to under the store's writers lock.
bool QelCloudService::verifyItemMD5WithModel(const QelItemDownloadModelPtr& model,
                                             std::vector<std::string>& successFileIds,
                                             std::vector<std::string>& failFileIds,
                                             std::vector<std::string>& failItemNameArray) {
    if (!model) return false;
    const std::string path =
        platform::appendPathComponent(model->itemSavePath(), model->itemName());
    // No expected digest means the file is accepted without hashing it.
    bool accepted = !model->itemMd5().has_value();
    if (!accepted) {
        const auto digest = QelEncryptUtils::getFileMD5WithPath(path);
        // A file that cannot be read gives no digest and counts as a mismatch.
        accepted = digest && *digest == *model->itemMd5();
    }
    if (accepted) {
        {
            const auto held = d_->store.writersLock();
            if (!model->itemFileId().empty()) successFileIds.push_back(model->itemFileId());
        }
        platform::systemLog("道具下载保存成功");
        return true;
    }
    // Only a file of ours goes; a directory at that path is not the download's.
    ::unlink(path.c_str());
    {
        const auto held = d_->store.writersLock();
        if (!model->itemFileId().empty()) failFileIds.push_back(model->itemFileId());
        if (!model->itemName().empty())
            failItemNameArray.push_back(
                detail::formatMessage("%@ MD5值比对不一致", {model->itemName()}));
    }
    platform::systemLog("道具下载MD5值比对不一致");
    return false;
}

}  // namespace velmora
