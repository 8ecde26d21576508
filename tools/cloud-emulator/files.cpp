// File answers with ranges and validators, and the body writer where holds and faults act.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "tools/cloud-emulator/server_impl.h"
#include "tools/cloud-emulator/text.h"

namespace fs = std::filesystem;

namespace velmora::emulator {

namespace {

// Upper bound on the bytes handed to the sink in one provider call.
constexpr size_t kChunk = 64 * 1024;
// Longest a held response waits for a release before it carries on by itself.
constexpr int kMaxHoldSeconds = 120;

}  // namespace

// Bumps the release counter so that every waiter holding an older count wakes up. A stop, once
// set, stays set. Waiters are notified after the lock is dropped.
void Server::Impl::releaseHeld(bool stop) {
    {
        std::lock_guard lock(mutex);
        ++releases;
        stopping = stopping || stop;
    }
    releasedHeld.notify_all();
}

// Bounded, so a test that forgets to release cannot keep a worker for good.
void Server::Impl::waitForRelease(uint64_t heldAt) {
    // heldAt is the releaseCount() value taken when the response was held. Any releaseHeld after
    // that changes the counter and ends the wait, as does stopping or the time limit.
    std::unique_lock lock(mutex);
    releasedHeld.wait_for(lock, std::chrono::seconds(kMaxHoldSeconds),
                          [&] { return stopping || releases != heldAt; });
}

// Gives callers the count to pass as heldAt.
uint64_t Server::Impl::releaseCount() {
    std::lock_guard lock(mutex);
    return releases;
}

// Builds the response from reply. A file reply is opened here and sized from disk; if that fails,
// it becomes a 500 envelope. Effects can override the status, add Retry-After, and shape the body
// inside the content provider: a hold, throttling, truncation or corruption.
void Server::Impl::emit(const httplib::Request& req, httplib::Response& res, Reply reply,
                        const Effects& fx, std::optional<uint64_t> heldAt) {
    uint64_t length = 0;
    std::shared_ptr<std::ifstream> file;
    if (reply.file) {
        file = std::make_shared<std::ifstream>(*reply.file, std::ios::binary);
        std::error_code ec;
        length = fs::file_size(*reply.file, ec);
        if (!*file || ec) {
            reply = envelope(500, kInternal, "cannot read " + reply.file->filename().string());
            file.reset();
            length = 0;
        }
    }
    if (!file) {
        // adjustable gives write access to the request's ranges, so an in-memory body is always
        // sent whole.
        adjustable(req).ranges.clear();  // ranges apply to files only
        length = reply.body.size();
    }
    // A file answer to a range request leaves the status to the library (206).
    if (!(file && !req.ranges.empty())) res.status = reply.status;
    if (fx.status) res.status = *fx.status;
    if (fx.retryAfter) res.set_header("Retry-After", std::to_string(*fx.retryAfter));
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);

    uint64_t sendLength = length;
    // With one range, the bytes actually sent are that range. For example, bytes 100-199 gives
    // 100, so half is 50. With several ranges the full length is kept. half is where holds and
    // truncation act.
    if (req.ranges.size() == 1)
        sendLength = static_cast<uint64_t>(req.ranges[0].second - req.ranges[0].first + 1);
    const uint64_t half = sendLength / 2;

    struct Progress {
        uint64_t sent = 0;
        std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    };
    // The sent count and start time live in a shared object captured by the provider, so they
    // survive from one provider call to the next.
    auto progress = std::make_shared<Progress>();
    auto text = std::make_shared<std::string>(std::move(reply.body));
    const bool truncate = fx.truncate;
    const bool corrupt = fx.corrupt;
    const int64_t bps = fx.throttleBps.value_or(0);

    // The library calls the provider with an offset and a wanted size until length bytes are sent
    // or the provider returns false.
    res.set_content_provider(length, reply.contentType,
                             [this, file, text, progress, truncate, corrupt, bps, half, heldAt](
                                 size_t offset, size_t want, httplib::DataSink& sink) mutable {
                                 size_t n = std::min(want, kChunk);
                                 // Chunks are cut so the first half is sent exactly. The next call
                                 // then blocks once until a release and clears heldAt so the rest
                                 // flows. For example, with half 50 and want 100, the first call
                                 // sends 50 and the second waits.
                                 if (heldAt) {
                                     if (progress->sent >= half) {
                                         waitForRelease(*heldAt);
                                         heldAt.reset();
                                     } else {
                                         n = std::min<size_t>(n, half - progress->sent);
                                     }
                                 }
                                 // At most bps/20 bytes per write and at least 1. For example,
                                 // 1000 bps gives 50-byte writes.
                                 if (bps > 0)
                                     n = std::min<size_t>(n, std::max<int64_t>(1, bps / 20));
                                 // Returning false ends the response once half the bytes are out.
                                 // When half is 0 this happens on the first call.
                                 if (truncate) {
                                     if (progress->sent >= half)
                                         return false;  // close after half the body
                                     n = std::min<size_t>(n, half - progress->sent);
                                 }
                                 std::string buf(n, '\0');
                                 if (file) {
                                     // Clears the end-of-file and fail flags left by an earlier
                                     // read before seeking to the library's offset.
                                     file->clear();
                                     file->seekg(static_cast<std::streamoff>(offset));
                                     if (!file->read(buf.data(), static_cast<std::streamsize>(n)))
                                         return false;
                                 } else {
                                     buf.assign(*text, offset, n);
                                 }
                                 if (corrupt) {
                                     // Flipping every bit keeps the length the same but changes
                                     // every byte.
                                     for (auto& c : buf) c = static_cast<char>(c ^ 0xFF);
                                 }
                                 // Sleeps until the moment sent + n bytes would be due at bps. For
                                 // example, at 1000 bps with 950 bytes sent and n = 50, it waits
                                 // until start + 1 s.
                                 if (bps > 0) {
                                     auto due =
                                         progress->start +
                                         std::chrono::microseconds((progress->sent + n) * 1000000 /
                                                                   static_cast<uint64_t>(bps));
                                     std::this_thread::sleep_until(due);
                                 }
                                 // A failed write, such as a client that has gone, stops the body.
                                 if (!sink.write(buf.data(), buf.size())) return false;
                                 progress->sent += n;
                                 // Counts body bytes over all responses, not just this one.
                                 bodyBytesSent += n;
                                 return true;
                             });
}

// A file whose size cannot be read answers 404. Otherwise it gives validators and ranges clamped
// to the file; the bytes themselves are read later by emit.
Reply Server::Impl::fileReply(const httplib::Request& req, const fs::path& path,
                              const std::string& type) {
    std::error_code ec;
    // Signed, so it compares directly with the library's signed range bounds.
    const auto size = static_cast<ssize_t>(fs::file_size(path, ec));
    if (ec) return envelope(404, kNotFound, "no such file");
    // Validators for resuming: size and modification time name a version of a file.
    const auto modified = fs::last_write_time(path, ec);
    const auto modifiedNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(modified.time_since_epoch()).count();
    // For example, size 2048 and a modification time of 5 ns give "\"2048-5\"".
    const std::string etag = "\"" + std::to_string(size) + "-" + std::to_string(modifiedNs) + "\"";
    // Whole seconds of the file time, moved to the system clock, in HTTP date form.
    const std::string lastModified = httpDate(
        static_cast<std::time_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::file_clock::to_sys(modified).time_since_epoch())
                                     .count()));
    auto& ranges = adjustable(req).ranges;
    // A range is only for the version the client has; any other gets the whole file.
    if (req.has_header("If-Range")) {
        const std::string condition = req.get_header_value("If-Range");
        if (condition != etag && condition != lastModified) ranges.clear();
    }
    // The library slices ranges as given; clamp them to the file and refuse the unsatisfiable.
    for (auto& [first, last] : ranges) {
        // A negative first is a suffix range, with last holding the length. For example, size 1000
        // with a length of 300 gives 700-999, and a length beyond the size starts at 0. A length
        // of 0, or an empty file, sets first to size so the check below refuses it.
        if (first < 0) {
            if (last <= 0 || size == 0)
                first = size;  // refused below
            else {
                first = std::max<ssize_t>(0, size - last);
                last = size - 1;
            }
        } else if (last < 0 || last >= size) {
            last = size - 1;
        }
        // The ranges are cleared so the library does not slice the 416 body. Content-Range tells
        // the client the real size.
        if (first >= size || first > last) {
            ranges.clear();
            Reply reply = envelope(416, kBadRequest, "requested range not satisfiable");
            reply.headers.emplace("Content-Range", "bytes */" + std::to_string(size));
            return reply;
        }
    }
    // The reply carries the path rather than the bytes; emit opens the file.
    Reply reply;
    reply.file = path;
    reply.contentType = type;
    reply.headers.emplace("ETag", etag);
    reply.headers.emplace("Last-Modified", lastModified);
    reply.headers.emplace("Accept-Ranges", "bytes");
    return reply;
}

// Routes by whole-path patterns. A non-GET request on a recognised file path gets 405, and any
// other path gets 404.
Reply Server::Impl::files(const httplib::Request& req) {
    const std::string& path = req.path;
    // At most 18 digits, so std::stoll cannot overflow.
    static const Pattern itemList(R"(^/itemlist/([0-9]{1,18})\.json$)");
    // A 32-character lower-case hex id with an optional trailing name segment. That name only
    // decides the content type.
    static const Pattern storeFile(R"(^/files/store/([0-9a-f]{32})(/[^/]*)?$)");
    static const Pattern avatarIcon(R"(^/files/avatars/([A-Za-z0-9_-]{1,128})/avatar\.png$)");
    if (req.method != "GET") {
        if (itemList.match(path) || storeFile.match(path) || avatarIcon.match(path))
            return envelope(405, kMethodNotAllowed, "files are read with GET");
        return envelope(404, kNotFound, "no such path: " + path);
    }
    if (auto m = itemList.match(path)) {
        auto doc = project.itemListDocument(std::stoll((*m)[1]), filesBase(req));
        if (!doc) return envelope(404, kNotFound, "no such item list version");
        Reply reply;
        reply.body = std::move(*doc);
        return reply;
    }
    if (auto m = storeFile.match(path)) {
        auto file = project.storeFile((*m)[1]);
        if (!file) return envelope(404, kNotFound, "no such file");
        // The content type depends only on how the request path ends, not on the stored file.
        std::string type = endsWith(path, ".png") ? "image/png" : "application/octet-stream";
        return fileReply(req, *file, type);
    }
    if (auto m = avatarIcon.match(path)) {
        auto file = project.avatarIcon((*m)[1]);
        if (!file) return envelope(404, kNotFound, "no such avatar icon");
        return fileReply(req, *file, "image/png");
    }
    return envelope(404, kNotFound, "no such path: " + path);
}

}  // namespace velmora::emulator
