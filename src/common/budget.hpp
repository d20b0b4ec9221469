#pragma once
// A bound on what many requests hold of one resource at once (memory, room on disk), summed over
// all of them: each takes its share before it uses the resource and gives it back when done.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

class Budget {
public:
    explicit Budget(std::uint64_t limit) : limit_(limit) {}
    Budget(const Budget&) = delete;
    Budget& operator=(const Budget&) = delete;

    // Takes n bytes when they fit, else nothing.
    bool take(std::uint64_t n) {
        const std::uint64_t limit = limit_.load(std::memory_order_relaxed);
        std::uint64_t held = held_.load(std::memory_order_relaxed);
        do {
            if (n > limit || held > limit - n) return false;
        } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
        return true;
    }
    // Takes n bytes whether they fit or not (what is let through anyway).
    void add(std::uint64_t n) { held_.fetch_add(n, std::memory_order_relaxed); }
    void give(std::uint64_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }
    bool full() const { return held_.load(std::memory_order_relaxed) >= limit_.load(std::memory_order_relaxed); }
    std::uint64_t held() const { return held_.load(std::memory_order_relaxed); }
    std::uint64_t limit() const { return limit_.load(std::memory_order_relaxed); }
    // A new limit (for tests); the old one.
    std::uint64_t set_limit(std::uint64_t limit) { return limit_.exchange(limit, std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> limit_;
    std::atomic<std::uint64_t> held_{0};
};

// One holder's share of a budget, given back when the share goes (however its holder ends). It
// keeps the budget alive: a request body may outlive the server that read it.
class BudgetShare {
public:
    BudgetShare() = default;
    explicit BudgetShare(std::shared_ptr<Budget> budget) : budget_(std::move(budget)) {}
    BudgetShare(BudgetShare&& o) noexcept : budget_(std::move(o.budget_)), bytes_(std::exchange(o.bytes_, 0)) {}
    BudgetShare& operator=(BudgetShare&& o) noexcept {
        if (this != &o) {
            release();
            budget_ = std::move(o.budget_);
            bytes_ = std::exchange(o.bytes_, 0);
        }
        return *this;
    }
    ~BudgetShare() { release(); }

    // n bytes more; false (and the share as it was) when the budget has no room for them.
    bool grow(std::uint64_t n) {
        if (n == 0) return true;
        if (!budget_ || !budget_->take(n)) return false;
        bytes_ += n;
        return true;
    }
    // n bytes more, whether the budget has room for them or not.
    void add(std::uint64_t n) {
        if (!budget_ || n == 0) return;
        budget_->add(n);
        bytes_ += n;
    }
    // Up to n of the bytes it holds back.
    void shrink(std::uint64_t n) {
        n = n < bytes_ ? n : bytes_;
        if (budget_ && n) budget_->give(n);
        bytes_ -= n;
    }
    std::uint64_t bytes() const { return bytes_; }
    void release() { shrink(bytes_); }

private:
    std::shared_ptr<Budget> budget_;
    std::uint64_t bytes_ = 0;
};

// The budgets of the holders of one bound (the addresses, the accounts), each of the same share of
// it, so that no holder takes more than that share however much of the bound is free. A holder's
// budget is made when it is first asked for and goes with the last share or look at it, so the
// table holds only the holders that hold something.
class ShareBudgets : public std::enable_shared_from_this<ShareBudgets> {
public:
    explicit ShareBudgets(std::uint64_t share) : share_(share) {}
    ShareBudgets(const ShareBudgets&) = delete;
    ShareBudgets& operator=(const ShareBudgets&) = delete;

    // The budget of the holder named key (the table must be owned by a shared_ptr).
    std::shared_ptr<Budget> of(std::string_view key) {
        std::lock_guard lock(mutex_);
        auto& slot = map_[std::string(key)];
        if (auto held = slot.lock()) return held;
        std::shared_ptr<Budget> made(new Budget(share_), [table = weak_from_this(), name = std::string(key)](Budget* b) {
            delete b;
            if (auto t = table.lock()) t->forget(name);
        });
        slot = made;
        return made;
    }

private:
    // The holder's budget went; a new one may already stand in its place.
    void forget(const std::string& key) {
        std::lock_guard lock(mutex_);
        auto it = map_.find(key);
        if (it != map_.end() && it->second.expired()) map_.erase(it);
    }

    const std::uint64_t share_;
    std::mutex mutex_;
    std::unordered_map<std::string, std::weak_ptr<Budget>> map_;
};
