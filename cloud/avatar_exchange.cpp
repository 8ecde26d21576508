// Moving avatars between the device and the cloud: default avatars, storing one avatar, avatar
// info, uploads.

#include <cerrno>
#include <string>

#include "cloud/guarded_handler.h"
#include "cloud/json_text.h"
#include "cloud/private.h"
#include "core/atomic_file.h"
#include "core/format.h"
#include "core/host_files.h"
#include "velmora/networking.h"
#include "velmora/tool.h"

namespace velmora {
namespace {

// Method labels handed to the guarded runs, to the renewal's send and into error texts. Each one
// names the public method that uses it, so a log or an error points back to that entry.
constexpr const char* kAvatarInfoMethod = "getAvatarInfoWithAvatarId:completion:";
constexpr const char* kSaveAvatarMethod = "saveAvatarInfoWithAvatarId:completion:";
constexpr const char* kUploadPathMethod = "uploadAvatarInfoWithAvatarPath:completion:";
constexpr const char* kUploadFormMethod = "uploadAvatarInfoWithFormModelArray:completion:";

using detail::failure;

// The failure saveAvatarInfoWithAvatarId reports for an id that fails isPlainName; the message
// carries the rejected id itself.
QelErrorPtr unsafeIdError(const std::string& avatarId) {
    return failure(detail::formatMessage("avatarId %@ 不能用作目录名", {avatarId}));
}

// A directory name and nothing more: an id from the cloud must not lead outside the avatar root.
bool isPlainName(const std::string& name) {
    // The set is built with an explicit length of 2 so that it holds both '/' and the NUL byte; a
    // plain literal would stop at the NUL and leave only '/'. Examples: "a/b" and ".." are
    // refused, "abc" and "a.b" pass, and "" is refused.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

// Ids arrive as JSON values; numbers are taken by their text.
std::optional<std::string> idText(const Json& id) {
    // A string id is taken as it is, and an integer by its JSON text, so 42 becomes "42". A float
    // such as 4.5, a bool, null, an array or an object gives no id.
    if (id.is_string()) return id.get<std::string>();
    if (id.is_number_integer()) return id.dump();
    return std::nullopt;
}

}  // namespace

// Follows the current download root, so a setup with another root moves every avatar path with it.
std::string QelCloudService::avatarRootPath() {
    return platform::appendPathComponent(downloadRootPath(), "GAvatarList");
}

// Gives a path only for a name that isPlainName accepts, which always lies directly under the
// avatar root; an empty name gives none too.
std::optional<std::string> QelCloudService::avatarPathWithName(const std::string& name) {
    if (!isPlainName(name)) return std::nullopt;
    return platform::appendPathComponent(avatarRootPath(), name);
}

// Removes the whole avatar root, and with it every stored avatar, not one avatar's directory.
void QelCloudService::removeOldAvatarInfo() {
    QelTool::removeFile(avatarRootPath());
}

// Saves every avatar id in the project's list concurrently and calls the completion once all the
// saves have ended. A failed save only leaves the group, so the completion receives nullptr in
// every case.
void QelCloudService::downloadDefaultAvatarsIfNeedWithCompletion(ErrorCompletion completion) {
    const auto project = projectJsonModel();
    // Covers three cases: no project yet, a project without an id list, and an empty list.
    const bool noIds = !project || !project->avatarIdList() || project->avatarIdList()->empty();
    if (!isDownloadDefaultAvatars() || noIds) {
        if (completion) completion(nullptr);
        QelTool::normalLog("Avatar不需要更新！！");
        return;
    }
    // The queued tasks hold the service, so it outlives them even after destroy has dropped the
    // shared instance.
    auto self = shared_from_this();
    dispatch::Group group;
    // A non-text id or an unsafe one is skipped without entering the group. An empty text passes
    // this check on purpose and reaches the save, whose fetch reports it as missing.
    for (const Json& id : *project->avatarIdList()) {
        const auto text = idText(id);
        if (!text || (!text->empty() && !isPlainName(*text))) {
            QelTool::errorLog(
                detail::formatMessage("avatarId %@ 不能用作目录名，已跳过", {jsonDescription(id)}));
            continue;
        }
        // Entered before the task is queued, so the group cannot report empty in between.
        group.enter();
        // Each save runs on the global queue and leaves the group from its completion, whatever
        // error that completion carries.
        dispatch::globalQueue().async([self, group, avatarId = *text]() mutable {
            self->saveAvatarInfoWithAvatarId(
                avatarId, [group](const QelErrorPtr&) mutable { group.leave(); });
        });
    }
    // Runs on the global queue once every entered save has left the group.
    group.notify(dispatch::globalQueue(), [completion] {
        QelTool::normalLog("Avatar信息下载结束！！");
        if (completion) completion(nullptr);
    });
}

// Fetches the avatar's info, writes its description atomically as avatar.json in the avatar's own
// directory, and then downloads the icon to avatar.png through a one-model batch.
void QelCloudService::saveAvatarInfoWithAvatarId(const std::string& avatarId,
                                                 ErrorCompletion completion) {
    // An empty id is left to the fetch, which reports it as missing.
    if (!avatarId.empty() && !isPlainName(avatarId)) {
        if (completion) completion(unsafeIdError(avatarId));
        return;
    }
    auto self = shared_from_this();
    // Wrapped so that the completion can fire only once, even if the guarded block and its
    // thrown-error handler both reach it.
    completion = detail::onceOnly(std::move(completion));
    getAvatarInfoWithAvatarId(avatarId, [self, avatarId, completion](const QelErrorPtr& error,
                                                                     const Json& info) {
        // Anything thrown inside the first block reaches the completion through the second block,
        // never the caller of the fetch.
        detail::runGuarded(
            kSaveAvatarMethod,
            [&] {
                if (error) {
                    if (completion) completion(error);
                    return;
                }
                // Both values must be non-empty; a missing icon_url in the answer arrives here as
                // "".
                const std::string json = detail::stringMember(info, "json");
                const std::string icon = detail::stringMember(info, "icon");
                if (json.empty() || icon.empty()) {
                    if (completion) completion(failure("avatarJson或者iconUrl 不能为空"));
                    return;
                }
                // The optional always holds a value at this point. An empty id has already ended
                // at the fetch error, and any other id passed isPlainName at the top of the
                // method.
                const std::string directory = *self->avatarPathWithName(avatarId);
                // Created only when absent; the check that follows refuses anything at that path
                // that is not a real directory.
                if (!QelTool::isExist(directory)) QelTool::createPath(directory);
                if (!detail::isRealDirectory(directory)) {
                    // A link there would take both files wherever it points.
                    if (completion)
                        completion(failure(detail::formatMessage("%@ 不是形象目录", {directory})));
                    return;
                }
                // A description that did not reach the disk is no stored avatar.
                if (!detail::writeFileAtomically(
                        platform::appendPathComponent(directory, "avatar.json"), json, false)) {
                    // Falls back to EIO when errno is 0, so the error never carries a zero code.
                    if (completion) completion(makePOSIXError(errno ? errno : EIO));
                    return;
                }
                // The model has an empty file id, so the batch makes no state record for it. It
                // also has no MD5, so the check accepts the file without hashing it.
                auto model = QelItemDownloadModel::createWithItemUrl(icon, directory, "avatar.png",
                                                                     "", std::nullopt);
                // No progress block is passed, and the batch's success and failure lists are
                // dropped: the completion learns only the batch's error.
                self->batchDownloadItemsWithModels(
                    {model}, nullptr,
                    [completion](const QelErrorPtr& downloadError, const std::vector<std::string>&,
                                 const std::vector<std::string>&) {
                        if (completion) completion(downloadError);
                    });
            },
            [&](const QelErrorPtr& thrown) {
                if (completion) completion(thrown);
            });
    });
}

// Asks with fullIcon off, so the result holds only "json" and "icon". An empty id ends here with a
// missing-argument error and the absent value.
void QelCloudService::getAvatarInfoWithAvatarId(const std::string& avatarId,
                                                ValueCompletion completion) {
    if (avatarId.empty()) {
        if (completion)
            completion(QelTool::errorWithCode(QelErrorCodeMissingArgument,
                                              "getAvatarOnlineWithAvatarId 参数 avatarId 为空"),
                       absentJson());
        return;
    }
    Impl::queryAvatar(shared_from_this(), kAvatarInfoMethod, avatarId, false,
                      std::move(completion));
}

// Sends an authorised avatar query whose answer is capped at the description byte limit. It turns
// data.data into description text and returns {"json", "icon"}, plus "icon_full" when fullIcon is
// set.
void QelCloudService::Impl::queryAvatar(const std::shared_ptr<QelCloudService>& service,
                                        const char* method, const std::string& avatarId,
                                        bool fullIcon, ValueCompletion completion) {
    detail::AuthorisedRequest request;
    request.path = "items/v3/avatar/query";
    request.parameters = {{"avatarid", avatarId}};
    request.maxAnswerBytes = detail::kMaxDescriptionAnswerBytes;
    // Makes the success path and the failure path share a completion that can fire only once.
    completion = detail::onceOnly(std::move(completion));
    service->d_->renewal.send(
        service, std::move(request), method,
        [completion, fullIcon, method](const Json& envelope) {
            // With no completion there is nothing to report, so the answer is not parsed at all.
            if (!completion) return;
            detail::runGuarded(
                method,
                [&] {
                    const Json& data = jsonMemberRef(envelope, "data");
                    if (!safeData(data)) {
                        completion(failure("getAvatarOnlineWithAvatarId 返回值Data无数据"),
                                   absentJson());
                        return;
                    }
                    // Set by descriptionText to choose between the "too large" message and the
                    // "malformed" one when no text comes back.
                    bool tooLarge = false;
                    const auto text =
                        detail::descriptionText(jsonMemberRef(data, "data"), tooLarge);
                    if (!text) {
                        completion(
                            failure(tooLarge
                                        ? detail::descriptionTooLarge(
                                              "getAvatarOnlineWithAvatarId 返回的 avatarJson")
                                        : "getAvatarOnlineWithAvatarId 返回的 avatarJson 异常"),
                            absentJson());
                        return;
                    }
                    // A missing icon_url becomes "". The result still succeeds, and
                    // saveAvatarInfoWithAvatarId then refuses it.
                    Json result{{"json", *text}, {"icon", detail::stringMember(data, "icon_url")}};
                    // Only callers that ask for fullIcon get icon_full; when the answer lacks it,
                    // it is "".
                    if (fullIcon) result["icon_full"] = detail::stringMember(data, "icon_full_url");
                    completion(nullptr, result);
                },
                [&](const QelErrorPtr& error) { completion(error, absentJson()); });
        },
        [completion](const QelErrorPtr& error) {
            if (completion) completion(error, absentJson());
        });
}

// Reads the icon and the description from the avatar directory and checks that the description
// parses. It then uploads the icon as a re-encoded PNG part and the description text as a second
// part.
void QelCloudService::uploadAvatarInfoWithAvatarPath(const std::string& avatarPath,
                                                     StringCompletion completion) {
    if (avatarPath.empty()) {
        if (completion)
            completion(
                QelTool::errorWithCode(QelErrorCodeMissingArgument,
                                       std::string(kUploadPathMethod) + "参数 avatarPath 为空"),
                std::nullopt);
        return;
    }
    // Read as the avatar store reads them: no links, no waiting on a FIFO, bounded. The icon
    // goes as a freshly encoded PNG, whatever the file held.
    std::optional<QelBytes> png;
    // A missing file, an oversized file or bytes that do not decode as an image all leave png
    // empty. Each of these ends as the "incomplete" failure below.
    if (const auto icon = detail::readAvatarFile(avatarPath, detail::kAvatarIconName,
                                                 detail::kMaxIconFileBytes)) {
        if (auto image = QelImage::iconWithData(QelBytes(icon->begin(), icon->end())))
            png = image->pngData();
    }
    const auto description = detail::readAvatarDescription(avatarPath);
    if (!png || !description) {
        if (completion) completion(failure("avatar信息必须完整才能上传"), std::nullopt);
        return;
    }
    // Sent as it is, but only when the store could read it back.
    std::string why;
    // The parser explains a refusal through why, and that reason is appended to the error text.
    if (isAbsent(detail::parseAvatarDescription(*description, &why))) {
        if (completion) completion(failure("avatar.json 异常，不能上传：" + why), std::nullopt);
        return;
    }
    // Part order: icon_full as avatar_full.png first, then "data" carrying the unchanged
    // description text.
    uploadAvatarInfoWithFormModelArray(
        {detail::pngPart("icon_full", "avatar_full.png", std::move(*png)),
         detail::textPart("data", *description)},
        std::move(completion));
}

// Posts the parts as a multipart request to the avatar create path and returns data.avatar_id as
// text.
void QelCloudService::uploadAvatarInfoWithFormModelArray(
    const std::vector<QelMultipartFormModel>& formModels, StringCompletion completion) {
    // An empty part list ends here with a missing-argument error, and nothing is sent.
    if (formModels.empty()) {
        if (completion)
            completion(
                QelTool::errorWithCode(QelErrorCodeMissingArgument,
                                       std::string(kUploadFormMethod) + "参数 formModelArray 为空"),
                std::nullopt);
        return;
    }
    detail::AuthorisedRequest request;
    request.method = detail::AuthorisedRequest::Method::Multipart;
    request.path = "items/v3/avatar/create";
    request.parts = formModels;
    completion = detail::onceOnly(std::move(completion));
    d_->renewal.send(
        shared_from_this(), std::move(request), kUploadFormMethod,
        [completion](const Json& envelope) {
            if (!completion) return;
            detail::runGuarded(
                kUploadFormMethod,
                [&] {
                    const Json data = jsonMember(envelope, "data");
                    if (!safeData(data)) {
                        completion(failure("avatar信息上传返回值Data无数据"), std::nullopt);
                        return;
                    }
                    // A numeric avatar_id comes back as its text. Any other kind, or a missing
                    // one, comes back as no id, yet the error is still nullptr.
                    completion(nullptr, idText(jsonMember(data, "avatar_id")));
                },
                [&](const QelErrorPtr& error) { completion(error, std::nullopt); });
        },
        [completion](const QelErrorPtr& error) {
            if (completion) completion(error, std::nullopt);
        });
}

}  // namespace velmora
