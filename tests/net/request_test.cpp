/*
 * Drives QelNetworking against servers on the loopback. A FixtureServer with regex routes records
 * every request it gets. Two raw-socket servers pace bytes exactly: SlowReader reads slowly and
 * Trickler answers slowly. A RawCaptureServer keeps the bytes a request had on the wire. The tests
 * cover how the request line and bodies are built, how an answer becomes a value or an error,
 * timeouts, response logging, cancelling, the shared instance's lifetime and the limits on
 * connections and concurrent callbacks. The fixture's TearDown destroys the shared instance and
 * restores the timeouts and log switch, so each test starts with a new instance.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>

#include "platform/dispatch.h"
#include "platform/log.h"
#include "tests/net/fixture_server.h"
#include "tests/net/test_support.h"
#include "velmora/networking.h"

namespace velmora {
namespace {

using testing::eventually;
using testing::FixtureServer;
using testing::Outcome;

// Three routes are registered before any test runs. /json.* always answers a code-0 envelope,
// /echo reports the length of the body it got, and /hold/.* blocks in waitForRelease until the
// test releases it. Tests add their own routes before server.start().
class RequestTest : public ::testing::Test {
  protected:
    void SetUp() override {
        server.route("/json.*", [](const FixtureServer::Request&, httplib::Response& res) {
            res.set_content(R"({"code":0,"data":{"v":1}})", "application/json");
        });
        server.route("/echo", [](const FixtureServer::Request& req, httplib::Response& res) {
            res.set_content(R"({"code":0,"length":)" + std::to_string(req.body.size()) + "}",
                            "application/json");
        });
        server.route("/hold/.*", [this](const FixtureServer::Request&, httplib::Response& res) {
            server.waitForRelease();
            res.set_content(R"({"code":0})", "application/json");
        });
    }
    void TearDown() override {
        // Unblocks any handler still held in waitForRelease before the shared instance is
        // destroyed and the settings restored.
        server.release();
        QelNetworking::destroy();
        QelNetworking::setTimeoutForRequest(60);
        QelNetworking::setTimeoutForDownload(60);
        QelNetworking::setShowResponseLog(false);
    }

    FixtureServer server;
};

TEST_F(RequestTest, GetRequestLineWithParameters) {
    server.start();
    struct Case {
        std::string path;
        std::optional<QelNetworking::Parameters> parameters;
        std::string target;
    };
    // Parameters come out sorted by key, and each pair is followed by "&". So {b:"x y", a:"1"}
    // gives "?a=1&b=x%20y&", an empty map gives a bare "?", and nullopt adds no "?". "&", "=" and
    // "+" in a value pass through unchanged. "%" and "#" are escaped, and non-ASCII text is
    // percent-encoded as UTF-8. A space in the path becomes %20.
    const Case cases[] = {
        {"/json", std::nullopt, "/json"},
        {"/json", QelNetworking::Parameters{}, "/json?"},
        {"/json", QelNetworking::Parameters{{"a", "1"}}, "/json?a=1&"},
        {"/json", QelNetworking::Parameters{{"b", "x y"}, {"a", "1"}}, "/json?a=1&b=x%20y&"},
        {"/json", QelNetworking::Parameters{{"k", "a&b=c+d"}}, "/json?k=a&b=c+d&"},
        {"/json", QelNetworking::Parameters{{"t", "%2F#中"}}, "/json?t=%252F%23%E4%B8%AD&"},
        {"/json/a b", std::nullopt, "/json/a%20b"},
    };
    auto http = QelNetworking::sharedInstance();
    for (const Case& c : cases) {
        Outcome outcome;
        http->getWithURL(server.url(c.path), c.parameters, outcome.success(), outcome.failure());
        ASSERT_TRUE(outcome.wait()) << c.target;
        EXPECT_EQ(outcome.successes(), 1) << c.target;
    }
    auto requests = server.requests();
    // Requests run one at a time and each is awaited, so requests[i] belongs to cases[i].
    ASSERT_EQ(requests.size(), std::size(cases));
    for (size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].method, "GET");
        EXPECT_EQ(requests[i].target, cases[i].target);
        EXPECT_EQ(requests[i].header("Accept"), "application/json");
        // The client must send Accept exactly once, not add a second copy.
        EXPECT_EQ(requests[i].headerCount("Accept"), 1u);
    }
}

TEST_F(RequestTest, PostSendsPrettyJsonWithHeaders) {
    server.start();
    Outcome outcome;
    Json parameters = {{"name", "中文 😀"}, {"list", {1, 2}}};
    QelNetworking::sharedInstance()->postWithURL(server.url("/echo?token=abc"), parameters,
                                                 outcome.success(), outcome.failure());
    ASSERT_TRUE(outcome.wait());
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Accept"), "application/json");
    EXPECT_EQ(Json::parse(r.body), parameters);
    // Only a pretty-printed dump contains a newline, so this tells it apart from a compact one
    // that would parse to the same JSON.
    EXPECT_NE(r.body.find('\n'), std::string::npos);  // pretty-printed
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    // The echo route reports the body length it received. This must equal both the captured body
    // size and the Content-Length header.
    EXPECT_EQ(outcome.value()["length"], r.body.size());
}

// A string that the client's JSON dump cannot serialise must still send the request, but with an
// empty body, and log exactly one line starting "Got an error: ".
TEST_F(RequestTest, PostWithUnserialisableParametersSendsNoBody) {
    server.start();
    std::vector<std::string> lines;
    std::mutex linesMutex;
    // Log lines may come from the client's threads, so the sink appends under a mutex.
    platform::setSystemLogSink([&](const std::string& line) {
        std::lock_guard lock(linesMutex);
        lines.push_back(line);
    });
    Outcome outcome;
    QelNetworking::sharedInstance()->postWithURL(server.url("/echo"), Json("\xff\xfe"),
                                                 outcome.success(), outcome.failure());
    ASSERT_TRUE(outcome.wait());
    // The sink is removed before the checks, so no later log line touches the locals.
    platform::setSystemLogSink(nullptr);
    EXPECT_EQ(server.requests().at(0).body, "");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("Got an error: ", 0), 0u);
}

TEST_F(RequestTest, MultipartAndRawUploadOnTheWire) {
    server.start();
    auto http = QelNetworking::sharedInstance();
    QelMultipartFormModel field;
    field.type = 0;
    field.name = "avatarid";
    field.data = std::make_shared<const QelBytes>(QelBytes{'4', '2'});
    QelMultipartFormModel file;
    file.type = 1;
    file.name = "image";
    file.fileName = "pic.png";
    file.mimeType = "image/png";
    QelBytes png(3000);
    // Each byte is i * 7 truncated to 8 bits, which gives a body that is not text and tests that
    // the file part is sent byte for byte.
    for (size_t i = 0; i < png.size(); ++i) png[i] = static_cast<uint8_t>(i * 7);
    file.data = std::make_shared<const QelBytes>(png);
    // These parameters go only to the report and must never appear on the wire, as checked on the
    // raw capture below.
    Json reportOnly = {{"secret-report-only", "zzz"}};

    testing::RawCaptureServer capture;
    Outcome multipart;
    // Goes to the RawCaptureServer so the exact head and body bytes can be compared. The fragment
    // and a stray "%" in the URL test how the target is escaped.
    http->multipartWithURL(capture.url("/up?x=1#frag%"), reportOnly, {field, file},
                           multipart.success(), multipart.failure());
    ASSERT_TRUE(multipart.wait());
    Outcome upload;
    http->uploadFileWithURL(server.url("/echo"), png, upload.success(), upload.failure());
    ASSERT_TRUE(upload.wait());

    auto raw = capture.requests();
    ASSERT_EQ(raw.size(), 1u);
    // The expected body comes from the same static helper the client uses. The wire body must
    // equal it byte for byte, and Content-Length must equal its size.
    QelBytes expected = QelNetworking::getHttpBodyWithFormModels({field, file});
    const std::string expectedBody(expected.begin(), expected.end());
    const std::string& m = raw[0];
    size_t headEnd = m.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    // Keeps the last header's CRLF, so every header can be searched as "\r\n<name>: <value>\r\n".
    std::string head = m.substr(0, headEnd + 2);
    // The URL went through the fragment set once: "#" and "%" are escaped.
    EXPECT_EQ(head.substr(0, head.find("\r\n")), "POST /up?x=1%23frag%25 HTTP/1.1");
    EXPECT_NE(
        head.find("\r\nContent-Type: multipart/form-data; boundary=boundaryInInQelORVIniOS\r\n"),
        std::string::npos);
    EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(expected.size()) + "\r\n"),
              std::string::npos);
    // A second "Content-Length" after the first would mean the header was sent twice.
    EXPECT_EQ(head.find("Content-Length", head.find("Content-Length") + 1), std::string::npos);
    EXPECT_NE(head.find("\r\nAccept: application/json\r\n"), std::string::npos);
    EXPECT_EQ(m.substr(headEnd + 4), expectedBody);
    EXPECT_EQ(m.find("secret-report-only"), std::string::npos);
    EXPECT_EQ(multipart.successes(), 1);

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& u = requests[0];
    EXPECT_EQ(u.method, "POST");
    EXPECT_EQ(u.body, std::string(png.begin(), png.end()));
    EXPECT_EQ(u.header("Accept"), "application/json");
    EXPECT_EQ(upload.successes(), 1) << errorDescription(upload.error());
}

TEST_F(RequestTest, ResponseRule) {
    // The status is the number after the last slash, so "/answer/203" answers 203. Each status
    // then gets a body chosen to test one rule of how the client reads answers.
    server.route("/answer/(\\d+)", [](const FixtureServer::Request& req, httplib::Response& res) {
        res.status = std::stoi(req.target.substr(req.target.rfind('/') + 1));
        if (res.status == 500) res.set_content(R"({"code":0,"data":"x"})", "application/json");
        if (res.status == 200) {
            res.set_header("x-request-id", "r1");
            res.set_content(R"({"code":401,"message":"expired"})", "application/json");
        }
        if (res.status == 201) res.set_content("", "text/plain");
        if (res.status == 202) res.set_content("<html>not json</html>", "text/html");
        if (res.status == 203) res.set_content(R"({"code":"120004","message":null})", "text/json");
        if (res.status == 404) res.set_content(R"({"data":1})", "application/json");
    });
    server.start();
    auto http = QelNetworking::sharedInstance();

    struct Case {
        std::string url;
        bool success;
        Json value;
        std::string domain;
        int64_t code;
        std::string message;
    };
    const std::string refused = "http://127.0.0.1:" + std::to_string(testing::closedPort()) + "/x";
    // The HTTP status alone decides nothing: a 500 whose body has code 0 succeeds, and a 404
    // without a code succeeds with its body. A 200 with code 401 fails in the Cocoa domain with
    // code 401. The code "120004" is read from a string, and a missing request id and null message
    // show as "(null)" and "<null>". Empty and HTML bodies succeed with absentJson(). The last two
    // cases fail in the URL domain.
    const Case cases[] = {
        {server.url("/answer/500"), true, Json{{"code", 0}, {"data", "x"}}, "", 0, ""},
        {server.url("/answer/404"), true, Json{{"data", 1}}, "", 0, ""},
        {server.url("/answer/200"),
         false,
         {},
         "NSCocoaErrorDomain",
         401,
         "x-request-id=r1,code=401,message=expired"},
        {server.url("/answer/201"), true, absentJson(), "", 0, ""},
        {server.url("/answer/202"), true, absentJson(), "", 0, ""},
        {server.url("/answer/203"),
         false,
         {},
         "NSCocoaErrorDomain",
         120004,
         "x-request-id=(null),code=120004,message=<null>"},
        {refused, false, {}, "NSURLErrorDomain", -1004, ""},
        {"ftp://127.0.0.1/x", false, {}, "NSURLErrorDomain", -1, ""},
    };
    for (const Case& c : cases) {
        Outcome outcome;
        http->getWithURL(c.url, std::nullopt, outcome.success(), outcome.failure());
        ASSERT_TRUE(outcome.wait()) << c.url;
        // Callbacks never run on the thread that started the request.
        EXPECT_NE(outcome.thread(), std::this_thread::get_id());
        if (c.success) {
            EXPECT_EQ(outcome.successes(), 1) << c.url;
            EXPECT_EQ(outcome.value().dump(), c.value.dump()) << c.url;
            continue;
        }
        ASSERT_EQ(outcome.failures(), 1) << c.url;
        QelErrorPtr error = outcome.error();
        ASSERT_TRUE(error) << c.url;
        EXPECT_EQ(error->domain(), c.domain) << c.url;
        EXPECT_EQ(error->code(), c.code) << c.url;
        if (!c.message.empty()) {
            EXPECT_EQ(error->localizedDescription(), c.message);
        }
        if (c.domain == "NSURLErrorDomain") {
            EXPECT_FALSE(error->localizedDescription().empty());
        }
    }
    // Every task leaves the registry once its callback has run.
    EXPECT_TRUE(eventually([&] { return http->tasksArray().empty(); }));
}

TEST_F(RequestTest, TimeoutsAreReadWhenTheInstanceIsCreated) {
    server.start();
    auto first = QelNetworking::sharedInstance();
    // Set after the first instance exists, so that instance keeps its own timeout.
    QelNetworking::setTimeoutForRequest(1);
    EXPECT_EQ(QelNetworking::timeoutForRequest(), 1);

    Outcome slow;
    first->getWithURL(server.url("/hold/a"), std::nullopt, slow.success(), slow.failure());
    // The first request is held at the server, so it is in flight before its instance is
    // destroyed.
    ASSERT_TRUE(eventually([&] { return server.waiting() == 1; }));

    // The next instance reads the one second: its request, held like the first, times out.
    QelNetworking::destroy();
    auto second = QelNetworking::sharedInstance();
    EXPECT_NE(first, second);
    Outcome timedOut;
    second->getWithURL(server.url("/hold/b"), std::nullopt, timedOut.success(), timedOut.failure());
    ASSERT_TRUE(timedOut.wait());
    ASSERT_EQ(timedOut.failures(), 1);
    EXPECT_EQ(timedOut.error()->domain(), "NSURLErrorDomain");
    // The second instance, created after the change, times out its held request after one second.
    EXPECT_EQ(timedOut.error()->code(), -1001);

    // The first request was held since before the second started, so it has gone longer than
    // that second without data: the running session kept its 60 seconds.
    EXPECT_EQ(slow.successes() + slow.failures(), 0);
    server.release();
    ASSERT_TRUE(slow.wait());
    EXPECT_EQ(slow.successes(), 1);
}

TEST_F(RequestTest, WholeTransferBound) {
    // One second bounds the whole download, independent of the idle timeout.
    QelNetworking::setTimeoutForDownload(1);
    // Data keeps coming, so only the bound on the whole transfer can end it.
    server.route("/drip", [](const FixtureServer::Request&, httplib::Response& res) {
        // Writes one byte every 100 ms for as long as the client keeps reading. The idle clock
        // never runs out, so only the whole-transfer bound can end the request.
        res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return sink.write("x", 1);
        });
    });
    server.start();
    Outcome outcome;
    QelNetworking::sharedInstance()->getWithURL(server.url("/drip"), std::nullopt,
                                                outcome.success(), outcome.failure());
    ASSERT_TRUE(outcome.wait());
    ASSERT_EQ(outcome.failures(), 1);
    EXPECT_EQ(outcome.error()->code(), -1001);
}

// Part of the body, then nothing: the one-second time-out counts from the last byte. libcurl's
// low-speed check, which this replaced, averaged over several seconds and ended this stall only
// after about 7 s; 4 s leaves a slow (sanitised) run three seconds of slack yet fails that.
TEST_F(RequestTest, StallAfterPartOfTheBodyEndsAtTheIdleTimeout) {
    QelNetworking::setTimeoutForRequest(1);
    // The first call writes 8 bytes at offset 0. The next call blocks in waitForRelease, and when
    // it returns the content provider ends with no more bytes.
    server.route("/stall", [this](const FixtureServer::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/json",
                                         [this](size_t offset, httplib::DataSink& sink) {
                                             if (offset == 0) return sink.write("{\"code\":", 8);
                                             server.waitForRelease();
                                             return false;
                                         });
    });
    server.start();
    Outcome outcome;
    const auto start = std::chrono::steady_clock::now();
    QelNetworking::sharedInstance()->getWithURL(server.url("/stall"), std::nullopt,
                                                outcome.success(), outcome.failure());
    ASSERT_TRUE(outcome.wait());
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(outcome.failures(), 1);
    EXPECT_EQ(outcome.error()->domain(), "NSURLErrorDomain");
    EXPECT_EQ(outcome.error()->code(), -1001);
    EXPECT_EQ(outcome.error()->localizedDescription(),
              "The request timed out after 1 s without data");
    EXPECT_EQ(server.waiting(), 1);  // the body had begun: the stall came after bytes
    EXPECT_LT(elapsed, std::chrono::seconds(4));
}

// Takes one request and reads its body a slice at a time with a pause after each, for about
// two seconds, then the rest at once, and answers {"code":0}. The rest is more than the client's
// socket can hold (4 MiB at most here), so the client hands bytes over until the pace ends; no
// byte goes to it before the answer.
class SlowReader {
  public:
    // 80 slices of 128 KiB give a paced 10 MiB. With the 8 MiB rest, kBody is 18874368 bytes. The
    // 80 pauses of 25 ms add up to the two seconds of pacing.
    static constexpr size_t kSlice = 128 * 1024;
    static constexpr size_t kSlices = 80;
    static constexpr auto kPause = std::chrono::milliseconds(25);
    static constexpr size_t kBody = kSlices * kSlice + 8 * 1024 * 1024;

    SlowReader() {
        // Listens on the loopback and stores the chosen port in port_. The thread then waits for
        // exactly one connection.
        listener_ = testing::listenOnLoopback(port_, "slow reader");
        thread_ = std::thread([this] { serve(); });
    }
    ~SlowReader() {
        ::shutdown(listener_, SHUT_RDWR);  // wakes the accept
        thread_.join();
        ::close(listener_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/up"; }
    size_t bodyRead() const { return bodyRead_.load(); }

  private:
    void serve() {
        // Returns without reading when accept fails, as it does when the destructor shuts the
        // listener down.
        const int connection = ::accept(listener_, nullptr, nullptr);
        if (connection < 0) return;
        // A small window of its own: the pace reaches the client, not a large kernel buffer.
        const int window = static_cast<int>(kSlice);
        ::setsockopt(connection, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
        std::string head;
        char byte = 0;
        // Reads the head one byte at a time, so no body byte is swallowed with it and read counts
        // the body alone.
        while (head.find("\r\n\r\n") == std::string::npos && ::recv(connection, &byte, 1, 0) == 1)
            head += byte;
        std::vector<char> buffer(kSlice);
        size_t read = 0;
        size_t pauses = 0;
        while (read < kBody) {
            const ssize_t n =
                ::recv(connection, buffer.data(), std::min(buffer.size(), kBody - read), 0);
            if (n <= 0) break;
            read += static_cast<size_t>(n);
            // Pauses once per full slice read, for the first 80 slices only. After that, the rest
            // is read without pauses.
            if (pauses < kSlices && read >= (pauses + 1) * kSlice) {
                ++pauses;
                std::this_thread::sleep_for(kPause);
            }
        }
        // Stored before the answer is sent, so once the client's callback has run, bodyRead()
        // holds the final count.
        bodyRead_ = read;
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 10\r\n"
            "Connection: close\r\n\r\n{\"code\":0}";
        ::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(connection);
    }

    int listener_ = -1;
    int port_ = -1;
    std::thread thread_;
    std::atomic<size_t> bodyRead_{0};
};

// Bytes going out count as much as bytes coming in: an upload the server reads slowly for twice
// the idle time-out, answering nothing meanwhile, is not idle.
TEST_F(RequestTest, AnUploadThatKeepsSendingIsNotIdle) {
    // At a one-second idle timeout, the 18 MiB upload takes longer than two seconds before any
    // answer comes. It must succeed, and every byte must reach the reader.
    QelNetworking::setTimeoutForRequest(1);
    SlowReader reader;
    Outcome outcome;
    QelNetworking::sharedInstance()->uploadFileWithURL(reader.url(), QelBytes(SlowReader::kBody, 7),
                                                       outcome.success(), outcome.failure());
    ASSERT_TRUE(outcome.wait());
    EXPECT_EQ(outcome.successes(), 1)
        << (outcome.error() ? outcome.error()->localizedDescription() : "");
    EXPECT_EQ(reader.bodyRead(), SlowReader::kBody);
}

// Points file descriptor 1 at a temporary file while body runs, restores it, and returns what was
// written. The flush before keeps earlier buffered output out of the capture, and the flush after
// puts body's output into the file before the descriptor is restored.
std::string captureStandardOutput(const std::function<void()>& body) {
    std::fflush(stdout);
    char path[] = "/tmp/velmora-stdout-XXXXXX";
    int file = mkstemp(path);
    int saved = dup(1);
    dup2(file, 1);
    body();
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(file);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    unlink(path);
    return text.str();
}

// With the report switched off, neither a success nor a refused connection prints anything.
// Switched on, a success prints the URL with its parameters, the status, request id, date and
// body. A token parameter is printed redacted. A failure prints "(null)" for the URL and empty
// status, request-id and date fields.
TEST_F(RequestTest, ResponseReportsOnlyWhenSwitchedOn) {
    server.route("/report", [](const FixtureServer::Request&, httplib::Response& res) {
        res.set_header("x-request-id", "rid");
        res.set_header("Date", "Mon, 01 Jan 2024 00:00:00 GMT");
        res.set_content(R"({"code":0})", "application/json");
    });
    server.start();
    auto http = QelNetworking::sharedInstance();
    auto run = [&](const std::string& url) {
        Outcome outcome;
        http->getWithURL(url, QelNetworking::Parameters{{"a", "1"}}, outcome.success(),
                         outcome.failure());
        outcome.wait();
    };
    const std::string refused = "http://127.0.0.1:" + std::to_string(testing::closedPort()) + "/";

    EXPECT_EQ(captureStandardOutput([&] {
                  run(server.url("/report"));
                  run(refused);
              }),
              "");

    QelNetworking::setShowResponseLog(true);
    std::string success = captureStandardOutput([&] { run(server.url("/report")); });
    EXPECT_EQ(success, "\n\n【 VELMORA 接口信息 👉 】\n url:" + server.url("/report?a=1&") +
                           ", \n parameters:" + jsonDescription(Json{{"a", "1"}}) +
                           ", \n statusCode:200, \n "
                           "x-request-id:rid, \n date:Mon, 01 Jan 2024 00:00:00 GMT, \n "
                           "接口内容:{\"code\":0}\n");
    // A token in the URL is the one thing the report keeps to itself.
    std::string withToken = captureStandardOutput([&] {
        Outcome outcome;
        http->getWithURL(server.url("/report"), QelNetworking::Parameters{{"token", "s3cret"}},
                         outcome.success(), outcome.failure());
        outcome.wait();
    });
    EXPECT_NE(withToken.find("url:" + server.url("/report?token=<redacted>&")), std::string::npos)
        << withToken;
    EXPECT_EQ(withToken.find("s3cret"), std::string::npos) << withToken;
    std::string failure = captureStandardOutput([&] { run(refused); });
    EXPECT_EQ(failure.rfind("\n\n【 VELMORA 接口信息 👉 】 \n url:(null), \n parameters:", 0), 0u)
        << failure;
    EXPECT_NE(failure.find(", \n statusCode:, \n x-request-id:, \n date:, \n 接口报错:"),
              std::string::npos)
        << failure;
}

TEST_F(RequestTest, CancelBySuffixCancelsOnlyTheFirstMatch) {
    server.start();
    auto http = QelNetworking::sharedInstance();
    Outcome first, second, containing;
    auto t1 = http->getWithURL(server.url("/hold/items/v3/app/query"), std::nullopt,
                               first.success(), first.failure());
    auto t2 = http->getWithURL(server.url("/hold/items/v3/app/query"), std::nullopt,
                               second.success(), second.failure());
    auto t3 = http->getWithURL(server.url("/hold/items/v3/app/query/more"), std::nullopt,
                               containing.success(), containing.failure());
    ASSERT_TRUE(eventually([&] { return server.waiting() == 3; }));

    // Neither nullopt nor a suffix that no URL ends with cancels anything.
    http->cancelHttpRequestWithURL(std::nullopt);
    http->cancelHttpRequestWithURL("nothing/ends/so");
    // Cancels only the first registered task whose URL ends with "app/query". The second task with
    // the same URL, and ".../query/more", are left running.
    http->cancelHttpRequestWithURL("app/query");
    ASSERT_TRUE(first.wait());
    EXPECT_EQ(first.failures(), 1);
    EXPECT_EQ(first.error()->domain(), "NSURLErrorDomain");
    EXPECT_EQ(first.error()->code(), -999);
    auto registry = http->tasksArray();
    // The remaining tasks keep their order of registration.
    ASSERT_EQ(registry.size(), 2u);
    EXPECT_EQ(registry[0], t2);
    EXPECT_EQ(registry[1], t3);
    // A cancelled task counts as completed.
    EXPECT_EQ(t1->state(), QelURLSessionTask::State::Completed);

    server.release();
    ASSERT_TRUE(second.wait());
    ASSERT_TRUE(containing.wait());
    EXPECT_EQ(second.successes(), 1);
    EXPECT_EQ(containing.successes(), 1);
    EXPECT_EQ(first.successes() + first.failures(), 1);  // cancelled exactly once
    EXPECT_TRUE(eventually([&] { return http->tasksArray().empty(); }));
}

// The cancel comes after none, a fifth, ... of the requests have answered, and races the rest.
TEST_F(RequestTest, CancelAllRacingCompletionsCallsEveryCallbackOnce) {
    server.start();
    constexpr int kRounds = 5;
    constexpr int kRequests = 40;
    // Round r waits for r * 40 / 5 answers before cancelling: 0, 8, 16, 24 and 32. The cancel then
    // races whatever is still on its way.
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        auto http = QelNetworking::sharedInstance();
        testing::Counter answered;
        std::vector<std::unique_ptr<Outcome>> outcomes;
        for (int i = 0; i < kRequests; ++i) {
            outcomes.push_back(std::make_unique<Outcome>());
            http->getWithURL(
                server.url("/json"), QelNetworking::Parameters{{"i", std::to_string(i)}},
                [&answered, success = outcomes.back()->success()](const Json& value) {
                    success(value);
                    answered.add();
                },
                outcomes.back()->failure());
        }
        EXPECT_TRUE(answered.waitFor(round * kRequests / kRounds));
        http->cancelAllHttpRequests();
        // The registry is empty as soon as cancelAllHttpRequests returns.
        EXPECT_TRUE(http->tasksArray().empty());
        for (auto& outcome : outcomes) {
            ASSERT_TRUE(outcome->wait());
            if (outcome->failures() == 1) {
                // Any request that failed must have been cancelled (code -999).
                EXPECT_EQ(outcome->error()->code(), -999);
            }
        }
        ASSERT_TRUE(testing::settle(http));  // a second callback would have come by now
        for (auto& outcome : outcomes) EXPECT_EQ(outcome->successes() + outcome->failures(), 1);
    }
}

TEST_F(RequestTest, CallbacksMayStartAndCancelRequests) {
    server.start();
    auto http = QelNetworking::sharedInstance();
    Outcome inner, held;
    http->getWithURL(server.url("/hold/x"), std::nullopt, held.success(), held.failure());
    Outcome outer;
    http->getWithURL(
        server.url("/json"), std::nullopt,
        [&](const Json&) {
            http->cancelHttpRequestWithURL("/hold/x");
            http->getWithURL(server.url("/json"), std::nullopt, inner.success(), inner.failure());
            outer.success()(Json());
        },
        outer.failure());
    ASSERT_TRUE(outer.wait());
    ASSERT_TRUE(inner.wait());
    ASSERT_TRUE(held.wait());
    EXPECT_EQ(inner.successes(), 1);
    EXPECT_EQ(held.failures(), 1);
}

TEST_F(RequestTest, DestroyLetsRunningTransfersFinish) {
    server.start();
    auto http = QelNetworking::sharedInstance();
    std::weak_ptr<QelNetworking> weak = http;
    Outcome outcome;
    http->getWithURL(server.url("/hold/d"), std::nullopt, outcome.success(), outcome.failure());
    ASSERT_TRUE(eventually([&] { return server.waiting() == 1; }));
    // Drops the test's own reference. Only the running request can keep the instance alive after
    // destroy().
    http.reset();
    QelNetworking::destroy();
    QelNetworking::destroy();      // nothing left to destroy
    EXPECT_FALSE(weak.expired());  // the request in flight keeps its issuer
    server.release();
    ASSERT_TRUE(outcome.wait());
    EXPECT_EQ(outcome.successes(), 1);
    // The instance goes away once its last transfer has finished.
    EXPECT_TRUE(eventually([&] { return weak.expired(); }));
    // After destroy(), sharedInstance() creates a new instance.
    EXPECT_NE(QelNetworking::sharedInstance(), nullptr);
}

TEST_F(RequestTest, AtMostSixConnectionsPerHostAnyNumberQueued) {
    server.start();
    auto http = QelNetworking::sharedInstance();
    constexpr int kRequests = 20;
    std::vector<std::unique_ptr<Outcome>> outcomes;
    for (int i = 0; i < kRequests; ++i) {
        outcomes.push_back(std::make_unique<Outcome>());
        // 20 requests are held at one host. Only six may reach the server, but all 20 are
        // registered as tasks at once.
        http->getWithURL(server.url("/hold/" + std::to_string(i)), std::nullopt,
                         outcomes.back()->success(), outcomes.back()->failure());
    }
    ASSERT_TRUE(eventually([&] { return server.waiting() >= 6; }));
    EXPECT_EQ(http->tasksArray().size(), static_cast<size_t>(kRequests));
    // A request to the same server under another host name counts as another host, so it gets a
    // connection at once, opened after any seventh connection to the first: once it has been
    // answered, a seventh would have shown.
    Outcome otherHost;
    // "localhost" names the same server but counts as a different host, so this request is not
    // queued behind the 20 held ones.
    http->getWithURL("http://localhost:" + std::to_string(server.port()) + "/json", std::nullopt,
                     otherHost.success(), otherHost.failure());
    ASSERT_TRUE(otherHost.wait());
    ASSERT_EQ(otherHost.successes(), 1);
    // The largest number of handlers held at once was six.
    EXPECT_EQ(server.mostWaiting(), 6);
    server.release();
    for (auto& outcome : outcomes) {
        ASSERT_TRUE(outcome->wait());
        EXPECT_EQ(outcome->successes(), 1);
    }
    // Connections were reused: the six, and the one under the other name.
    EXPECT_LE(server.distinctClientPorts(), 7u);
}

// Answers each connection on a thread of its own, one request a connection: "/trickle..." with
// {"code":0} a byte every 200 ms (2 s in all), anything else at once.
class Trickler {
  public:
    // Accepts on its own thread and hands each connection to a new thread, so six slow answers can
    // run side by side.
    Trickler() {
        listener_ = testing::listenOnLoopback(port_, "trickler");
        acceptor_ = std::thread([this] { serve(); });
    }
    ~Trickler() {
        ::shutdown(listener_, SHUT_RDWR);  // wakes the accept
        acceptor_.join();
        for (std::thread& connection : connections_) connection.join();
        ::close(listener_);
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    int trickling() const { return trickling_.load(); }

  private:
    void serve() {
        for (;;) {
            const int connection = ::accept(listener_, nullptr, nullptr);
            if (connection < 0) return;
            // Only the acceptor thread adds to connections_. The destructor joins the acceptor
            // before these threads, so the vector no longer changes while it is walked.
            connections_.emplace_back([this, connection] { answer(connection); });
        }
    }
    void answer(int connection) {
        std::string head;
        char byte = 0;
        while (head.find("\r\n\r\n") == std::string::npos && ::recv(connection, &byte, 1, 0) == 1)
            head += byte;
        // Only requests whose head starts with "GET /trickle" get the slow answer.
        const bool trickle = head.rfind("GET /trickle", 0) == 0;
        if (trickle) ++trickling_;
        static constexpr std::string_view kBody = R"({"code":0})";
        const std::string start =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 10\r\n"
            "Connection: close\r\n\r\n";
        ::send(connection, start.data(), start.size(), MSG_NOSIGNAL);
        // A trickle sends the 10-byte body one byte at a time, 200 ms before each byte, which is 2
        // s in all. Anything else gets the body in one send.
        const size_t step = trickle ? 1 : kBody.size();
        for (size_t at = 0; at < kBody.size(); at += step) {
            if (trickle) std::this_thread::sleep_for(std::chrono::milliseconds(200));
            ::send(connection, kBody.data() + at, step, MSG_NOSIGNAL);
        }
        ::close(connection);
    }

    int listener_ = -1;
    int port_ = -1;
    std::thread acceptor_;
    std::vector<std::thread> connections_;  // the acceptor's
    std::atomic<int> trickling_{0};
};

// A request waiting for a connection has not gone out, so it is not idle: a redirect to a host
// whose six connections are all busy with answers that trickle waits for one of them far longer
// than the one-second idle time-out, and then completes.
TEST_F(RequestTest, WaitingForAConnectionIsNotIdle) {
    QelNetworking::setTimeoutForRequest(1);
    Trickler trickler;
    server.route("/moved", [&](const FixtureServer::Request&, httplib::Response& res) {
        res.set_redirect(trickler.url("/json"));
    });
    server.start();
    auto http = QelNetworking::sharedInstance();
    std::vector<std::unique_ptr<Outcome>> trickles;
    // Six trickling requests fill all six connections to the trickler's host for about two
    // seconds.
    for (int i = 0; i < 6; ++i) {
        trickles.push_back(std::make_unique<Outcome>());
        http->getWithURL(trickler.url("/trickle/" + std::to_string(i)), std::nullopt,
                         trickles.back()->success(), trickles.back()->failure());
    }
    // Waits until all six are being answered, so the redirect below finds no free connection.
    ASSERT_TRUE(eventually([&] { return trickler.trickling() == 6; }));
    Outcome redirected;
    // /moved redirects to the trickler's /json. The redirected request waits about two seconds for
    // a connection, well beyond the one-second idle timeout, and must still succeed.
    http->getWithURL(server.url("/moved"), std::nullopt, redirected.success(),
                     redirected.failure());
    ASSERT_TRUE(redirected.wait());
    EXPECT_EQ(redirected.successes(), 1)
        << (redirected.error() ? redirected.error()->localizedDescription() : "");
    for (auto& trickle : trickles) {
        ASSERT_TRUE(trickle->wait());
        EXPECT_EQ(trickle->successes(), 1);
    }
}

// The callback queue runs at most eight callbacks at once. Each callback stays until all sixteen
// requests have reached the server: a request after the sixth goes out only once an earlier one
// has finished and handed its completion to the queue, so by then at least ten completions have
// been handed over and a ninth slot would have taken one of them. The queue runs its callbacks
// on the shared pool, which takes its work in order: once a task given to the pool after that
// has run, such a ninth callback would have started too.
TEST_F(RequestTest, AtMostEightCallbacksAtOnce) {
    server.start();
    auto http = QelNetworking::sharedInstance();
    constexpr int kRequests = 16;
    std::mutex mutex;
    std::condition_variable cv;
    int active = 0;
    int most = 0;
    bool released = false;
    bool stuck = false;
    testing::Counter done;
    for (int i = 0; i < kRequests; ++i) {
        http->getWithURL(
            server.url("/json"), QelNetworking::Parameters{{"i", std::to_string(i)}},
            [&](const Json&) {
                {
                    dispatch::BlockingScope blocking;  // lets the pool grow past blocked threads
                    std::unique_lock lock(mutex);
                    most = std::max(most, ++active);
                    cv.notify_all();
                    if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return released; }))
                        stuck = true;
                    --active;
                }
                done.add();
            },
            nullptr);
    }
    {
        std::unique_lock lock(mutex);
        // Waits until eight callbacks are blocked at the same time.
        EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return active >= 8; }));
    }
    EXPECT_TRUE(eventually([&] { return server.requests().size() == kRequests; }));
    auto poolTurn = std::make_shared<std::promise<void>>();
    dispatch::globalQueue().async([poolTurn] { poolTurn->set_value(); });
    // The pool takes its work in order, so once this task has run, any ninth callback queued
    // before it would already have started.
    EXPECT_EQ(poolTurn->get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    {
        std::lock_guard lock(mutex);
        released = true;
        cv.notify_all();
    }
    ASSERT_TRUE(done.waitFor(kRequests, std::chrono::seconds(60)));
    std::lock_guard lock(mutex);
    EXPECT_FALSE(stuck);
    // Exactly eight: the queue filled all its slots and never exceeded them.
    EXPECT_EQ(most, 8);
}

}  // namespace
}  // namespace velmora
