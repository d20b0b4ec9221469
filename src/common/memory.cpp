/*
 * Trims the heap on a background thread once requests have paused for release_delay. A request
 * only records its time and wakes the thread, which pushes its deadline back for each new one and
 * then trims once for the whole burst. One mutex guards the flags, the time and the count; the
 * thread starts at the first request or count.
 */
#include "common/memory.hpp"

#include <malloc.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace memory {

namespace {

class Releaser {
public:
    Releaser() : thread_([this] { run(); }) {}
    // A trim still waiting for its delay is dropped; one already running is waited for.
    ~Releaser() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        cv_.notify_one();
        thread_.join();
    }

    void request() {
        {
            std::lock_guard lock(mutex_);
            pending_ = true;
            last_request_ = std::chrono::steady_clock::now();
        }
        cv_.notify_one();
    }

    std::uint64_t count() {
        std::lock_guard lock(mutex_);
        return count_;
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            cv_.wait(lock, [&] { return stopping_ || pending_; });
            if (stopping_) return;
            // Wait until the burst is over: release_delay without a new request.
            while (!stopping_ && cv_.wait_until(lock, last_request_ + release_delay) != std::cv_status::timeout) {
            }
            if (stopping_) return;
            // A request may arrive just as the wait times out, before the lock is regained. With
            // requests at 0 and 199 ms the trim must wait until 399 ms; pending_ is still set, so
            // the loop goes straight back to waiting.
            if (std::chrono::steady_clock::now() < last_request_ + release_delay) continue;
            // Cleared before unlocking, so that a request made during the trim sets it again and
            // gets a trim of its own.
            pending_ = false;
            lock.unlock();
            malloc_trim(0);
            lock.lock();
            ++count_;
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    bool pending_ = false;
    bool stopping_ = false;
    std::chrono::steady_clock::time_point last_request_{};
    std::uint64_t count_ = 0;
    std::thread thread_;  // last: it starts once everything above is in place
};

Releaser& releaser() {
    static Releaser r;
    return r;
}

}  // namespace

void keep_large_blocks_apart() {
    static const bool done = [] {
        mallopt(M_MMAP_THRESHOLD, 128 * 1024);
        return true;
    }();
    (void)done;
}

void release_soon() { releaser().request(); }

std::uint64_t release_count() { return releaser().count(); }

}  // namespace memory
