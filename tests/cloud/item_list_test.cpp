// The project configuration check, the item list document and the UI configuration, against the
// cloud emulator over loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "tests/cloud/exchange_test_support.h"
#include "tests/support/log_capture.h"
#include "velmora/networking.h"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using velmora::testing::readFile;
using velmora::testing::writeFile;

// Parsing without exceptions means a file that is missing or is not JSON makes the comparison that
// follows fail, instead of throwing out of the test.
Json readJson(const std::string& path) {
    return Json::parse(readFile(path), nullptr, false);
}

// Gives each check test its helpers: the version the emulator currently announces, the path where
// it serves that version's list, one check run with its printed output captured, and a way to
// start a new service instance over a given root.
class ConfigCheckTest : public CloudServiceTest {
  protected:
    // The emulator keeps the version as an integer, but the SDK prints it and saves it as text, so
    // the tests compare against this decimal string.
    std::string remoteVersion() const {
        return std::to_string(emulator().state()["item_list_version"].get<int64_t>());
    }
    // The list is served under its version, so after `publish()` this path names the new version
    // and per-path request counts start from zero.
    std::string listPath() const { return "itemlist/" + remoteVersion() + ".json"; }

    /// Runs one configuration check; answers its error and what it printed.
    std::pair<QelErrorPtr, std::string> check() {
        // The probe's callback is handed to the service, and `wait()` blocks until the completion
        // arrives.
        ErrorProbe probe;
        ::testing::internal::CaptureStdout();
        service->getLatestCloudConfigWithVersion("1.0", probe.callback());
        QelErrorPtr error;
        // Capture must be ended even when the wait throws, or the next `CaptureStdout` (in this or
        // a later test) would start while one is still open.
        try {
            error = std::get<0>(probe.wait());
        } catch (...) {
            ::testing::internal::GetCapturedStdout();
            throw;
        }
        // Output is collected only after the completion, so it includes everything printed along
        // the way to the callback.
        return {error, ::testing::internal::GetCapturedStdout()};
    }

    // The order matters: the fixture's handle is dropped before `destroy()`, so the next
    // `sharedService()` builds a new instance whose state comes only from the files under
    // `rootPath`.
    void freshService(const std::string& rootPath) {
        service.reset();
        QelCloudService::destroy();
        service = QelCloudService::sharedService();
        service->setupWithConfig(config, rootPath);
    }
};

// Follows the local version through three checks: none is stored at first, the same instance still
// has none after fetching, and a new instance finds it in the saved file and skips the fetch.
TEST_F(ConfigCheckTest, FetchesWithoutStoredListAgainInTheSameInstanceButNotInAFreshOne) {
    const std::string version = remoteVersion();
    // Read straight from the emulator before requests are cleared, so this read does not count
    // among the list fetches checked below.
    const Json document = emulator().get(std::string("/").append(listPath())).json();
    emulator().clearRequests();
    auto [error, out] = check();
    ASSERT_EQ(error, nullptr) << messageOf(error);
    EXPECT_THAT(out,
                HasSubstr("🌞 Velmora Message: 远端获取的 item_list_version为：" + version + "\n"));
    EXPECT_THAT(
        out, HasSubstr("🌞 Velmora Message: 需要下载最新的 item_list; 本地版本：(null),远端版本：" +
                       version + "\n"));
    EXPECT_EQ(emulator().requests(listPath()).size(), 1u);
    // One list fetch and no avatar query at all: the check asks only for the app configuration.
    EXPECT_EQ(emulator().requests("items/v3/avatar/query").size(), 0u);

    // The first query goes without a token, is refused and repeated with a fresh one.
    const Json queries = emulator().requests("items/v3/app/query");
    // Two queries are expected: the first goes out without a token and is refused, and the second
    // is the retry.
    ASSERT_EQ(queries.size(), 2u);
    // The retry is the query that carries the token and the other parameters checked below.
    const std::string query = recordedQuery(queries[1]);
    for (const std::string& parameter :
         {"token=" + service->token(), "appid=" + emulator().appid(), std::string("appversion=1.0"),
          std::string("sdkversion=2.1.0")})
        EXPECT_THAT(query, HasSubstr(parameter));

    // Saved: the list alone (the document's other members dropped) with the version as text.
    const Json saved = readJson(service->pathOfResourceListJson());
    // The version is stored as text (for example 7 becomes "7"), and members of the document other
    // than the list are not kept.
    EXPECT_EQ(saved, (Json{{"list", document["list"]}, {"version", version}}));
    // The info file gets one entry for each list item.
    const Json info = readJson(service->pathOfResourceInfoJson());
    EXPECT_EQ(info.size(), document["list"].size());
    // The in-memory copy lacks the version, and that is why the next check in the same instance
    // fetches again.
    EXPECT_FALSE(service->resourceListDic().contains("version"));

    // The same instance holds the list without a version and so fetches again.
    std::tie(error, out) = check();
    ASSERT_EQ(error, nullptr) << messageOf(error);
    EXPECT_THAT(out, HasSubstr("需要下载最新的 item_list; 本地版本：(null),远端版本：" + version));
    // The count rises to two, so the second check really did fetch again.
    EXPECT_EQ(emulator().requests(listPath()).size(), 2u);

    // A fresh instance reads the version from the file.
    freshService(root.path());
    std::tie(error, out) = check();
    ASSERT_EQ(error, nullptr) << messageOf(error);
    EXPECT_THAT(out, HasSubstr("🌞 Velmora Message: 不需要下载最新的 item_list; 本地版本：" +
                               version + ",远端版本：" + version + "\n"));
    // Still two: the new instance took its version from the file and did not fetch.
    EXPECT_EQ(emulator().requests(listPath()).size(), 2u);
}

// A stored version ahead of the announced one still counts as out of date. With an announced 7,
// the file says "17", the list is fetched once, and the saved version goes back to "7".
TEST_F(ConfigCheckTest, AnnouncedVersionLowerThanTheStoredOneFetches) {
    const std::string stored = std::to_string(std::stoll(remoteVersion()) + 10);
    // The file is written before `freshService` so that the new instance loads it at setup.
    fs::create_directories(root / "GGenerateJson");
    writeFile(root / "GGenerateJson/resource_list.json",
              Json{{"version", stored}, {"list", Json::array()}}.dump());
    freshService(root.path());

    auto [error, out] = check();
    ASSERT_EQ(error, nullptr) << messageOf(error);
    EXPECT_THAT(out, HasSubstr("需要下载最新的 item_list; 本地版本：" + stored + ",远端版本：" +
                               remoteVersion()));
    EXPECT_EQ(emulator().requests(listPath()).size(), 1u);
    EXPECT_EQ(readJson(service->pathOfResourceListJson())["version"], remoteVersion());
}

// Only the top-level "version" of the stored file counts. Numbers come out as text ("5", "1.5"), a
// repeated key gives its last value, and an object version, trailing data, an array root or a
// truncated file all give "(null)".
TEST_F(ConfigCheckTest, LocalVersionIsTheStoredListsOwnTopLevelVersion) {
    const struct {
        const char* stored;
        const char* local;
    } cases[] = {
        {R"({"list":[{"version":"inner"}],"version":5})", "5"},
        {R"({"version":"first","list":[],"version":"last"})", "last"},
        {R"({"other":{"version":"nested"},"version":"top"})", "top"},
        {R"({"version":1.5})", "1.5"},
        {R"({"version":{"n":1}})", "(null)"},
        {R"({"version":"7"}{})", "(null)"},
        {R"([{"version":"7"}])", "(null)"},
        {R"({"version":"7")", "(null)"},
    };
    // Each case overwrites the same file and then starts a new instance, so that instance reads
    // only this case's content.
    fs::create_directories(root / "GGenerateJson");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        writeFile(root / "GGenerateJson/resource_list.json", c.stored);
        freshService(root.path());
        // Requests are cleared per case so that the single expected fetch belongs to this case.
        emulator().clearRequests();
        auto [error, out] = check();
        ASSERT_EQ(error, nullptr) << messageOf(error);
        EXPECT_THAT(out, HasSubstr(std::string("需要下载最新的 item_list; 本地版本：") + c.local +
                                   ",远端版本：" + remoteVersion()));
        EXPECT_EQ(emulator().requests(listPath()).size(), 1u);
    }
}

// A list answer that cannot be used leaves the stored list and info files as they were. Only a
// list that is missing or null has its raw answer copied to `itemListResponse.log`, marked in the
// system log and announced as an empty public part.
TEST_F(ConfigCheckTest, UnusableDocumentsChangeNothingAndOnlyAMissingListIsCopied) {
    struct Case {
        const char* name;
        // The rule gets this case's list path added before it is registered.
        Json fault;  // without "path"
        int64_t code;
        // An empty text means only the code is checked.
        std::string message;  // "" when the record's text is not fixed
        bool copied;
    };
    // Has a version and other members, but no "list" key at all.
    const Json noList = {{"version", 7}, {"items", {1, 2}}};
    const std::vector<Case> cases = {
        {"empty list",
         {{"body", {{"version", 7}, {"list", Json::array()}}}},
         999999,
         "获取ItemListJson时得到的所需数据不完整！！",
         false},
        {"missing list",
         {{"body", noList}},
         999999,
         "获取ItemListJson时得到的所需数据不完整！！",
         true},
        {"null list",
         {{"body", {{"list", nullptr}}}},
         999999,
         "获取ItemListJson时得到的所需数据不完整！！",
         true},
        {"not JSON", {{"raw_body", "<html>maintenance</html>"}}, 3840, "", false},
        {"not found", {{"status", 404}}, QelURLErrorBadServerResponse, "", false},
        {"connection dropped", {{"drop", true}}, 0, "", false},
    };
    // Seeded into each case's root so the test can show that a failed fetch overwrites neither
    // file.
    const Json oldList = {{"version", "old"}, {"list", {{{"path", "a/old.bundle"}}}}};
    const Json oldInfo = {{"a/old.bundle", {{"fileState", 1}}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rules from the previous case are cleared first, so only this case's fault applies.
        emulator().clearFaults();
        // Each case gets its own root, so a copy or file from an earlier case cannot satisfy this
        // one.
        const std::string caseRoot = root / c.name;
        fs::create_directories(caseRoot + "/GGenerateJson");
        writeFile(caseRoot + "/GGenerateJson/resource_list.json", oldList.dump());
        writeFile(caseRoot + "/GGenerateJson/resource_info.json", oldInfo.dump());
        freshService(caseRoot);
        Json rule = c.fault;
        rule["path"] = listPath();
        emulator().addFault(rule);

        // Started before the check so that the marker line the SDK writes is captured.
        velmora::testing::SystemLogCapture systemLog;
        auto [error, out] = check();
        ASSERT_NE(error, nullptr);
        if (c.code != 0) {
            EXPECT_EQ(error->code(), c.code) << messageOf(error);
        }
        if (!c.message.empty()) {
            EXPECT_EQ(error->localizedDescription(), c.message);
        }
        EXPECT_EQ(readFile(caseRoot + "/GGenerateJson/resource_list.json"), oldList.dump());
        EXPECT_EQ(readFile(caseRoot + "/GGenerateJson/resource_info.json"), oldInfo.dump());

        const std::string copy = caseRoot + "/GGenerateJson/itemListResponse.log";
        // The copy, the log marker and the printed warning must all agree with `copied`.
        EXPECT_EQ(fs::exists(copy), c.copied);
        const auto lines = systemLog.lines();
        const bool marked =
            std::find(lines.begin(), lines.end(), ">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>") != lines.end();
        EXPECT_EQ(marked, c.copied);
        if (c.copied) {
            // The copy holds exactly the body the emulator served.
            EXPECT_EQ(readJson(copy), rule["body"]);
            EXPECT_THAT(
                out,
                HasSubstr(
                    "⚠️ Velmora Warning: 检测到 itemList 中 public 部分为空！\n"));
        } else {
            EXPECT_THAT(out, Not(HasSubstr("检测到 itemList 中 public 部分为空")));
        }
    }
}

// The only entry's type differs from "ORVG" in letter case alone, and the test expects it not to
// count. The URL stays empty, the remote version prints as empty, and no list file is written.
TEST_F(ConfigCheckTest, ConfigurationWithoutOrvgEntryReportsTheMissingUrl) {
    const Json data = {{"list",
                        {{{"type", "orvg"},
                          {"item_list_version", 3},
                          {"item_list_url", emulator().baseUrl() + "/" + listPath()}}}}};
    emulator().addFault(
        {{"path", "items/v3/app/query"}, {"body", {{"code", 0}, {"data", data}}}, {"count", 1}});
    auto [error, out] = check();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code(), 999999);
    EXPECT_EQ(error->localizedDescription(), "item_list_url为空");
    EXPECT_THAT(out, HasSubstr("需要下载最新的 item_list; 本地版本：(null),远端版本：\n"));
    ASSERT_NE(service->projectJsonModel(), nullptr);
    EXPECT_EQ(service->projectJsonModel()->itemListUrl(), "");
    EXPECT_FALSE(fs::exists(service->pathOfResourceListJson()));
}

// A null "data" is refused. Then an empty appid makes both the configuration and the UI call fail
// before any request is sent.
TEST_F(ConfigCheckTest, ConfigurationAnswerWithoutDataAndMissingAppid) {
    emulator().addFault(
        {{"path", "items/v3/app/query"}, {"body", {{"code", 0}, {"data", nullptr}}}, {"count", 1}});
    auto [error, out] = check();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code(), 999999);
    EXPECT_EQ(error->localizedDescription(), "获取ProjectJson返回值Data无数据");

    // Setup is run again on the same instance with the emptied appid.
    config.setAppid("");
    service->setupWithConfig(config, root.path());
    emulator().clearRequests();
    ErrorProbe configProbe;
    service->getLatestCloudConfigWithVersion("1.0", configProbe.callback());
    ValueProbe uiProbe;
    service->getUIListConfigWithVersion("1.0", uiProbe.callback());
    // Both completions must carry code 777777 and the same text.
    for (const QelErrorPtr& e : {std::get<0>(configProbe.wait()), std::get<0>(uiProbe.wait())}) {
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->code(), 777777);
        EXPECT_EQ(e->localizedDescription(), "appid 为空");
    }
    // Both callbacks ran before their calls returned.
    EXPECT_TRUE(configProbe.synchronous());
    EXPECT_TRUE(uiProbe.synchronous());
    // No request of any kind reached the emulator.
    EXPECT_EQ(emulator().requests().size(), 0u);
}

// Whatever the cloud returns under "data" is handed to the caller unchanged. Only a null "data" or
// a non-zero code becomes an error.
TEST_F(ConfigCheckTest, UIConfigurationIsPassedOnUntouched) {
    // The emulator's own configuration, through a token renewal.
    const Json expected =
        emulator()
            .get(emulator().apiUrl("items/v3/app/centre-config?token=" + emulator().fetchToken() +
                                   "&appid=" + emulator().appid()))
            .json()["data"];
    // The direct read above is cleared, so only the SDK's own requests are counted.
    emulator().clearRequests();
    ValueProbe real;
    service->getUIListConfigWithVersion("3.1", real.callback());
    auto [error, value] = real.wait();
    ASSERT_EQ(error, nullptr) << messageOf(error);
    EXPECT_EQ(value, expected);
    const Json sent = emulator().requests("items/v3/app/centre-config");
    // Two requests: the first is refused for lacking a token and the second is the retry, whose
    // query is checked.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_THAT(recordedQuery(sent[1]), HasSubstr("appversion=3.1"));
    EXPECT_THAT(recordedQuery(sent[1]), HasSubstr("sdkversion=2.1.0"));
    EXPECT_THAT(recordedQuery(sent[1]), HasSubstr("token=" + service->token()));

    // Covers a string, a number, an array with a null in it, a nested object and the empty string;
    // each must come back as it was sent.
    for (const Json& data : {Json("tabs"), Json(42), Json::array({1, "x", nullptr}),
                             Json{{"nested", {{"a", Json::array()}}}}, Json("")}) {
        SCOPED_TRACE(data.dump());
        emulator().addFault({{"path", "items/v3/app/centre-config"},
                             {"body", {{"code", 0}, {"data", data}}},
                             {"count", 1}});
        ValueProbe probe;
        service->getUIListConfigWithVersion("3.1", probe.callback());
        auto [e, v] = probe.wait();
        ASSERT_EQ(e, nullptr) << messageOf(e);
        EXPECT_EQ(v, data);
    }

    emulator().addFault({{"path", "items/v3/app/centre-config"},
                         {"body", {{"code", 0}, {"data", nullptr}}},
                         {"count", 1}});
    ValueProbe none;
    service->getUIListConfigWithVersion("3.1", none.callback());
    auto [e, v] = none.wait();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->localizedDescription(), "获取 UIList 返回值Data无数据");
    // With the error, the callback receives no value at all.
    EXPECT_TRUE(isAbsent(v));

    emulator().addFault({{"path", "items/v3/app/centre-config"},
                         {"code", 110001},
                         {"message", "unknown appid"},
                         {"count", 1}});
    ValueProbe failed;
    service->getUIListConfigWithVersion("3.1", failed.callback());
    std::tie(e, v) = failed.wait();
    ASSERT_NE(e, nullptr);
    // The server's own code is passed on as the error code.
    EXPECT_EQ(e->code(), 110001);
    EXPECT_THAT(e->localizedDescription(),
                ::testing::StartsWith("getUIListConfigWithVersion:completion: 出错,x-request-id="));
}

// The client's limits of the moment, and the item list's, restored whatever a test did.
struct ReadLimitsGuard {
    // These limits are process-wide statics, so without this reset a value changed by one test
    // would stay in force for every test after it.
    ~ReadLimitsGuard() {
        QelNetworking::setMaximumResponseSize(QelNetworking::kDefaultMaximumResponseSize);
        QelCloudService::setMaximumItemListSize(QelCloudService::kDefaultMaximumItemListSize);
        QelCloudService::setTimeoutForItemList(QelCloudService::kDefaultTimeoutForItemList);
    }
};

// The read shares the client's session, never its size limit: each side has its own.
TEST_F(ConfigCheckTest, ItemListReadIsBoundByItsOwnSizeLimitOnly) {
    // Declared first so it is destroyed last, after everything that used the changed limits.
    const ReadLimitsGuard guard;
    const std::string url = emulator().baseUrl() + "/" + listPath();
    // The list's real size comes from a direct read. It must exceed 64 so that the client limit of
    // 16 set below is far too small for it.
    const auto size = static_cast<int64_t>(emulator().get("/" + listPath()).body.size());
    ASSERT_GT(size, 64);
    // If the item-list read obeyed this limit, even the case with the matching limit would fail.
    QelNetworking::setMaximumResponseSize(16);
    // The limit includes the boundary. With a size of 900, a limit of 899 is refused and a limit
    // of 900 passes.
    for (const int64_t limit : {size - 1, size}) {
        SCOPED_TRACE(limit);
        QelCloudService::setMaximumItemListSize(limit);
        ErrorProbe probe;
        service->getItemListJsonWithUrl(url, probe.callback());
        const QelErrorPtr error = std::get<0>(probe.wait());
        if (limit < size) {
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(error->code(), QelURLErrorDataLengthExceedsMaximum);
            EXPECT_EQ(error->localizedDescription(),
                      "The item list exceeds the limit of " + std::to_string(limit) + " bytes");
            // The answer itself was a 200; only the size limit ended the read.
            EXPECT_EQ(error->userInfo().at(kQelHTTPStatusKey), "200");
            EXPECT_FALSE(fs::exists(service->pathOfResourceListJson()));
        } else {
            EXPECT_EQ(error, nullptr) << messageOf(error);
            EXPECT_TRUE(fs::exists(service->pathOfResourceListJson()));
        }
    }
}

// A read held by the cloud ends when the client cancels its requests, or at the item list's own
// time limit (the client's request time-out is a minute), and is then no longer one of them.
TEST_F(ConfigCheckTest, HeldItemListReadEndsByCancelOrItsOwnTimeLimit) {
    // Restores the item-list time limit changed in each case below.
    const ReadLimitsGuard guard;
    const std::string url = emulator().baseUrl() + "/" + listPath();
    const struct {
        const char* name;
        bool cancel;
        int32_t timeout;
        int64_t code;
    } cases[] = {
        {"cancelled", true, QelCloudService::kDefaultTimeoutForItemList, QelURLErrorCancelled},
        {"own time limit", false, 1, QelURLErrorTimedOut},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset per case so faults and request counts start empty.
        emulator().reset();
        // The emulator keeps this request open without answering.
        emulator().addFault({{"path", listPath()}, {"hold", true}});
        QelCloudService::setTimeoutForItemList(c.timeout);
        ErrorProbe probe;
        // Joined on the way out, also after a failed wait: the held answer goes at the latest
        // when the rule is cleared.
        std::jthread reader([&] { service->getItemListJsonWithUrl(url, probe.callback()); });
        // Waits until the emulator has seen the request, so the cancel meets a read that is
        // actually in flight.
        awaitRequests(listPath(), 1);
        // If the wait for the request failed fatally, there is no read to cancel.
        if (c.cancel && !HasFatalFailure())
            QelNetworking::sharedInstance()->cancelAllHttpRequests();
        const QelErrorPtr error = std::get<0>(probe.wait());
        // Clearing the hold before the join lets the reader thread finish.
        emulator().clearFaults();
        reader.join();
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->code(), c.code) << messageOf(error);
        // The ended read is no longer among the client's tasks.
        EXPECT_TRUE(QelNetworking::sharedInstance()->tasksArray().empty());
        EXPECT_FALSE(fs::exists(service->pathOfResourceListJson()));
        // One request only: no retry follows a cancel or a time-out.
        EXPECT_EQ(emulator().requests(listPath()).size(), 1u);
    }
}

// The tags are a fixed list. Extraction keeps only "list", drops "version", and writes nothing
// when a list is present.
TEST(ItemListJsonModelTest, TagsAndExtraction) {
    EXPECT_EQ(QelItemListJsonModel::requestTags(), "component,animation,scene");
    velmora::testing::TempDir dir;
    const Json document = {{"version", 3}, {"list", {{{"path", "a.bundle"}}, {{"path", "b"}}}}};
    EXPECT_EQ(QelItemListJsonModel::requestItemLisDataWithData(document, dir.path()),
              (Json{{"list", document["list"]}}));
    EXPECT_FALSE(fs::exists(dir / "GGenerateJson"));
    // A bare scalar cannot be written as a JSON document: nothing is copied.
    EXPECT_TRUE(isAbsent(QelItemListJsonModel::requestItemLisDataWithData(Json("x"), dir.path())));
    EXPECT_FALSE(fs::exists(dir / "GGenerateJson/itemListResponse.log"));
}

// Publishes new item list versions, so it has an emulator of its own.
class CatalogueRefreshTest : public ConfigCheckTest {};

// After two items change and a new version is published, the block is called once, with the icon
// URLs of just those two items in list order. A later version with unchanged resources brings no
// call at all.
TEST_F(CatalogueRefreshTest, RemoveIconsBlockHearsOnlyOfChangedResources) {
    const Json before = emulator().get(std::string("/").append(listPath())).json()["list"];
    auto [error, out] = check();
    ASSERT_EQ(error, nullptr) << messageOf(error);
    // At least three items are needed because the first and third are changed.
    ASSERT_GE(before.size(), 3u);

    // The lock keeps the record consistent whichever thread calls the block.
    std::mutex mutex;
    std::vector<std::vector<std::string>> calls;
    auto recordIcons = [&](const std::vector<std::string>& urls) {
        std::lock_guard lock(mutex);
        calls.push_back(urls);
    };

    // Two items change.
    touchItem(emulator(), before[0]["path"]);
    touchItem(emulator(), before[2]["path"]);
    emulator().publish();
    freshService(root.path());
    // A block has to be set again after each `freshService`, because the new instance starts
    // without one.
    service->setRemoveIconsBlock(recordIcons);
    std::tie(error, out) = check();
    ASSERT_EQ(error, nullptr) << messageOf(error);
    ASSERT_EQ(calls.size(), 1u);
    // List order: the first item's icon, then the third's.
    EXPECT_EQ(calls[0], (std::vector<std::string>{before[0]["icon_url"], before[2]["icon_url"]}));
    const Json info = readJson(service->pathOfResourceInfoJson());
    for (size_t i : {0, 2}) {
        // Both changed items must need a download again and carry a new resource id.
        const Json entry = info[before[i]["path"].get<std::string>()];
        EXPECT_EQ(entry["fileState"], QelFileStateNeedsDownload);
        EXPECT_NE(entry["resource_id"], before[i]["resource_id"]);
    }

    // A new version with the same resources: fetched, but no icons to remove.
    emulator().publish();
    freshService(root.path());
    service->setRemoveIconsBlock(recordIcons);
    std::tie(error, out) = check();
    ASSERT_EQ(error, nullptr) << messageOf(error);
    // `listPath()` now names the version just published, so one request there shows that the new
    // list was fetched.
    EXPECT_EQ(emulator().requests(listPath()).size(), 1u);
    // Still one call in all: nothing changed, so the block was not called again.
    EXPECT_EQ(calls.size(), 1u);
}

// A remove-icons block that throws loses the host its icons, not the refresh.
TEST_F(CatalogueRefreshTest, ThrowingRemoveIconsBlockStillSavesTheRefresh) {
    // Even when the block throws, the new version and the changed resource id are saved.
    ASSERT_EQ(check().first, nullptr);
    const Json before = itemListOf(emulator())["list"];
    touchItem(emulator(), before[0]["path"]);
    emulator().publish();
    freshService(root.path());
    service->setRemoveIconsBlock(
        [](const std::vector<std::string>&) { throw std::runtime_error("host failure"); });
    ASSERT_EQ(check().first, nullptr);
    EXPECT_EQ(readJson(service->pathOfResourceListJson())["version"], remoteVersion());
    EXPECT_NE(
        readJson(
            service->pathOfResourceInfoJson())[before[0]["path"].get<std::string>()]["resource_id"],
        before[0]["resource_id"]);
}

// A host that still holds an item's old resource id gets those bytes, verified; the store must not
// take them for the version the list now names.
TEST_F(CatalogueRefreshTest, DownloadByAReplacedResourceIdLeavesTheItemToDownload) {
    // Fetches the first list, changes one item, publishes and checks again, so that the item has a
    // current resource id different from its old one.
    ASSERT_EQ(check().first, nullptr);
    const Json before = itemListOf(emulator())["list"];
    const std::string fileId = before[0]["path"];
    touchItem(emulator(), fileId);
    emulator().publish();
    freshService(root.path());
    ASSERT_EQ(check().first, nullptr);
    const std::string current = service->resourceInfoDic()[fileId]["resource_id"];
    ASSERT_NE(current, before[0]["resource_id"]);

    // Asked for by its old id, then by its current one.
    for (const auto& [resourceId, state] :
         {std::pair{before[0]["resource_id"].get<std::string>(), QelFileStateNeedsDownload},
          std::pair{current, QelFileStateDownloaded}}) {
        DownloadProbe probe;
        service->downloadItemsWithCloudSourceIds({resourceId}, nullptr, probe.completion());
        const DownloadOutcome outcome = probe.wait();
        EXPECT_EQ(outcome.error, nullptr) << messageOf(outcome.error);
        EXPECT_EQ(outcome.successFileIds, std::vector<std::string>{fileId});
        EXPECT_EQ(service->resourceInfoDic()[fileId]["fileState"], state) << resourceId;
        EXPECT_EQ(readJson(service->pathOfResourceInfoJson())[fileId]["fileState"], state);
    }
}

// The resource an answer says it served is believed only as far as it can do no harm: another
// resource than the one the list names leaves the item to download, even one held current; an id
// that is not text, or none, falls back to the ids asked for.
TEST_F(CatalogueRefreshTest, AnAnswerNamingAnotherResourceNeverMakesTheItemCurrent) {
    // Sets up a resource-list answer that serves the item's own bytes by its md5, varying only the
    // resource id the answer claims.
    ASSERT_EQ(check().first, nullptr);
    const Json item = itemListOf(emulator())["list"][0];
    const std::string fileId = item["path"];
    const std::string current = service->resourceInfoDic()[fileId]["resource_id"];
    const std::string md5 = item["md5"];
    const Json served = {{"path", fileId},
                         {"md5", md5},
                         {"url", emulator().baseUrl() + "/files/store/" + md5 + "/" +
                                     fs::path(fileId).filename().string()}};
    // A default Json is null, and a null here means the answer gives no "resource_id" at all.
    const Json absent;
    // A number or no id falls back to the current id asked for, so the item becomes downloaded. A
    // different text id leaves it to download.
    for (const auto& [said, state] : {std::pair{Json(42), QelFileStateDownloaded},
                                      std::pair{Json("someone-else"), QelFileStateNeedsDownload},
                                      std::pair{absent, QelFileStateDownloaded}}) {
        SCOPED_TRACE(said.dump());
        Json entry = served;
        if (!said.is_null()) entry["resource_id"] = said;
        // The rule has no count, so it is cleared before each case registers its own.
        emulator().clearFaults();
        emulator().addFault(
            {{"path", "items/v3/resource/list"},
             {"body", {{"code", 0}, {"data", {{"resource_list", Json::array({entry})}}}}}});
        DownloadProbe probe;
        // Always asked for by the current id; only the id the answer claims changes.
        service->downloadItemsWithCloudSourceIds({current}, nullptr, probe.completion());
        const DownloadOutcome outcome = probe.wait();
        EXPECT_EQ(outcome.error, nullptr) << messageOf(outcome.error);
        EXPECT_EQ(outcome.successFileIds, std::vector<std::string>{fileId});
        EXPECT_EQ(service->resourceInfoDic()[fileId]["fileState"], state);
        EXPECT_EQ(readJson(service->pathOfResourceInfoJson())[fileId]["fileState"], state);
    }
}

}  // namespace
}  // namespace velmora::test
