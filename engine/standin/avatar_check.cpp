/*
 * Keeps a process-wide default set parsed from a "default_list" document, and for each check a
 * list of bundle paths whose meta parsed as a JSON object. checkDefaultJson keeps only entries
 * with a string category and a non-empty string file_id, installs the result as the active set,
 * and gives the same set to a new check. The active set is swapped under its own mutex and handed
 * out as a shared pointer, so a reader keeps the set it got even after it is replaced.
 */
#include <algorithm>

#include "engine/standin/bundle_format.h"
#include "engine/standin/internal.h"

namespace velmora::standin {

namespace {

std::mutex& defaultSetMutex() {
    static std::mutex m;
    return m;
}

std::shared_ptr<const DefaultSet>& defaultSetSlot() {
    static std::shared_ptr<const DefaultSet> slot;
    return slot;
}

}  // namespace

void setActiveDefaultSet(std::shared_ptr<const DefaultSet> set) {
    std::lock_guard lock(defaultSetMutex());
    defaultSetSlot() = std::move(set);
}

std::shared_ptr<const DefaultSet> activeDefaultSet() {
    std::lock_guard lock(defaultSetMutex());
    return defaultSetSlot();
}

Json bundleMetaObject(const std::string& path) {
    if (path.empty()) return absentJson();
    std::string text = readBundleMeta(path);
    if (text.empty()) return absentJson();
    // Parsing with exceptions off yields a discarded value on bad text, which fails the object
    // test and answers absent.
    Json meta = Json::parse(text, nullptr, false);
    if (!meta.is_object()) return absentJson();
    return meta;
}

std::string metaCategory(const Json& meta) {
    if (!meta.is_object()) return {};
    auto it = meta.find("category");
    // A missing or non-string category answers empty text.
    return it != meta.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::vector<std::pair<std::string, std::string>> defaultSet(const QelAvatarCheck& check) {
    std::vector<std::pair<std::string, std::string>> out;
    // Uses the check's own set, not the active one, which a later checkDefaultJson may have
    // replaced.
    for (const auto& e : *check.impl().defaults) out.emplace_back(e.category, e.fileId);
    return out;
}

std::vector<std::string> loadedDefaultBundles(const QelAvatarCheck& check) {
    std::lock_guard lock(check.impl().mutex);
    // Copied under the check's mutex, because addDefaultBundleWithPaths appends to it.
    return check.impl().loadedPaths;
}

std::vector<std::string> activeDefaultFileIds() {
    std::vector<std::string> out;
    if (auto set = activeDefaultSet())
        for (const auto& e : *set) out.push_back(e.fileId);
    return out;
}

}  // namespace velmora::standin

namespace velmora {

QelAvatarCheck::QelAvatarCheck(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
QelAvatarCheck::~QelAvatarCheck() = default;

std::shared_ptr<QelAvatarCheck> QelAvatarCheck::checkDefaultJson(const std::string& defaultJson) {
    Json doc = Json::parse(defaultJson, nullptr, false);
    // Bad documents answer null and leave the active set untouched; only a parsed list replaces
    // it.
    if (!doc.is_object()) return nullptr;
    auto list = doc.find("default_list");
    if (list == doc.end() || !list->is_array()) return nullptr;

    auto set = std::make_shared<standin::DefaultSet>();
    for (const auto& entry : *list) {
        // Invalid entries are skipped silently, so a list of only bad entries still yields a check
        // and makes the active set empty.
        if (!entry.is_object()) continue;
        auto category = entry.find("category");
        auto fileId = entry.find("file_id");
        if (category == entry.end() || !category->is_string() || fileId == entry.end() ||
            !fileId->is_string() || fileId->get<std::string>().empty())
            continue;
        set->push_back({category->get<std::string>(), fileId->get<std::string>()});
    }
    standin::setActiveDefaultSet(set);
    auto impl = std::make_unique<Impl>();
    impl->defaults = std::move(set);
    return std::shared_ptr<QelAvatarCheck>(new QelAvatarCheck(std::move(impl)));
}

std::string QelAvatarCheck::getMetaWithBundlePath(const std::string& bundlePath) {
    return standin::readBundleMeta(bundlePath);
}

bool QelAvatarCheck::addDefaultBundleWithPaths(const std::vector<std::string>& paths) {
    bool all = true;
    std::vector<std::string> loaded;
    for (const auto& path : paths) {
        // Each path is read and parsed outside the lock; the result is false if any path failed,
        // but the valid paths are still recorded.
        if (isAbsent(standin::bundleMetaObject(path))) {
            all = false;
            continue;
        }
        loaded.push_back(path);
    }
    std::lock_guard lock(impl_->mutex);
    for (const auto& path : loaded) {
        auto& kept = impl_->loadedPaths;
        // A path already kept is not added again, so paths stay in first-added order.
        if (std::find(kept.begin(), kept.end(), path) == kept.end()) kept.push_back(path);
    }
    return all;
}

std::vector<std::string> QelAvatarCheck::defaultPaths() const {
    std::vector<std::string> out;
    // Answers the file ids of this check's defaults, in list order.
    for (const auto& e : *impl_->defaults) out.push_back(e.fileId);
    return out;
}

}  // namespace velmora
