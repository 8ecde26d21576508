/*
 * Manages the avatars stored on disk. It lists the built-in and custom avatar directories as
 * models, fetches each avatar's item files through a loader and adds them to its engine avatar,
 * and saves, moves and deletes avatar directories. One shared instance holds the configuration,
 * the loader and both model lists under mutex_. Methods that need several of these read each
 * through its locked getter before taking the lock for their own step. Listing runs on a
 * background queue. Loading an item set is a chain of up to two fetches whose completions run
 * wherever the loader calls them. Saving first gives the model a directory below the right root,
 * then lets the model write its files.
 */
#include "velmora/resource_kit.h"

#include <cstdio>
#include <filesystem>
#include <set>
#include <system_error>

#include "core/format.h"
#include "core/host_files.h"
#include "core/shared_instance.h"
#include "engine/avatar.h"
#include "engine/item.h"
#include "net/url_error.h"
#include "platform/clock.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "resources/needed_items.h"
#include "resources/private.h"
#include "velmora/avatar_helper.h"
#include "velmora/tool.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// Prefixes for the error messages of the load and save entry points.
constexpr const char* kLoadSelector = "loadAvatarBaseItemsWithAvatarModel:progress:completion:";
constexpr const char* kSaveSelector = "saveAvatarModel:avatarJson:";

detail::SharedInstance<QelResourceKit> gSharedKit;

// Returns the last component with trailing slashes ignored: "items/hair.bundle/" gives
// "hair.bundle", "///" gives "/", and a name with no slash comes back whole.
std::string lastPathComponent(const std::string& path) {
    if (path.empty()) return {};
    size_t end = path.find_last_not_of('/');
    if (end == std::string::npos) return "/";
    size_t start = path.rfind('/', end);
    return path.substr(start == std::string::npos ? 0 : start + 1,
                       end - (start == std::string::npos ? 0 : start + 1) + 1);
}

// Drops only the last extension: "a.b.c" gives "a.b". A name whose only dot is the first
// character, such as ".cfg", is returned unchanged.
std::string withoutExtension(const std::string& name) {
    const size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// The same directory whatever the spelling; "" when it cannot be resolved.
std::string canonical(const std::string& path) {
    if (path.empty()) return {};
    std::error_code ec;
    // weakly_canonical resolves links and dot components in the part of the path that exists, so
    // two spellings of one directory compare equal. Trailing slashes are then cut, except for "/"
    // itself.
    auto resolved = fs::weakly_canonical(fs::path(path), ec);
    if (ec) return {};
    std::string text = resolved.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// True when anything, a dangling link included, is at the path.
bool isTaken(const std::string& path) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as present and is never
    // written over.
    return !path.empty() && fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

// An avatar directory the store may move or remove: a directory of its own (no link) holding a
// regular "avatar.json", and none of the directories that must never go, whatever a model names.
bool isStoredAvatarDirectory(const std::string& path, const std::set<std::string>& roots) {
    // Besides the description check, the resolved path must not be "/", a root or the Documents
    // directory, so a model naming one of these cannot have it moved or removed.
    if (!detail::holdsAvatarDescription(path)) return false;
    const std::string target = canonical(path);
    return !target.empty() && target != "/" && !roots.count(target) &&
           target != canonical(platform::documentsDirectory());
}

// The store's custom root and built-in root (when set), resolved.
std::set<std::string> rootsOf(QelResourceKit& kit) {
    std::set<std::string> roots{canonical(kit.customAvatarRootPath())};
    const auto settings = kit.config();
    if (settings && !settings->buildInAvatarsPath().empty())
        roots.insert(canonical(settings->buildInAvatarsPath()));
    // A root that could not be resolved yields "", which is dropped so that no empty entry can
    // match.
    roots.erase(std::string());
    return roots;
}

// The directory holding `path`, resolved; "" when there is none.
std::string canonicalParent(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const std::string parent = fs::path(path).parent_path().string();
    return parent.empty() ? std::string() : canonical(parent);
}

}  // namespace

// ---- Shared instance and fields ----

QelResourceKit::QelResourceKit() = default;
QelResourceKit::~QelResourceKit() = default;

std::shared_ptr<QelResourceKit> QelResourceKit::sharedManager() {
    return gSharedKit.get([] { return std::shared_ptr<QelResourceKit>(new QelResourceKit()); });
}

void QelResourceKit::destroy() {
    // The models' release writes log lines.
    gSharedKit.reset();
}

void QelResourceKit::setupWithConfig(const QelResourceManageConfig& config,
                                     std::shared_ptr<QelResourceFactoryProtocol> resourceLoader) {
    {
        // The lock covers only this block, because loaderService() below calls resourceLoader(),
        // which locks mutex_ again.
        std::lock_guard lock(mutex_);
        config_ = config;
        resourceLoader_ = std::move(resourceLoader);
        customAvatarRootPath_ = config.customAvatarRootPath();
    }
    // Asked from the service's threads: a store that is gone can no longer tell.
    std::weak_ptr<QelResourceKit> weak = weak_from_this();
    loaderService()->setNeededFileIdsBlock([weak]() -> std::optional<std::vector<std::string>> {
        auto kit = weak.lock();
        if (!kit) return std::nullopt;
        return kit->neededFileIds();
    });
}

std::shared_ptr<QelCloudService> QelResourceKit::loaderService() const {
    // A loader of the built-in factory type brings its own cloud service; any other loader, or
    // none, uses the shared service.
    if (auto factory = std::dynamic_pointer_cast<QelResourceFactory>(resourceLoader()))
        return factory->service();
    return QelCloudService::sharedService();
}

std::vector<std::string> QelResourceKit::neededFileIds() {
    // The roots are passed unresolved. customAvatarRootPath() fills in its default when none is
    // set.
    std::vector<std::string> roots{customAvatarRootPath(), loaderService()->avatarRootPath()};
    if (const auto settings = config(); settings && !settings->buildInAvatarsPath().empty())
        roots.push_back(settings->buildInAvatarsPath());
    // With no default list, only the items of the stored avatars are needed.
    const auto defaults = QelAvatarHelper::shareHelper()->defaultFileIds();
    return resources::itemsNeededByStoredAvatars(roots,
                                                 defaults.value_or(std::vector<std::string>()));
}

// Caller holds mutex_. The default root under Documents is stored on first use, so later calls
// return the same path.
std::string QelResourceKit::customRootLocked() {
    if (customAvatarRootPath_.empty())
        customAvatarRootPath_ =
            platform::appendPathComponent(platform::documentsDirectory(), "avatarsData");
    return customAvatarRootPath_;
}

std::string QelResourceKit::customAvatarRootPath() {
    std::lock_guard lock(mutex_);
    return customRootLocked();
}

void QelResourceKit::setCustomAvatarRootPath(std::string path) {
    std::lock_guard lock(mutex_);
    customAvatarRootPath_ = std::move(path);
}

std::optional<QelResourceKit::ModelList> QelResourceKit::buildinAvatars() const {
    std::lock_guard lock(mutex_);
    return buildinAvatars_;
}

void QelResourceKit::setBuildinAvatars(std::optional<ModelList> models) {
    // old is declared before the lock, so it is destroyed after the lock is released, and the
    // replaced models are freed, and log, outside mutex_.
    std::optional<ModelList> old;
    std::lock_guard lock(mutex_);
    old.swap(buildinAvatars_);
    buildinAvatars_ = std::move(models);
}

std::optional<QelResourceKit::ModelList> QelResourceKit::customAvatars() const {
    std::lock_guard lock(mutex_);
    return customAvatars_;
}

void QelResourceKit::setCustomAvatars(std::optional<ModelList> models) {
    std::optional<ModelList> old;
    std::lock_guard lock(mutex_);
    old.swap(customAvatars_);
    customAvatars_ = std::move(models);
}

std::optional<QelResourceKit::ModelList> QelResourceKit::avatarModels() const {
    std::lock_guard lock(mutex_);
    // Returns nullopt only when neither list is set; otherwise the built-in models come first,
    // then the custom ones.
    if (!buildinAvatars_ && !customAvatars_) return std::nullopt;
    ModelList all;
    if (buildinAvatars_) all = *buildinAvatars_;
    if (customAvatars_) all.insert(all.end(), customAvatars_->begin(), customAvatars_->end());
    return all;
}

std::optional<QelResourceManageConfig> QelResourceKit::config() const {
    std::lock_guard lock(mutex_);
    return config_;
}

void QelResourceKit::setConfig(std::optional<QelResourceManageConfig> config) {
    std::lock_guard lock(mutex_);
    config_ = std::move(config);
}

std::shared_ptr<QelResourceFactoryProtocol> QelResourceKit::resourceLoader() const {
    std::lock_guard lock(mutex_);
    return resourceLoader_;
}

void QelResourceKit::setResourceLoader(std::shared_ptr<QelResourceFactoryProtocol> resourceLoader) {
    std::lock_guard lock(mutex_);
    resourceLoader_ = std::move(resourceLoader);
}

// ---- Listing ----

void QelResourceKit::getAvatarListWithCompletion(ListCompletion completion) {
    if (!config()) {
        QelTool::errorLog("QelResource 加载形象数据前需要先设置配置信息！！！");
        // With no configuration the completion runs at once, on the caller's thread, with no list.
        if (completion) completion(std::nullopt);
        return;
    }
    // self keeps the kit alive until the background load ends; the completion then runs on that
    // queue's thread with both lists combined.
    dispatch::globalQueue().async([self = shared_from_this(), completion = std::move(completion)] {
        const double started = platform::absoluteTimeNow();
        self->loadAvatarModels();
        char line[128];
        std::snprintf(line, sizeof line,
                      "Time profile used time : %fms for getAvatarListWithCompletion",
                      (platform::absoluteTimeNow() - started) * 1000.0);
        platform::systemLog(line);
        if (completion) completion(self->avatarModels());
    });
}

void QelResourceKit::loadAvatarModels() {
    // Both lists are built without the lock, because the getters used inside take mutex_
    // themselves.
    ModelList builtin = loadBuiltinAvatarModels();
    ModelList custom = loadCustomAvatarModels();
    // The lists replaced are released after the lock, with their models' log lines.
    std::optional<ModelList> oldBuiltin, oldCustom;
    std::lock_guard lock(mutex_);
    oldBuiltin.swap(buildinAvatars_);
    oldCustom.swap(customAvatars_);
    buildinAvatars_ = std::move(builtin);
    customAvatars_ = std::move(custom);
}

QelResourceKit::ModelList QelResourceKit::loadBuiltinAvatarModels() {
    auto settings = config();
    const std::string root = settings ? settings->buildInAvatarsPath() : std::string();
    // Without configuration the root is empty, and the id scan is given an empty path.
    return loadAvatarModelsWithAvatarsNameArray(QelTool::assembleAvatarIdsWithPath(root), root);
}

QelResourceKit::ModelList QelResourceKit::loadCustomAvatarModels() {
    const std::string root = customAvatarRootPath();
    return loadAvatarModelsWithAvatarsNameArray(QelTool::assembleAvatarIdsWithPath(root), root);
}

QelResourceKit::ModelList QelResourceKit::loadAvatarModelsWithAvatarsNameArray(
    const std::vector<std::string>& avatarsNameArray, const std::string& avatarRootPath) {
    ModelList models;
    models.reserve(avatarsNameArray.size());
    // Each name becomes a model for root/name; nothing is checked here, and the models read their
    // files lazily.
    for (const auto& name : avatarsNameArray) {
        if (auto model =
                loadAvatarWithName(name, platform::appendPathComponent(avatarRootPath, name)))
            models.push_back(std::move(model));
    }
    return models;
}

QelAvatarModelPtr QelResourceKit::loadAvatarWithName(const std::string& name,
                                                     const std::string& avatarPath) {
    // Only the name and path are stored; nothing is read from disk until the model's getters run.
    return std::make_shared<QelAvatarModel>(name, avatarPath);
}

// ---- Loading an avatar's items ----

void QelResourceKit::getSourceRemoteWithSourceIds(
    const std::vector<std::string>& sourceIds, ProgressBlock progress,
    QelResourceFactoryProtocol::Completion completion) {
    fetchSources(sourceIds, QelTransferOptions(), std::move(progress), std::move(completion));
}

void QelResourceKit::fetchSources(const std::vector<std::string>& sourceIds,
                                  const QelTransferOptions& options, ProgressBlock progress,
                                  QelResourceFactoryProtocol::Completion completion) {
    auto loader = resourceLoader();
    if (!loader) {
        // Without a loader nothing can be fetched; a host waiting on the completion must hear so.
        const std::string message =
            "getSourceRemoteWithSourceIds:progress:completion:方法中 resourceLoader 为空";
        QelTool::errorLog(message);
        QelDownloadResultModel result;
        result.setError(QelTool::errorWithCode(QelErrorCodeMissingArgument, message));
        if (completion) completion(result);
        return;
    }
    // Without options the old form goes, so a loader that overrides only it is still called.
    if (options.cancellationToken() || options.byteProgress())
        loader->getSourceRemoteWithOptions(sourceIds, options, std::move(progress),
                                           std::move(completion));
    else
        loader->getSourceRemoteWithSourceIds(sourceIds, std::move(progress), std::move(completion));
}

void QelResourceKit::loadAvatarBaseItemsWithAvatarModel(const QelAvatarModelPtr& avatarModel,
                                                        ProgressBlock progress,
                                                        ErrorCompletion completion) {
    loadAvatarBaseItemsWithAvatarModel(avatarModel, std::move(progress), std::move(completion),
                                       QelTransferOptions());
}

void QelResourceKit::loadAvatarBaseItemsWithAvatarModel(const QelAvatarModelPtr& avatarModel,
                                                        ProgressBlock progress,
                                                        ErrorCompletion completion,
                                                        const QelTransferOptions& options) {
    // finish holds completion by reference, so it is used only on the early returns, before
    // completion is moved into the fetch callback.
    auto finish = [&completion](const QelErrorPtr& error) {
        if (completion) completion(error);
    };
    if (!avatarModel) {
        finish(QelTool::errorWithCode(QelErrorCodeMissingArgument,
                                      std::string(kLoadSelector) + "方法中 avatarModel 为空"));
        return;
    }
    // Items already added: success without fetching anything.
    if (avatarModel->addedBaseComponents()) {
        finish(nullptr);
        return;
    }
    // This builds the engine avatar if needed; the item ids from its description are what gets
    // fetched.
    std::vector<std::string> requested = avatarModel->avatarJsonFileIds();
    if (requested.empty()) {
        finish(QelTool::errorWithCode(
            QelErrorCodeMissingArgument,
            std::string(kLoadSelector) + "方法中 avatarModel 的道具列表为空"));
        return;
    }
    if (!resourceLoader()) {
        const std::string message = std::string(kLoadSelector) + "方法中 resourceLoader 为空";
        QelTool::errorLog(message);
        finish(QelTool::errorWithCode(QelErrorCodeMissingArgument, message));
        return;
    }
    auto self = shared_from_this();
    // progress is copied rather than moved because the callback passes it on to a possible second
    // fetch.
    fetchSources(requested, options, progress,
                 [self, avatarModel, requested, progress, completion = std::move(completion),
                  options](const QelDownloadResultModel& first) {
                     self->continueLoading(avatarModel, requested, first, progress, completion,
                                           options);
                 });
}

// Second stage of the load. From the files the first fetch delivered, the engine names the ids it
// needs. When that set equals the request, the delivered files are added at once; otherwise the
// needed ids are fetched and those files are added instead.
void QelResourceKit::continueLoading(const QelAvatarModelPtr& model,
                                     std::vector<std::string> requested,
                                     const QelDownloadResultModel& first, ProgressBlock progress,
                                     ErrorCompletion completion,
                                     const QelTransferOptions& options) {
    auto finish = [&completion](const QelErrorPtr& error) {
        if (completion) completion(error);
    };
    // A loader that ignored the token still ends a cancelled load, with nothing added.
    if (options.isCancelled()) {
        finish(detail::cancellationError());
        return;
    }
    // Out of reach of the cloud, the items on disk still make an avatar; the rest is reported.
    const bool firstOffline = QelCloudService::isCloudUnreachableError(first.error());
    // An unknown-items error only means some ids were not found, so the files that arrived still
    // load and the error is passed on with the result.
    if (first.error() && first.error()->code() != QelErrorCodeUnknownItems && !firstOffline) {
        finish(first.error());
        return;
    }
    // The files are put in request order before the engine sees them.
    auto ordered = sortArray(first.successFileModels(), requested);
    auto [paths, fileIds] = parseFileIdsAndPathsWithFileModels(ordered);
    auto engineAvatar = model->avatar();
    if (!engineAvatar) {
        // The engine avatar went away meanwhile and cannot be made again: nothing was loaded.
        finish(QelTool::errorWithCode(
            QelErrorCodeFailure, std::string(kLoadSelector) + "方法中 avatarModel 的 avatar 为空"));
        return;
    }
    // checkDefault returns the file ids the engine wants for this avatar, given the paths and ids
    // that arrived.
    const std::vector<std::string> needed = engineAvatar->checkDefault(paths, fileIds);
    const std::set<std::string> neededSet(needed.begin(), needed.end());
    const std::set<std::string> requestedSet(requested.begin(), requested.end());
    // Compared as sets, so order and repeats do not count: requested [a, b, a] and needed [b, a]
    // match.
    if (neededSet == requestedSet) {
        avatarLoadItemsWithModel(model, ordered);
        finish(firstOffline ? partialLoad(model, first.error(), first.failFileIds(), {})
                            : first.error());
        return;
    }
    auto self = shared_from_this();
    fetchSources(
        needed, options, progress,
        [self, model, requested = std::move(requested), first, firstOffline,
         completion = std::move(completion), options](const QelDownloadResultModel& second) {
            if (options.isCancelled()) {
                if (completion) completion(detail::cancellationError());
                return;
            }
            const bool secondOffline = QelCloudService::isCloudUnreachableError(second.error());
            // If the second fetch had no error, the first one's error is kept, so an unknown-items
            // or offline report from the first pass still reaches the caller.
            QelErrorPtr error = second.error() ? second.error() : first.error();
            // Only the files from the second fetch are added, in the order of the original
            // request. Any other error adds nothing and is returned as it is.
            if (!second.error() || second.error()->code() == QelErrorCodeUnknownItems ||
                secondOffline) {
                self->avatarLoadItemsWithModel(
                    model, self->sortArray(second.successFileModels(), requested));
                // avatarLoadItemsWithModel sets the flag only while the engine avatar exists, so
                // an unset flag here means it was lost.
                if (!model->addedBaseComponents())
                    error = QelTool::errorWithCode(
                        QelErrorCodeFailure,
                        std::string(kLoadSelector) + "方法中 avatarModel 的 avatar 为空");
                else if (firstOffline || secondOffline)
                    error = partialLoad(model, secondOffline ? second.error() : first.error(),
                                        first.failFileIds(), second.failFileIds());
            }
            if (completion) completion(error);
        });
}

// unreachable must not be null; callers pass it only after an error was classed as
// cloud-unreachable.
QelErrorPtr QelResourceKit::partialLoad(const QelAvatarModelPtr& model,
                                        const QelErrorPtr& unreachable,
                                        const std::vector<std::string>& failed,
                                        const std::vector<std::string>& alsoFailed) {
    // Not all there: the next load, with the cloud back, adds the rest.
    if (model) model->setAddedBaseComponents(false);
    std::vector<std::string> ids;
    // Merges both lists without repeats, keeping first order, so [x, y] and [y, z] give [x, y, z].
    // The result is stored as JSON text under the failed-ids key.
    for (const auto* list : {&failed, &alsoFailed})
        for (const auto& id : *list)
            if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    QelError::UserInfo info = unreachable->userInfo();
    info[kQelFailedFileIdsKey] = Json(ids).dump();
    // The original domain and code are kept, so callers still recognise the error as
    // cloud-unreachable.
    return std::make_shared<const QelError>(unreachable->domain(), unreachable->code(),
                                            std::move(info));
}

std::vector<QelFileModel> QelResourceKit::sortArray(
    const std::vector<QelFileModel>& array, const std::vector<std::string>& referArray) const {
    // Each requested id takes the first unused model with that id, so a repeated id takes the next
    // match. Models that no id matched follow in their original order: [c, a, b] sorted by [a, b]
    // gives [a, b, c].
    std::vector<QelFileModel> working = array, result;
    result.reserve(array.size());
    for (const auto& id : referArray) {
        auto match = std::find_if(working.begin(), working.end(),
                                  [&id](const QelFileModel& m) { return m.fileId() == id; });
        if (match == working.end()) continue;
        result.push_back(std::move(*match));
        working.erase(match);
    }
    result.insert(result.end(), std::make_move_iterator(working.begin()),
                  std::make_move_iterator(working.end()));
    return result;
}

std::array<std::vector<std::string>, 2> QelResourceKit::parseFileIdsAndPathsWithFileModels(
    const std::vector<QelFileModel>& fileModels) const {
    std::array<std::vector<std::string>, 2> result;
    // Index 0 collects paths and index 1 collects ids. Empty values are skipped, so the two lists
    // can differ in length and need not line up.
    for (const auto& model : fileModels) {
        if (!model.path().empty()) result[0].push_back(model.path());
        if (!model.fileId().empty()) result[1].push_back(model.fileId());
    }
    return result;
}

void QelResourceKit::avatarLoadItemsWithModel(const QelAvatarModelPtr& avatarModel,
                                              const std::vector<QelFileModel>& fileModels) {
    if (!avatarModel) return;
    std::vector<QelItemPtr> items;
    for (const auto& file : fileModels) {
        // The item's name is the file id's last component without its extension:
        // "items/hair_01.bundle" gives "hair_01".
        const std::string name = withoutExtension(lastPathComponent(file.fileId()));
        // Files the engine cannot turn into an item are left out.
        if (auto item = QelItem::itemWithPath(file.path(), name, file.fileId()))
            items.push_back(std::move(item));
    }
    auto engineAvatar = avatarModel->avatar();
    if (!engineAvatar) return;
    // Adds all items in one call and removes none. The flag is set only after this, so a model
    // whose engine avatar is gone stays unmarked.
    engineAvatar->addNewComponentsWithRemoveComponentFileIds(items, {});
    avatarModel->setAddedBaseComponents(true);
}

// ---- Saving ----

bool QelResourceKit::saveAvatarModel(const QelAvatarModelPtr& avatarModel) {
    return saveAvatarModel(avatarModel, std::string());
}

bool QelResourceKit::saveAvatarModel(const QelAvatarModelPtr& avatarModel,
                                     const std::string& /*avatarJson*/) {
    if (!avatarModel || !preSaveWithAvatarModel(avatarModel)) return false;
    return avatarModel->save();
}

std::string QelResourceKit::getNewAvatarDirName() {
    int64_t millis = platform::epochMillisNow();
    const std::string customRoot = customAvatarRootPath();
    auto settings = config();
    const std::string builtinRoot = settings ? settings->buildInAvatarsPath() : std::string();
    // Both roots are read before taking mutex_, because their getters lock it too.
    std::lock_guard lock(mutex_);
    // Each stamp is at least one above the last one issued, so two calls in the same millisecond
    // still start from different stamps. The loop then steps forward one millisecond at a time
    // until the name is free under both roots.
    millis = std::max(millis, lastIssuedStamp_ + 1);
    for (;; ++millis) {
        std::string name = platform::localDateStamp(millis);
        const bool taken = QelTool::isExist(platform::appendPathComponent(customRoot, name)) ||
                           (!builtinRoot.empty() &&
                            QelTool::isExist(platform::appendPathComponent(builtinRoot, name)));
        if (!taken) {
            lastIssuedStamp_ = millis;
            return name;
        }
    }
}

bool QelResourceKit::createAvatarPath(const std::string& path) {
    if (QelTool::createPath(path)) return true;
    platform::systemLog(detail::formatMessage("Failed create avatar path: %@", {path}));
    return false;
}

bool QelResourceKit::isExistInCustomAvatarList(const QelAvatarModelPtr& avatarModel) {
    if (!avatarModel) return false;
    std::lock_guard lock(mutex_);
    if (!customAvatars_) return false;
    return std::any_of(customAvatars_->begin(), customAvatars_->end(),
                       [&](const QelAvatarModelPtr& m) {
                           return m && m->avatarPath() == avatarModel->avatarPath();
                       });
}

bool QelResourceKit::isBuildinAvatar(const QelAvatarModelPtr& avatarModel) {
    if (!avatarModel) return false;
    std::lock_guard lock(mutex_);
    return buildinAvatars_ && std::find(buildinAvatars_->begin(), buildinAvatars_->end(),
                                        avatarModel) != buildinAvatars_->end();
}

bool QelResourceKit::preSaveWithAvatarModel(const QelAvatarModelPtr& avatarModel) {
    if (!avatarModel) return false;
    // The directory name comes from the id, else the name of the current directory, else a new
    // date stamp.
    std::string dirName = avatarModel->avatarId();
    if (dirName.empty()) dirName = lastPathComponent(avatarModel->avatarPath());
    const bool fresh = dirName.empty();
    if (fresh) dirName = getNewAvatarDirName();
    if (!resources::isSafeDirectoryName(dirName)) {
        // The name becomes a directory below a root: anything else would write elsewhere.
        QelTool::errorLog(detail::formatMessage("avatarId %@ 不能用作目录名", {dirName}));
        return false;
    }

    // Built-in models are matched by pointer and stay under the built-in root; all others go below
    // the custom root.
    const bool builtin = isBuildinAvatar(avatarModel);
    std::string root = customAvatarRootPath();
    if (builtin) {
        auto settings = config();
        root = settings ? settings->buildInAvatarsPath() : std::string();
        if (root.empty()) {
            // A bare directory name would land in the working directory.
            QelTool::errorLog(errorDescription(QelTool::errorWithCode(
                QelErrorCodeMissingArgument,
                std::string(kSaveSelector) + "方法中 config.buildInAvatarsPath 为空")));
            return false;
        }
    }
    const std::string newPath = platform::appendPathComponent(root, dirName);
    const std::string oldPath = avatarModel->avatarPath();

    // The model names an existing path other than the target, so that directory is moved to the
    // new name.
    if (oldPath != newPath && isTaken(oldPath)) {
        // A move: only an avatar directory directly below a root goes, and never onto another.
        const auto roots = rootsOf(*this);
        // The old path must resolve to a stored avatar directory whose parent is one of the roots:
        // "root/a" passes, "root/a/b" does not.
        if (!isStoredAvatarDirectory(oldPath, roots) || !roots.count(canonicalParent(oldPath))) {
            QelTool::errorLog(detail::formatMessage(
                "avatarModel.avatarPath 不是形象根目录下的形象目录，不能移动：%@", {oldPath}));
            return false;
        }
        // Two spellings of the same directory need no move, only the new path on the model.
        if (canonical(oldPath) != canonical(newPath)) {
            if (isTaken(newPath)) {
                QelTool::errorLog(
                    detail::formatMessage("%@ 已存在，不能覆盖另一个形象", {newPath}));
                return false;
            }
            // The root is created first if it does not exist yet, so the move has a parent to land
            // in.
            if (!createAvatarPath(root)) return false;
            // Returns 0 on success and an error number otherwise, which is turned into a POSIX
            // error for the log.
            const int error = detail::moveWithoutReplacing(oldPath, newPath);
            platform::systemLog(
                detail::formatMessage("renamePath 结果：%@", {error == 0 ? "成功" : "失败"}));
            if (error != 0) {
                platform::systemLog(detail::formatMessage(
                    "renamePath时moveItem报错：%@", {errorDescription(makePOSIXError(error))}));
                return false;
            }
        }
        avatarModel->setAvatarPath(newPath);
    } else {
        // No existing directory to move, so the model saves into the new path, which may be
        // missing but must not be a link or a file.
        if (isTaken(newPath) && !detail::isRealDirectory(newPath)) {
            // A link would take the avatar's files wherever it points.
            QelTool::errorLog(detail::formatMessage("%@ 不是形象目录，不能保存", {newPath}));
            return false;
        }
        const bool created = createAvatarPath(newPath);
        if (oldPath != newPath) {
            // Nothing to move: the model named no directory, or one that is gone.
            if (!oldPath.empty())
                platform::systemLog(detail::formatMessage("renamePath 结果：%@", {"失败"}));
            // The model's path changes only when creating the directory succeeded, so a failed
            // create leaves the old path.
            if (created) avatarModel->setAvatarPath(newPath);
        }
    }
    // The name always follows the directory name, even when nothing moved.
    avatarModel->setName(dirName);

    // A saved custom model joins the loaded list unless a model with the same path is already
    // there. Before the first listing customAvatars_ is unset, and nothing is added.
    if (!builtin && !isExistInCustomAvatarList(avatarModel)) {
        std::lock_guard lock(mutex_);
        if (customAvatars_) customAvatars_->push_back(avatarModel);
    }
    return true;
}

// ---- Deleting ----

bool QelResourceKit::canDeleteAvatarModel(const QelAvatarModelPtr& avatarModel) {
    // Only paths containing ".app" are refused here; the directory check in deleteAvatarModel
    // guards the roots.
    return avatarModel && !avatarModel->isAppBundleAvatarPath();
}

bool QelResourceKit::deleteAvatarModel(const QelAvatarModelPtr& avatarModel) {
    if (!canDeleteAvatarModel(avatarModel)) {
        platform::systemLog("The avatar is builtin, Can not be deleted!");
        return false;
    }
    const std::string path = avatarModel->avatarPath();
    if (!QelTool::isExist(path)) {
        QelTool::errorLog(detail::formatMessage("avatarModel.avatarPath 不存在，%@", {path}));
        return false;
    }

    // Only an avatar directory goes: never a root, the Documents directory or "/", whatever
    // the model names.
    if (!isStoredAvatarDirectory(path, rootsOf(*this))) {
        QelTool::errorLog(
            detail::formatMessage("avatarModel.avatarPath 不是形象目录，不能删除：%@", {path}));
        return false;
    }

    std::error_code ec;
    // The error-code form of remove_all does not throw, and a failure leaves both lists untouched.
    fs::remove_all(path, ec);
    if (ec) {
        platform::systemLog(
            detail::formatMessage("Failed delete avatar at path: %@,error: %@",
                                  {path, errorDescription(makePOSIXError(ec.value()))}));
        return false;
    }
    {
        std::lock_guard lock(mutex_);
        auto drop = [&](std::optional<ModelList>& list) {
            if (!list) return false;
            auto found = std::find(list->begin(), list->end(), avatarModel);
            if (found == list->end()) return false;
            list->erase(found);
            return true;
        };
        // The model is removed from the first list that holds the same pointer, built-in first; a
        // model in neither list is only removed from disk.
        if (!drop(buildinAvatars_)) drop(customAvatars_);
    }
    QelTool::normalLog(detail::formatMessage("成功删除：%@", {path}));
    return true;
}

}  // namespace velmora
