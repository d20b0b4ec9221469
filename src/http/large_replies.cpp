// The places of the large replies in the making, by holder.
// g++ 12 takes the frame allocation of Asio's coroutines for a mismatched new/delete pair (a
// known false alarm of that compiler version).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "http/large_replies.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace http::detail {

void LargeReplyPlaces::Place::leave() {
    if (!std::exchange(taken_, false) || !places_) return;
    places_->leave(holder_);
}

LargeReplyPlaces::Holder* LargeReplyPlaces::holder_of(const ShareKeys& keys, const Budget*& key) {
    if (keys.owner.empty() && keys.address.empty()) return nullptr;
    BoundClaim unsent(unsent_, keys);
    key = unsent.of_holder();
    auto [it, added] = holders_.try_emplace(key);
    if (added) it->second.unsent = std::move(unsent);
    return &it->second;
}

bool LargeReplyPlaces::free_place(const Holder& h) const {
    return h.making < (h.unsent.of_holder()->full() ? 1 : within_share);
}

LargeReplyPlaces::Place LargeReplyPlaces::try_enter(const ShareKeys& keys) {
    std::lock_guard lock(mutex_);
    const Budget* key = nullptr;
    Holder* h = holder_of(keys, key);
    if (!h) return Place(nullptr, nullptr);
    if (!h->waiting.empty() || !free_place(*h)) return {};
    ++h->making;
    return Place(this, key);
}

boost::asio::awaitable<LargeReplyPlaces::Place> LargeReplyPlaces::enter(ShareKeys keys) {
    const Budget* key = nullptr;
    auto turn = std::make_shared<Turn>();
    // The turn comes as a place is left, which wakes the wait (give_turns).
    turn->executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(turn->executor, boost::asio::steady_timer::time_point::max());
    turn->timer = &timer;
    {
        std::lock_guard lock(mutex_);
        Holder* h = holder_of(keys, key);
        if (!h) co_return Place(nullptr, nullptr);
        h->waiting.push_back(turn);
        give_turns(key, *h);
    }
    // Should the wait end without the place being taken (the server stops), its turn goes, or
    // the place it was given.
    struct Waiting {
        LargeReplyPlaces& places;
        const Budget* key;
        std::shared_ptr<Turn>& turn;
        bool taken = false;
        ~Waiting() {
            turn->timer = nullptr;
            if (taken) return;
            std::lock_guard lock(places.mutex_);
            auto it = places.holders_.find(key);
            if (it == places.holders_.end()) return;
            if (turn->given) {
                --it->second.making;
            } else {
                auto& w = it->second.waiting;
                w.erase(std::remove(w.begin(), w.end(), turn), w.end());
            }
            places.give_turns(key, it->second);
        }
    } waiting{*this, key, turn};
    // A turn given before the wait begins is seen here; one given later cancels the wait, on this
    // thread, which runs nothing else between the look and the wait.
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (turn->given) break;
        }
        co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    waiting.taken = true;
    co_return Place(this, key);
}

void LargeReplyPlaces::leave(const Budget* key) {
    std::lock_guard lock(mutex_);
    auto it = holders_.find(key);
    if (it == holders_.end()) return;
    --it->second.making;
    give_turns(key, it->second);
}

void LargeReplyPlaces::give_turns(const Budget* key, Holder& h) {
    while (!h.waiting.empty() && free_place(h)) {
        std::shared_ptr<Turn> turn = std::move(h.waiting.front());
        h.waiting.pop_front();
        turn->given = true;
        boost::asio::post(turn->executor, [turn] {
            if (turn->timer) turn->timer->cancel();
        });
        ++h.making;
    }
    if (h.making == 0 && h.waiting.empty()) holders_.erase(key);
}

std::size_t LargeReplyPlaces::waiting() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [key, h] : holders_) n += h.waiting.size();
    return n;
}

}  // namespace http::detail
