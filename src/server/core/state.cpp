#include "server/core/state.hpp"

#include <algorithm>
#include <cassert>
#include <thread>

#include "common/log.hpp"
#include "server/core/db.hpp"

std::atomic<bool> close_to_tray_flag{true};
std::atomic<bool> lan_mode_flag{false};

namespace {

auto& log() {
    static auto lg = logging::get("app_lib::server");
    return lg;
}

// The connections this thread holds: one at a time (see state.hpp). Checked in debug builds,
// where a nested scope would otherwise only show as a rare deadlock against a restore.
thread_local int write_scopes_held = 0;
thread_local int read_scopes_held = 0;
thread_local bool busy_read_failed = false;

std::atomic<bool> read_hook_set{false};  // spares every read the hook's mutex when there is none
std::mutex read_hook_mutex;
ReadScopeHook& read_hook() {
    static ReadScopeHook hook;
    return hook;
}

std::size_t hardware_threads() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace

// ---- Write connection --------------------------------------------------------------------------

DbGuard::DbGuard(std::mutex& m, sql::Connection& conn) : conn_(&conn) {
    assert(read_scopes_held == 0 && write_scopes_held == 0 && "one database connection per thread at a time");
    lock_ = std::unique_lock(m);
    ++write_scopes_held;
    // A holder that left a transaction open (a bug, or an abort mid-way) must not let its
    // half-done work ride along with the next holder's statements.
    if (conn.in_transaction()) {
        log()->error("共享数据库连接仍处于事务中，已回滚");
        sqlite3_exec(conn.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

DbGuard::~DbGuard() { --write_scopes_held; }

// ---- Read pool ---------------------------------------------------------------------------------

ReadGuard::ReadGuard(ReadPool& pool) : pool_(pool) {
    assert(read_scopes_held == 0 && write_scopes_held == 0 && "one database connection per thread at a time");
    conn_ = pool_.take();
    ++read_scopes_held;
    busy_before_ = conn_->busy_failures();
    try {
        tx_.emplace(*conn_);
    } catch (...) {
        --read_scopes_held;
        pool_.give_back(std::move(conn_), false);
        throw;
    }
}

ReadGuard::~ReadGuard() {
    if (read_hook_set.load(std::memory_order_acquire)) {
        ReadScopeHook hook;
        {
            std::lock_guard lock(read_hook_mutex);
            hook = read_hook();
        }
        if (hook) hook(*conn_);
    }
    // Reading only: ending the transaction either way is the same, and a commit that fails
    // leaves the rollback of the transaction's destructor.
    try {
        tx_->commit();
    } catch (const std::exception&) {
    }
    tx_.reset();
    if (conn_->busy_failures() != busy_before_) busy_read_failed = true;
    --read_scopes_held;
    const bool reusable = !conn_->in_transaction();
    pool_.give_back(std::move(conn_), reusable);
}

ReadPool::ReadPool(std::size_t bound, Opener open) : bound_(std::max<std::size_t>(1, bound)), opener_(std::move(open)) {}

ReadPool::~ReadPool() = default;

std::unique_ptr<sql::Connection> ReadPool::take() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return drains_ == 0 && (!idle_.empty() || open_ < bound_); });
    ++lent_;
    if (!idle_.empty()) {
        auto conn = std::move(idle_.back());
        idle_.pop_back();
        return conn;
    }
    ++open_;
    peak_ = std::max(peak_, open_);
    lock.unlock();
    try {
        return std::make_unique<sql::Connection>(opener_());
    } catch (...) {
        lock.lock();
        --open_;
        --lent_;
        changed_.notify_all();
        throw;
    }
}

void ReadPool::give_back(std::unique_ptr<sql::Connection> conn, bool reusable) {
    std::unique_lock lock(mutex_);
    --lent_;
    if (reusable && drains_ == 0 && open_ <= bound_) {
        idle_.push_back(std::move(conn));
    } else {
        --open_;
        lock.unlock();
        conn.reset();  // closed outside the lock
        lock.lock();
    }
    // One connection came free, for one waiting read; a drain waits for all of them.
    if (drains_ == 0) changed_.notify_one();
    else changed_.notify_all();
}

ReadPool::Drain::Drain(ReadPool& pool) : pool_(pool) {
    std::vector<std::unique_ptr<sql::Connection>> closing;
    {
        std::unique_lock lock(pool_.mutex_);
        ++pool_.drains_;
        pool_.changed_.wait(lock, [&] { return pool_.lent_ == 0; });
        closing.swap(pool_.idle_);
        pool_.open_ -= closing.size();
    }
    closing.clear();
}

ReadPool::Drain::~Drain() {
    std::lock_guard lock(pool_.mutex_);
    --pool_.drains_;
    pool_.changed_.notify_all();
}

std::size_t ReadPool::bound() const {
    std::lock_guard lock(mutex_);
    return bound_;
}

void ReadPool::set_bound(std::size_t n) {
    std::lock_guard lock(mutex_);
    bound_ = std::max<std::size_t>(1, n);
    changed_.notify_all();
}

std::size_t ReadPool::open_connections() const {
    std::lock_guard lock(mutex_);
    return open_;
}

std::size_t ReadPool::peak_connections() const {
    std::lock_guard lock(mutex_);
    return peak_;
}

UseReadScopeHook::UseReadScopeHook(ReadScopeHook hook) {
    std::lock_guard lock(read_hook_mutex);
    previous_ = std::exchange(read_hook(), std::move(hook));
    read_hook_set.store(static_cast<bool>(read_hook()), std::memory_order_release);
}

UseReadScopeHook::~UseReadScopeHook() {
    std::lock_guard lock(read_hook_mutex);
    read_hook() = std::move(previous_);
    read_hook_set.store(static_cast<bool>(read_hook()), std::memory_order_release);
}

bool take_busy_read_failure() { return std::exchange(busy_read_failed, false); }

// ---- State -------------------------------------------------------------------------------------

AppState::AppState() : read_pool(hardware_threads(), [this] { return open_read_connection(data_dir); }) {}
