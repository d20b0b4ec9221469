#pragma once
// Internal to the server: the large replies that each holder has in the making at once. Nothing
// outside the server includes this.
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/budget.hpp"

namespace http::detail {

// A route of large replies looks at the memory of unsent replies before its work, but a reply
// counts there only once it is made: requests of one holder that run at once would all find room,
// as many as there are workers. So each holder (with shares: the owner or the address that answers
// for its requests) makes a bounded number of large replies at once: while what it holds of the
// unsent replies is within its share, up to four; past it, one at a time, each looking at the
// memory as its turn comes, so that it is refused once its replies fill its room. The others wait
// their turn, in the order they came, without holding a worker. Without shares (every client is
// the local machine) nobody waits.
class LargeReplyPlaces {
public:
    static constexpr std::size_t within_share = 4;

    explicit LargeReplyPlaces(std::shared_ptr<SharedBound> unsent_replies) : unsent_(std::move(unsent_replies)) {}
    LargeReplyPlaces(const LargeReplyPlaces&) = delete;
    LargeReplyPlaces& operator=(const LargeReplyPlaces&) = delete;

    // A place among those of a holder: the holder may make one more large reply while it lives.
    class Place {
    public:
        Place() = default;
        Place(Place&& o) noexcept
            : places_(std::exchange(o.places_, nullptr)), holder_(o.holder_), taken_(std::exchange(o.taken_, false)) {}
        Place& operator=(Place&& o) noexcept {
            if (this != &o) {
                leave();
                places_ = std::exchange(o.places_, nullptr);
                holder_ = o.holder_;
                taken_ = std::exchange(o.taken_, false);
            }
            return *this;
        }
        ~Place() { leave(); }
        explicit operator bool() const { return taken_; }

    private:
        friend class LargeReplyPlaces;
        Place(LargeReplyPlaces* places, const Budget* holder) : places_(places), holder_(holder), taken_(true) {}
        void leave();

        LargeReplyPlaces* places_ = nullptr;  // none for nobody in particular
        const Budget* holder_ = nullptr;
        bool taken_ = false;
    };

    // A place for the holder of keys when one is free and nobody of its own waits; else none.
    Place try_enter(const ShareKeys& keys);
    // A place for the holder of keys, once its turn comes.
    boost::asio::awaitable<Place> enter(ShareKeys keys);
    // The requests that wait for a place, of every holder.
    std::size_t waiting() const;

private:
    struct Turn {
        bool given = false;
        // The wait for the turn, woken on its own thread as the turn is given; the timer is
        // touched only there, and only while the wait lives.
        boost::asio::any_io_executor executor;
        boost::asio::steady_timer* timer = nullptr;
    };
    struct Holder {
        BoundClaim unsent;  // holds nothing: keeps the holder's budget of the unsent replies alive
        std::size_t making = 0;
        std::deque<std::shared_ptr<Turn>> waiting;
    };

    // The holder's entry, made when it is first asked for; none without shares.
    Holder* holder_of(const ShareKeys& keys, const Budget*& key);
    bool free_place(const Holder& h) const;
    void leave(const Budget* key);
    // Gives the freed places to those who wait, in order; drops an entry nobody needs.
    void give_turns(const Budget* key, Holder& h);

    std::shared_ptr<SharedBound> unsent_;
    mutable std::mutex mutex_;
    std::unordered_map<const Budget*, Holder> holders_;
};

}  // namespace http::detail
