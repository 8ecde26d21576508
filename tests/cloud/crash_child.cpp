// The crash test's child: runs a large batch (the parent holds some of its files, so it cannot
// end) and a small one, saves the store during the large batch as other batches' ends would, and
// kills itself once KILL_AT records of the large batch have finished.
// Usage: cloud_crash_child BASE_URL API_KEY API_SECRET APPID ROOT KILL_AT SMALL_COUNT ID...
// Or: runs a configuration check that either kills itself as soon as the first of the store's
// two documents (the item list and the states) is in place ("kill"), or finds the disk full when
// it puts the states in place ("full"); prints how the check ended if it does.
// Usage: cloud_crash_child BASE_URL API_KEY API_SECRET APPID ROOT refresh kill|full
// Or: holds the first read of one of the store's documents in ROOT, moves the service to
// OTHER_ROOT meanwhile, then lets the read go on and prints the document the service holds.
// Usage: cloud_crash_child BASE_URL API_KEY API_SECRET APPID ROOT rootchange OTHER_ROOT DOCUMENT
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/child_report.h"
#include "velmora/cloud_service.h"

using namespace velmora;
using velmora::testing::say;

namespace {

enum class Fault { None, KillAtFirstDocument, StatesDiskFull };
std::atomic<Fault> gFault{Fault::None};

bool isDocument(std::string_view path, std::string_view name) {
    return path.ends_with("/GGenerateJson/" + std::string(name));
}

// The one file whose first opening waits for the test's go-ahead, and that wait.
std::string gHeldPath;
std::atomic<bool> gHolding{false};
std::promise<void> gHeld;
std::promise<void> gGoAhead;

}  // namespace

// The store reads its documents through openat; the child defines it to hold one read.
extern "C" int openat(int directory, const char* path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list arguments;
        va_start(arguments, flags);
        mode = static_cast<mode_t>(va_arg(arguments, int));
        va_end(arguments);
    }
    if (gHolding.load() && path == gHeldPath && gHolding.exchange(false)) {
        gHeld.set_value();
        gGoAhead.get_future().wait();
    }
    return static_cast<int>(::syscall(SYS_openat, directory, path, flags, mode));
}

// The store puts each document in place with a rename; the child defines it, so the library's
// calls come here first.
extern "C" int rename(const char* from, const char* to) noexcept {
    const std::string_view target(to);
    const Fault fault = gFault.load();
    if (fault == Fault::StatesDiskFull && isDocument(target, "resource_info.json")) {
        errno = ENOSPC;
        return -1;
    }
    const int result = static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 0));
    if (result == 0 && fault == Fault::KillAtFirstDocument &&
        (isDocument(target, "resource_list.json") || isDocument(target, "resource_info.json"))) {
        say("kill after " + std::string(target.substr(target.rfind('/') + 1)));
        ::kill(::getpid(), SIGKILL);
    }
    return result;
}

int main(int argc, char** argv) {
    if (argc == 8 && std::string_view(argv[6]) == "refresh") {
        auto service = velmora::testing::setUpService(argv + 1);
        gFault = std::string_view(argv[7]) == "full" ? Fault::StatesDiskFull
                                                     : Fault::KillAtFirstDocument;
        auto ended = std::make_shared<std::promise<void>>();
        auto done = ended->get_future();
        service->getLatestCloudConfigWithVersion("1.0", [ended](const QelErrorPtr& error) {
            say(error ? "refresh-failed " + error->localizedDescription() : "refresh-done");
            ended->set_value();
        });
        done.wait();
        return 0;
    }
    if (argc == 9 && std::string_view(argv[6]) == "rootchange") {
        auto service = velmora::testing::setUpService(argv + 1);
        const std::string document = argv[8];
        auto held = [&] {
            return document == "resource_list.json" ? service->resourceListDic()
                                                    : service->resourceInfoDic();
        };
        gHeldPath = std::string(argv[5]) + "/GGenerateJson/" + document;
        gHolding = true;
        std::thread reading(held);
        gHeld.get_future().wait();
        service->setupWithConfig(service->config(), std::string(argv[7]));
        gGoAhead.set_value();
        reading.join();
        say("held " + held().dump());
        return 0;
    }
    if (argc < 9) return 2;
    auto service = velmora::testing::setUpService(argv + 1);
    const long killAt = std::strtol(argv[6], nullptr, 10);
    const size_t small = std::strtoul(argv[7], nullptr, 10);
    std::vector<std::string> ids(argv + 8, argv + argc);
    if (small >= ids.size()) return 2;

    service->downloadItemsWithCloudSourceIds(
        {ids.begin() + static_cast<long>(small), ids.end()},
        [service, killAt](const std::string& progress) {
            const long done = std::strtol(progress.c_str(), nullptr, 10);
            // Each save syncs the file system, which a busy machine makes slow: two are enough
            // to put the downloading marks and the progress so far on disk.
            if (done == 1 || (done == killAt && done > 0)) service->saveNewestResourceInfo();
            if (done == killAt) {
                say("kill " + progress);
                ::kill(::getpid(), SIGKILL);
            }
        },
        [](const QelErrorPtr&, const auto&, const auto&) { say("large-done"); });
    service->downloadItemsWithCloudSourceIds(
        {ids.begin(), ids.begin() + static_cast<long>(small)}, nullptr,
        [](const QelErrorPtr& error, const auto&, const auto&) {
            say(error ? "small-failed " + error->localizedDescription() : "small-done");
        });
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}
