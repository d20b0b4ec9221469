#pragma once
// The bounds that many requests share (memory, room on disk, places in a lane, connections), and
// the shares of them that each holder is sure of. Every shared bound of the server is a
// SharedBound; whatever a request takes of one it takes through a BoundClaim made with the
// request's ShareKeys, so that a bound added later keeps its shares the same way as the others.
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
    bool take(std::uint64_t n) { return take(n, limit()); }
    // Takes n when it fits below ceiling (at most the limit), else nothing. What was let through
    // past room (add_over()) takes no room here.
    bool take(std::uint64_t n, std::uint64_t ceiling) {
        ceiling = std::min(ceiling, limit());
        std::uint64_t held = held_.load(std::memory_order_relaxed);
        do {
            const std::uint64_t over = std::min(held, over_.load(std::memory_order_relaxed));
            if (n > ceiling || held - over > ceiling - n) return false;
        } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
        return true;
    }
    // Takes n whether it fits or not (what is let through anyway); what is held then.
    std::uint64_t add(std::uint64_t n) { return held_.fetch_add(n, std::memory_order_relaxed) + n; }
    void give(std::uint64_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }
    // Of what is held, n more (or fewer) were let through past the room of their holders: they
    // count in held() but take no one's room (in_room()).
    void add_over(std::uint64_t n) { over_.fetch_add(n, std::memory_order_relaxed); }
    void give_over(std::uint64_t n) { over_.fetch_sub(n, std::memory_order_relaxed); }
    bool full() const { return in_room() >= limit(); }
    std::uint64_t held() const { return held_.load(std::memory_order_relaxed); }
    std::uint64_t over() const { return over_.load(std::memory_order_relaxed); }
    // What is held within room: held() less what was let through past it.
    std::uint64_t in_room() const {
        const std::uint64_t held = this->held();
        return held - std::min(held, over_.load(std::memory_order_relaxed));
    }
    std::uint64_t limit() const { return limit_.load(std::memory_order_relaxed); }
    // A new limit (for tests); the old one.
    std::uint64_t set_limit(std::uint64_t limit) { return limit_.exchange(limit, std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> limit_;
    std::atomic<std::uint64_t> held_{0};
    std::atomic<std::uint64_t> over_{0};
};

// Whom a request's takings of the shared bounds count for, each a key that is only compared: the
// owner it acts for (an account it signed in as, or a public link it uses), and its peer address
// unless its owner answers for it alone (a signed-in account, so that colleagues behind one
// router's address do not share one share). Decided once per request, after its access check and
// before it takes anything. An empty key keeps no share; where every client is the local machine
// both are empty, so that the one user is bound by the wholes alone.
struct ShareKeys {
    std::string address;
    std::string owner;
    // Neither signed in nor signing in: it takes only what leaves the room that every bound keeps
    // for those who are (SharedBound).
    bool stranger = false;
};

// The share of a bound that each holder is sure of: a quarter, so that one flooding holder leaves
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
    // What the holder named key holds now (0 when it holds nothing).
    std::uint64_t held_by(std::string_view key) const {
        std::lock_guard lock(mutex_);
        auto it = map_.find(std::string(key));
        if (it == map_.end()) return 0;
        auto held = it->second.lock();
        return held ? held->held() : 0;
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
// each owner holds. A share is what its holder is sure of, not a cap while the rest is free: a
// holder within its shares takes while the whole has room, and one past a share takes only while
// one share of the whole stays free for the others (and it holds no more than the rest). Strangers
// (ShareKeys::stranger) leave one share more, so that whatever they hold together, those who have
// signed in or are signing in find room. What is let through anyway (BoundClaim::add) past the
// room of its holder takes nobody else's. A bound whose shares are caps (the connections of an
// address) never lets a holder past its share.
class SharedBound {
public:
    enum class Shares { sure, caps };

    SharedBound(std::uint64_t limit, std::uint64_t share, Shares shares = Shares::sure)
        : whole_(std::make_shared<Budget>(limit)),
          addresses_(std::make_shared<ShareBudgets>(share)),
          owners_(std::make_shared<ShareBudgets>(share)),
          caps_(shares == Shares::caps) {}
    SharedBound(const SharedBound&) = delete;
    SharedBound& operator=(const SharedBound&) = delete;

    const Budget& whole() const { return *whole_; }
    std::uint64_t share() const { return addresses_->share(); }
    // What the holder of key holds now, as an address and as an owner.
    std::uint64_t held_by_address(std::string_view key) const { return addresses_->held_by(key); }
    std::uint64_t held_by_owner(std::string_view key) const { return owners_->held_by(key); }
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
    bool caps_;
};

// What one holder holds of a shared bound: taken from the whole and counted in the holder's shares
// (its address's and its owner's, where its keys name them) at once, and given back to all of them
// when the claim goes, however its holder ends. It keeps the budgets alive: a request body may
// outlive the server that read it.
class BoundClaim {
public:
    // Whether n more were taken; if not, whether waiting may help: busy when others hold the room,
    // never when the claim's holdings and n are more than the holder could ever be given, were it
    // alone: past the whole, or past what a holder past its share (or a stranger) may take, or
    // past a share that is a cap.
    enum class Room { taken, busy, never };

    BoundClaim() = default;
    BoundClaim(const std::shared_ptr<SharedBound>& bound, const ShareKeys& keys) {
        if (!bound) return;
        parts_[0] = bound->whole_;
        if (!keys.address.empty()) parts_[1] = bound->addresses_->of(keys.address);
        if (!keys.owner.empty()) parts_[2] = bound->owners_->of(keys.owner);
        caps_ = bound->caps_;
        stranger_ = keys.stranger;
    }
    BoundClaim(BoundClaim&& o) noexcept
        : parts_(std::move(o.parts_)), caps_(o.caps_), stranger_(o.stranger_), held_(std::exchange(o.held_, 0)),
          over_(std::exchange(o.over_, 0)) {}
    BoundClaim& operator=(BoundClaim&& o) noexcept {
        if (this != &o) {
            release();
            parts_ = std::move(o.parts_);
            caps_ = o.caps_;
            stranger_ = o.stranger_;
            held_ = std::exchange(o.held_, 0);
            over_ = std::exchange(o.over_, 0);
        }
        return *this;
    }
    ~BoundClaim() { release(); }

    // n more when there is room for them (SharedBound); else nothing.
    Room grow(std::uint64_t n) {
        if (n == 0) return Room::taken;
        if (!parts_[0]) return Room::never;
        bool past = false;
        std::uint64_t most = 0;  // what the holder holds with n, by the largest of its keys
        for (std::size_t i = 1; i < parts_.size(); ++i)
            if (parts_[i]) {
                const std::uint64_t h = parts_[i]->add(n);
                past = past || h > parts_[i]->limit();
                most = std::max(most, h);
            }
        if (const std::uint64_t top = ceiling(past); !(past && caps_) && most <= top && parts_[0]->take(n, top)) {
            held_ += n;
            return Room::taken;
        }
        for (std::size_t i = 1; i < parts_.size(); ++i)
            if (parts_[i]) parts_[i]->give(n);
        // Alone, the holder would hold what the claim holds and n.
        const std::uint64_t alone = held_ + n < held_ ? UINT64_MAX : held_ + n;
        bool past_alone = false;
        for (std::size_t i = 1; i < parts_.size(); ++i)
            if (parts_[i] && alone > parts_[i]->limit()) past_alone = true;
        if ((past_alone && caps_) || alone > ceiling(past_alone)) return Room::never;
        return Room::busy;
    }
    // n more, whether there is room for them or not (what is let through anyway). What of them
    // lies past the room the holder could have taken takes no other holder's room: a reply let
    // through past a busy holder's room leaves the others what they are sure of.
    void add(std::uint64_t n) {
        if (n == 0) return;
        bool past = false;
        for (std::size_t i = 1; i < parts_.size(); ++i)
            if (parts_[i] && parts_[i]->add(n) > parts_[i]->limit()) past = true;
        if (!parts_[0]) {
            held_ += n;
            return;
        }
        parts_[0]->add(n);
        const std::uint64_t in_room = parts_[0]->in_room();
        const std::uint64_t top = ceiling(past);
        const std::uint64_t over = in_room > top ? std::min(n, in_room - top) : 0;
        parts_[0]->add_over(over);
        over_ += over;
        held_ += n;
    }
    // Up to n of what it holds back, what was let through past room first.
    void shrink(std::uint64_t n) {
        n = std::min(n, held_);
        if (n == 0) return;
        const std::uint64_t over = std::min(n, over_);
        if (over > 0 && parts_[0]) parts_[0]->give_over(over);
        over_ -= over;
        for (auto& p : parts_)
            if (p) p->give(n);
        held_ -= n;
    }
    void release() { shrink(held_); }
    std::uint64_t held() const { return held_; }
    // Whether one more would find no room now.
    bool full() const {
        if (!parts_[0]) return false;
        bool past = false;
        std::uint64_t most = 0;
        for (std::size_t i = 1; i < parts_.size(); ++i)
            if (parts_[i]) {
                past = past || parts_[i]->full();
                most = std::max(most, parts_[i]->held());
            }
        const std::uint64_t top = ceiling(past);
        return (past && caps_) || most >= top || parts_[0]->in_room() >= top;
    }
    // Whether the claim keeps shares and n more would leave its holder within them.
    bool within_shares(std::uint64_t n) const {
        if (!parts_[1] && !parts_[2]) return false;
        for (std::size_t i = 1; i < parts_.size(); ++i)
            if (parts_[i] && (parts_[i]->held() > parts_[i]->limit() || n > parts_[i]->limit() - parts_[i]->held())) return false;
        return true;
    }
    // The budget of the holder's address, when it has a share: how much that address holds.
    const Budget* of_address() const { return parts_[1].get(); }
    // The budget of the holder that answers for the claim: its owner's, else its address's; none
    // without shares.
    const Budget* of_holder() const { return parts_[2] ? parts_[2].get() : parts_[1].get(); }

private:
    // The most the whole may hold after a take: all of it for a holder within its shares; all but
    // one share for one past a share, which leaves that share to the others, and for a stranger,
    // which leaves it to those who have signed in; all but two for a stranger past its share. A
    // whole too small to keep that much free still lets a holder have its share.
    std::uint64_t ceiling(bool past_share) const {
        const std::uint64_t whole = parts_[0]->limit();
        const std::uint64_t kept_shares = caps_ ? 0 : (past_share ? 1 : 0) + (stranger_ ? 1 : 0);
        const Budget* share = parts_[1] ? parts_[1].get() : parts_[2].get();
        if (kept_shares == 0 || !share) return whole;
        const std::uint64_t s = share->limit();
        if (s <= whole / (kept_shares + 1)) return whole - kept_shares * s;
        return std::min(s, whole);
    }

    std::array<std::shared_ptr<Budget>, 3> parts_;  // the whole, the address's share, the owner's share
    bool caps_ = false;
    bool stranger_ = false;
    std::uint64_t held_ = 0;
    std::uint64_t over_ = 0;  // of held_, what add() let through past room
};
