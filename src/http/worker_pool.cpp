#include "http/worker_pool.hpp"

#include <algorithm>
#include <chrono>

namespace http::detail {

WorkerPool::WorkerPool(std::size_t threads) : max_spinning_(std::max<std::size_t>(1, threads / 4)) {
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() { join(); }

void WorkerPool::post(Task t) {
    bool wake;
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(t));
        queued_.fetch_add(1, std::memory_order_release);
        // A spinning thread takes it without help.
        wake = spinning_ == 0 && sleeping_ > 0;
    }
    if (wake) cv_.notify_one();
}

void WorkerPool::join() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_ && threads_.empty()) return;
        stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
}

void WorkerPool::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (queue_.empty() && !stopping_ && spinning_ < max_spinning_) {
            ++spinning_;
            lock.unlock();
            auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
            while (queued_.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until)
                std::this_thread::yield();
            lock.lock();
            --spinning_;
        }
        while (queue_.empty() && !stopping_) {
            ++sleeping_;
            cv_.wait(lock);
            --sleeping_;
        }
        if (queue_.empty()) return;  // stopping, nothing left
        Task t = std::move(queue_.front());
        queue_.pop_front();
        queued_.fetch_sub(1, std::memory_order_relaxed);
        // More work than this thread: hand it on unless someone is already looking.
        bool wake = !queue_.empty() && spinning_ == 0 && sleeping_ > 0;
        lock.unlock();
        if (wake) cv_.notify_one();
        t();
        lock.lock();
    }
}

std::shared_ptr<LanePool::Place> LanePool::enter(const ShareKeys& keys) {
    auto place = std::make_shared<Place>(BoundClaim(places_, keys), keys.owner.empty() ? keys.address : keys.owner);
    for (;;) {
        if (place->claim.grow(1) == BoundClaim::Room::taken) return place;
        if (!place->claim.within_shares(1)) return nullptr;
        Waiting given_up;
        {
            std::lock_guard lock(mutex_);
            std::uint64_t most = 0;
            auto pick = waiting_.end();
            for (auto it = waiting_.begin(); it != waiting_.end(); ++it)
                if (const Budget* holder = it->place->claim.of_holder();
                    holder && holder->held() > holder->limit() && holder->held() >= most) {
                    most = holder->held();
                    pick = it;
                }
            if (pick == waiting_.end()) return nullptr;
            given_up = std::move(*pick);
            waiting_.erase(pick);
            auto holder = holders_.find(given_up.place->holder);
            if (--holder->second.jobs == 0) holders_.erase(holder);
        }
        given_up.place->given_up = true;
        given_up.job();
        given_up.place->claim.release();
    }
}

void LanePool::post(Task job, std::shared_ptr<Place> place) {
    {
        std::lock_guard lock(mutex_);
        ++holders_[place->holder].jobs;
        waiting_.push_back({std::move(job), std::move(place)});
    }
    pool_.post(Task([this] { run_next(); }));
}

void LanePool::run_next() {
    Waiting next;
    {
        std::lock_guard lock(mutex_);
        if (waiting_.empty()) return;
        auto pick = waiting_.begin();
        std::uint64_t pick_turn = holders_[pick->place->holder].last_turn;
        for (auto it = std::next(pick); it != waiting_.end() && pick_turn > 0; ++it)
            if (const std::uint64_t turn = holders_[it->place->holder].last_turn; turn < pick_turn) {
                pick = it;
                pick_turn = turn;
            }
        next = std::move(*pick);
        waiting_.erase(pick);
        holders_[next.place->holder].last_turn = ++turns_;
    }
    next.job();
    next.place->claim.release();
    std::lock_guard lock(mutex_);
    auto it = holders_.find(next.place->holder);
    if (--it->second.jobs == 0) holders_.erase(it);
}

void SerialQueue::post(Task t) {
    bool schedule;
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(t));
        schedule = !scheduled_;
        scheduled_ = true;
    }
    if (schedule) pool_.post(Task([self = shared_from_this()] { self->drain(); }));
}

void SerialQueue::drain() {
    for (;;) {
        Task t;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty()) {
                scheduled_ = false;
                return;
            }
            t = std::move(queue_.front());
            queue_.pop_front();
        }
        t();
    }
}

}  // namespace http::detail
