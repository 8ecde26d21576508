/*
 * Tests QelTool's logging, timing, error, module-version, key-window and URL-query helpers. Level
 * logs go to standard output behind a fixed byte banner and stay off the system log, while
 * calculateTimeWithMessage writes its line to the system log. capturedStdout wraps an action in
 * gtest's stdout capture, and the ModuleVersion fixture points the main bundle path at a temporary
 * directory of framework Info.plist files, clearing it afterwards.
 */
#include "velmora/tool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "platform/paths.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "velmora/platform.h"
#include "velmora/window.h"

using namespace velmora;
using velmora::testing::SystemLogCapture;
using velmora::testing::TempDir;
using velmora::testing::writeFile;

namespace {

// Runs action between gtest's capture calls and returns all it wrote to standard output, banner
// and newline included.
std::string capturedStdout(const std::function<void()>& action) {
    ::testing::internal::CaptureStdout();
    action();
    return ::testing::internal::GetCapturedStdout();
}

}  // namespace

// The banners spelt out as bytes, so that an editor's idea of an emoji cannot hide a change.
TEST(QelToolLog, BannersAreExactBytesOnStandardOutput) {
    // Each case pairs a level function with the exact bytes its line must start with.
    struct Case {
        void (*log)(const std::optional<std::string>&);
        std::string prefix;
    };
    const Case cases[] = {
        {&QelTool::normalLog, "\xF0\x9F\x8C\x9E Velmora Message: "},
        {&QelTool::warningLog, "\xE2\x9A\xA0\xEF\xB8\x8F Velmora Warning: "},
        {&QelTool::errorLog, "\xF0\x9F\x92\xA5 Velmora Error: "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(capturedStdout([&] { c.log("abc"); }), c.prefix + "abc\n");
        // An absent message prints as (null).
        EXPECT_EQ(capturedStdout([&] { c.log(std::nullopt); }), c.prefix + "(null)\n");
        // The message is inserted, not interpreted as a format.
        EXPECT_EQ(capturedStdout([&] { c.log("100% %@ %d 中文"); }),
                  c.prefix + "100% %@ %d 中文\n");
    }
}

TEST(QelToolLog, LevelsDoNotTouchTheSystemLog) {
    SystemLogCapture systemLog;
    // warningLog still prints to standard output, captured here only to keep it out of the test
    // output; the system log stays empty.
    capturedStdout([] { QelTool::warningLog("w"); });
    EXPECT_TRUE(systemLog.lines().empty());
}

// Four threads each print 200 lines of one letter repeated 64 times; every line between newlines
// must be one whole banner and run, 800 lines in all.
TEST(QelToolLog, ConcurrentLinesStayWhole) {
    std::string out = capturedStdout([] {
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([t] {
                for (int i = 0; i < 200; ++i)
                    QelTool::normalLog(std::string(64, static_cast<char>('a' + t)));
            });
        }
        for (auto& thread : threads) thread.join();
    });
    const auto line =
        ::testing::MatchesRegex("\xF0\x9F\x8C\x9E Velmora Message: (a{64}|b{64}|c{64}|d{64})");
    size_t count = 0, start = 0;
    for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1, ++count)
        EXPECT_THAT(out.substr(start, end - start), line);
    EXPECT_EQ(count, 800u);
    // start reaching the end means the output ends with a newline and holds nothing after the last
    // line.
    EXPECT_EQ(start, out.size());
}

TEST(QelToolTiming, RunsTheOperationHereAndLogsTheElapsedTime) {
    SystemLogCapture systemLog;
    std::thread::id ranOn;
    // The operation runs on the calling thread and sleeps 20 ms, so its logged time must be at
    // least 20.
    QelTool::calculateTimeWithMessage("load", [&] {
        ranOn = std::this_thread::get_id();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
    // A null operation still produces a timing line.
    QelTool::calculateTimeWithMessage("nothing", nullptr);
    EXPECT_EQ(ranOn, std::this_thread::get_id());

    auto lines = systemLog.lines();
    ASSERT_EQ(lines.size(), 2u);
    // "<name> 花费的时间为: <milliseconds with six decimals>ms"
    const auto shape = ::testing::MatchesRegex("[[:alnum:]_]+ 花费的时间为: [0-9]+\\.[0-9]{6}ms");
    // The name is the text before the first space.
    const auto name = [](const std::string& line) { return line.substr(0, line.find(' ')); };
    // The time is the text after the last space; stod stops at "ms".
    const auto milliseconds = [](const std::string& line) {
        return std::stod(line.substr(line.rfind(' ') + 1));
    };
    ASSERT_THAT(lines[0], shape);
    EXPECT_EQ(name(lines[0]), "load");
    EXPECT_GE(milliseconds(lines[0]), 20.0);
    ASSERT_THAT(lines[1], shape);
    EXPECT_EQ(name(lines[1]), "nothing");
    // Nothing ran, so a few microseconds; the bound only tells a duration from a time of day, and
    // leaves a stalled, loaded machine a minute.
    EXPECT_LT(milliseconds(lines[1]), 60000.0);
}

TEST(QelToolError, RecordsKeepCodeAndMessage) {
    // Codes across the whole int32 range, extremes included, come back unchanged through int64.
    for (int32_t code : {999999, 777777, 0, -1, INT32_MIN, INT32_MAX}) {
        auto error = QelTool::errorWithCode(code, "x");
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), "NSCocoaErrorDomain");
        EXPECT_EQ(error->code(), static_cast<int64_t>(code));
        // The message is the only userInfo entry.
        EXPECT_EQ(error->userInfo().size(), 1u);
        EXPECT_EQ(QelTool::errorMessage(error), "x");
    }
}

TEST(QelToolError, MessageOfRecordWithoutDescriptionIsEmpty) {
    // A record whose userInfo has no description yields an empty message, as does a null record.
    auto bare = std::make_shared<const QelError>("NSURLErrorDomain", -1001,
                                                 QelError::UserInfo{{"other", "text"}});
    EXPECT_EQ(QelTool::errorMessage(bare), "");
    EXPECT_EQ(QelTool::errorMessage(nullptr), "");
}

class ModuleVersion : public ::testing::Test {
  protected:
    // Points bundle lookups at the temporary bundle; TearDown clears the path so later tests do
    // not read this one.
    void SetUp() override { platform::setMainBundlePath(bundle_.path()); }
    void TearDown() override { platform::setMainBundlePath(""); }

    void writeInfo(const std::string& module, const std::string& body) {
        // Each module gets Frameworks/<module>.framework/Info.plist, with body placed inside the
        // top dict.
        std::string dir = bundle_ / ("Frameworks/" + module + ".framework");
        std::filesystem::create_directories(dir);
        writeFile(dir + "/Info.plist",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                  "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                  "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                  "<plist version=\"1.0\"><dict>" +
                      body + "</dict></plist>\n");
    }

    TempDir bundle_;
};

TEST_F(ModuleVersion, ReadsTheFrameworksShortVersion) {
    // Both version keys are present, so the test shows that the short version is the one read.
    writeInfo("QelAvatarEdit",
              "<key>CFBundleShortVersionString</key><string>3.4.5</string>"
              "<key>CFBundleVersion</key><string>99</string>");
    std::optional<std::string> version;
    std::string out =
        capturedStdout([&] { version = QelTool::moduleVersionWithName("QelAvatarEdit"); });
    EXPECT_EQ(version, "3.4.5");
    EXPECT_EQ(out, "🌞 Velmora Message: QelAvatarEdit Version: 3.4.5\n");
}

TEST_F(ModuleVersion, MissingModuleAnswersEmptyAfterItsErrorLine) {
    std::optional<std::string> version;
    std::string out = capturedStdout([&] { version = QelTool::moduleVersionWithName("Nope"); });
    // A missing module gives an empty string, not an absent value, after an error line on standard
    // output.
    EXPECT_EQ(version, "");
    EXPECT_EQ(out, "💥 Velmora Error: 没有查到 Nope 的版本号，请检查是否真的存在该库！\n");
}

TEST_F(ModuleVersion, InfoWithoutVersionAnswersNothing) {
    writeInfo("Bare", "<key>CFBundleVersion</key><string>1</string>");
    // An unterminated key leaves the plist unreadable.
    writeInfo("Broken", "<key>unterminated");
    for (const char* module : {"Bare", "Broken"}) {
        std::optional<std::string> version = "unset";
        std::string out = capturedStdout([&] { version = QelTool::moduleVersionWithName(module); });
        // Without a short version, or with a broken file, the answer is absent and the message
        // line shows (null).
        EXPECT_EQ(version, std::nullopt) << module;
        EXPECT_EQ(out, std::string("🌞 Velmora Message: ") + module + " Version: (null)\n");
    }
}

TEST(QelToolKeyWindow, FirstWindowThatIsKey) {
    // With no windows at all there is no key window.
    EXPECT_EQ(QelTool::keyWindow(), nullptr);
    auto plain = std::make_shared<QelWindow>();
    auto key = std::make_shared<QelWindow>();
    auto alsoKey = std::make_shared<QelWindow>();
    key->setKeyWindow(true);
    alsoKey->setKeyWindow(true);
    QelApplication::setWindows({plain, key, alsoKey});
    // Order in setWindows decides: key is the first flagged window, ahead of alsoKey.
    EXPECT_EQ(QelTool::keyWindow(), key);
    key->setKeyWindow(false);
    EXPECT_EQ(QelTool::keyWindow(), alsoKey);
    alsoKey->setKeyWindow(false);
    EXPECT_EQ(QelTool::keyWindow(), nullptr);
    // Clears the application's windows so later tests start with none.
    QelApplication::setWindows({});
}

TEST(QelToolURL, QueryParameters) {
    struct Case {
        std::string url;
        Json expected;  // absent: no dictionary
    };
    // In these cases only lowercase http and https URLs whose query has an '=' give a dictionary.
    // Pairs split at '&'; a pair without '=' maps its key to itself, and one with several takes
    // the first part as key and the last as value, so a=b=c gives a: c. Repeated keys gather their
    // values in order into an array. Values are percent-decoded with '+' kept and the fragment
    // left in; a pair whose escape fails is dropped, and if none remains the result is absent.
    const Case cases[] = {
        {"https://h/p?a=1&a=2&b=3", {{"a", {"1", "2"}}, {"b", "3"}}},
        {"http://h/p?a=1&a=2&a=3", {{"a", {"1", "2", "3"}}}},
        {"https://h/p?k=v", {{"k", "v"}}},
        {"https://h/p", absentJson()},
        {"ftp://h/p?a=1", absentJson()},
        {"HTTP://h/p?a=1", absentJson()},
        {"https://h/p?x", absentJson()},
        {"https://h/p?", absentJson()},
        {"https://h/p?x&y=1", {{"x", "x"}, {"y", "1"}}},
        {"https://h/p?a=1&", {{"a", "1"}, {"", ""}}},
        {"https://h/p?a=b=c&d=1", {{"a", "c"}, {"d", "1"}}},
        {"https://h/p?a=b=c", {{"a", "c"}}},
        {"https://h/p?a=1&b=2#frag", {{"a", "1"}, {"b", "2#frag"}}},
        {"https://h/p?n=%E4%B8%AD%20x+y&m=%2F", {{"n", "中 x+y"}, {"m", "/"}}},
        {"https://h/p?bad=%zz&ok=1", {{"ok", "1"}}},
        {"https://h/p?bad=%E4&ok=1", {{"ok", "1"}}},
        {"https://h/p?bad=%zz", absentJson()},
        {"https://h/p?q=1?r=2&s", {{"q", "2"}, {"s", "s"}}},
    };
    for (const auto& c : cases) {
        Json actual = QelTool::getURLParameters(c.url);
        // isAbsent tells no dictionary apart from an empty one.
        if (isAbsent(c.expected)) {
            EXPECT_TRUE(isAbsent(actual)) << c.url << " gave " << actual.dump();
        } else {
            EXPECT_FALSE(isAbsent(actual)) << c.url;
            EXPECT_EQ(actual, c.expected) << c.url;
        }
    }
}
