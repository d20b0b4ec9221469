#include "server/core/state.hpp"

#include <algorithm>
#include <cassert>
#include <limits>
#include <thread>

#include "common/log.hpp"
#include "server/core/db.hpp"
#include "server/core/state_testing.hpp"

std::atomic<bool> close_to_tray_flag{true};
std::atomic<bool> lan_mode_flag{false};

namespace {

auto& state_log() {
    static auto lg = logging::get("app_lib::server");
    return lg;
}

// The connections this thread holds: one at a time (see state.hpp). Checked in debug builds,
// where a nested scope would otherwise only show as a rare deadlock against a restore.
thread_local int write_scopes_held = 0;
thread_local int read_scopes_held = 0;
thread_local bool busy_read_failed = false;

// The read scope hook of the tests (server/core/state_testing.hpp).
std::atomic<bool> read_hook_set{false};  // spares every read the hook's mutex when there is none
std::mutex read_hook_mutex;
TestReadScopeHook& read_hook() {
    static TestReadScopeHook hook;
    return hook;
}

// The page-size reads of the log's upkeep that a test has made fail, still to come
// (server/core/state_testing.hpp); taken by the holder of the write connection.
std::atomic<int> page_size_faults{0};

std::size_t hardware_threads() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace

// ---- Write connection --------------------------------------------------------------------------

DbGuard::DbGuard(std::mutex& m, WriteDb& conn, WalBound* wal) : conn_(&conn), wal_(wal) {
    assert(read_scopes_held == 0 && write_scopes_held == 0 && "one database connection per thread at a time");
    lock_ = std::unique_lock(m);
    ++write_scopes_held;
    // A holder that left a transaction open (a bug, or an abort mid-way) must not let its
    // half-done work ride along with the next holder's statements.
    if (conn.in_transaction()) {
        state_log()->error("共享数据库连接仍处于事务中，已回滚");
        sqlite3_exec(conn.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

DbGuard::~DbGuard() {
    // Still holding the connection, so that nothing is committed while the log restarts; a
    // transaction left open (logged when the connection is next taken) keeps its log.
    if (wal_ && !conn_->in_transaction()) wal_->after_write_scope(*conn_);
    --write_scopes_held;
}

// ---- The log's bound ---------------------------------------------------------------------------

WalBound::WalBound() : restart_bytes(wal_restart_bytes) {}

WalBound::~WalBound() {
    {
        std::lock_guard lock(copier_mutex_);
        stopping_ = true;
    }
    copier_wake_.notify_all();
    if (copier_.joinable()) copier_.join();
}

WalBound::Hold WalBound::take_longest_hold() {
    std::lock_guard lock(hold_mutex_);
    return std::exchange(longest_hold_, Hold{});
}

void WalBound::after_write_scope(WriteDb& writer) noexcept {
    const int pages = writer.wal_pages();
    if (pages < last_pages_) {  // the log started over by itself
        retry_at_pages_ = 0;
        asked_at_pages_ = 0;
        log_started_over(writer, 32 + static_cast<std::int64_t>(last_pages_) * (24 + page_size_));
    }
    last_pages_ = pages;
    if (pages <= 0) return;
    if (writer_serial_ != writer.serial()) {
        // Until the page size and the file are known, nothing is copied nor restarted: a read that
        // fails is tried again at the next scope.
        try {
            if (page_size_faults.load(std::memory_order_relaxed) > 0) {
                page_size_faults.fetch_sub(1, std::memory_order_relaxed);
                throw sql::Error(SQLITE_AUTH, "not authorized");
            }
            const std::int64_t page_size = writer.one<std::int64_t>("PRAGMA page_size").value_or(4096);
            file_ = writer.file();
            page_size_ = page_size;
        } catch (const std::exception& e) {
            if (!page_size_failing_) state_log()->warn("读取数据库页大小失败: {}", e.what());
            page_size_failing_ = true;
            return;
        }
        page_size_failing_ = false;
        writer_serial_ = writer.serial();
        size_limit_ = -1;
        kept_bytes_ = 0;
    }
    // The log's header, then each frame's header and page.
    const std::int64_t frame_bytes = 24 + page_size_;
    const std::int64_t log_bytes = 32 + static_cast<std::int64_t>(pages) * frame_bytes;
    if (log_bytes > largest_bytes_.load(std::memory_order_relaxed))
        largest_bytes_.store(log_bytes, std::memory_order_relaxed);
    const std::int64_t bound = restart_bytes.load(std::memory_order_relaxed);
    // However the log starts over (a restart, or SQLite itself at a moment no read uses it), the
    // commit after it cuts the file back no shorter than the log had grown.
    if (log_bytes > size_limit_) set_size_limit(writer, std::max(bound, log_bytes + bound / 8));
    // A copy each time the log has grown by a step, past the bound too while the restart waits its
    // turn, and at every scope within a step below the bound, so that the restart finds little
    // left to copy.
    const std::int64_t step = std::clamp<std::int64_t>(bound / frame_bytes / 8, 1, std::max(1, copy_step_pages.load()));
    if (pages - asked_at_pages_ >= step || (log_bytes <= bound && log_bytes + step * frame_bytes > bound)) {
        asked_at_pages_ = pages;
        ask_copier();
    }
    // Past the hard bound, the first scope tries at once, holding the new reads of the pool back;
    // after such a try that failed all the same, the tries are spaced by the log's growth again.
    const bool past_hard_bound = log_bytes / far_past_bounds > bound;
    if (log_bytes <= bound || (pages < retry_at_pages_ && !(past_hard_bound && !held_in_vain_))) {
        put_off_since_ = {};
        return;
    }
    if (past_hard_bound && reads_) {
        put_off_since_ = {};
        restart(writer, log_bytes, true);
        return;
    }
    const int percent = std::clamp(hold_percent.load(std::memory_order_relaxed), 1, 100);
    const auto now = std::chrono::steady_clock::now();
    const auto due_after = [&](std::chrono::steady_clock::duration hold) {
        return now >= last_try_end_ + hold * (100 - percent) / percent;
    };
    const ReadsInFlight reads = reads_ ? reads_->in_flight() : ReadsInFlight{};
    if (!(past_hard_bound || due_after(last_try_held_) || (last_try_finished_ && due_after(2 * reads.longest_read)))) {
        put_off_since_ = {};
        return;
    }
    if (percent == 100 || a_moment_to_restart(reads, now)) restart(writer, log_bytes, false);
}

bool WalBound::a_moment_to_restart(const ReadsInFlight& reads, std::chrono::steady_clock::time_point now) noexcept {
    using time_point = std::chrono::steady_clock::time_point;
    const bool newest_ran_a_while = !reads.newest_age || *reads.newest_age * 4 >= reads.longest_spacing * 3;
    if (newest_ran_a_while || (put_off_since_ != time_point{} && now - put_off_since_ >= 2 * reads.longest_read)) {
        put_off_since_ = {};
        return true;
    }
    if (put_off_since_ == time_point{}) put_off_since_ = now;
    return false;
}

void WalBound::ask_copier() noexcept {
    try {
        {
            std::lock_guard lock(copier_mutex_);
            if (stopping_) return;
            copier_file_ = file_;
            wanted_ = true;
            if (!copier_.joinable()) copier_ = std::thread([this] { copier_loop(); });
        }
        copier_wake_.notify_one();
    } catch (const std::exception& e) {
        // No thread: the restarts copy the log themselves.
        state_log()->error("无法启动写前日志复制线程: {}", e.what());
    }
}

void WalBound::copier_loop() {
    WriteDb conn;  // opened at the first copy, again for another file or after a failure
    std::filesystem::path conn_file;
    bool held_back = false, failing = false;
    int synced_copied = -1;  // the frames copied at the last flush
    std::unique_lock lock(copier_mutex_);
    for (;;) {
        const auto asked = [&] { return stopping_ || wanted_; };
        if (held_back) copier_wake_.wait_for(lock, recopy_after, asked);
        else copier_wake_.wait(lock, asked);
        if (stopping_) break;
        wanted_ = false;
        const std::filesystem::path file = copier_file_;
        lock.unlock();
        int rc = SQLITE_ERROR, log_frames = -1, copied_frames = -1;
        bool synced = false;
        std::string failure;
        copying_.store(true, std::memory_order_relaxed);
        try {
            if (!conn || conn_file != file) {
                conn = WriteDb();
                synced_copied = -1;
                conn = open_independent_connection(file);
                // A connection finds the log once it first reads the file; until then it has no
                // log to copy and every checkpoint of it does nothing.
                (void)conn.one<std::int64_t>("PRAGMA schema_version");
                conn_file = file;
            }
            rc = conn.checkpoint(SQLITE_CHECKPOINT_PASSIVE, &log_frames, &copied_frames);
            // Busy: another checkpoint runs (a restart, or an independent connection's own).
            if (rc != SQLITE_OK && (rc & 0xff) != SQLITE_BUSY) failure = sqlite3_errstr(rc);
            // SQLite flushes the database file only when a copy is complete (and the log before
            // every copy): what a copy that reads in flight cut short wrote into it goes to disk
            // now rather than in the restart's last copy, while the saves wait.
            if (rc == SQLITE_OK && copied_frames < log_frames && copied_frames != synced_copied) {
                if (const int sync_rc = conn.sync_database_file(); sync_rc != SQLITE_OK) failure = sqlite3_errstr(sync_rc);
                else synced = true;
            }
        } catch (const std::exception& e) {
            failure = e.what();
            conn = WriteDb();
        }
        copying_.store(false, std::memory_order_relaxed);
        if (rc == SQLITE_OK) copies_.fetch_add(1, std::memory_order_relaxed);
        if (synced) synced_copied = copied_frames;
        // Reads in flight kept frames back, or another checkpoint ran: a moment later the rest can
        // be copied. A copy that failed waits for the next ask.
        held_back = failure.empty() && (rc != SQLITE_OK || copied_frames < log_frames);
        if (!failure.empty() && !failing) state_log()->warn("写前日志复制到数据库失败: {}", failure);
        failing = !failure.empty();
        lock.lock();
    }
}

void WalBound::restart(WriteDb& writer, std::int64_t log_bytes, bool hold_reads) noexcept {
    const auto since = std::chrono::steady_clock::now();
    const auto limit = std::chrono::milliseconds(std::max(0, read_wait_ms.load(std::memory_order_relaxed)));
    const double mib = static_cast<double>(log_bytes) / (1024.0 * 1024.0);
    int rc = SQLITE_MISUSE;
    std::chrono::steady_clock::duration waited{};
    if (read_scopes_held > 0) {
        // It would wait for a read of its own thread (which the rules above forbid).
        state_log()->error("持有读连接时不能重置写前日志");
    } else {
        // Past the hard bound no read of the pool begins until the tries end, and the time allowed
        // counts only once no read of the pool is in flight and the copier is not copying: those
        // reads all end, within about one read, and a copy ends by itself.
        std::optional<ReadPool::Pause> no_new_reads;
        if (hold_reads) {
            state_log()->warn("写前日志已超过硬上限 ({:.1f} MiB)，新的读取等待其重新开始", mib);
            reads_held_.fetch_add(1, std::memory_order_relaxed);
            no_new_reads.emplace(*reads_);
        }
        // Each try waits for nothing inside SQLite (no busy handler): it copies what no read in
        // flight needs and restarts the log when no read uses it, else gives up at once (as it
        // does while the copier copies); the tries are repeated in short steps until the time
        // allowed for the reads in flight has passed.
        // A checkpoint left to wait by itself would wait for the read slots it found in use as it
        // began: a chain of overlapping reads that took such a slot over after it came free (each
        // beginning before the last ended, all of them newer than what is to be copied) would hold
        // it off for as long as the chain went on, however short each read. A new try looks at the
        // slots afresh, and newer reads no longer stand in its way.
        sqlite3_busy_handler(writer.handle(), nullptr, nullptr);
        std::chrono::steady_clock::duration counted{};
        for (;;) {
            rc = writer.checkpoint(SQLITE_CHECKPOINT_RESTART);
            if ((rc & 0xff) != SQLITE_BUSY) break;
            const bool uncounted = no_new_reads && (reads_->reading() || copying_.load(std::memory_order_relaxed));
            if (!uncounted && counted >= limit) break;
            const auto t = std::chrono::steady_clock::now();
            std::this_thread::sleep_for(std::chrono::microseconds(500));
            const auto slept = std::chrono::steady_clock::now() - t;
            waited += slept;
            if (!uncounted) counted += slept;
        }
        writer.busy_timeout(db_busy_timeout_ms);
    }
    last_try_end_ = std::chrono::steady_clock::now();
    last_try_held_ = last_try_end_ - since;
    last_try_finished_ = rc == SQLITE_OK;
    const double took_ms = std::chrono::duration<double, std::milli>(last_try_held_).count();
    {
        std::lock_guard lock(hold_mutex_);
        if (took_ms > longest_hold_.ms) {
            longest_hold_.ms = took_ms;
            longest_hold_.waiting_ms = std::chrono::duration<double, std::milli>(waited).count();
        }
        longest_hold_.total_ms += took_ms;
    }
    if (rc == SQLITE_OK) {
        restarts_.fetch_add(1, std::memory_order_relaxed);
        retry_at_pages_ = 0;
        held_in_vain_ = false;
        last_pages_ = 0;
        asked_at_pages_ = 0;
        failures_in_row_ = 0;
        log_started_over(writer, log_bytes);
        state_log()->debug("写前日志已写回数据库并重新开始 ({:.1f} MiB, {:.1f} ms)", mib, took_ms);
        return;
    }
    failed_.fetch_add(1, std::memory_order_relaxed);
    ++failures_in_row_;
    held_in_vain_ = hold_reads;
    // The next try once the log has grown by an eighth of the bound, then a quarter, a half and
    // the whole bound after further failures: a long read on another connection (a scan) that
    // keeps every try from finishing holds up the saves for a shrinking share of their time.
    const std::int64_t bound_pages = restart_bytes.load(std::memory_order_relaxed) / (24 + page_size_);
    const std::int64_t step = std::max<std::int64_t>(1, (bound_pages / 8) << std::min(failures_in_row_ - 1, 3));
    retry_at_pages_ = static_cast<int>(std::min<std::int64_t>(std::numeric_limits<int>::max(), writer.wal_pages() + step));
    state_log()->warn("写前日志未能重新开始 ({:.1f} MiB, {:.1f} ms): {}", mib, took_ms, sqlite3_errstr(rc));
}

void WalBound::log_started_over(WriteDb& writer, std::int64_t reached) noexcept {
    const std::int64_t bound = restart_bytes.load(std::memory_order_relaxed);
    kept_bytes_ = std::max({bound, reached, kept_bytes_ - bound});
    set_size_limit(writer, kept_bytes_);
}

void WalBound::set_size_limit(WriteDb& writer, std::int64_t bytes) noexcept {
    if (bytes == size_limit_) return;
    try {
        writer.exec_script("PRAGMA journal_size_limit=" + std::to_string(bytes));
        size_limit_ = bytes;
    } catch (const std::exception& e) {
        state_log()->warn("设置写前日志文件大小上限失败: {}", e.what());
    }
}

// ---- Read pool ---------------------------------------------------------------------------------

ReadGuard::ReadGuard(ReadPool& pool) : pool_(pool) {
    assert(read_scopes_held == 0 && write_scopes_held == 0 && "one database connection per thread at a time");
    conn_ = pool_.take(began_);
    ++read_scopes_held;
    busy_before_ = conn_->busy_failures();
    try {
        tx_.emplace(*conn_);
    } catch (...) {
        --read_scopes_held;
        pool_.give_back(std::move(conn_), false, began_);
        throw;
    }
}

ReadGuard::~ReadGuard() {
    if (read_hook_set.load(std::memory_order_acquire)) {
        TestReadScopeHook hook;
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
    pool_.give_back(std::move(conn_), reusable, began_);
}

ReadPool::ReadPool(std::size_t bound, Opener open) : bound_(std::max<std::size_t>(1, bound)), opener_(std::move(open)) {}

ReadPool::~ReadPool() = default;

std::unique_ptr<ReadDb> ReadPool::take(std::chrono::steady_clock::time_point& began) {
    std::unique_lock lock(mutex_);
    auto ready = [&] { return drains_ == 0 && pauses_ == 0 && (!idle_.empty() || open_ < bound_); };
    if (!ready()) {
        const auto since = std::chrono::steady_clock::now();
        changed_.wait(lock, ready);
        longest_wait_ = std::max(longest_wait_, std::chrono::steady_clock::now() - since);
    }
    began = std::chrono::steady_clock::now();
    if (!in_flight_.empty()) {
        roll_read_window(began);
        window_.spacing = std::max(window_.spacing, began - in_flight_.back());
    }
    in_flight_.push_back(began);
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
        return std::make_unique<ReadDb>(opener_());
    } catch (...) {
        lock.lock();
        --open_;
        --lent_;
        forget_read(began);
        changed_.notify_all();
        throw;
    }
}

void ReadPool::give_back(std::unique_ptr<ReadDb> conn, bool reusable, std::chrono::steady_clock::time_point began) {
    std::unique_lock lock(mutex_);
    --lent_;
    forget_read(began);
    const auto now = std::chrono::steady_clock::now();
    roll_read_window(now);
    window_.read = std::max(window_.read, now - began);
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
    std::vector<std::unique_ptr<ReadDb>> closing;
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

ReadPool::Pause::Pause(ReadPool& pool) : pool_(pool) {
    std::lock_guard lock(pool_.mutex_);
    ++pool_.pauses_;
}

ReadPool::Pause::~Pause() {
    std::lock_guard lock(pool_.mutex_);
    --pool_.pauses_;
    pool_.changed_.notify_all();
}

void ReadPool::forget_read(std::chrono::steady_clock::time_point began) {
    if (const auto it = std::find(in_flight_.begin(), in_flight_.end(), began); it != in_flight_.end()) in_flight_.erase(it);
}

void ReadPool::roll_read_window(std::chrono::steady_clock::time_point now) const {
    constexpr auto window = std::chrono::seconds(1);
    if (now - window_start_ < window) return;
    previous_window_ = now - window_start_ < 2 * window ? window_ : Window{};
    window_ = {};
    window_start_ = now;
}

ReadsInFlight ReadPool::in_flight() const {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    roll_read_window(now);
    ReadsInFlight f;
    if (!in_flight_.empty()) f.newest_age = now - in_flight_.back();
    f.longest_spacing = std::max(window_.spacing, previous_window_.spacing);
    f.longest_read = std::max(window_.read, previous_window_.read);
    return f;
}

bool ReadPool::reading() const {
    std::lock_guard lock(mutex_);
    return lent_ > 0;
}

std::size_t ReadPool::bound() const {
    std::lock_guard lock(mutex_);
    return bound_;
}

void ReadPool::test_set_bound(std::size_t n) {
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

double ReadPool::take_longest_wait_ms() {
    std::lock_guard lock(mutex_);
    return std::chrono::duration<double, std::milli>(std::exchange(longest_wait_, {})).count();
}

UseTestReadScopeHook::UseTestReadScopeHook(TestReadScopeHook hook) {
    std::lock_guard lock(read_hook_mutex);
    previous_ = std::exchange(read_hook(), std::move(hook));
    read_hook_set.store(static_cast<bool>(read_hook()), std::memory_order_release);
}

UseTestReadScopeHook::~UseTestReadScopeHook() {
    std::lock_guard lock(read_hook_mutex);
    read_hook() = std::move(previous_);
    read_hook_set.store(static_cast<bool>(read_hook()), std::memory_order_release);
}

FailPageSizeReads::FailPageSizeReads(int n) : n_(n) { page_size_faults.store(n, std::memory_order_relaxed); }

FailPageSizeReads::~FailPageSizeReads() { page_size_faults.store(0, std::memory_order_relaxed); }

int FailPageSizeReads::failed() const { return n_ - page_size_faults.load(std::memory_order_relaxed); }

bool take_busy_read_failure() { return std::exchange(busy_read_failed, false); }

// ---- State -------------------------------------------------------------------------------------

AppState::AppState() : read_pool(hardware_threads(), [this] { return open_read_connection(data_dir); }) {
    wal_bound.watch_reads(read_pool);
}
