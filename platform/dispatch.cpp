/*
 * Runs the SDK's tasks on three kinds of threads: a worker pool that grows on demand behind the
 * global queue, one serial main-queue thread (or a host executor), and a timer thread that feeds
 * due tasks to the global queue. OperationQueue, Group and Semaphore are built on these. Each
 * queue keeps a mutex-guarded deque and runs tasks outside the lock. Thread-local flags mark pool
 * workers and main-queue tasks. BlockingScope tells the pool when a worker blocks, so it can add
 * workers. KeepTaskScope lets a worker keep one hand-off for itself.
 */
#include "platform/dispatch.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <exception>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "platform/timers.h"

namespace velmora::dispatch {
namespace {

// Set only inside Pool::work, so BlockingScope and the keep logic affect pool threads and nothing
// else.
thread_local bool tlsPoolWorker = false;
// True only while a wrapped main-queue task runs, whether on the dedicated thread or inside the
// host executor.
thread_local bool tlsMainQueue = false;
// A pool worker's task to run after its current one (see KeepTaskScope).
thread_local bool tlsKeeping = false;
// Holds at most one task; an empty function means nothing is kept.
thread_local Task tlsKept;

// Catches every exception so a failing task cannot end a worker thread; it only prints a message
// to stderr.
void runGuarded(Task& task) {
    try {
        task();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velmora: a queued task threw: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "velmora: a queued task threw\n");
    }
}

// The shared worker pool. It keeps about `target_` runnable workers, adds one for every worker
// that declares itself blocked, and a monitor adds one more whenever queued work has made no
// progress for a while (blocking that nobody declared, such as a synchronous network read).
class Pool {
  public:
    static Pool& instance() {
        static Pool* pool = new Pool();  // never destroyed: detached workers may outlive main()
        return *pool;
    }

    void async(Task task) {
        // Only the first hand-off within a KeepTaskScope on a pool worker is kept; later ones, and
        // calls from other threads, go to the shared queue.
        if (tlsKeeping && tlsPoolWorker && !tlsKept) {
            tlsKept = std::move(task);
            return;
        }
        share(std::move(task));
    }

    void share(Task task) {
        std::unique_lock lock(mutex_);
        queue_.push_back(std::move(task));
        // Spawns only when queued tasks outnumber idle workers and runnable threads are below
        // target. Example: target 8, 10 threads, 3 blocked gives 7 runnable, so a worker is added
        // if the queue holds more tasks than there are idle workers.
        if (queue_.size() > static_cast<size_t>(idle_) && threads_ - blocked_ < target_)
            spawnLocked();
        if (!monitorStarted_) {
            // Set under the mutex, so exactly one monitor thread is ever started, on the first
            // share.
            monitorStarted_ = true;
            std::thread([this] { monitor(); }).detach();
        }
        lock.unlock();
        // Notifying after unlocking keeps the woken worker from blocking straight away on the
        // mutex.
        cv_.notify_one();
    }

    void willBlock() {
        releaseKeptTask();  // it would wait as long as this worker does
        std::lock_guard lock(mutex_);
        // Each declared block raises the headroom that the same spawn test as in share checks
        // against.
        ++blocked_;
        if (queue_.size() > static_cast<size_t>(idle_) && threads_ - blocked_ < target_)
            spawnLocked();
    }

    void didUnblock() {
        std::lock_guard lock(mutex_);
        --blocked_;
    }

  private:
    // hardware_concurrency may return 0, in which case the target is 4.
    Pool() : target_(std::max(4, 2 * static_cast<int>(std::thread::hardware_concurrency()))) {}

    void spawnLocked() {
        // The cap counts blocked threads too; past it, spawn requests are silently dropped.
        if (threads_ >= kMaxThreads) return;
        ++threads_;
        std::thread([this] { work(); }).detach();
    }

    void work() {
        tlsPoolWorker = true;
        std::unique_lock lock(mutex_);
        for (;;) {
            if (queue_.empty()) {
                ++idle_;
                // Returns false only if 20 seconds pass with the queue still empty; the worker
                // then leaves and the thread count drops.
                bool woke = cv_.wait_for(lock, kIdleExit, [this] { return !queue_.empty(); });
                --idle_;
                if (!woke) {
                    --threads_;
                    return;
                }
            }
            Task task = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            runGuarded(task);
            task = nullptr;  // captured state is released outside the lock
            // A kept task may keep another, so this loops until nothing is kept, all on this
            // worker.
            while (tlsKept) {
                Task kept = std::exchange(tlsKept, nullptr);
                runGuarded(kept);
            }
            lock.lock();
            // Progress counter that the monitor compares between checks.
            ++completed_;
        }
    }

    void monitor() {
        std::unique_lock lock(mutex_);
        uint64_t seen = completed_;
        for (;;) {
            monitorCv_.wait_for(lock, kStallCheck);
            // Work waiting, no idle worker and nothing finished in 50 ms count as a stall, so a
            // worker is added even past target, though still capped.
            if (!queue_.empty() && idle_ == 0 && completed_ == seen) spawnLocked();
            seen = completed_;
        }
    }

    static constexpr int kMaxThreads = 512;
    static constexpr auto kIdleExit = std::chrono::seconds(20);
    static constexpr auto kStallCheck = std::chrono::milliseconds(50);

    std::mutex mutex_;
    std::condition_variable cv_;
    std::condition_variable monitorCv_;
    std::deque<Task> queue_;
    const int target_;
    int threads_ = 0;
    int idle_ = 0;
    int blocked_ = 0;
    uint64_t completed_ = 0;
    bool monitorStarted_ = false;
};

class GlobalQueue final : public Queue {
  public:
    // Goes through Pool::async so that KeepTaskScope applies to global-queue hand-offs.
    void async(Task task) override { Pool::instance().async(std::move(task)); }
};

// One dedicated thread that runs main-queue tasks in order, unless the host took over.
class MainQueue final : public Queue {
  public:
    void async(Task task) override {
        Task wrapped = [task = std::move(task)]() mutable {
            tlsMainQueue = true;
            runGuarded(task);
            tlsMainQueue = false;
        };
        std::unique_lock lock(mutex_);
        // The executor is copied and called outside the lock so it may re-enter async. Tasks
        // queued before it was set still run on the dedicated thread.
        if (executor_) {
            auto executor = executor_;
            lock.unlock();
            executor(std::move(wrapped));
            return;
        }
        queue_.push_back(std::move(wrapped));
        if (!started_) {
            started_ = true;
            std::thread([this] { run(); }).detach();
        }
        lock.unlock();
        cv_.notify_one();
    }

    void setExecutor(std::function<void(Task)> executor) {
        std::lock_guard lock(mutex_);
        executor_ = std::move(executor);
    }

  private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            cv_.wait(lock, [this] { return !queue_.empty(); });
            Task task = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            // Already wrapped with runGuarded; tasks run one at a time in FIFO order.
            task();
            task = nullptr;
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Task> queue_;
    std::function<void(Task)> executor_;
    bool started_ = false;
};

// Tasks due at a time: one thread sleeps until the earliest and hands it to the global queue.
class Timers {
  public:
    static Timers& instance() {
        static Timers* timers = new Timers();  // its thread lives as long as the process
        return *timers;
    }

    uint64_t add(std::chrono::steady_clock::time_point due, Task task) {
        std::unique_lock lock(mutex_);
        // Ids start at 1, leaving 0 free to mean "no timer" for after and cancelAfter.
        const uint64_t id = ++lastId_;
        // The id in the key keeps entries with equal due times apart, firing them in the order
        // they were added.
        due_.emplace(std::make_pair(due, id), std::move(task));
        if (!started_) {
            started_ = true;
            std::thread([this] { run(); }).detach();
        }
        lock.unlock();
        // Wakes the timer thread so that it re-reads the earliest entry, which may now be this
        // one.
        cv_.notify_one();
        return id;
    }

    bool cancel(uint64_t id) {
        Task dropped;  // released outside the lock
        std::lock_guard lock(mutex_);
        // The map is ordered by time, so finding an id is a linear scan; it returns false if the
        // timer already fired or was cancelled.
        for (auto it = due_.begin(); it != due_.end(); ++it) {
            if (it->first.second != id) continue;
            dropped = std::move(it->second);
            due_.erase(it);
            return true;
        }
        return false;
    }

  private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (due_.empty()) {
                cv_.wait(lock);
                continue;
            }
            const auto first = due_.begin();
            // A copy: the entry may go while the lock is let go.
            const auto when = first->first.first;
            if (std::chrono::steady_clock::now() < when) {
                // After any wake-up the loop re-reads the first entry, since add or cancel may
                // have changed it.
                cv_.wait_until(lock, when);
                continue;
            }
            Task task = std::move(first->second);
            due_.erase(first);
            lock.unlock();
            // The timer thread never runs tasks itself; a slow task cannot delay other timers.
            globalQueue().async(std::move(task));
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<std::pair<std::chrono::steady_clock::time_point, uint64_t>, Task> due_;
    uint64_t lastId_ = 0;
    bool started_ = false;
};

MainQueue& mainQueueInstance() {
    static MainQueue* queue = new MainQueue();  // its thread lives as long as the process
    return *queue;
}

}  // namespace

Queue& globalQueue() {
    static GlobalQueue* queue = new GlobalQueue();
    return *queue;
}

Queue& mainQueue() {
    return mainQueueInstance();
}

bool isMainQueue() {
    return tlsMainQueue;
}

void setMainQueueExecutor(std::function<void(Task)> executor) {
    mainQueueInstance().setExecutor(std::move(executor));
}

// ---- OperationQueue ----

struct OperationQueue::State {
    std::mutex mutex;
    std::condition_variable drained;
    std::deque<Task> tasks;
    int running = 0;
    int maxConcurrent = 1;
};

OperationQueue::OperationQueue(int maxConcurrent) : state_(std::make_shared<State>()) {
    // A limit of zero or below becomes 1, a serial queue.
    state_->maxConcurrent = std::max(1, maxConcurrent);
}

OperationQueue::~OperationQueue() {
    waitUntilAllOperationsAreFinished();
}

int OperationQueue::maxConcurrent() const {
    return state_->maxConcurrent;
}

void OperationQueue::async(Task task) {
    std::unique_lock lock(state_->mutex);
    state_->tasks.push_back(std::move(task));
    // Enough runners are active; one of them will take this task from the deque.
    if (state_->running >= state_->maxConcurrent) return;
    ++state_->running;
    lock.unlock();
    // The runner holds its own shared_ptr to the state.
    globalQueue().async([state = state_] { pump(state); });
}

void OperationQueue::waitUntilAllOperationsAreFinished() {
    // A pool worker waiting here lets the pool add a replacement meanwhile.
    BlockingScope blocking;
    std::unique_lock lock(state_->mutex);
    state_->drained.wait(lock, [this] { return state_->tasks.empty() && state_->running == 0; });
}

// One runner drains tasks in order; up to maxConcurrent runners exist at once.
void OperationQueue::pump(const std::shared_ptr<State>& state) {
    std::unique_lock lock(state->mutex);
    // With several runners, tasks start in submission order but may finish out of order.
    while (!state->tasks.empty()) {
        Task task = std::move(state->tasks.front());
        state->tasks.pop_front();
        lock.unlock();
        runGuarded(task);
        task = nullptr;
        lock.lock();
    }
    --state->running;
    // This is reached only once the deque is empty, so running reaching 0 means fully drained.
    if (state->running == 0) state->drained.notify_all();
}

// ---- Group ----

struct Group::State {
    std::mutex mutex;
    std::condition_variable done;
    int64_t pending = 0;
    std::vector<std::pair<Queue*, Task>> notifications;
};

Group::Group() : state_(std::make_shared<State>()) {}

void Group::enter() {
    std::lock_guard lock(state_->mutex);
    ++state_->pending;
}

void Group::leave() {
    // A waiter may destroy this Group as soon as the count reaches zero; the state outlives it.
    std::shared_ptr<State> state = state_;
    std::vector<std::pair<Queue*, Task>> ready;
    {
        std::lock_guard lock(state->mutex);
        // An unmatched leave drives the count below zero; it is reset to 0 and treated as done.
        if (--state->pending > 0) return;
        state->pending = 0;
        ready.swap(state->notifications);
        state->done.notify_all();
    }
    // Notifications are dispatched outside the lock, in the order they were registered.
    for (auto& [queue, task] : ready) queue->async(std::move(task));
}

void Group::async(Queue& queue, Task task) {
    enter();
    // The copy of the Group shares the same State, so leave works even if the caller's Group is
    // gone.
    queue.async([group = *this, task = std::move(task)]() mutable {
        runGuarded(task);
        group.leave();
    });
}

void Group::notify(Queue& queue, Task task) {
    std::unique_lock lock(state_->mutex);
    // With nothing pending, the task goes to the queue at once.
    if (state_->pending > 0) {
        state_->notifications.emplace_back(&queue, std::move(task));
        return;
    }
    lock.unlock();
    queue.async(std::move(task));
}

void Group::wait() {
    BlockingScope blocking;
    std::unique_lock lock(state_->mutex);
    state_->done.wait(lock, [this] { return state_->pending <= 0; });
}

// ---- Semaphore ----

Semaphore::Semaphore(int64_t count) : count_(count) {}

void Semaphore::wait() {
    std::unique_lock lock(mutex_);
    // With a count available, it returns without marking the thread as blocked.
    if (count_ <= 0) {
        // Unlocked first so that the pool's bookkeeping, which may release a kept task, does not
        // run under this mutex.
        lock.unlock();
        BlockingScope blocking;
        lock.lock();
        cv_.wait(lock, [this] { return count_ > 0; });
    }
    --count_;
}

bool Semaphore::waitFor(double seconds) {
    std::unique_lock lock(mutex_);
    if (count_ <= 0) {
        lock.unlock();
        BlockingScope blocking;
        lock.lock();
        // Negative times become 0, which still checks the count once.
        auto limit = std::chrono::duration<double>(std::max(0.0, seconds));
        // Returns false without taking a count when time runs out.
        if (!cv_.wait_for(lock, limit, [this] { return count_ > 0; })) return false;
    }
    --count_;
    return true;
}

void Semaphore::signal() {
    // Notified under the lock: a waiter that returns may destroy the semaphore at once (the
    // synchronous-wait pattern), which must not happen while this call still touches it.
    std::lock_guard lock(mutex_);
    ++count_;
    cv_.notify_one();
}

// ---- OnceGuard ----

void OnceGuard::callOnce(const std::function<void()>& fn) {
    std::lock_guard lock(mutex_);
    if (done_) return;
    // If fn throws, done_ stays false and a later call runs it again.
    if (fn) fn();
    done_ = true;
}

void OnceGuard::reset() {
    std::lock_guard lock(mutex_);
    done_ = false;
}

// ---- Blocking ----

void sleepFor(double seconds) {
    BlockingScope blocking;
    std::this_thread::sleep_for(std::chrono::duration<double>(std::max(0.0, seconds)));
}

uint64_t after(double seconds, Task task) {
    // Positive infinity schedules nothing and returns 0, which cancelAfter ignores.
    if (std::isinf(seconds) && seconds > 0) return 0;
    // A year is as good as never for what waits here, and keeps the clock's arithmetic in range.
    constexpr double kLongest = 365.0 * 24 * 3600;
    // NaN and negatives become 0, and huge values are capped. Example: 1e12 seconds becomes
    // 31,536,000.
    const double wait = std::isnan(seconds) ? 0.0 : std::clamp(seconds, 0.0, kLongest);
    const auto due = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(wait));
    return Timers::instance().add(due, std::move(task));
}

bool cancelAfter(uint64_t id) {
    return id != 0 && Timers::instance().cancel(id);
}

// Only the outermost scope clears the flag, so nested scopes do not end keeping early.
KeepTaskScope::KeepTaskScope() : outer_(!tlsKeeping) {
    tlsKeeping = true;
}

KeepTaskScope::~KeepTaskScope() {
    if (outer_) tlsKeeping = false;
}

void releaseKeptTask() {
    // Goes through share, not async, so the task cannot be kept again.
    if (tlsKept) Pool::instance().share(std::exchange(tlsKept, nullptr));
}

// On threads that are not pool workers, the scope does nothing.
BlockingScope::BlockingScope() : active_(tlsPoolWorker) {
    if (active_) Pool::instance().willBlock();
}

BlockingScope::~BlockingScope() {
    if (active_) Pool::instance().didUnblock();
}

}  // namespace velmora::dispatch
