/*
 * Keeps one process-wide helper that holds the engine's file paths and the default-item list, and
 * builds engine avatars from those paths. Every getter and setter copies its value under mutex_.
 * avatarCheck() and defaultFileIds() fill their caches on first use: the check is built from the
 * JSON at defaultJsonPath, and the ids come from that check. A read made while the path is empty
 * or unreadable caches nothing, so a later read tries again. createAvatar reads the paths only
 * from a helper that already exists.
 */
#include "velmora/avatar_helper.h"

#include "core/format.h"
#include "core/host_files.h"
#include "core/shared_instance.h"
#include "engine/avatar.h"
#include "engine/avatar_check.h"
#include "engine/bundle_files.h"
#include "platform/paths.h"
#include "velmora/tool.h"

namespace velmora {

namespace {

// Holds the single helper that shareHelper hands out and destroy drops.
detail::SharedInstance<QelAvatarHelper> gSharedHelper;

// The engine's default list is a small document.
constexpr size_t kMaxDefaultJsonBytes = size_t{16} << 20;

// The file's text when it is JSON the bounded intake takes (the engine parses it again, with no
// bound of its own), or "".
std::string readJsonText(const std::string& path) {
    // An empty path means no default list is set, so no file is touched.
    if (path.empty()) return {};
    auto text = platform::readWholeFile(path, kMaxDefaultJsonBytes);
    // The size bound applies to reading and to parsing. A file that is too large, unreadable or
    // not valid JSON yields "", and the caller then builds no check.
    if (!text || isAbsent(detail::parseBoundedJson(*text, kMaxDefaultJsonBytes))) return {};
    return std::move(*text);
}

}  // namespace

QelAvatarHelper::QelAvatarHelper() = default;
QelAvatarHelper::~QelAvatarHelper() = default;

std::shared_ptr<QelAvatarHelper> QelAvatarHelper::shareHelper() {
    // The first call creates the helper; later calls get the same instance until destroy() drops
    // it.
    return gSharedHelper.get([] { return std::make_shared<QelAvatarHelper>(); });
}

void QelAvatarHelper::destroy() {
    gSharedHelper.reset();
}

std::shared_ptr<QelAvatar> QelAvatarHelper::createAvatar() {
    std::string config, graph, logic;
    // existing() does not create a helper, so with none set up all three paths stay empty when
    // they are checked below.
    if (auto helper = gSharedHelper.existing()) {
        config = helper->controllerConfigPath();
        graph = helper->animationGraphPath();
        logic = helper->animationLogicPath();
    }
    // The paths are checked in order, and the first missing one ends the call with nullptr after
    // logging which path it was.
    if (!QelTool::isExist(config)) {
        QelTool::errorLog(
            detail::formatMessage("configPath：%@ 不存在！", {detail::shownText(config)}));
        return nullptr;
    }
    if (!QelTool::isExist(graph)) {
        QelTool::errorLog(
            detail::formatMessage("animationGraphPath：%@ 不存在！", {detail::shownText(graph)}));
        return nullptr;
    }
    if (!QelTool::isExist(logic)) {
        QelTool::errorLog(
            detail::formatMessage("animationLogicPath：%@ 不存在！", {detail::shownText(logic)}));
        return nullptr;
    }
    return QelAvatar::initWithControllerConfigPath(config, graph, logic);
}

bool QelAvatarHelper::loadDefaultBundleWithPaths(const std::vector<std::string>& paths) {
    // shareHelper() creates the helper if needed. With no default list configured there is no
    // check, and the call returns false.
    auto check = shareHelper()->avatarCheck();
    return check ? check->addDefaultBundleWithPaths(paths) : false;
}

std::string QelAvatarHelper::metaPath(const std::string& bundlePath) {
    return detail::bundleMetaPath(bundlePath);
}

std::string QelAvatarHelper::controllerConfigPath() const {
    std::lock_guard lock(mutex_);
    return controllerConfigPath_;
}

void QelAvatarHelper::setControllerConfigPath(const std::string& path) {
    std::lock_guard lock(mutex_);
    controllerConfigPath_ = path;
}

std::string QelAvatarHelper::animationGraphPath() const {
    std::lock_guard lock(mutex_);
    return animationGraphPath_;
}

void QelAvatarHelper::setAnimationGraphPath(const std::string& path) {
    std::lock_guard lock(mutex_);
    animationGraphPath_ = path;
}

std::string QelAvatarHelper::animationLogicPath() const {
    std::lock_guard lock(mutex_);
    return animationLogicPath_;
}

void QelAvatarHelper::setAnimationLogicPath(const std::string& path) {
    std::lock_guard lock(mutex_);
    animationLogicPath_ = path;
}

std::string QelAvatarHelper::defaultJsonPath() const {
    std::lock_guard lock(mutex_);
    return defaultJsonPath_;
}

void QelAvatarHelper::setDefaultJsonPath(const std::string& path) {
    std::lock_guard lock(mutex_);
    defaultJsonPath_ = path;
}

std::shared_ptr<QelAvatarCheck> QelAvatarHelper::avatarCheckLocked() {
    // Caller holds mutex_. Only a built check is cached, so after a missing or invalid file
    // avatarCheck_ stays null and the next call reads the file again.
    if (!avatarCheck_) {
        std::string text = readJsonText(defaultJsonPath_);
        if (!text.empty()) avatarCheck_ = QelAvatarCheck::checkDefaultJson(text);
    }
    return avatarCheck_;
}

std::shared_ptr<QelAvatarCheck> QelAvatarHelper::avatarCheck() {
    std::lock_guard lock(mutex_);
    return avatarCheckLocked();
}

void QelAvatarHelper::setAvatarCheck(std::shared_ptr<QelAvatarCheck> avatarCheck) {
    std::lock_guard lock(mutex_);
    avatarCheck_ = std::move(avatarCheck);
}

std::optional<std::vector<std::string>> QelAvatarHelper::defaultFileIds() {
    std::lock_guard lock(mutex_);
    if (!defaultFileIds_) {
        // The ids are cached once a check exists; until one can be built the cache stays empty and
        // later calls retry.
        if (auto check = avatarCheckLocked()) defaultFileIds_ = check->defaultPaths();
    }
    return defaultFileIds_;
}

void QelAvatarHelper::setDefaultFileIds(std::optional<std::vector<std::string>> defaultFileIds) {
    std::lock_guard lock(mutex_);
    defaultFileIds_ = std::move(defaultFileIds);
}

}  // namespace velmora
