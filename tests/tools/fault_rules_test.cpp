/*
 * Exercises the cloud emulator's fault-injection rules end to end: each test registers a rule
 * through addFault, sends real HTTP requests through the emulator client, and checks the status,
 * envelope code, body bytes, timing or curl error. The fixture's SetUp gets a token and resolves
 * one resource item through the query, item-list and resource-list endpoints. query and file are
 * the two requests the rules target. Rules carry a count, and a used-up rule no longer affects
 * replies.
 */
#include <curl/curl.h>

#include <chrono>
#include <string>

#include "tests/support/cloud_emulator.h"
#include "tests/tools/md5_hex.h"

namespace velmora::test {
namespace {

using Clock = std::chrono::steady_clock;

class FaultRules : public CloudEmulatorTest {
  protected:
    void SetUp() override {
        CloudEmulatorTest::SetUp();
        token_ = emulator().fetchToken();
        // The first entry of the app query's data.list gives item_list_url, whose first
        // resource_id is then resolved to a full item record.
        Json config = query().json()["data"]["list"][0];
        Json list = emulator().get(config["item_list_url"].get<std::string>()).json()["list"];
        Json answer =
            emulator()
                .post(emulator().apiUrl("items/v3/resource/list?token=" + token_),
                      Json({{"resourceids", Json::array({list[0]["resource_id"]})}}).dump())
                .json();
        item_ = answer["data"]["resource_list"][0];
        // Stops SetUp before any test reads a non-object item_, and dumps the answer to show why.
        ASSERT_TRUE(item_.is_object()) << answer.dump();
        // Drops SetUp's own traffic so request counts in the tests cover only their own calls.
        emulator().clearRequests();
    }

    HttpReply query() {
        return emulator().get(emulator().apiUrl("items/v3/app/query?token=" + token_ +
                                                "&appid=" + emulator().appid()));
    }
    HttpReply file() { return emulator().get(item_["url"].get<std::string>()); }

    std::string token_;
    Json item_;
};

TEST_F(FaultRules, AnswerWithAnEnvelopeCodeForTheNextNRequests) {
    emulator().addFault(
        {{"path", "items/v3/app/query"}, {"code", 100101}, {"message", "expired"}, {"count", 2}});
    // A count of 2 means exactly two replies carry the injected code; the third call passes
    // through with code 0.
    for (int i = 0; i < 2; ++i) {
        HttpReply reply = query();
        EXPECT_EQ(reply.code(), 100101);
        EXPECT_EQ(reply.json()["message"], "expired");
        EXPECT_FALSE(reply.headers["x-request-id"].empty());
    }
    // After the third call the rule is used up and removed from faults().
    EXPECT_EQ(query().code(), 0);
    EXPECT_TRUE(emulator().faults().empty());
    // Rules match by path suffix only: other endpoints are untouched.
    EXPECT_EQ(emulator().requests("items/v3/app/query").size(), 3u);
}

TEST_F(FaultRules, OverrideTheStatusAndTheBody) {
    emulator().addFault({{"path", "items/v3/app/query"}, {"status", 503}, {"count", 1}});
    HttpReply reply = query();
    EXPECT_EQ(reply.status, 503);
    // A status-only rule changes the HTTP status but leaves the envelope code as served.
    EXPECT_EQ(reply.code(), 0);  // the answer itself is unchanged

    const Json body = {{"code", 0}, {"message", "ok"}, {"data", {{"list", Json::array()}}}};
    emulator().addFault({{"path", "items/v3/app/query"}, {"body", body}, {"count", 1}});
    EXPECT_EQ(query().json(), body);
    emulator().addFault({{"path", "items/v3/app/query"}, {"raw_body", "not json"}, {"count", 1}});
    EXPECT_EQ(query().body, "not json");
    // The raw_body rule was used by the call before, so this reply is the normal envelope again.
    EXPECT_EQ(query().code(), 0);
}

TEST_F(FaultRules, DelayTheAnswer) {
    emulator().addFault({{"path", "items/v3/app/query"}, {"delay_ms", 300}, {"count", 1}});
    const auto start = Clock::now();
    EXPECT_EQ(query().code(), 0);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
}

TEST_F(FaultRules, DropTheConnectionBeforeAnswering) {
    // The path is the item URL from its last '/', for example "/abc.bundle", so only the file
    // download matches.
    emulator().addFault({{"path", item_["url"].get<std::string>().substr(
                                      item_["url"].get<std::string>().rfind('/'))},
                         {"drop", true}});
    HttpReply reply = file();
    // The connection closes with no bytes sent, so there is no status and no body.
    EXPECT_EQ(reply.curlCode, CURLE_GOT_NOTHING);
    EXPECT_EQ(reply.status, 0);
    EXPECT_TRUE(reply.body.empty());
}

TEST_F(FaultRules, CloseAfterHalfTheBody) {
    emulator().addFault({{"path", ".bundle"}, {"truncate", true}, {"count", 1}});
    HttpReply reply = file();
    EXPECT_EQ(reply.curlCode, CURLE_PARTIAL_FILE);
    // Integer division, so a 1001-byte file yields 500 bytes before the close.
    EXPECT_EQ(reply.body.size(), item_["size"].get<size_t>() / 2);
    // With the rule used up, a second download is complete and matches the digest.
    EXPECT_EQ(md5Hex(file().body), item_["md5"]);
}

TEST_F(FaultRules, CorruptTheBytesSoTheDigestMismatches) {
    emulator().addFault({{"path", ".bundle"}, {"corrupt", true}, {"count", 1}});
    HttpReply reply = file();
    EXPECT_EQ(reply.curlCode, CURLE_OK);
    EXPECT_EQ(reply.body.size(), item_["size"].get<size_t>());
    // Corruption keeps the length but changes bytes, so only the digest check can catch it.
    EXPECT_NE(md5Hex(reply.body), item_["md5"]);
    EXPECT_EQ(md5Hex(file().body), item_["md5"]);
}

TEST_F(FaultRules, ThrottleToAByteRate) {
    const size_t size = item_["size"].get<size_t>();
    // At twice the file size per second, the download needs about 500 ms; the 450 ms check leaves
    // slack for timer rounding.
    const int64_t rate = static_cast<int64_t>(size) * 2;  // half a second for the file
    emulator().addFault({{"path", ".bundle"}, {"throttle_bps", rate}, {"count", 1}});
    const auto start = Clock::now();
    HttpReply reply = file();
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(450));
    EXPECT_EQ(md5Hex(reply.body), item_["md5"]);
}

TEST_F(FaultRules, ExpireAllTokensNow) {
    emulator().addFault({{"path", "items/v3/app/query"}, {"expire_tokens", true}, {"count", 1}});
    EXPECT_EQ(query().code(), 100101);
    // The rule expires the stored token itself, so the failure outlives the rule.
    EXPECT_EQ(query().code(), 100101);  // the token stays expired after the rule is used up
}

TEST_F(FaultRules, CombineAndMatchByMethod) {
    // The POST rule skips this GET query, while the GET rule and the method-less rule both match
    // and their effects combine.
    emulator().addFault({{"rules",
                          {{{"path", "app/query"}, {"method", "POST"}, {"code", 1}},
                           {{"path", "app/query"}, {"method", "GET"}, {"status", 500}},
                           {{"path", "app/query"}, {"code", 777}}}}});
    HttpReply reply = query();
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.code(), 777);
    emulator().clearFaults();
    EXPECT_EQ(query().code(), 0);
}

TEST_F(FaultRules, RefuseMalformedRules) {
    // Each entry breaks one requirement: no action, a misspelled key, a non-boolean drop, a zero
    // count, status 99, a message without a code, a zero throttle rate, or an array instead of an
    // object.
    const Json bad[] = {
        {{"path", "x"}},
        {{"path", "x"}, {"dorp", true}},
        {{"path", "x"}, {"drop", "yes"}},
        {{"path", "x"}, {"code", 1}, {"count", 0}},
        {{"path", "x"}, {"status", 99}},
        {{"path", "x"}, {"message", "no code"}},
        {{"path", "x"}, {"throttle_bps", 0}},
        Json::array({1}),
    };
    for (const auto& rule : bad) {
        HttpReply reply = emulator().post("/_emulator/faults", rule.dump());
        EXPECT_EQ(reply.code(), 100400) << rule.dump();
    }
    // Rejected rules must not be stored.
    EXPECT_TRUE(emulator().faults().empty());
}

}  // namespace
}  // namespace velmora::test
