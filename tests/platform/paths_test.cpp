/*
 * Checks the platform layer's clock, paths, property-list reader, system log, bounded file reads,
 * and window and screen accessors against what the operating system itself reports. Several tests
 * change process-wide state: the HOME variable, the main bundle path, the window list, and the
 * screen bounds and scale. Some of it is put back before the test returns, so a test that reads
 * that state depends on this order of setting and resetting. File tests build their inputs in a
 * TempDir and read them back through the helper under test.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>

#include "platform/clock.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "velmora/window.h"

using namespace velmora;
using velmora::testing::TempDir;
using velmora::testing::writeFile;

TEST(Clock, WallClockSecondsAndLocalStamp) {
    // Taken before the call, so a wall-clock result in seconds since the epoch (std::time's
    // origin) can never be below it; the five-second window allows for a slow runner.
    double before = static_cast<double>(std::time(nullptr));
    double now = platform::absoluteTimeNow();
    EXPECT_GE(now, before);
    EXPECT_LT(now, before + 5);
    // A second read must not go backwards.
    EXPECT_LE(now, platform::absoluteTimeNow());

    std::string stamp = platform::localDateStamp();
    // Only the four-digit year prefix is compared below, since later fields may change between the
    // two reads; the year is taken from local time, not UTC.
    ASSERT_THAT(stamp, ::testing::MatchesRegex("[0-9]{17}"));
    std::time_t seconds = std::time(nullptr);
    std::tm local{};
    localtime_r(&seconds, &local);
    // Eight bytes hold a four-digit year and its terminator.
    char year[8];
    std::strftime(year, sizeof year, "%Y", &local);
    EXPECT_EQ(stamp.substr(0, 4), year);
}

TEST(Paths, DocumentsFollowsHome) {
    // Copied into a string because setenv may invalidate the pointer getenv returned.
    const char* saved = std::getenv("HOME");
    std::string original = saved ? saved : "";
    ::setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(platform::documentsDirectory(), "/home/someone/Documents");
    ::setenv("HOME", "/home/someone/", 1);
    EXPECT_EQ(platform::documentsDirectory(), "/home/someone/Documents");
    ::unsetenv("HOME");
    // With HOME unset only the suffix is fixed; where the directory then comes from is not
    // asserted.
    EXPECT_TRUE(platform::documentsDirectory().ends_with("/Documents"));
    // HOME is restored only if it existed; otherwise it stays unset after this test.
    if (saved) ::setenv("HOME", original.c_str(), 1);
}

TEST(Paths, MainBundleIsTheExecutablesDirectoryUnlessSet) {
    char buffer[4096];
    // readlink writes no terminator, so the string is built from exactly n bytes.
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    std::string directory =
        std::filesystem::path(std::string(buffer, static_cast<size_t>(n))).parent_path();
    EXPECT_EQ(platform::mainBundlePath(), directory);
    // The framework path joins the main bundle directory, "Frameworks", and the name with
    // ".framework" appended.
    EXPECT_EQ(platform::frameworkBundlePath("QelAvatarEdit"),
              directory + "/Frameworks/QelAvatarEdit.framework");
    platform::setMainBundlePath("/opt/app");
    EXPECT_EQ(platform::frameworkBundlePath("M"), "/opt/app/Frameworks/M.framework");
    // An empty path clears the override, and the executable's directory is reported again.
    platform::setMainBundlePath("");
    EXPECT_EQ(platform::mainBundlePath(), directory);
}

TEST(Paths, PropertyListsInXmlAndBinary) {
    TempDir dir;
    // The XML covers a string, a negative integer, a real, a boolean and an array with non-ASCII
    // text, each expected as the matching Json type.
    writeFile(dir / "Info.plist", R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
  <key>CFBundleShortVersionString</key><string>1.2.3</string>
  <key>Count</key><integer>-7</integer>
  <key>Ratio</key><real>0.5</real>
  <key>On</key><true/>
  <key>List</key><array><string>a</string><string>中文</string></array>
</dict></plist>)");
    Json expected = {{"CFBundleShortVersionString", "1.2.3"},
                     {"Count", -7},
                     {"Ratio", 0.5},
                     {"On", true},
                     {"List", {"a", "中文"}}};
    EXPECT_EQ(platform::readPropertyList(dir / "Info.plist"), expected);

    // The same dictionary in the binary form.
    plist_t root = plist_new_dict();
    // The binary file is built with libplist itself, so the reader must recognise the format by
    // content.
    plist_dict_set_item(root, "CFBundleShortVersionString", plist_new_string("1.2.3"));
    char* bytes = nullptr;
    uint32_t length = 0;
    // The length is kept because binary plist bytes may contain NULs; the buffer is copied into a
    // string before it is freed.
    plist_to_bin(root, &bytes, &length);
    writeFile(dir / "binary.plist", std::string(bytes, length));
    plist_to_bin_free(bytes);
    plist_free(root);
    EXPECT_EQ(platform::readPropertyList(dir / "binary.plist"),
              (Json{{"CFBundleShortVersionString", "1.2.3"}}));

    writeFile(dir / "broken.plist", "<plist><dict><key>x");
    writeFile(dir / "empty.plist", "");
    // Malformed, zero-length and nonexistent files all read as absent rather than throwing.
    for (const char* name : {"broken.plist", "empty.plist", "missing.plist"})
        EXPECT_TRUE(isAbsent(platform::readPropertyList(dir / name))) << name;
}

TEST(Paths, LibraryInfoNamesTheBuild) {
    const Json& info = platform::libraryInfoDictionary();
    // The version string is fixed for this build; the commit id is optional, but when present it
    // must be 40 lowercase hex digits.
    EXPECT_EQ(jsonMember(info, "CFBundleShortVersionString"), "2.1.0");
    Json commit = jsonMember(info, "QelGitCommitId");
    if (!isAbsent(commit)) {
        EXPECT_THAT(commit.get<std::string>(), ::testing::MatchesRegex("[0-9a-f]{40}"));
    }
}

TEST(SystemLog, SinkReceivesBareMessagesElseStandardErrorGetsStampedLines) {
    {
        // While a capture is in scope, the sink receives the message bare and unchanged, non-ASCII
        // included. Once it ends, output falls back to standard error as a stamped line.
        velmora::testing::SystemLogCapture capture;
        platform::systemLog("renamePath 结果：成功");
        EXPECT_EQ(capture.lines(), std::vector<std::string>{"renamePath 结果：成功"});
    }
    ::testing::internal::CaptureStderr();
    platform::systemLog("hello");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err,
                ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\."
                                        "[0-9]{3} [^[:space:]]+\\[[0-9]+:[0-9]+\\] hello\n"));
}

TEST(Paths, ReadsOnlyRegularFilesWithinTheirBound) {
    TempDir dir;
    writeFile(dir / "ten", "0123456789");
    // A FIFO with no writer would block a plain open forever, so the reader must reject it without
    // waiting.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "sub");
    std::filesystem::create_symlink(dir / "ten", dir / "link");
    const struct {
        std::string path;
        size_t maxBytes;
        bool followLinks;
        std::optional<std::string> expected;
    } cases[] = {
        {dir / "ten", 10, true, "0123456789"},
        {dir / "ten", 9, true, std::nullopt},
        {dir / "link", 10, true, "0123456789"},
        {dir / "link", 10, false, std::nullopt},
        // Neither waited on (a FIFO without writer, a device without end) nor read.
        {dir / "fifo", 10, true, std::nullopt},
        {"/dev/zero", 10, true, std::nullopt},
        {dir / "sub", 10, true, std::nullopt},
        {dir / "missing", 10, true, std::nullopt},
    };
    // A bound equal to the file size (10) is accepted, while one byte less (9) refuses the whole
    // file instead of truncating it. Links are read only when followLinks is set, and FIFOs,
    // devices, directories and missing paths all give nullopt.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " within " + std::to_string(c.maxBytes));
        EXPECT_EQ(platform::readRegularFileAt(AT_FDCWD, c.path, c.maxBytes, c.followLinks),
                  c.expected);
    }
    EXPECT_EQ(platform::readWholeFile(dir / "ten"), "0123456789");
    // readWholeFile applies the same regular-file rule to the FIFO.
    EXPECT_EQ(platform::readWholeFile(dir / "fifo"), std::nullopt);
}

TEST(Windows, ListInsetsAndScreen) {
    // Assumes no earlier test left windows registered.
    EXPECT_TRUE(QelApplication::windows().empty());
    auto window = std::make_shared<QelWindow>(QelRect{{0, 0}, {390, 844}});
    // The third inset is the one read back as bottom.
    window->setSafeAreaInsets({47, 0, 34, 0});
    QelApplication::setWindows({window});
    ASSERT_EQ(QelApplication::windows().size(), 1u);
    EXPECT_EQ(QelApplication::windows()[0]->safeAreaInsets().bottom, 34);
    // maxY is origin y 0 plus height 844.
    EXPECT_EQ(QelApplication::windows()[0]->frame().maxY(), 844);
    EXPECT_FALSE(window->isKeyWindow());
    // Cleared so later tests again see an empty window list.
    QelApplication::setWindows({});

    // Defaults of 375x812 at scale 3. The values set below are not restored, so later readers see
    // 414x896 at scale 2.
    EXPECT_EQ(QelScreen::bounds(), (QelRect{{0, 0}, {375, 812}}));
    EXPECT_EQ(QelScreen::scale(), 3);
    QelScreen::setBounds({{0, 0}, {414, 896}});
    QelScreen::setScale(2);
    EXPECT_EQ(QelScreen::bounds().size.width, 414);
    EXPECT_EQ(QelScreen::scale(), 2);
}
