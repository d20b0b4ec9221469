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
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/budget.hpp"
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

// A route's lane: its own threads, and its places (running or waiting), of which no more than the
// lane's bound are ever taken. A holder (the owner or the address the request's keys name) is sure
// of a quarter of them (at least one) and takes more only while a quarter stays free for others
// (SharedBound); and should a holder within its share find the lane full, the newest waiting job
// of the holder furthest past its share gives its place up and is answered busy, so that one busy
// holder never keeps the others out. The holders take their turns in rotation: the next job to run
// is the oldest one of the holder whose last turn is longest ago (one without a turn yet first),
// so that a holder within its share waits behind at most one job of each other holder, however
// many of them one past its share has waiting.
class LanePool {
public:
    // A place taken in the lane, for one holder.
    struct Place {
        Place(BoundClaim c, std::string h) : claim(std::move(c)), holder(std::move(h)) {}
        BoundClaim claim;
        std::string holder;
        // Given up, while it waited, to a holder within its share: its job answers busy.
        std::atomic<bool> given_up{false};
    };

    explicit LanePool(const Lane& lane)
        : places_(std::make_shared<SharedBound>(lane.running + lane.waiting, quarter_share(lane.running + lane.waiting))),
          pool_(std::max<std::size_t>(1, lane.running)) {}
    // A place in the lane for the holder of keys; none when the lane has no room for it.
    std::shared_ptr<Place> enter(const ShareKeys& keys);
    // Runs job on a thread of the lane when its turn comes (at once, should its place be given
    // up: Place::given_up); the place is given back as it ends.
    void post(Task job, std::shared_ptr<Place> place);
    const SharedBound& test_places() const { return *places_; }

private:
    struct Waiting {
        Task job;
        std::shared_ptr<Place> place;
    };
    // Runs the waiting job whose turn it is (one per job posted).
    void run_next();

    // A holder with jobs in the lane: how many, and when its last turn came (0: none yet).
    struct Holder {
        std::size_t jobs = 0;
        std::uint64_t last_turn = 0;
    };

    std::shared_ptr<SharedBound> places_;
    std::mutex mutex_;
    std::deque<Waiting> waiting_;  // in the order they came
    std::unordered_map<std::string, Holder> holders_;
    std::uint64_t turns_ = 0;
    WorkerPool pool_;  // last: its threads end before what they use goes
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
