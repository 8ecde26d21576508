// Avatar directories are host files, and a host's files can be anything: deep or huge
// descriptions, FIFOs, links out of the root, directories that are no avatars. Whatever a root
// holds, every operation answers once, and nothing on disk changes unless the operation succeeds.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

#include "tests/resources/resources_fixture.h"
#include "tests/support/temp_dir.h"
#include "velmora/avatar_model.h"
#include "velmora/cloud_service.h"
#include "velmora/resource_kit.h"
#include "velmora/tool.h"

namespace velmora::test {
namespace {

using ::testing::HasSubstr;
using velmora::testing::readFile;
using velmora::testing::writeFile;
namespace fs = std::filesystem;

// Shared by the built-in "shipped" avatar and the victim's description outside both roots.
const Json kDescription = {{"bundle_list", {"hair/hair_1.bundle"}}, {"gender", 0}};

// Valid JSON whose "x" nests depth empty arrays; depth 3 gives
// {"bundle_list":["a.bundle"],"x":[[[]]]}, about 2×depth plus 30 bytes in all.
std::string deepDescription(size_t depth) {
    return R"({"bundle_list":["a.bundle"],"x":)" + std::string(depth, '[') +
           std::string(depth, ']') + "}";
}

// Everything below `dir` as it stands: each entry's kind and content (links not followed; a
// file over 2 MiB by its size alone).
std::map<std::string, std::string> snapshot(const std::string& dir) {
    // Keyed by relative path in a sorted map, so two snapshots compare equal only when the same
    // entries exist with the same kind and content, whatever order iteration visits them in.
    std::map<std::string, std::string> entries;
    // By default the iterator does not descend into directory links, so a link out of the root is
    // recorded as a link and its target is not walked twice.
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        const std::string relative = fs::relative(entry.path(), dir).string();
        // symlink_status classifies the link itself, not its target. Over 2 MiB (2<<20 bytes), a
        // file is recorded by size alone, so a sparse 200 MiB file is never read.
        const auto status = entry.symlink_status();
        if (fs::is_symlink(status))
            entries[relative] = "-> " + fs::read_symlink(entry.path()).string();
        else if (fs::is_regular_file(status))
            entries[relative] = entry.file_size() > (size_t{2} << 20)
                                    ? "size " + std::to_string(entry.file_size())
                                    : readFile(entry.path());
        else
            entries[relative] = fs::is_directory(status) ? "<dir>" : "<other>";
    }
    return entries;
}

// Two roots and, beside them, a host's own directories that no avatar operation may touch.
class HostileAvatarDirs : public ::testing::Test {
  protected:
    // Builds the two roots and the host directories beside them, one built-in avatar and two
    // custom ones told apart by "who", plus a victim directory holding a valid description and a
    // file that must never change.
    void SetUp() override {
        for (const char* dir : {"builtin", "custom", "outside/victim", "home/Pictures"})
            fs::create_directories(base_ / dir);
        makeAvatarDir(builtin(), "shipped", kDescription);
        makeAvatarDir(custom(), "a1", {{"bundle_list", {"a.bundle"}}, {"who", "a1"}});
        makeAvatarDir(custom(), "b1", {{"bundle_list", {"b.bundle"}}, {"who", "b1"}});
        writeFile(base_ / "outside/victim/avatar.json", kDescription.dump());
        writeFile(base_ / "outside/victim/precious.txt", "the host's own");
        writeFile(base_ / "home/Pictures/photo.jpg", "pixels");
        // Destroyed first, so each test gets a fresh kit configured here rather than one left by
        // an earlier test.
        QelResourceKit::destroy();
        kit_ = QelResourceKit::sharedManager();
        config_.setCustomAvatarRootPath(custom());
        config_.setBuildInAvatarsPath(builtin());
        kit_->setupWithConfig(config_, nullptr);
    }
    void TearDown() override {
        // The fixture drops its own reference before the shared instance is destroyed.
        kit_.reset();
        QelResourceKit::destroy();
    }

    std::string builtin() const { return base_ / "builtin"; }
    std::string custom() const { return base_ / "custom"; }
    // Waits for the listing; a nullopt answer becomes an empty list, so size checks fail instead
    // of throwing.
    QelResourceKit::ModelList list() {
        CallbackProbe<std::optional<QelResourceKit::ModelList>> probe;
        kit_->getAvatarListWithCompletion(probe.completion());
        return probe.wait().value_or(QelResourceKit::ModelList{});
    }

    // Constructed before SetUp runs, so the shared helper and engine are reset for every test and
    // reset again when the fixture is destroyed.
    EngineFiles engine_;
    // Root of everything that snapshot compares, the host directories included.
    velmora::testing::TempDir base_;
    QelResourceManageConfig config_;
    std::shared_ptr<QelResourceKit> kit_;
};

// What every reader of a description makes of a hostile one: nothing, once, without dying or
// waiting, and with nothing written anywhere.
TEST_F(HostileAvatarDirs, UnreadableDescriptionsReadAsNothingEverywhere) {
    // Each case arranges one unreadable description, and optionally an icon. iconReadable says
    // whether iconImage must still load, since the icon is read independently of the description.
    const struct {
        const char* name;
        std::function<void(const std::string& dir)> arrange;
        bool iconReadable;
    } cases[] = {
        // Under the size bound, far over the depth bound: copying its tree would overflow the
        // stack.
        {"deep",
         [](const std::string& dir) { writeFile(dir + "/avatar.json", deepDescription(100000)); },
         true},
        {"fifo",
         [](const std::string& dir) {
             // Neither FIFO has a writer, so any blocking open would hang; the icon is one too,
             // hence iconReadable is false.
             ASSERT_EQ(::mkfifo((dir + "/avatar.json").c_str(), 0600), 0);
             ASSERT_EQ(::mkfifo((dir + "/avatar.png").c_str(), 0600), 0);
         },
         false},
        // 200 MiB claimed by a sparse file: refused by its size, never read.
        {"huge",
         [](const std::string& dir) {
             writeFile(dir + "/avatar.json", R"({"bundle_list":["a.bundle"]})");
             // Extends the file to 200<<20 = 209715200 bytes without writing them, so only its
             // size can be looked at.
             ASSERT_EQ(::truncate((dir + "/avatar.json").c_str(), off_t{200} << 20), 0);
         },
         true},
        {"just-over-the-bound",
         [](const std::string& dir) {
             std::string text = R"({"bundle_list":["a.bundle"],"pad":")";
             // The padded text is kMaxAvatarDescriptionBytes − 1 bytes, and the closing "\"}" adds
             // 2, giving one byte over the bound.
             text += std::string(QelTool::kMaxAvatarDescriptionBytes - text.size() - 1, 'x');
             writeFile(dir + "/avatar.json", text + "\"}");
         },
         true},
        {"linked-file",
         [this](const std::string& dir) {
             // The link's target parses fine, so this case passes only if readers refuse to follow
             // the link.
             fs::create_symlink(base_ / "outside/victim/avatar.json", dir + "/avatar.json");
         },
         true},
        {"linked-directory",
         [this](const std::string& dir) {
             // The avatar directory itself becomes a link to outside/victim; no icon is written
             // through it because iconReadable is false.
             fs::remove(dir);
             fs::create_directory_symlink(base_ / "outside/victim", dir);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own directory in the custom root, removed at the end of the iteration
        // so later cases never see it.
        const std::string dir = custom() + "/" + c.name;
        fs::create_directories(dir);
        c.arrange(dir);
        // A good icon beside the description, so that the upload gets as far as reading it.
        if (!fs::exists(fs::symlink_status(dir + "/avatar.png")) && c.iconReadable)
            writeFile(dir + "/avatar.png", pngOf(30, 20));
        // Taken after arranging, so only the effects of the operations below are compared.
        const auto before = snapshot(base_.path());

        QelAvatarModel model(c.name, dir);
        ::testing::internal::CaptureStdout();
        EXPECT_TRUE(isAbsent(model.avatarInfo()));
        EXPECT_EQ(model.iconImage() != nullptr, c.iconReadable);
        EXPECT_EQ(model.avatar(), nullptr);
        EXPECT_EQ(model.clone()->avatar(), nullptr);
        EXPECT_FALSE(model.save());
        const std::string logged = ::testing::internal::GetCapturedStdout();
        // The log line must name the directory.
        EXPECT_THAT(logged, HasSubstr(dir + " 下的 avatar.json 异常！"));

        auto listed = std::make_shared<QelAvatarModel>(c.name, dir);
        ErrorProbe load;
        ::testing::internal::CaptureStdout();
        kit_->loadAvatarBaseItemsWithAvatarModel(listed, nullptr, load.completion());
        ::testing::internal::GetCapturedStdout();
        // Checked before waiting, so the completion must already have run inside the call.
        ASSERT_TRUE(load.done()) << "refused before anything is fetched";
        EXPECT_EQ(load.wait()->code(), QelErrorCodeMissingArgument);

        CallbackProbe<QelErrorPtr> upload;
        // The completion must report no id, and it too must run before the call returns.
        QelCloudService::sharedService()->uploadAvatarInfoWithAvatarPath(
            dir, [&upload](const QelErrorPtr& error, const std::optional<std::string>& id) {
                EXPECT_EQ(id, std::nullopt);
                upload.completion()(error);
            });
        ASSERT_TRUE(upload.done()) << "refused before anything is sent";
        EXPECT_EQ(upload.wait()->code(), QelErrorCodeFailure);

        // Nothing anywhere under the base changed, the outside and home directories included.
        EXPECT_EQ(snapshot(base_.path()), before);
        fs::remove_all(dir);
    }
}

// Saving and renaming through the store: a refused save moves, writes and changes nothing, in the
// roots or outside them.
TEST_F(HostileAvatarDirs, RefusedSavesMoveAndWriteNothing) {
    const struct {
        const char* name;
        std::function<QelAvatarModelPtr()> arrange;
        const char* logged;
    } cases[] = {
        {"save through a link out of the root",
         [this] {
             // The relative target resolves from the custom root, so "evil" leads out of it;
             // snapshot records it as a link, not as content.
             fs::create_directory_symlink("../outside/victim", custom() + "/evil");
             auto model = std::make_shared<QelAvatarModel>(kDescription.dump());
             model->setAvatarPath(custom() + "/evil");
             return model;
         },
         "不是形象目录"},
        {"rename a link out of the root",
         [this] {
             fs::create_directory_symlink("../outside/victim", custom() + "/evil");
             // An id different from the directory name asks the save to move the directory, as the
             // last test shows with "c1".
             auto model = std::make_shared<QelAvatarModel>("evil", custom() + "/evil");
             model->setAvatarId("renamed");
             return model;
         },
         "不能移动"},
        {"the built-in root itself",
         [this] {
             // From here the id equals the name, so refusal cannot come from a rename. The
             // built-in root itself, a host directory and an avatar outside both roots are each
             // refused as paths.
             auto model = std::make_shared<QelAvatarModel>("x", builtin());
             model->setAvatarId("x");
             return model;
         },
         "不能移动"},
        {"a directory of the host's",
         [this] {
             auto model = std::make_shared<QelAvatarModel>("p", base_ / "home/Pictures");
             model->setAvatarId("p");
             return model;
         },
         "不能移动"},
        {"an avatar directory outside both roots",
         [this] {
             auto model = std::make_shared<QelAvatarModel>("victim", base_ / "outside/victim");
             model->setAvatarId("victim");
             return model;
         },
         "不能移动"},
        {"rename onto another avatar",
         [this] {
             // b1 exists, so the move would overwrite it; b1's description is checked unchanged
             // after the loop.
             auto model = std::make_shared<QelAvatarModel>("a1", custom() + "/a1");
             model->setAvatarId("b1");
             return model;
         },
         "不能覆盖另一个形象"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto model = c.arrange();
        // Captured so a refused save can be shown to leave the model's path and name as they were.
        const std::string path = model->avatarPath(), name = model->name();
        const auto before = snapshot(base_.path());
        ::testing::internal::CaptureStdout();
        EXPECT_FALSE(kit_->saveAvatarModel(model));
        EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr(c.logged));
        EXPECT_EQ(snapshot(base_.path()), before);
        EXPECT_EQ(model->avatarPath(), path);
        EXPECT_EQ(model->name(), name);
        // Two cases create a link with the same name, so it is removed every time; removing a
        // missing path is not an error.
        fs::remove(custom() + "/evil");
    }
    EXPECT_EQ(readFile(custom() + "/b1/avatar.json"),
              Json({{"bundle_list", {"b.bundle"}}, {"who", "b1"}}).dump());
    // Both refused saves and the arranging leave the listing at three avatars.
    EXPECT_THAT(list().size(), 3u) << "shipped, a1 and b1, as before";
}

TEST_F(HostileAvatarDirs, BuiltinModelWithoutBuiltinRootIsRefused) {
    const auto listed = list();
    ASSERT_EQ(listed.size(), 3u);
    auto shipped = listed[0];
    // The first listed model is the built-in one.
    ASSERT_TRUE(kit_->isBuildinAvatar(shipped));
    QelResourceManageConfig noBuiltinRoot;
    noBuiltinRoot.setCustomAvatarRootPath(custom());
    // The new config has no built-in root, so the shipped model's root can no longer be resolved.
    kit_->setConfig(noBuiltinRoot);

    const auto before = snapshot(base_.path());
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(kit_->saveAvatarModel(shipped));
    EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("Code=777777"));
    EXPECT_EQ(snapshot(base_.path()), before);
    // Checks that no relative path named after the avatar was created in the working directory.
    EXPECT_FALSE(fs::exists("shipped")) << "nothing lands in the working directory";
    EXPECT_EQ(shipped->avatarPath(), builtin() + "/shipped");
}

TEST_F(HostileAvatarDirs, ListingSkipsLinkedDirectoriesAndSavedAvatarsStillMove) {
    // A linked directory inside the custom root, pointing at the victim.
    fs::create_directory_symlink("../outside/victim", custom() + "/evil");
    auto models = list();
    std::vector<std::string> names;
    for (const auto& model : models) names.push_back(model->name());
    // The link is skipped, and the built-in avatar comes first.
    EXPECT_THAT(names, ::testing::ElementsAre("shipped", "a1", "b1"));

    // The rules bar only what they must: an avatar of a root moves whole to a free name.
    models[1]->setAvatarId("c1");
    // A real rename succeeds: the directory moves whole, the old name disappears, and the
    // description keeps its "who" of a1.
    ASSERT_TRUE(kit_->saveAvatarModel(models[1]));
    EXPECT_EQ(models[1]->avatarPath(), custom() + "/c1");
    EXPECT_FALSE(fs::exists(custom() + "/a1"));
    EXPECT_EQ(Json::parse(readFile(custom() + "/c1/avatar.json"))["who"], "a1");
}

}  // namespace
}  // namespace velmora::test
