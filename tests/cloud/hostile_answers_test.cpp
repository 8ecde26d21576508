// A hostile or broken server on loopback: whatever it answers, a cloud operation completes once
// with an error, the process stays small and no file is left behind. Each case runs in a child
// process that reports its own peak memory.
#include <sys/wait.h>
#include <zlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/net/fixture_server.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "velmora/error.h"
#include "velmora/json.h"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

constexpr size_t kMiB = 1024 * 1024;
// The children's limits for bodies, the item list and downloads. The sanitizers alone take some
// 60 MB and hold freed memory for a while, so the defaults (64 MiB and more) would measure them
// rather than the SDK; what matters is that the peak follows the limit, not the answer.
constexpr size_t kLimit = 8 * kMiB;
// What one byte of a body costs the process: the thread sanitizer keeps some four bytes of shadow
// memory for each one written.
#ifdef __SANITIZE_THREAD__
constexpr long kBodyByteCost = 5;
#else
constexpr long kBodyByteCost = 1;
#endif

std::string nested(size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// A gzip stream of `size` zero bytes: about a thousandth of that on the wire.
std::string gzipOfZeros(size_t size) {
    z_stream z{};
    if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    const std::string zeros(kMiB, '\0');
    std::string out;
    char buffer[64 * 1024];
    for (size_t fed = 0; fed <= size; fed += zeros.size()) {
        const bool last = fed + zeros.size() > size;
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
        z.avail_in = last ? 0 : static_cast<uInt>(zeros.size());
        do {
            z.next_out = reinterpret_cast<Bytef*>(buffer);
            z.avail_out = sizeof buffer;
            deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
            out.append(buffer, sizeof buffer - z.avail_out);
        } while (z.avail_out == 0);
        if (last) break;
    }
    deflateEnd(&z);
    return out;
}

// The hostile server: every case lives below its own path prefix, so that one server serves
// them all. Well-behaved answers where a case needs them to reach its hostile one.
class HostileServer {
  public:
    HostileServer() {
        server_.route("/([a-z0-9-]+)/(.*)", [this](const auto& request, httplib::Response& res) {
            // "/<case>/<rest>?<query>": the route matched the case's name, the rest is what
            // the client asked of it, without the query.
            const std::string& target = request.target;
            const size_t slash = target.find('/', 1);
            if (slash == std::string::npos) {
                res.status = 404;
                return;
            }
            const std::string rest = target.substr(slash + 1);
            answer(target.substr(1, slash - 1), rest.substr(0, rest.find('?')), res);
        });
        server_.start();
    }

    std::string base(const std::string& name) const { return server_.url("/" + name); }
    size_t tokenRequests(const std::string& name) const {
        size_t count = 0;
        for (const auto& r : server_.requests())
            count += r.target.rfind("/" + name + "/api/user/token/key", 0) == 0 ? 1 : 0;
        return count;
    }

  private:
    void json(httplib::Response& res, const std::string& body) {
        res.set_content(body, "application/json");
    }

    // A body that never ends (or ends after `total` bytes), made as it is sent.
    static void stream(httplib::Response& res, const std::string& head, size_t total) {
        res.set_chunked_content_provider(
            "application/octet-stream", [head, total](size_t offset, httplib::DataSink& sink) {
                if (total && offset >= total) {
                    sink.done();
                    return true;
                }
                static const std::string filler(64 * 1024, 'x');
                const std::string& piece = offset == 0 && !head.empty() ? head : filler;
                return sink.write(piece.data(), piece.size());
            });
    }

    void answer(const std::string& name, const std::string& path, httplib::Response& res) {
        const std::string base = this->base(name);
        if (path == "api/user/token/key") {
            // The first token is good; the cloud rejects it, and the second answer has none.
            const bool withoutToken = name == "token-without-token" && tokenRequests(name) > 1;
            json(res, withoutToken ? R"({"code":0,"data":{"expires_in":7200}})"
                                   : R"({"code":0,"data":{"token":"t0k3n"}})");
        } else if (path == "api/items/v3/app/centre-config") {
            if (name == "data-300000-deep") json(res, R"({"code":0,"data":)" + deep300k_ + "}");
            if (name == "data-10000-deep") json(res, R"({"code":0,"data":)" + nested(10000) + "}");
            if (name == "message-300000-deep")
                json(res, R"({"code":5,"message":)" + deep300k_ + "}");
            if (name == "message-10000-deep")
                json(res, R"({"code":5,"message":)" + nested(10000) + "}");
            if (name == "body-200-mb") stream(res, R"({"code":0,"data":")", 200 * kMiB);
            if (name == "token-without-token")
                json(res, R"({"code":100101,"message":"token expired"})");
        } else if (path == "api/items/v3/app/query") {
            const Json entry = {{"type", "ORVG"},
                                {"item_list_version", 7},
                                {"item_list_url", base + "/itemlist.json"}};
            json(res, Json{{"code", 0}, {"data", {{"list", {entry}}}}}.dump());
        } else if (path == "itemlist.json") {
            if (name == "item-list-20000-deep")
                json(res, R"({"version":1,"public":)" + nested(20000) + "}");
            if (name == "gzip-bomb") {
                res.set_header("Content-Encoding", "gzip");
                res.set_content(bomb(), "application/octet-stream");
            }
        } else if (path == "api/items/v3/resource/list") {
            Json entry = {{"path", "items/a.bundle"},
                          {"url", base + "/endless.bundle"},
                          {"md5", "0123456789abcdef0123456789abcdef"}};
            if (name == "endless-item-with-size") entry["size"] = kMiB;
            json(res, Json{{"code", 0}, {"data", {{"resource_list", {entry}}}}}.dump());
        } else if (path == "endless.bundle") {
            stream(res, "", 0);
        } else {
            res.status = 404;
        }
    }

    const std::string& bomb() {
        std::call_once(bombMade_, [this] { bomb_ = gzipOfZeros(1024 * kMiB); });
        return bomb_;
    }

    const std::string deep300k_ = nested(300000);
    std::once_flag bombMade_;
    std::string bomb_;
    velmora::testing::FixtureServer server_;
};

using velmora::testing::ChildRun;

ChildRun runChild(const std::vector<std::string>& arguments) {
    return velmora::testing::runMeasuredChild(VELMORA_HOSTILE_CHILD, arguments);
}

// Every regular file below `root` outside the state store's own directory.
std::vector<std::string> filesLeft(const std::string& root) {
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string relative = fs::relative(entry.path(), root).string();
        if (entry.is_regular_file() && relative.rfind("GGenerateJson/", 0) != 0)
            files.push_back(relative);
    }
    return files;
}

struct HostileCase {
    const char* name;
    const char* operation;
    int64_t code;
    std::string messagePrefix;
};

TEST(HostileAnswers, OneCompletionWithAnErrorBoundedMemoryAndNoFileLeft) {
    const std::string ui = "getUIListConfigWithVersion:completion: ";
    const HostileCase cases[] = {
        {"data-300000-deep", "ui", 999999, "获取 UIList 返回值Data无数据"},
        {"data-10000-deep", "ui", 999999, "获取 UIList 返回值Data无数据"},
        {"message-300000-deep", "ui", 999999, "获取 UIList 返回值Data无数据"},
        {"message-10000-deep", "ui", 999999, "获取 UIList 返回值Data无数据"},
        {"body-200-mb", "ui", QelURLErrorDataLengthExceedsMaximum,
         ui + "出错,The answer exceeds the limit of 8388608 bytes"},
        {"token-without-token", "ui", 999999, ui + "重新获取Token出错,获取Token值为空"},
        {"item-list-20000-deep", "config", 3840, "JSON text nests deeper than 128 levels"},
        {"gzip-bomb", "config", QelURLErrorDataLengthExceedsMaximum,
         "The item list exceeds the limit of 8388608 bytes"},
        {"endless-item-with-size", "items", 999999, "a.bundle下载失败！"},
        {"endless-item-without-size", "items", 999999, "a.bundle下载失败！"},
    };
    HostileServer server;
    std::map<std::string, long> floorKiB;  // the least peak of each operation's cases
    std::vector<std::pair<const HostileCase*, long>> peaks;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        velmora::testing::TempDir root;
        const ChildRun run =
            runChild({c.operation, server.base(c.name), root.path(), std::to_string(kLimit)});
        ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
            << "child status " << run.status << ": " << ::testing::PrintToString(run.lines);
        ASSERT_EQ(run.lines.size(), 3u) << ::testing::PrintToString(run.lines);
        EXPECT_THAT(run.lines[0],
                    StartsWith("completion " + std::to_string(c.code) + " " + c.messagePrefix));
        EXPECT_EQ(run.lines[1], "settled");
        ASSERT_THAT(run.lines[2], StartsWith("peak "));
        const long peakKiB = std::stol(run.lines[2].substr(5));
        EXPECT_LT(peakKiB, velmora::testing::kChildPeakLimitKiB);
        EXPECT_THAT(filesLeft(root.path()), ::testing::IsEmpty());
        if (std::string(c.name) == "token-without-token") {
            EXPECT_EQ(server.tokenRequests(c.name), 2u);
        }
        std::printf("%s: peak %ld KiB\n", c.name, peakKiB);
        peaks.emplace_back(&c, peakKiB);
        auto [least, added] = floorKiB.try_emplace(c.operation, peakKiB);
        if (!added) least->second = std::min(least->second, peakKiB);
    }
    // Over the same operation's cheapest case, an answer costs at most one body of the limit and
    // some slack: holding it twice while it grows is a fault the absolute bound cannot see.
    for (const auto& [c, peakKiB] : peaks) {
        SCOPED_TRACE(c->name);
        EXPECT_LE(peakKiB - floorKiB[c->operation],
                  static_cast<long>(kLimit) * kBodyByteCost * 3 / 2 / 1024);
    }
}

}  // namespace
}  // namespace velmora::test
