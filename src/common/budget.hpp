#pragma once
// The bounds that many requests share (memory, room on disk, places in a lane, connections), and
// the shares of them that each holder may take. Every shared bound of the server is a SharedBound;
// whatever a request takes of one it takes through a BoundClaim made with the request's ShareKeys,
// so that a bound added later keeps its shares the same way as the others.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

// A bound on what many holders hold of one resource at once, summed over all of them.
class Budget {
public:
    explicit Budget(std::uint64_t limit) : limit_(limit) {}
    Budget(const Budget&) = delete;
    Budget& operator=(const Budget&) = delete;

    // Takes n when it fits, else nothing.
    bool take(std::uint64_t n) {
        const std::uint64_t limit = limit_.load(std::memory_order_relaxed);
        std::uint64_t held = held_.load(std::memory_order_relaxed);
        do {
            if (n > limit || held > limit - n) return false;
        } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
        return true;
    }
    // Takes n whether it fits or not (what is let through anyway).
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

// Whom a request's takings of the shared bounds count for: its peer address and its owner (whom it
// acts for, as its access check found out: an account), each a key that is only compared. Decided
// once per request, after its access check and before it takes anything. An empty key keeps no
// share: a request of nobody known beyond its address has only the address's, and where every
// client is the local machine both are empty, so that the one user is bound by the wholes alone.
struct ShareKeys {
    std::string address;
    std::string owner;
};

// The share of a bound that each holder may take: a quarter, so that one flooding holder leaves
// three quarters to everyone else; at least 1.
constexpr std::uint64_t quarter_share(std::uint64_t limit) { return std::max<std::uint64_t>(1, limit / 4); }

// The budgets of the holders of one kind (the addresses, or the owners) of a bound, each of the
// same share of it. A holder's budget is made when it is first asked for and goes with the last
// claim that holds it, so the table holds only the holders that hold something.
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
    std::uint64_t share() const {
        std::lock_guard lock(mutex_);
        return share_;
    }
    // A new share for every holder, those holding something now too (for tests).
    void set_share(std::uint64_t share) {
        std::lock_guard lock(mutex_);
        share_ = share;
        for (auto& [key, slot] : map_)
            if (auto held = slot.lock()) held->set_limit(share);
    }

private:
    // The holder's budget went; a new one may already stand in its place.
    void forget(const std::string& key) {
        std::lock_guard lock(mutex_);
        auto it = map_.find(key);
        if (it != map_.end() && it->second.expired()) map_.erase(it);
    }

    std::uint64_t share_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::weak_ptr<Budget>> map_;
};

// One bound that many requests share: the whole of it, and the share of it that each address and
// each owner may hold, however much of the whole is free.
class SharedBound {
public:
    SharedBound(std::uint64_t limit, std::uint64_t share)
        : whole_(std::make_shared<Budget>(limit)),
          addresses_(std::make_shared<ShareBudgets>(share)),
          owners_(std::make_shared<ShareBudgets>(share)) {}
    SharedBound(const SharedBound&) = delete;
    SharedBound& operator=(const SharedBound&) = delete;

    const Budget& whole() const { return *whole_; }
    std::uint64_t share() const { return addresses_->share(); }
    // A new limit and share (for tests).
    void set_limit(std::uint64_t limit, std::uint64_t share) {
        whole_->set_limit(limit);
        addresses_->set_share(share);
        owners_->set_share(share);
    }

private:
    friend class BoundClaim;
    std::shared_ptr<Budget> whole_;
    std::shared_ptr<ShareBudgets> addresses_;
    std::shared_ptr<ShareBudgets> owners_;
};

// What one holder holds of a shared bound: taken from the whole and from the holder's shares (its
// address's and its owner's, where its keys name them) at once, and given back to all of them when
// the claim goes, however its holder ends. It keeps the budgets alive: a request body may outlive
// the server that read it.
class BoundClaim {
public:
    // Whether n more were taken; if not, whether waiting may help: busy when others hold the room,
    // never when the claim's holdings and n are past the whole or past one of the holder's shares
    // on their own, so that no other holder's end can make room.
    enum class Room { taken, busy, never };

    BoundClaim() = default;
    BoundClaim(const std::shared_ptr<SharedBound>& bound, const ShareKeys& keys) {
        if (!bound) return;
        parts_[0] = bound->whole_;
        if (!keys.address.empty()) parts_[1] = bound->addresses_->of(keys.address);
        if (!keys.owner.empty()) parts_[2] = bound->owners_->of(keys.owner);
    }
    BoundClaim(BoundClaim&& o) noexcept : parts_(std::move(o.parts_)), held_(std::exchange(o.held_, 0)) {}
    BoundClaim& operator=(BoundClaim&& o) noexcept {
        if (this != &o) {
            release();
            parts_ = std::move(o.parts_);
            held_ = std::exchange(o.held_, 0);
        }
        return *this;
    }
    ~BoundClaim() { release(); }

    // n more when the whole and the holder's shares all have room for them; else nothing.
    Room grow(std::uint64_t n) { return take(n, false); }
    // n more when the holder's shares have room for them, the whole counting them whether it has
    // room or not: for what costs little beside what each connection may hold anyway, and must not
    // be refused because other holders fill the whole. A holder without shares takes as grow().
    Room grow_within_shares(std::uint64_t n) { return take(n, parts_[1] || parts_[2]); }
    // n more, whether there is room for them or not (what is let through anyway).
    void add(std::uint64_t n) {
        if (n == 0) return;
        for (auto& p : parts_)
            if (p) p->add(n);
        held_ += n;
    }
    // Up to n of what it holds back.
    void shrink(std::uint64_t n) {
        n = std::min(n, held_);
        if (n == 0) return;
        for (auto& p : parts_)
            if (p) p->give(n);
        held_ -= n;
    }
    void release() { shrink(held_); }
    std::uint64_t held() const { return held_; }
    // Whether the whole or one of the holder's shares is full.
    bool full() const {
        for (const auto& p : parts_)
            if (p && p->full()) return true;
        return false;
    }
    // The budget of the holder's address, when it has a share: how much that address holds.
    const Budget* of_address() const { return parts_[1].get(); }

private:
    Room take(std::uint64_t n, bool past_whole) {
        if (n == 0) return Room::taken;
        if (!parts_[0]) return Room::never;
        const std::size_t first = past_whole ? 1 : 0;
        std::size_t i = first;
        for (; i < parts_.size(); ++i)
            if (parts_[i] && !parts_[i]->take(n)) break;
        if (i == parts_.size()) {
            if (past_whole) parts_[0]->add(n);
            held_ += n;
            return Room::taken;
        }
        for (std::size_t j = first; j < i; ++j)
            if (parts_[j]) parts_[j]->give(n);
        for (std::size_t j = first; j < parts_.size(); ++j)
            if (parts_[j] && (held_ > parts_[j]->limit() || n > parts_[j]->limit() - held_)) return Room::never;
        return Room::busy;
    }

    std::array<std::shared_ptr<Budget>, 3> parts_;  // the whole, the address's share, the owner's share
    std::uint64_t held_ = 0;
};
