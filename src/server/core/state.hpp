#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/sqlite.hpp"
#include "server/core/db_handles.hpp"
#include "server/core/data_events.hpp"
#include "server/core/services.hpp"

// How handlers reach the database
// --------------------------------
// The database is one SQLite file in WAL mode, which lets any number of readers run beside the
// one writer, each reader seeing the last state committed when its read transaction began.
//
// - Writes, and reads whose answer decides a write, take the one write connection in a short
//   scope: `auto db = state.lock_db();`, whose `*db` is the WriteDb. It sits behind a mutex;
//   whoever holds it has the connection to itself.
// - Reads that write nothing take a connection of the read pool: `auto db = state.read_db();`,
//   whose `*db` is a ReadDb.
//   The scope is one read transaction, so every statement in it sees the same state, and a long
//   read never holds up a save.
// - One connection per thread at a time: never take the write connection while holding a read
//   connection or the other way round, never a second read connection, and never call something
//   that takes one (authenticate_request, current_settings) while holding one. Never wait for
//   other work or take another lock that may wait (the login limiter, the chat hub) while holding
//   one; the caches' own mutexes guard a lookup and nothing else, and may be taken inside. (Past
//   the log's hard bound, a restart holds the write connection and new reads back until every
//   read in flight has ended by itself.)
// - Whatever replaces or closes the database file (restore) drains the pool first, while it
//   holds the write connection: new reads wait, reads in flight finish, the pool's connections
//   are closed, and reads open fresh connections on the new file once the drain ends.
// - The log stays bounded (WalBound): a copier of its own copies it into the database file as it
//   grows, off the save path, and a write scope that ends with the log past its bound has it start
//   over before it lets the write connection go. Far past it (the hard bound), new reads wait until
//   the log has started over, about as long as one read.

class ReadPool;

// The read pool's reads in flight now, against those of the last second or two: how long the
// newest one has run (none: no read in flight), the longest the newest read in flight had run when
// another began, and the longest read.
struct ReadsInFlight {
    std::optional<std::chrono::steady_clock::duration> newest_age;
    std::chrono::steady_clock::duration longest_spacing{}, longest_read{};
};

// How the write-ahead log is kept bounded without costing saves. Every commit appends to the log;
// the write connection's own automatic checkpoint is off (open_database), so that no commit pays
// for copying the log into the database file.
//
// - The copier, a thread with a connection of its own, copies the log into the database file as
//   it grows: a PASSIVE checkpoint whenever the log has grown by `copy_step_pages` since the last
//   one was asked for (past the bound too, while the restart waits its turn; at every write scope
//   once the log is within that step below its bound), and again `recopy_after` later while reads
//   in flight kept part of the log from being copied. A PASSIVE checkpoint waits for no reader
//   and no writer: it copies what no read in flight still needs and leaves the rest to a later
//   turn. After a copy cut short that way the copier flushes what it wrote into the database
//   file to disk, which SQLite itself does only once the whole log is copied: beside reads that
//   overlap without a pause, that is at the restart, while the saves wait. It takes neither the
//   write connection nor any lock of ours but its own.
// - Copying does not make the log shorter: SQLite starts the log over only at a moment when no
//   read uses it, which never comes while reads overlap without a pause. So when a write scope
//   ends with the log past `restart_bytes` (as its WAL hook last reported it: no file is looked
//   at), the writer, still holding the write connection so that nothing new is committed, copies
//   the little the copier left and has the log start over (a RESTART checkpoint; the next commit
//   writes from the log's beginning; while the copier is copying, it tries again in a moment).
//   New reads are not held for it below the hard bound: once every frame is in the database file,
//   SQLite begins new reads on the database file alone, and those do not keep the log from starting
//   over. The restart waits for the reads that began before the copy was complete (saves wait
//   meanwhile). Beside reads that overlap without a pause, the copy is complete only once the reads
//   in flight as the restart began have ended, and a read that began meanwhile is waited for too:
//   up to two read durations. A try waits at most `read_wait_ms`; one that cannot finish in time (a
//   read held open, an independent connection's long read) is logged and tried again once the log
//   has grown further (an eighth of the bound, then up to the whole bound after more failures); it
//   never fails the save whose scope it follows.
// - However they end, the tries hold the saves up for at most `hold_percent` of the time while
//   the log is within `far_past_bounds` times its bound (the hard bound): beside long reads the
//   log grows further instead of the saves slowing. After a try that finished, the next one is
//   spaced by what it is likely to hold the saves up: the last one's hold, or twice the longest
//   read of the pool of late when that is less, so that once the long reads are over the log soon
//   starts over again.
// - Reads of the pool that overlap without a pause, each longer than a try's wait, would keep
//   every try from finishing, however often it is made. So the first write scope that ends past
//   the hard bound tries at once, whatever failed before, and holds the pool's new reads back
//   while it tries (they wait as for a drain). The reads in flight end, the last of them within
//   about one read; the tries go on until they have and the copier is not copying, however long
//   that takes, then for up to `read_wait_ms` more. So the log starts over once past the hard
//   bound, whatever the pool's reads do, and new reads wait about one read for it. Only a read
//   outside the pool (an independent connection, another program) can still keep it from
//   finishing: then the tries are spaced by the log's growth as below the hard bound, each again
//   holding the new reads back.
// - A try that is due waits for its moment (while hold_percent is below 100), the saves going on
//   meanwhile. The reads in flight as it begins all have to end, and the one that began last ends
//   last: the longer that one has run, the shorter the saves wait. So while reads overlap, a try
//   begins once the newest read in flight has run three quarters of the longest that the newest
//   read in flight had run as another began, of late (two readers taking turns come to it once a
//   round), or once it has been put off for two of the longest reads of late. Beside two readers
//   of 100–300 ms this took the saves' longest wait from about 1.35 to about 1.15 times the
//   longest read.
// - The journal size limit follows the log as it grows, so that the commit after the log starts
//   over (whoever had it start over) cuts the file back no shorter than the log had grown; each
//   time the log starts over the limit comes down by at most one bound, to no less than the bound.
//   Beside long reads, a file cut back and grown again at every restart would cost the saves about
//   as much as the restarts do; once the log stays near its bound again, so does the file after a
//   few restarts.
class WalBound {
public:
    WalBound();
    // Stops the copier (and closes its connection).
    ~WalBound();
    WalBound(const WalBound&) = delete;
    WalBound& operator=(const WalBound&) = delete;

    // The bound (64 MiB; tests lower it), the longest a try waits for the reads in flight, and the
    // hard bound, in bounds: how far past the bound the tries are spaced out, and past which a try
    // holds the pool's new reads back until it has finished.
    std::atomic<std::int64_t> restart_bytes;
    std::atomic<int> read_wait_ms{1000};
    static constexpr std::int64_t far_past_bounds = 16;
    // The copier's pace: how far the log grows between two copies (SQLite's own automatic
    // checkpoint takes 1000 pages; never more than an eighth of the bound; tests lower it), and
    // how soon it copies again what reads in flight kept back.
    std::atomic<int> copy_step_pages{1000};
    static constexpr std::chrono::milliseconds recopy_after{50};
    // The share of the time that restarts may hold the saves up, in percent (100 lets every scope
    // past the bound try, without waiting for its moment): after a try that held them for a while,
    // the next one waits until that while has become this share of the time since the try began,
    // unless the log has passed far_past_bounds times its bound.
    std::atomic<int> hold_percent{3};

    // What happened so far: restarts done, restarts that could not finish, tries that held new reads
    // back (past the hard bound), copies the copier made, and the largest log a write scope ended
    // with.
    std::uint64_t restarts() const { return restarts_.load(std::memory_order_relaxed); }
    std::uint64_t failed() const { return failed_.load(std::memory_order_relaxed); }
    std::uint64_t reads_held() const { return reads_held_.load(std::memory_order_relaxed); }
    std::uint64_t copies() const { return copies_.load(std::memory_order_relaxed); }
    std::int64_t largest_log_bytes() const { return largest_bytes_.load(std::memory_order_relaxed); }
    // The longest a restart held the saves up since the last call, how much of it was spent
    // waiting between tries, for reads in flight or a copy of the copier under way (the rest
    // copied what was left and reset the log), and how long the restarts held them up in all.
    struct Hold {
        double ms = 0, waiting_ms = 0, total_ms = 0;
    };
    Hold take_longest_hold();

    // The pool whose reads tell how long the next restart is likely to take, and when to begin it.
    // Past the hard bound, its new reads wait for the restart.
    void watch_reads(ReadPool& pool) { reads_ = &pool; }

    // At the end of a write scope, with the write connection still held and out of any
    // transaction: asks the copier for a copy when the log has grown enough, and has the log
    // start over when it is past its bound. Never throws. Until the connection's page size has
    // been read it does neither: a read that failed is made again at the next scope.
    void after_write_scope(WriteDb& writer) noexcept;

private:
    // Whether a restart that is due begins now or is put off for a better moment.
    bool a_moment_to_restart(const ReadsInFlight& reads, std::chrono::steady_clock::time_point now) noexcept;
    // `hold_reads`: the pool's new reads wait until the try ends, which waits for those in flight.
    void restart(WriteDb& writer, std::int64_t log_bytes, bool hold_reads) noexcept;
    // The journal size limit, as the log starts over after it had grown to `reached`, and as it
    // is set on the writer.
    void log_started_over(WriteDb& writer, std::int64_t reached) noexcept;
    void set_size_limit(WriteDb& writer, std::int64_t bytes) noexcept;
    // Wakes the copier for the writer's file (its thread starts at the first call).
    void ask_copier() noexcept;
    void copier_loop();

    // Touched only by the holder of the write connection.
    std::uint64_t writer_serial_ = 0;  // the connection page_size_ and file_ were read from (0: none yet)
    std::int64_t page_size_ = 4096;
    std::filesystem::path file_;
    bool page_size_failing_ = false;  // the last read of the page size failed (logged once)
    int retry_at_pages_ = 0;   // after a failed restart: the log's length that tries again
    bool held_in_vain_ = false;  // the last restart that failed held the new reads back
    int last_pages_ = 0;       // the log's length at the last write scope's end
    int asked_at_pages_ = 0;   // the log's length when the copier was last asked
    int failures_in_row_ = 0;  // restarts that failed since the last one that finished
    std::int64_t size_limit_ = -1;  // the journal size limit set on the writer (-1: not yet)
    std::int64_t kept_bytes_ = 0;   // the log's length its file was last kept for as it started over
    std::chrono::steady_clock::time_point last_try_end_{};  // when the last try ended
    std::chrono::steady_clock::duration last_try_held_{};    // and how long it held the saves up
    bool last_try_finished_ = false;                          // and whether the log started over
    std::chrono::steady_clock::time_point put_off_since_{};  // a restart due put off since (zero: none)
    ReadPool* reads_ = nullptr;

    // What the copier is asked, under copier_mutex_.
    std::mutex copier_mutex_;
    std::condition_variable copier_wake_;
    std::thread copier_;
    std::filesystem::path copier_file_;  // the writer's file, which the copier's connection opens
    bool stopping_ = false;
    bool wanted_ = false;  // a copy was asked for since the copier's last one began
    std::atomic<bool> copying_{false};  // the copier is copying (or opening its connection)

    std::atomic<std::uint64_t> restarts_{0}, failed_{0}, reads_held_{0}, copies_{0};
    std::atomic<std::int64_t> largest_bytes_{0};
    std::mutex hold_mutex_;
    Hold longest_hold_;
};

// Exclusive use of the write connection for one short stretch of SQL; as it ends, the log is
// kept within its bound (when one is given).
class DbGuard {
public:
    DbGuard(std::mutex& m, WriteDb& conn, WalBound* wal = nullptr);
    ~DbGuard();
    DbGuard(const DbGuard&) = delete;
    DbGuard& operator=(const DbGuard&) = delete;
    WriteDb& operator*() { return *conn_; }
    WriteDb* operator->() { return conn_; }

private:
    std::unique_lock<std::mutex> lock_;
    WriteDb* conn_;
    WalBound* wal_;
};

// One read connection of the pool for one short scope, inside one read transaction that ends
// (and the connection goes back) with the guard.
class ReadGuard {
public:
    explicit ReadGuard(ReadPool& pool);
    ~ReadGuard();
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;
    ReadDb& operator*() { return *conn_; }
    ReadDb* operator->() { return conn_.get(); }

private:
    ReadPool& pool_;
    std::unique_ptr<ReadDb> conn_;
    std::optional<sql::Transaction> tx_;
    std::uint64_t busy_before_ = 0;
    std::chrono::steady_clock::time_point began_;
};

// The bounded pool of read-only connections. A connection is opened on first need while fewer
// than the bound are open, and kept for later reads; when all are in use, a read waits for one
// to come back. A connection that fails to open is not kept (the read fails like any other
// database failure), nor is one that cannot end its read transaction.
class ReadPool {
public:
    using Opener = std::function<ReadDb()>;
    ReadPool(std::size_t bound, Opener open);
    ~ReadPool();
    ReadPool(const ReadPool&) = delete;
    ReadPool& operator=(const ReadPool&) = delete;

    // While a Drain lives, no read begins; it is made once every read in flight has ended and
    // every pool connection (with its statements) has been closed.
    class Drain {
    public:
        explicit Drain(ReadPool& pool);
        ~Drain();
        Drain(const Drain&) = delete;
        Drain& operator=(const Drain&) = delete;

    private:
        ReadPool& pool_;
    };

    // While a Pause lives, no read begins (a read waits as for a drain) and the reads in flight go
    // on: for the log's restart past its hard bound, which must outwait only those.
    class Pause {
    public:
        explicit Pause(ReadPool& pool);
        ~Pause();
        Pause(const Pause&) = delete;
        Pause& operator=(const Pause&) = delete;

    private:
        ReadPool& pool_;
    };

    std::size_t bound() const;
    // The reads in flight now, and the longest of those that ended in the last second or two (zero
    // when none did); whether any read is in flight.
    ReadsInFlight in_flight() const;
    bool reading() const;
    // For tests: another bound (the connections open stay until they come back).
    void test_set_bound(std::size_t n);
    // Connections open now (in use or idle), and the most that were ever open at once.
    std::size_t open_connections() const;
    std::size_t peak_connections() const;
    // The longest a read has waited to begin (for a free connection, or for a drain to end)
    // since the last call.
    double take_longest_wait_ms();

private:
    friend class ReadGuard;
    // `began`: when the read scope began, set as the connection is lent.
    std::unique_ptr<ReadDb> take(std::chrono::steady_clock::time_point& began);
    void give_back(std::unique_ptr<ReadDb> conn, bool reusable, std::chrono::steady_clock::time_point began);
    // Under mutex_: the read that began then is no longer in flight.
    void forget_read(std::chrono::steady_clock::time_point began);
    // Starts a new window once the current one is a second old.
    void roll_read_window(std::chrono::steady_clock::time_point now) const;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t bound_;
    Opener opener_;
    std::vector<std::unique_ptr<ReadDb>> idle_;  // the last one back is the next one out
    std::size_t open_ = 0;  // idle, lent or being opened
    std::size_t lent_ = 0;
    std::size_t peak_ = 0;
    int drains_ = 0;
    int pauses_ = 0;
    std::chrono::steady_clock::duration longest_wait_{};
    // When each read lent began, in the order they began (the clock is read under mutex_): the
    // newest is the last.
    std::vector<std::chrono::steady_clock::time_point> in_flight_;
    // The longest read, and the longest the newest read in flight had run as another began, of the
    // current window of a second and of the one before it.
    struct Window {
        std::chrono::steady_clock::duration read{}, spacing{};
    };
    mutable std::chrono::steady_clock::time_point window_start_{};
    mutable Window window_, previous_window_;
};

// Whether a read scope of this thread swallowed a busy failure since the last call (and forgets
// it): the request path then answers with the logged 500 rather than with what the handler made
// of a read that did not happen.
bool take_busy_read_failure();

// The one state of the server, shared by every handler and the maintenance loop.
struct AppState {
    AppState();

    std::string jwt_secret;
    std::filesystem::path data_dir;
    std::filesystem::path default_data_dir;
    std::filesystem::path storage_config_path;

    // What the subsystems keep per state (their caches, the chat hub), each reached through its
    // subsystem's accessor. Declared before the connections, so it outlives them: a cache that
    // watches the write connection is still there when the connection closes.
    StateServices services;
    // The steps subsystems registered for a restore and for the deletion of a module or a field.
    DataEvents data_events;

    // The write connection, for one short scope of SQL that writes or decides a write.
    DbGuard lock_db() { return DbGuard(db_mutex, db, &wal_bound); }
    // A read connection from the pool, for one short scope of SQL that only reads.
    ReadGuard read_db() { return ReadGuard(read_pool); }

    std::mutex db_mutex;
    WriteDb db;
    // Keeps the write connection's log bounded as each write scope ends.
    WalBound wal_bound;

    // As many read connections as the machine has hardware threads, opened on data_dir/data.db
    // when first needed.
    ReadPool read_pool;

    // The administrative-division service: its base address from VELMORA_REGION_URL, read once at
    // start (empty: the lookup is unavailable), and the time limit of one request.
    std::string region_base_url = [] {
        const char* v = std::getenv("VELMORA_REGION_URL");
        return std::string(v ? v : "");
    }();
    std::chrono::milliseconds region_timeout{10000};
};

using AppStatePtr = std::shared_ptr<AppState>;

// Process-wide copies of the settings closeToTray and loginRequired.
extern std::atomic<bool> close_to_tray_flag;
extern std::atomic<bool> lan_mode_flag;
