/*
 * Starts the emulator binary as a child process in a fresh temporary directory and gives tests a
 * libcurl client for it, token helpers and wrappers for its /_emulator admin endpoints. The
 * constructor builds the command line from CloudEmulatorOptions, waits for start-up and records
 * the starting settings; reset() later posts those settings back after clearing faults and
 * recorded requests. Every admin wrapper goes through admin(), which sends JSON through request()
 * and throws unless the envelope's code is 0. addLargeFault instead reads only that code with a
 * streaming parser. CloudEmulatorTest shares one instance per suite and resets it before each
 * test.
 */
#include "tests/support/cloud_emulator.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <stdexcept>

namespace fs = std::filesystem;

namespace velmora::test {

namespace {

// Generous: sanitizer builds start slowly on a busy two-core machine.
constexpr auto kStartTimeout = std::chrono::seconds(60);
// Passed to the child process on stop(); the destructor and TearDownTestSuite both reach it
// through stop().
constexpr auto kStopTimeout = std::chrono::seconds(30);

// libcurl write callback: appends each chunk to the std::string given as WRITEDATA. Returning size
// * n tells libcurl that every byte was taken; any other count would abort the transfer.
size_t appendBody(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// libcurl header callback, called once per header line. Lines without a colon, such as the status
// line and the blank line that ends the headers, are skipped. Names are lower-cased and values
// trimmed, so "Content-Type: text/plain\r\n" is stored as content-type mapped to text/plain. A
// repeated header keeps only its last value.
size_t appendHeader(char* data, size_t size, size_t n, void* out) {
    std::string line(data, size * n);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        // Trims trailing spaces, tabs and the CRLF. An all-blank value makes find_last_not_of
        // return npos, and npos + 1 wraps to 0, so the whole value is erased.
        value.erase(value.find_last_not_of(" \t\r\n") + 1);
        (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
    }
    return size * n;
}

// Reads the file as raw bytes; a file that cannot be opened yields an empty string.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace

// Parses with exceptions turned off. A body that is not JSON gives a discarded value, which is
// neither an object nor null, so callers' is_object checks fail.
Json HttpReply::json() const {
    return Json::parse(body, nullptr, false);
}

// -1 stands for every failure: a body that is not JSON or not an object, no "code" member, or a
// code that is not an integer, such as 1.5 or "0".
int64_t HttpReply::code() const {
    Json j = json();
    if (!j.is_object() || !j.contains("code") || !j["code"].is_number_integer()) return -1;
    return j["code"].get<int64_t>();
}

std::string CloudEmulator::binaryPath() {
    return emulator::findEmulatorBinary(VELMORA_CLOUD_EMULATOR_PATH);
}

// mkdtemp fills in the X's of velmora-emulator-XXXXXX under the system temp directory; the data
// directory and the log live inside it. Port 0 leaves the choice of port to the emulator, and
// baseUrl() and port() are read back from process_.
CloudEmulator::CloudEmulator(CloudEmulatorOptions options) {
    std::string pattern = (fs::temp_directory_path() / "velmora-emulator-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary directory");
    tmpDir_ = pattern;
    dataDir_ = tmpDir_ + "/data";
    logPath_ = tmpDir_ + "/emulator.log";

    std::vector<std::string> args = {
        binaryPath(), "--host", "127.0.0.1", "--port",         "0",
        "--data",     dataDir_, "--verbose", "--task-seconds", std::to_string(options.taskSeconds)};
    // Zero-valued numeric options and a false sample flag are left off, so the emulator's own
    // defaults apply; taskSeconds is always passed.
    if (options.sample) args.emplace_back("--sample");
    if (options.sampleItems) {
        args.emplace_back("--sample-items");
        args.push_back(std::to_string(options.sampleItems));
    }
    if (options.sampleItemSize) {
        args.emplace_back("--sample-item-size");
        args.push_back(std::to_string(options.sampleItemSize));
    }
    if (options.tokenTtlSeconds) {
        args.emplace_back("--token-ttl");
        args.push_back(std::to_string(options.tokenTtlSeconds));
    }
    args.emplace_back("--stop-on-stdin-eof");
    // extraArgs are appended after every generated flag.
    args.insert(args.end(), options.extraArgs.begin(), options.extraArgs.end());

    std::string error;
    const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kStartTimeout);
    // On failure the log is read before the temporary directory is removed, because the log file
    // lives inside it.
    if (!process_.start(args, logPath_, timeout, error)) {
        std::string message = error + "\nits log:\n" + log();
        std::error_code ec;
        fs::remove_all(tmpDir_, ec);
        throw std::runtime_error(message);
    }
    // Captured once, right after start-up, so that reset() can post these settings back and undo
    // later setTaskSeconds, setTokenTtlSeconds or setFilesBaseUrl calls.
    initialSettings_ = state()["settings"];
}

// A non-zero exit status is printed to stderr together with the log instead of being thrown, since
// a destructor must not throw. The directory is then removed, and errors are ignored through ec.
CloudEmulator::~CloudEmulator() {
    int status = stop();
    if (status != 0)
        std::fprintf(stderr, "cloud emulator exited with %d; its log:\n%s\n", status,
                     log().c_str());
    std::error_code ec;
    fs::remove_all(tmpDir_, ec);
}

int CloudEmulator::stop() {
    return process_.stop(kStopTimeout);
}

std::string CloudEmulator::log() const {
    return readAll(logPath_);
}

std::string CloudEmulator::apiUrl(const std::string& endpoint) const {
    return baseUrl() + "/api/" + endpoint;
}

// Each call makes one blocking libcurl easy transfer with a new handle. Transport errors do not
// throw: they leave curlCode non-zero and status 0, so callers check both.
HttpReply CloudEmulator::request(const std::string& method, const std::string& target,
                                 const std::string& body,
                                 const std::vector<std::string>& headers) const {
    HttpReply reply;
    CURL* curl = curl_easy_init();
    if (!curl) throw std::runtime_error("curl_easy_init failed");
    const std::string url = target.rfind("http", 0) == 0 ? target : baseUrl() + target;
    curl_slist* list = nullptr;
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Stops proxy settings in the environment from routing loopback traffic elsewhere.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    // Only a bound against a hung emulator: under ThreadSanitizer on a loaded machine taking a
    // rule with a 12 MB body has taken over a minute.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 300L);
    // libcurl would otherwise use signals for its timeouts, which is unsafe in a multithreaded
    // process.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // GET and DELETE send no body. Other methods send body with an explicit size, so bytes after
    // an embedded NUL are sent too. libcurl reads body.data() during curl_easy_perform, while body
    // is still in scope.
    if (method != "GET" && method != "DELETE") {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, appendHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
    reply.curlCode = curl_easy_perform(curl);
    // Stays 0 when no response arrived.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return reply;
}

HttpReply CloudEmulator::get(const std::string& target,
                             const std::vector<std::string>& headers) const {
    return request("GET", target, {}, headers);
}

// Sends exactly one header, the content type; use request() when more headers are needed.
HttpReply CloudEmulator::post(const std::string& target, const std::string& body,
                              const std::string& contentType) const {
    return request("POST", target, body, {"Content-Type: " + contentType});
}

// HMAC-SHA256 over "key=<apiKey>&timestamp=<ms>", keyed with the API secret and written as
// lowercase hex. The 32 MAC bytes become 64 characters: each byte is split into its high and low
// nibble, so 0x3c becomes "3c".
std::string CloudEmulator::signature(int64_t timestampMs) const {
    const std::string content = "key=" + apiKey() + "&timestamp=" + std::to_string(timestampMs);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), apiSecret().data(), static_cast<int>(apiSecret().size()),
         reinterpret_cast<const unsigned char*>(content.data()), content.size(), mac, &len);
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (unsigned i = 0; i < len; ++i) {
        hex += digits[mac[i] >> 4];
        hex += digits[mac[i] & 15];
    }
    return hex;
}

// Signs the current wall-clock time in milliseconds and throws unless the envelope code is 0. An
// answer that is not JSON fails is_object and throws as well.
std::string CloudEmulator::fetchToken() const {
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    Json body = {{"key", apiKey()}, {"timestamp", now}, {"signature", signature(now)}};
    Json answer = post(apiUrl("user/token/key"), body.dump()).json();
    if (!answer.is_object() || answer.value("code", -1) != 0)
        throw std::runtime_error("token request refused: " + answer.dump());
    return answer["data"]["token"].get<std::string>();
}

// A null body, which is the default, is sent as an empty body. The error message carries libcurl's
// text for the transfer result and the raw answer, so a refused request can be told apart from an
// unreachable emulator. Returns the envelope's "data" member.
Json CloudEmulator::admin(const std::string& method, const std::string& path,
                          const Json& body) const {
    HttpReply reply = request(method, "/_emulator/" + path, body.is_null() ? "" : body.dump(),
                              {"Content-Type: application/json"});
    Json answer = reply.json();
    if (!answer.is_object() || answer.value("code", -1) != 0)
        throw std::runtime_error("emulator admin " + method + " " + path + " failed (" +
                                 curl_easy_strerror(static_cast<CURLcode>(reply.curlCode)) +
                                 "): " + reply.body);
    return answer["data"];
}

// An empty suffix asks for every record. Otherwise the suffix is URL-escaped into ?path=, so
// "items/v3/app/query" becomes ?path=items%2Fv3%2Fapp%2Fquery.
Json CloudEmulator::requests(const std::string& pathSuffix) const {
    std::string query;
    if (!pathSuffix.empty()) {
        CURL* curl = curl_easy_init();
        char* escaped =
            curl_easy_escape(curl, pathSuffix.c_str(), static_cast<int>(pathSuffix.size()));
        query = std::string("?path=") + escaped;
        curl_free(escaped);
        curl_easy_cleanup(curl);
    }
    return admin("GET", "requests" + query)["requests"];
}

void CloudEmulator::clearRequests() const {
    admin("DELETE", "requests");
}

Json CloudEmulator::addFault(const Json& rule) const {
    return admin("POST", "faults", rule)["rules"];
}

namespace {

// Reads the top-level "code" of an answer and stops there, so that the rest of it is never lexed.
class CodeReader final : public Json::json_sax_t {
  public:
    // Set only when an integer is the value of the top-level "code" key. It stays empty otherwise,
    // including for a code above int64_t's maximum.
    std::optional<int64_t> code;

    bool null() override { return other(); }
    bool boolean(bool /*value*/) override { return other(); }
    bool number_integer(number_integer_t value) override { return integer(value); }
    // Values beyond int64_t's range are treated like any other non-code value.
    bool number_unsigned(number_unsigned_t value) override {
        return value <= static_cast<number_unsigned_t>(std::numeric_limits<int64_t>::max())
                   ? integer(static_cast<int64_t>(value))
                   : other();
    }
    bool number_float(number_float_t /*value*/, const string_t& /*text*/) override {
        return other();
    }
    bool string(string_t& /*value*/) override { return other(); }
    bool binary(binary_t& /*value*/) override { return other(); }
    // Opening a container raises the depth and also clears atCode_, so {"code":{...}} yields no
    // code.
    bool start_object(std::size_t /*size*/) override {
        ++depth_;
        return other();
    }
    // Only a key at depth 1 can arm atCode_; a "code" key inside "data", at depth 2, cannot.
    bool key(string_t& name) override {
        atCode_ = depth_ == 1 && name == "code";
        return true;
    }
    bool end_object() override {
        --depth_;
        return true;
    }
    bool start_array(std::size_t /*size*/) override {
        ++depth_;
        return other();
    }
    bool end_array() override {
        --depth_;
        return true;
    }
    // Stopping on a parse error leaves code empty, which addLargeFault treats as a refusal.
    bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                     const nlohmann::detail::exception& /*error*/) override {
        return false;
    }

  private:
    // Any value other than the code disarms atCode_, so an integer counts only when its own key
    // was "code".
    bool other() {
        atCode_ = false;
        return true;
    }
    // Returning false ends sax_parse at once, so the rest of the answer is never read.
    bool integer(int64_t value) {
        if (!atCode_) return true;
        code = value;
        return false;
    }

    int depth_ = 0;
    bool atCode_ = false;
};

}  // namespace

// An empty reader.code compares unequal to 0, so an answer without an integer top-level code also
// throws. Only the first 1024 bytes of the body go into the message, because the answer can repeat
// a rule of megabytes.
void CloudEmulator::addLargeFault(const Json& rule) const {
    const HttpReply reply =
        request("POST", "/_emulator/faults", rule.dump(), {"Content-Type: application/json"});
    CodeReader reader;
    Json::sax_parse(reply.body, &reader);
    if (reader.code != 0)
        throw std::runtime_error(
            "emulator admin POST faults failed (" +
            std::string(curl_easy_strerror(static_cast<CURLcode>(reply.curlCode))) +
            "): " + reply.body.substr(0, 1024));
}

Json CloudEmulator::faults() const {
    return admin("GET", "faults")["rules"];
}

void CloudEmulator::clearFaults() const {
    admin("DELETE", "faults");
}

void CloudEmulator::releaseHeld() const {
    admin("POST", "release");
}

Json CloudEmulator::state() const {
    return admin("GET", "state");
}

int64_t CloudEmulator::publish() const {
    // Returns data.item_list_version; get throws if that member is absent or not a number.
    return admin("POST", "publish", Json::object())["item_list_version"].get<int64_t>();
}

void CloudEmulator::expireTokens() const {
    admin("POST", "expire-tokens", Json::object());
}

void CloudEmulator::setTaskSeconds(double seconds) const {
    admin("POST", "settings", {{"task_seconds", seconds}});
}

void CloudEmulator::setTokenTtlSeconds(int64_t seconds) const {
    admin("POST", "settings", {{"token_ttl_seconds", seconds}});
}

void CloudEmulator::setFilesBaseUrl(const std::string& url) const {
    admin("POST", "settings", {{"files_base_url", url}});
}

// Each step goes through admin(), so if any step is refused it throws and the remaining steps do
// not run.
void CloudEmulator::reset() const {
    clearFaults();
    clearRequests();
    admin("POST", "settings", initialSettings_);
}

// A record without body_base64 decodes to an empty string.
std::string CloudEmulator::recordedBody(const Json& record) {
    return decodeBase64(record.value("body_base64", ""));
}

// Empty input returns early. The buffer allows 3 bytes for every 4 characters, plus slack.
// EVP_DecodeBlock reports whole 3-byte groups, so a 4-character input that ends in one '=' reports
// 3, and the loop below cuts that to 2.
std::string CloudEmulator::decodeBase64(const std::string& text) {
    if (text.empty()) return {};
    std::string out(text.size() / 4 * 3 + 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0) throw std::runtime_error("invalid base64");
    size_t size = static_cast<size_t>(n);
    // EVP_DecodeBlock counts the padding as zero bytes.
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --size;
    out.resize(size);
    return out;
}

// Shared by every test of the suite: created in SetUpTestSuite and destroyed in TearDownTestSuite.
std::unique_ptr<CloudEmulator> CloudEmulatorTest::emulator_;

// If the constructor throws, emulator_ stays empty, which both SetUp and TearDownTestSuite check.
void CloudEmulatorTest::SetUpTestSuite() {
    emulator_ = std::make_unique<CloudEmulator>();
}

void CloudEmulatorTest::TearDownTestSuite() {
    if (!emulator_) return;
    // Stopping here, before reset(), lets an unclean exit fail the suite through EXPECT_EQ instead
    // of only being printed by the destructor.
    int status = emulator_->stop();
    EXPECT_EQ(status, 0) << "the cloud emulator did not stop cleanly; its log:\n"
                         << emulator_->log();
    emulator_.reset();
}

// Resets before every test, so faults, recorded requests and setting changes from one test never
// reach the next.
void CloudEmulatorTest::SetUp() {
    ASSERT_TRUE(emulator_) << "the cloud emulator did not start";
    emulator_->reset();
}

}  // namespace velmora::test
