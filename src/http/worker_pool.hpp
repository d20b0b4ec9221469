#pragma once
// The worker threads that run handlers (server use). Requests are many and short, so a thread
// that runs out of work keeps looking for a moment before it sleeps: a new job then starts without
// waking anybody, which is most of the cost of a small request.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "http/router.hpp"

namespace http::detail {

// A move-only job.
class Task {
public:
    Task() = default;
    template <class F>
    explicit Task(F f) : p_(std::make_unique<Impl<F>>(std::move(f))) {}
    explicit operator bool() const { return static_cast<bool>(p_); }
    void operator()() { p_->run(); }

private:
    struct Base {
        virtual ~Base() = default;
        virtual void run() = 0;
    };
    template <class F>
    struct Impl final : Base {
        explicit Impl(F fn) : f(std::move(fn)) {}
        void run() override { f(); }
        F f;
    };
    std::unique_ptr<Base> p_;
};

class WorkerPool {
public:
    explicit WorkerPool(std::size_t threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void post(Task t);
    // Runs what is queued, then ends the threads. Jobs posted afterwards never run.
    void join();

private:
    void run();

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Task> queue_;
    std::size_t sleeping_ = 0;
    std::size_t spinning_ = 0;
    std::size_t max_spinning_;
    bool stopping_ = false;
    std::atomic<std::size_t> queued_{0};
    std::vector<std::thread> threads_;
};

// A route's lane: its own threads, and a count of the requests in it (running or waiting) so that
// no more than the lane's bound are ever let in.
class LanePool {
public:
    explicit LanePool(const Lane& lane) : bound_(lane.running + lane.waiting), pool_(std::max<std::size_t>(1, lane.running)) {}
    // A place in the lane; false when it is full.
    bool enter() {
        std::size_t n = in_lane_.load(std::memory_order_relaxed);
        do {
            if (n >= bound_) return false;
        } while (!in_lane_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
        return true;
    }
    // Runs job on a thread of the lane; the place taken by enter() is given back as it ends.
    void post(Task job) {
        pool_.post(Task([this, job = std::move(job)]() mutable {
            job();
            in_lane_.fetch_sub(1, std::memory_order_relaxed);
        }));
    }

private:
    const std::size_t bound_;
    std::atomic<std::size_t> in_lane_{0};
    WorkerPool pool_;
};

// Runs its jobs one at a time, in order, on a pool.
class SerialQueue : public std::enable_shared_from_this<SerialQueue> {
public:
    explicit SerialQueue(WorkerPool& pool) : pool_(pool) {}
    void post(Task t);

private:
    void drain();
    WorkerPool& pool_;
    std::mutex mutex_;
    std::deque<Task> queue_;
    bool scheduled_ = false;
};

}  // namespace http::detail
