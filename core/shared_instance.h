#pragma once

#include <memory>
#include <mutex>

namespace velmora::detail {

/// The slot of a class's shared instance: made on first use, dropped by `reset`.
template <typename T>
class SharedInstance {
  public:
    template <typename Make>
    std::shared_ptr<T> get(Make make) {
        std::lock_guard lock(mutex_);
        if (!instance_) instance_ = make();
        return instance_;
    }

    /// The instance, or null when none was made since the last reset.
    std::shared_ptr<T> existing() const {
        std::lock_guard lock(mutex_);
        return instance_;
    }

    void reset() {
        std::shared_ptr<T> dropped;
        {
            std::lock_guard lock(mutex_);
            dropped.swap(instance_);
        }
        // Released outside the guard: the release may log, or take locks of its own.
    }

  private:
    mutable std::mutex mutex_;
    std::shared_ptr<T> instance_;
};

}  // namespace velmora::detail
