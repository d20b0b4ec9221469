#pragma once
// The worker threads that run handlers (server use). Requests are many and short, so a thread
// that runs out of work keeps looking for a moment before it sleeps: a new job then starts without
// waking anybody, which is most of the cost of a small request.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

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
