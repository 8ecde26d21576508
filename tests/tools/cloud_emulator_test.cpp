/*
 * Integration tests that drive a real emulator over HTTP. They cover token issue and refusal, the
 * item list and file serving with byte ranges, avatars, generation tasks, publishing, request
 * recording and error envelopes. They also cover limits on body nesting, body size, idle
 * connections and the bind address. CloudEmulatorApi tests share the suite's emulator, which is
 * reset before each test, and use helpers that build the URLs and bodies the SDK sends.
 * CloudEmulatorLimits tests start their own emulator with special options and check that it stops
 * with status 0.
 */
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "engine/standin/bundle_format.h"
#include "tests/support/cloud_emulator.h"
#include "tests/tools/md5_hex.h"
#include "tools/cloud-emulator/project.h"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;

// Wall-clock milliseconds since the epoch, the unit that the token endpoint's timestamp and
// signature() use.
int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A multipart body laid out byte for byte as the SDK lays it out.
struct FormField {
    std::string name;
    std::string data;
    std::string fileName;  // empty: a plain field
    // MIME type written as the Content-Type of a file part; plain fields ignore it.
    std::string type;
};

// Shared by formBody and kFormType; it must not occur inside any field's data, or the parts would
// split in the wrong places.
const std::string kBoundary = "boundaryInInQelORVIniOS";

// Each part opens with --B and CRLF, then its headers, a blank line, the data and a CRLF, where B
// is kBoundary; the body closes with --B-- and a CRLF. A single plain field a with data 1 gives
// --B, CRLF, Content-Disposition: form-data; name="a", two CRLFs, 1, CRLF, --B--, CRLF.
std::string formBody(const std::vector<FormField>& fields) {
    std::string body;
    for (const auto& f : fields) {
        body += "--" + kBoundary + "\r\n";
        if (f.fileName.empty()) {
            body += "Content-Disposition: form-data; name=\"" + f.name + "\"\r\n\r\n";
        } else {
            // File parts put ;filename= right after the name, with no space, and add a
            // Content-Type line.
            body += "Content-Disposition: form-data; name=\"" + f.name + "\";filename=\"" +
                    f.fileName + "\"\r\nContent-Type: " + f.type + "\r\n\r\n";
        }
        body += f.data + "\r\n";
    }
    return body + "--" + kBoundary + "--\r\n";
}

// Content type for formBody bodies. It names the same boundary, which the emulator needs in order
// to split the parts.
const std::string kFormType = "multipart/form-data; boundary=" + kBoundary;

class CloudEmulatorApi : public CloudEmulatorTest {
  protected:
    CloudEmulator& emu() { return emulator(); }

    // Posts the JSON exactly as given, without signing it, so tests can send wrong or missing
    // fields.
    HttpReply tokenRequest(const Json& body) {
        return emu().post(emu().apiUrl("user/token/key"), body.dump());
    }
    // The token is put into the query unescaped and may be empty; the appid and version parameters
    // are fixed.
    HttpReply appQuery(const std::string& token) {
        return emu().get(emu().apiUrl("items/v3/app/query?token=" + token + "&appid=" +
                                      emu().appid() + "&appversion=1.0&sdkversion=2.1.0&"));
    }
    // Fetches a fresh token, follows the first config entry's item_list_url and returns the list
    // document, which is served without a token.
    Json itemList() {
        Json config = appQuery(emu().fetchToken()).json()["data"]["list"][0];
        return emu().get(config["item_list_url"].get<std::string>()).json();
    }
    // Gender is sent as text, so tests can send values that are not numbers.
    HttpReply upload(const std::string& token, const std::string& photo,
                     const std::string& gender) {
        return emu().post(emu().apiUrl("v1/orv/upload?token=" + token),
                          formBody({{"image", photo, "pic.png", "image/png"},
                                    {"version", "2022-03-01", "", ""},
                                    {"gender", gender, "", ""}}),
                          kFormType);
    }
    HttpReply download(const std::string& token, const std::string& taskId) {
        return emu().post(emu().apiUrl("v1/orv/download?token=" + token),
                          Json({{"taskid", taskId}}).dump());
    }
    // Returns the parsed envelope rather than the reply, so callers read code and data directly.
    Json resourceList(const std::string& token, const Json& ids) {
        return emu()
            .post(emu().apiUrl("items/v3/resource/list?token=" + token),
                  Json({{"resourceids", ids}}).dump())
            .json();
    }
};

// Signs the current time with the emulator's own key and secret, then shows that the issued token
// is accepted by a token-checked endpoint.
TEST_F(CloudEmulatorApi, IssuesATokenForAValidSignature) {
    const int64_t now = nowMs();
    HttpReply reply = tokenRequest(
        {{"key", emu().apiKey()}, {"timestamp", now}, {"signature", emu().signature(now)}});
    ASSERT_EQ(reply.code(), 0) << reply.body;
    const std::string token = reply.json()["data"]["token"].get<std::string>();
    EXPECT_FALSE(token.empty());
    EXPECT_EQ(reply.json()["message"], "success");
    EXPECT_FALSE(reply.headers["x-request-id"].empty());

    HttpReply config = appQuery(token);
    EXPECT_EQ(config.code(), 0) << config.body;
}

// Every case must be refused with its own code, null data and a non-empty message, and none of
// them may add a token to the emulator's state.
TEST_F(CloudEmulatorApi, RefusesBadTokenRequests) {
    const size_t tokensBefore = emu().state()["tokens"].size();
    const int64_t now = nowMs();
    // Six minutes before now and correctly signed, so only the request's age can cause the
    // refusal.
    const int64_t stale = now - 6 * 60 * 1000;
    const std::string key = emu().apiKey();
    // One valid signature for now, reused by the cases that break some other field.
    const std::string sig = emu().signature(now);
    const struct {
        const char* what;
        std::string body;
        int64_t code;
    } cases[] = {
        {"wrong signature",
         Json({{"key", key}, {"timestamp", now}, {"signature", emu().signature(now + 1)}}).dump(),
         100104},
        {"empty signature", Json({{"key", key}, {"timestamp", now}, {"signature", ""}}).dump(),
         100104},
        {"unknown key", Json({{"key", key + "x"}, {"timestamp", now}, {"signature", sig}}).dump(),
         100102},
        {"six minutes old",
         Json({{"key", key}, {"timestamp", stale}, {"signature", emu().signature(stale)}}).dump(),
         100103},
        {"timestamp as text",
         Json({{"key", key}, {"timestamp", std::to_string(now)}, {"signature", sig}}).dump(),
         100400},
        {"missing signature", Json({{"key", key}, {"timestamp", now}}).dump(), 100400},
        {"malformed JSON", "{\"key\":", 100400},
        {"not an object", "[1,2]", 100400},
    };
    // Each body is posted raw, so malformed JSON and a non-object body reach the endpoint exactly
    // as written.
    for (const auto& c : cases) {
        HttpReply reply = emu().post(emu().apiUrl("user/token/key"), c.body);
        EXPECT_EQ(reply.code(), c.code) << c.what << ": " << reply.body;
        EXPECT_TRUE(reply.json()["data"].is_null()) << c.what;
        EXPECT_FALSE(reply.json().value("message", "").empty()) << c.what;
    }
    EXPECT_EQ(emu().state()["tokens"].size(), tokensBefore);
}

// An empty token and an unknown one are refused with different codes. A token that worked before
// expireTokens() is refused afterwards by both the query and the download endpoint.
TEST_F(CloudEmulatorApi, TokenCheckedEndpointsRefuseMissingUnknownAndExpiredTokens) {
    EXPECT_EQ(appQuery("").code(), 100000);
    EXPECT_EQ(appQuery("not-a-token").code(), 100101);

    const std::string token = emu().fetchToken();
    ASSERT_EQ(appQuery(token).code(), 0);
    emu().expireTokens();
    EXPECT_EQ(appQuery(token).code(), 100101);
    EXPECT_EQ(emu().post(emu().apiUrl("v1/orv/download?token=" + token), "{}").code(), 100101);
    const Json tokens = emu().state()["tokens"];
    // expireTokens() marks every issued token as expired, not only the one this test fetched.
    for (const auto& t : tokens) EXPECT_TRUE(t["expired"].get<bool>());

    // A token that has lived its time is refused the same way.
    emu().setTokenTtlSeconds(0);
    // With a TTL of 0, a token is past its lifetime as soon as it is issued. reset() before the
    // next test restores the starting TTL.
    EXPECT_EQ(appQuery(emu().fetchToken()).code(), 100101);
}

// Checks the sample project: item list version 2, three default avatars, and at least 24 items
// across at least 8 categories, each with a path, a resource id and an icon URL.
TEST_F(CloudEmulatorApi, AnnouncesTheItemListAndServesItsFiles) {
    const std::string token = emu().fetchToken();
    HttpReply reply = appQuery(token);
    ASSERT_EQ(reply.code(), 0) << reply.body;
    Json entry = reply.json()["data"]["list"][0];
    EXPECT_EQ(entry["type"], "ORVG");
    EXPECT_EQ(entry["item_list_version"], 2);
    EXPECT_EQ(entry["avatar_list"].size(), 3u);

    // The document is served without a token and names every item with its resource.
    HttpReply document = emu().get(entry["item_list_url"].get<std::string>());
    ASSERT_EQ(document.status, 200);
    Json list = document.json()["list"];
    ASSERT_GE(list.size(), 24u);
    std::set<std::string> categories;
    for (const auto& item : list) {
        ASSERT_TRUE(item["path"].is_string() && item["resource_id"].is_string() &&
                    item["icon_url"].is_string())
            << item.dump();
        categories.insert(item["category"].get<std::string>());
    }
    EXPECT_GE(categories.size(), 8u);

    // The resource list gives the real MD5 of what the URL serves, once per distinct id.
    const std::string first = list[0]["resource_id"], second = list[1]["resource_id"];
    // Two distinct ids, one of them repeated, plus an unknown id. The answer must hold two
    // entries, in the order the ids first appear; the loop relies on that order when it matches
    // resources[i] to list[i].
    Json answer = resourceList(token, Json::array({first, second, first, "unknown-id"}));
    ASSERT_EQ(answer["code"], 0) << answer.dump();
    Json resources = answer["data"]["resource_list"];
    ASSERT_EQ(resources.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(resources[i]["path"], list[i]["path"]);
        HttpReply file = emu().get(resources[i]["url"].get<std::string>());
        ASSERT_EQ(file.status, 200);
        // The advertised MD5 must match the bytes actually served at the URL.
        EXPECT_EQ(md5Hex(file.body), resources[i]["md5"]);
        EXPECT_FALSE(file.headers["x-request-id"].empty());
        // Items are bundles of the stand-in engine, with a meta naming their category.
        EXPECT_EQ(file.body.substr(0, 8), "QELBNDL1");
        // The bundle's meta is searched as text for the item's category.
        EXPECT_NE(file.body.find("\"category\":\"" + list[i]["category"].get<std::string>()),
                  std::string::npos);
    }
    HttpReply icon = emu().get(list[0]["icon_url"].get<std::string>());
    // A PNG file's signature has "PNG" at bytes 1 to 3.
    EXPECT_EQ(icon.body.substr(1, 3), "PNG");

    HttpReply centre = emu().get(
        emu().apiUrl("items/v3/app/centre-config?token=" + token + "&appid=" + emu().appid()));
    EXPECT_EQ(centre.code(), 0);
    EXPECT_TRUE(centre.json()["data"].contains("tabs"));
    // A query for an appid other than the emulator's is refused with its own code.
    EXPECT_EQ(emu().get(emu().apiUrl("items/v3/app/query?token=" + token + "&appid=other")).code(),
              110001);
}

TEST_F(CloudEmulatorApi, ResourceListNamesFilesOnTheConfiguredBase) {
    const std::string token = emu().fetchToken();
    const std::string id = itemList()["list"][0]["resource_id"];
    auto urlNow = [&] {
        return resourceList(token, Json::array({id}))["data"]["resource_list"][0]["url"]
            .get<std::string>();
    };
    const std::string own = urlNow();
    // By default, files are served by the emulator itself under /files/store/. path keeps
    // everything after the base, so later URLs can be compared against a new base.
    ASSERT_EQ(own.rfind(emu().baseUrl() + "/files/store/", 0), 0u) << own;
    const std::string path = own.substr(emu().baseUrl().size());

    // Trailing slashes go; the path below the base stays the emulator's.
    emu().setFilesBaseUrl("https://127.0.0.1:9/cdn//");
    // The two trailing slashes are dropped, both in the URLs and in the stored setting.
    EXPECT_EQ(urlNow(), "https://127.0.0.1:9/cdn" + path);
    EXPECT_EQ(emu().state()["settings"]["files_base_url"], "https://127.0.0.1:9/cdn");

    // Posted directly rather than through setFilesBaseUrl, which would throw on a refusal. Each
    // value must get HTTP 400 and code 100400.
    for (const Json& refused : {Json("ftp://127.0.0.1/x"), Json("https://"), Json("http://a b"),
                                Json(7), Json("127.0.0.1:9")}) {
        HttpReply reply =
            emu().post("/_emulator/settings", Json({{"files_base_url", refused}}).dump());
        EXPECT_EQ(reply.status, 400) << refused.dump();
        EXPECT_EQ(reply.code(), 100400) << refused.dump();
    }
    EXPECT_EQ(urlNow(), "https://127.0.0.1:9/cdn" + path);  // a refused value changes nothing

    // An empty base brings back the emulator's own URLs, identical to those before any setting.
    emu().setFilesBaseUrl("");
    EXPECT_EQ(urlNow(), own);
}

TEST_F(CloudEmulatorApi, ServesByteRanges) {
    Json resources =
        resourceList(emu().fetchToken(), Json::array({itemList()["list"][0]["resource_id"]}));
    const std::string url = resources["data"]["resource_list"][0]["url"];
    // The whole file, fetched first, is the reference that every range is cut from.
    const std::string whole = emu().get(url).body;
    ASSERT_GT(whole.size(), 100u);
    const std::string size = std::to_string(whole.size());

    // Ranges are inclusive: 10-49 is 40 bytes, and the Content-Range header reports the total size
    // after the slash.
    HttpReply part = emu().get(url, {"Range: bytes=10-49"});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, whole.substr(10, 40));
    EXPECT_EQ(part.headers["content-range"], "bytes 10-49/" + size);

    // A suffix range returns the last 16 bytes. In the next request, an end beyond the file is
    // clipped to the file's last byte.
    HttpReply tail = emu().get(url, {"Range: bytes=-16"});
    EXPECT_EQ(tail.body, whole.substr(whole.size() - 16));
    HttpReply rest = emu().get(url, {"Range: bytes=20-99999999"});
    EXPECT_EQ(rest.body, whole.substr(20));

    HttpReply beyond = emu().get(url, {"Range: bytes=" + size + "-"});
    EXPECT_EQ(beyond.status, 416);
    EXPECT_EQ(beyond.headers["content-range"], "bytes */" + size);
}

// A resuming client names the version it holds; a range for any other gets the whole file.
TEST_F(CloudEmulatorApi, RangesHoldOnlyForTheVersionNamedByIfRange) {
    Json resources =
        resourceList(emu().fetchToken(), Json::array({itemList()["list"][0]["resource_id"]}));
    const std::string url = resources["data"]["resource_list"][0]["url"];
    const HttpReply whole = emu().get(url);
    // at() throws when a header is missing, which fails the test instead of comparing empty
    // strings.
    const std::string etag = whole.headers.at("etag");
    const std::string modified = whole.headers.at("last-modified");
    EXPECT_EQ(whole.headers.at("accept-ranges"), "bytes");
    ASSERT_GE(etag.size(), 3u);
    EXPECT_EQ(etag.front(), '"');

    // Both the ETag and the Last-Modified value are accepted as If-Range validators.
    for (const std::string& validator : {etag, modified}) {
        HttpReply part = emu().get(url, {"Range: bytes=10-", "If-Range: " + validator});
        EXPECT_EQ(part.status, 206) << validator;
        EXPECT_EQ(part.body, whole.body.substr(10));
    }
    // A validator for different content voids the range: the whole body comes back with status
    // 200.
    HttpReply other = emu().get(url, {"Range: bytes=10-", "If-Range: \"another\""});
    EXPECT_EQ(other.status, 200);
    EXPECT_EQ(other.body, whole.body);
}

// Creates an avatar from a form holding an icon and a JSON description, then reads both back
// through the query endpoint.
TEST_F(CloudEmulatorApi, StoresAndAnswersAvatars) {
    const std::string token = emu().fetchToken();
    const std::string png = velmora::emulator::pngImage(8, 8, 200, 10, 10);
    const Json description = {{"gender", 1}, {"bundle_list", {"hair/hair_01.bundle"}}};
    HttpReply created = emu().post(emu().apiUrl("items/v3/avatar/create?token=" + token),
                                   formBody({{"icon_full", png, "avatar_full.png", "image/png"},
                                             {"data", description.dump(), "", ""}}),
                                   kFormType);
    ASSERT_EQ(created.code(), 0) << created.body;
    const std::string id = created.json()["data"]["avatar_id"];

    HttpReply query =
        emu().get(emu().apiUrl("items/v3/avatar/query?token=" + token + "&avatarid=" + id));
    ASSERT_EQ(query.code(), 0) << query.body;
    Json data = query.json()["data"];
    // The description comes back exactly as stored, and both icon URLs serve the uploaded bytes.
    EXPECT_EQ(data["data"], description);
    EXPECT_EQ(emu().get(data["icon_url"].get<std::string>()).body, png);
    EXPECT_EQ(emu().get(data["icon_full_url"].get<std::string>()).body, png);

    // Default avatars of the sample use item paths of the current list.
    Json config = appQuery(token).json()["data"]["list"][0];
    std::set<std::string> paths;
    const Json list = itemList()["list"];
    for (const auto& item : list) paths.insert(item["path"].get<std::string>());
    // Every default avatar named in the config refers only to paths present in the current item
    // list.
    for (const auto& avatar : config["avatar_list"]) {
        Json answer = emu()
                          .get(emu().apiUrl("items/v3/avatar/query?token=" + token +
                                            "&avatarid=" + avatar["avatar_id"].get<std::string>()))
                          .json();
        ASSERT_EQ(answer["code"], 0);
        for (const auto& path : answer["data"]["data"]["bundle_list"])
            EXPECT_TRUE(paths.count(path.get<std::string>())) << path;
    }
    // An unknown id, an escaped path and an empty id must each get a non-zero code.
    for (const std::string bad : {"unknown", "..%2Fx", ""}) {
        EXPECT_NE(
            emu()
                .get(emu().apiUrl("items/v3/avatar/query?token=" + token + "&avatarid=" + bad))
                .code(),
            0)
            << bad;
    }
}

// Each malformed form is refused with HTTP 400 and code 100400, and no refusal may create a task.
TEST_F(CloudEmulatorApi, RefusesBadForms) {
    const std::string token = emu().fetchToken();
    const std::string png = velmora::emulator::pngImage(4, 4, 1, 2, 3);
    const std::string url = emu().apiUrl("items/v3/avatar/create?token=" + token);
    const size_t tasksBefore = emu().state()["tasks"].size();
    const struct {
        const char* what;
        std::string body;
        std::string type;
    } cases[] = {
        {"no icon", formBody({{"data", "{}", "", ""}}), kFormType},
        {"no data", formBody({{"icon_full", png, "a.png", "image/png"}}), kFormType},
        {"icon not a picture",
         formBody({{"icon_full", "text", "a.png", "image/png"}, {"data", "{}", "", ""}}),
         kFormType},
        {"data not JSON",
         formBody({{"icon_full", png, "a.png", "image/png"}, {"data", "{x", "", ""}}), kFormType},
        {"broken body", "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"data\"",
         kFormType},
        {"no boundary", formBody({}), "multipart/form-data"},
        {"not multipart", "{}", "application/json"},
    };
    for (const auto& c : cases) {
        HttpReply reply = emu().post(url, c.body, c.type);
        EXPECT_EQ(reply.code(), 100400) << c.what << ": " << reply.body;
        EXPECT_EQ(reply.status, 400) << c.what;
    }
    // Text, an empty value, trailing characters, a double sign and a nineteen-digit number are
    // each refused as a gender.
    for (const char* gender : {"one", "", "1x", "--1", "1234567890123456789"})
        EXPECT_EQ(upload(token, png, gender).code(), 100400) << gender;
    // An empty image is refused even when the gender is valid.
    EXPECT_EQ(upload(token, "", "1").code(), 100400);
    EXPECT_EQ(emu().state()["tasks"].size(), tasksBefore);
}

// A task's duration is fixed when the task starts, so the task_seconds setting at upload time
// decides whether a download finds a result.
TEST_F(CloudEmulatorApi, RunsAGenerationTaskToItsResult) {
    const std::string token = emu().fetchToken();
    const std::string photo = velmora::emulator::pngImage(32, 32, 90, 60, 30);
    // A task runs for the seconds set when it starts: one of ten minutes is still running when
    // asked, one of none is done.
    emu().setTaskSeconds(600);
    HttpReply started = upload(token, photo, "-1");
    ASSERT_EQ(started.code(), 0) << started.body;
    // Asked right away, a ten-minute task answers 120004 instead of a result.
    EXPECT_EQ(download(token, started.json()["data"]["taskid"].get<std::string>()).code(), 120004);

    emu().setTaskSeconds(0);
    started = upload(token, photo, "-1");
    ASSERT_EQ(started.code(), 0) << started.body;
    const HttpReply finished = download(token, started.json()["data"]["taskid"].get<std::string>());
    ASSERT_EQ(finished.code(), 0) << finished.body;
    const Json result = finished.json()["data"];
    ASSERT_TRUE(result.is_object());
    EXPECT_EQ(result["gender"], -1);
    EXPECT_FALSE(result["bundle_list"].empty());
    EXPECT_TRUE(result["colors"].is_object());
    EXPECT_TRUE(result["deformations"].is_object());

    // The same photo and gender give the same avatar; another gender another one.
    auto generate = [&](const std::string& gender) {
        // Relies on the task_seconds of 0 set above, so each download finds a finished task.
        HttpReply reply = upload(token, photo, gender);
        return download(token, reply.json()["data"]["taskid"].get<std::string>()).json()["data"];
    };
    // The same photo and gender must give an identical result object.
    EXPECT_EQ(generate("-1"), result);
    Json other = generate("1");
    EXPECT_EQ(other["gender"], 1);
    EXPECT_NE(other["colors"], result["colors"]);

    // An unknown task id and a body without a taskid are refused with different codes.
    EXPECT_EQ(download(token, "no-such-task").code(), 120404);
    EXPECT_EQ(emu().post(emu().apiUrl("v1/orv/download?token=" + token), "{}").code(), 100400);
}

// Rewrites one sample item on disk and publishes it, which takes the item list version from 2 to
// 3.
TEST_F(CloudEmulatorApi, PublishGivesChangedFilesNewResourceIds) {
    const std::string token = emu().fetchToken();
    Json before = itemList()["list"];
    const std::string changedPath = before[0]["path"];
    const std::string keptPath = before[1]["path"];
    // writeBundle replaces the item's file under dataDir()/items with new meta and four bytes of
    // data.
    ASSERT_TRUE(standin::writeBundle(emu().dataDir() + "/items/" + changedPath,
                                     {{"category", before[0]["category"]}, {"name", "changed"}},
                                     {1, 2, 3, 4}));
    EXPECT_EQ(emu().publish(), 3);

    Json after = itemList()["list"];
    std::map<std::string, Json> byPath;
    for (const auto& item : after) byPath[item["path"].get<std::string>()] = item;
    // Only the changed file gets a new resource id; the untouched file keeps its id.
    EXPECT_NE(byPath[changedPath]["resource_id"], before[0]["resource_id"]);
    EXPECT_EQ(byPath[keptPath]["resource_id"], before[1]["resource_id"]);

    // The old resource still serves the old bytes; the new one the new bytes.
    Json answer = resourceList(
        token, Json::array({before[0]["resource_id"], byPath[changedPath]["resource_id"]}));
    Json resources = answer["data"]["resource_list"];
    ASSERT_EQ(resources.size(), 2u);
    // The old id still reports its old MD5, and each URL serves bytes that match the MD5 listed
    // for it.
    EXPECT_EQ(resources[0]["md5"], before[0]["md5"]);
    for (const auto& r : resources)
        EXPECT_EQ(md5Hex(emu().get(r["url"].get<std::string>()).body), r["md5"]);

    // The command-line publish of a running emulator's directory is picked up at once.
    const std::string command = std::string("'").append(CloudEmulator::binaryPath()) +
                                "' publish --data '" + emu().dataDir() + "' > /dev/null";
    // The binary path and the data directory are single-quoted for the shell. A separate publish
    // run against the running emulator's directory raises the version to 4, and list 2 is still
    // served afterwards.
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(appQuery(token).json()["data"]["list"][0]["item_list_version"], 4);
    EXPECT_EQ(emu().get("/itemlist/2.json").status, 200);
}

// Records are checked byte for byte, including a NUL byte and a 0xFF byte in the upload body.
TEST_F(CloudEmulatorApi, RecordsEveryRequestWithItsExactBytes) {
    const std::string token = emu().fetchToken();
    // The explicit length of 10 keeps the embedded NUL and the byte after it in the string.
    const std::string body =
        formBody({{"image", std::string("\x89PNG\r\n\x1a\n\0\xff", 10), "pic.png", "image/png"},
                  {"version", "2022-03-01", "", ""},
                  {"gender", "1", "", ""}});
    // Cleared here so that exactly the two requests below are recorded; the token fetch above
    // would otherwise be counted.
    emu().clearRequests();
    emu().post(emu().apiUrl("v1/orv/upload?token=" + token), body, kFormType);
    // Requests to unknown paths are recorded too.
    emu().get("/no/such/path");

    Json all = emu().requests();
    ASSERT_EQ(all.size(), 2u);
    Json uploadRecord = emu().requests("v1/orv/upload");
    ASSERT_EQ(uploadRecord.size(), 1u);
    EXPECT_EQ(uploadRecord[0]["method"], "POST");
    // The recorded path keeps the query string, token included.
    EXPECT_EQ(uploadRecord[0]["path"], "/api/v1/orv/upload?token=" + token);
    EXPECT_EQ(uploadRecord[0]["headers"]["content-type"], kFormType);
    EXPECT_EQ(uploadRecord[0]["headers"]["content-length"], std::to_string(body.size()));
    // The body is stored base64-encoded and must decode to exactly the bytes that were sent.
    EXPECT_EQ(CloudEmulator::recordedBody(uploadRecord[0]), body);
    EXPECT_GT(uploadRecord[0]["time_ms"].get<int64_t>(), 0);

    emu().clearRequests();
    EXPECT_TRUE(emu().requests().empty());
}

// Every error answer, whatever its HTTP status, carries the envelope: a code, a non-empty message
// and an x-request-id header.
TEST_F(CloudEmulatorApi, AnswersBadRequestsWithTheEnvelope) {
    const std::string token = emu().fetchToken();
    const struct {
        const char* what;
        std::string method;
        std::string target;
        std::string body;
        long status;
        int64_t code;
    } cases[] = {
        {"unknown endpoint", "GET", "/api/items/v9/nothing", "", 404, 100404},
        {"unknown path", "GET", "/nothing", "", 404, 100404},
        {"wrong method", "GET", "/api/v1/orv/download?token=" + token, "", 405, 100405},
        {"missing appid", "GET", "/api/items/v3/app/query?token=" + token, "", 400, 100400},
        {"no body", "POST", "/api/items/v3/resource/list?token=" + token, "", 400, 100400},
        {"ids not strings", "POST", "/api/items/v3/resource/list?token=" + token,
         "{\"resourceids\":[1]}", 400, 100400},
        {"no ids", "POST", "/api/items/v3/resource/list?token=" + token, "{\"resourceids\":[]}",
         400, 100400},
        {"unknown item list", "GET", "/itemlist/99.json", "", 404, 100404},
        {"unknown file", "GET", "/files/store/00000000000000000000000000000000/x", "", 404, 100404},
        {"item list written", "POST", "/itemlist/2.json", "{}", 405, 100405},
        {"file written", "PUT", "/files/store/00000000000000000000000000000000/x", "", 405, 100405},
        {"item list version not a number", "GET", "/itemlist/2x.json", "", 404, 100404},
        {"item list version too long", "GET", "/itemlist/1234567890123456789.json", "", 404,
         100404},
        {"file below a file", "GET", "/files/store/00000000000000000000000000000000/x/y", "", 404,
         100404},
        {"icon of a nested avatar", "GET", "/files/avatars/a/b/avatar.png", "", 404, 100404},
    };
    for (const auto& c : cases) {
        // Every case sends a JSON content type, so only the method, target and body differ between
        // cases.
        HttpReply reply =
            emu().request(c.method, c.target, c.body, {"Content-Type: application/json"});
        EXPECT_EQ(reply.status, c.status) << c.what;
        EXPECT_EQ(reply.code(), c.code) << c.what << ": " << reply.body;
        EXPECT_FALSE(reply.json().value("message", "").empty()) << c.what;
        EXPECT_FALSE(reply.headers["x-request-id"].empty()) << c.what;
    }
}

// Bodies nested deeper than 128 levels are refused by every endpoint here that parses JSON, with a
// message that names the limit.
TEST_F(CloudEmulatorApi, RefusesBodiesNestedTooDeep) {
    const std::string token = emu().fetchToken();
    // depth opening brackets followed by depth closing ones, so nested(2) is [[]].
    auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    const std::string png = "\x89PNG\r\n\x1a\n....";
    const struct {
        const char* what;
        std::string target;
        std::string body;
        std::string type;
    } cases[] = {
        {"token request", "/api/user/token/key", R"({"key":)" + nested(10000) + "}",
         "application/json"},
        {"resource list", "/api/items/v3/resource/list?token=" + token,
         R"({"resourceids":)" + nested(300000) + "}", "application/json"},
        {"avatar description", "/api/items/v3/avatar/create?token=" + token,
         formBody({{"icon_full", png, "icon.png", "image/png"},
                   {"data", R"({"a":)" + nested(10000) + "}", "", ""}}),
         kFormType},
        {"fault rule", "/_emulator/faults", R"({"path":"x","body":)" + nested(300000) + "}",
         "application/json"},
        {"settings", "/_emulator/settings", nested(129), "application/json"},
    };
    for (const auto& c : cases) {
        HttpReply reply = emu().request("POST", c.target, c.body, {"Content-Type: " + c.type});
        EXPECT_EQ(reply.status, 400) << c.what;
        EXPECT_EQ(reply.code(), 100400) << c.what;
        EXPECT_THAT(reply.json().value("message", ""),
                    ::testing::HasSubstr("nests deeper than 128 levels"))
            << c.what;
    }
    // 128 levels in all are still read: the rule object and 127 in its body.
    const HttpReply rule =
        emu().request("POST", "/_emulator/faults", R"({"path":"x","body":)" + nested(127) + "}",
                      {"Content-Type: application/json"});
    // Accepted. Because the suite resets faults before each test, this rule is the only one
    // stored.
    EXPECT_EQ(rule.code(), 0) << rule.body;
    EXPECT_EQ(emu().faults().size(), 1u);
}

// Uses its own emulator, so 200 held connections cannot affect the shared one.
TEST(CloudEmulatorLimits, IdleConnectionsDoNotHoldUpARequest) {
    CloudEmulator emu;
    // Connected and silent, as a client that went away without closing would be.
    std::vector<int> idle;
    for (int i = 0; i < 200; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(emu.port()));
        // Only connects: no bytes are sent, so the server sees an open connection that never sends
        // a request.
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        idle.push_back(fd);
    }
    const HttpReply reply = emu.get("/_emulator/state");
    EXPECT_EQ(reply.code(), 0) << reply.body;
    // An idle connection gives its worker back only by being closed, 5 s after it went silent.
    // A pool that made the request wait its turn behind the idle connections (any pool of up to a
    // hundred workers) would have closed more than half of them before answering; with a worker
    // per connection most are still open (nothing to read, no end), however slowly the workers
    // were made on a loaded machine.
    size_t closed = 0;
    for (const int fd : idle) {
        char byte = 0;
        // A peek that would block (EAGAIN or EWOULDBLOCK) means the connection is still open with
        // nothing to read. End of stream, incoming data or any other error counts as closed.
        const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (!(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) ++closed;
    }
    EXPECT_LT(closed, idle.size() / 2);
    for (const int fd : idle) ::close(fd);
    EXPECT_EQ(emu.stop(), 0) << emu.log();
}

TEST(CloudEmulatorLimits, RefusesOversizedBodies) {
    // The designated initializer sets only extraArgs, so the sample is still loaded. The limit is
    // 1000 bytes: a 5000-byte body gets HTTP 413 and code 100413.
    CloudEmulator emu({.extraArgs = {"--max-body-bytes", "1000"}});
    const std::string token = emu.fetchToken();
    HttpReply reply =
        emu.post(emu.apiUrl("v1/orv/download?token=" + token), std::string(5000, ' '));
    EXPECT_EQ(reply.status, 413);
    EXPECT_EQ(reply.code(), 100413);
    // A small body on the same endpoint is still processed and reaches the unknown-task answer.
    EXPECT_EQ(emu.post(emu.apiUrl("v1/orv/download?token=" + token), "{\"taskid\":\"x\"}").code(),
              120404);
    EXPECT_EQ(emu.stop(), 0) << emu.log();
}

TEST(CloudEmulatorLimits, BindsOnlyTheLoopbackHostAndStartsEmpty) {
    CloudEmulatorOptions options;
    options.sample = false;
    // With sample = false the emulator starts with no items, so the config list below must be
    // empty.
    CloudEmulator emu(options);
    // The listening socket's local address in the kernel's table: 127.0.0.1 only.
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    char portHex[8];
    // /proc/net/tcp gives local addresses as hex address:port, with the port in four uppercase hex
    // digits; port 8080, for example, is matched as :1F90.
    std::snprintf(portHex, sizeof portHex, ":%04X", emu.port());
    int listening = 0;
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        // State 0A is a listening socket. Exactly one line must match the port, and its address
        // must be the loopback one.
        if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == portHex) {
            EXPECT_EQ(local.substr(0, 8), "0100007F");
            ++listening;
        }
    }
    EXPECT_EQ(listening, 1);

    HttpReply config = emu.get(
        emu.apiUrl("items/v3/app/query?token=" + emu.fetchToken() + "&appid=" + emu.appid()));
    EXPECT_EQ(config.code(), 0);
    EXPECT_TRUE(config.json()["data"]["list"].empty());
    EXPECT_EQ(emu.stop(), 0) << emu.log();
}

}  // namespace
}  // namespace velmora::test
