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
//   one; the caches' own mutexes guard a lookup and nothing else, and may be taken inside.
// - Whatever replaces or closes the database file (restore) drains the pool first, while it
//   holds the write connection: new reads wait, reads in flight finish, the pool's connections
//   are closed, and reads open fresh connections on the new file once the drain ends.
// - The writer keeps the log bounded (WalBound): a write scope that ends with the log past its
//   bound checkpoints it and has it start over before it lets the write connection go.

// How the writer keeps the write-ahead log bounded. Every commit appends to the log, and SQLite
// starts it over only at a moment when no read uses it; with reads overlapping without a pause
// that moment never comes and the log grows for as long as the program runs, slowing every read
// and write. So when a write scope ends with the log past `restart_bytes` (as its WAL hook last
// reported it: no file is looked at), the writer, still holding the write connection so that
// nothing new is committed, copies the rest of the log into the database file and has the log
// start over (a RESTART checkpoint; the next commit writes from the log's beginning, and the
// journal size limit cuts a longer file back to the bound).
//
// New reads are not held for it: once every frame is in the database file, SQLite begins new
// reads on the database file alone, and those do not keep the log from starting over. The
// checkpoint waits only for the reads that began before that (saves wait meanwhile), at most
// `read_wait_ms` of waiting at a first try. A checkpoint that cannot finish in time (long reads,
// a read held open, an independent connection's long read) is logged and tried again once the
// log has grown further (an eighth of the bound, then up to the whole bound after more failures),
// each time with twice the wait, up to `read_wait_cap_ms`; it never fails the save whose scope it
// follows.
class WalBound {
public:
    WalBound();
    WalBound(const WalBound&) = delete;
    WalBound& operator=(const WalBound&) = delete;

    // The bound (64 MiB; tests lower it) and the waits for reads in flight (100 ms at a first
    // try, at most 4 s after tries that failed).
    std::atomic<std::int64_t> restart_bytes;
    std::atomic<int> read_wait_ms{100};
    std::atomic<int> read_wait_cap_ms{4000};

    // What happened so far: restarts done, checkpoints that could not finish, the longest a
    // restart took (while saves waited), and the largest log a write scope ended with.
    std::uint64_t restarts() const { return restarts_.load(std::memory_order_relaxed); }
    std::uint64_t failed() const { return failed_.load(std::memory_order_relaxed); }
    double longest_restart_ms() const { return longest_us_.load(std::memory_order_relaxed) / 1000.0; }
    std::int64_t largest_log_bytes() const { return largest_bytes_.load(std::memory_order_relaxed); }

    // At the end of a write scope, with the write connection still held and out of any
    // transaction: checkpoints when the log is past its bound. Never throws.
    void after_write_scope(WriteDb& writer) noexcept;

private:
    void restart(WriteDb& writer, std::int64_t log_bytes) noexcept;

    // Touched only by the holder of the write connection.
    std::uint64_t page_size_for_ = 0;  // the serial of the connection page_size_ was read from
    std::int64_t page_size_ = 4096;
    int retry_at_pages_ = 0;  // after a failed checkpoint: the log's length that tries again
    int last_pages_ = 0;      // the log's length at the last write scope's end
    int failures_in_row_ = 0;  // tries that failed since the last restart

    std::atomic<std::uint64_t> restarts_{0}, failed_{0};
    std::atomic<std::int64_t> longest_us_{0}, largest_bytes_{0};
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

class ReadPool;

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

    std::size_t bound() const;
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
    std::unique_ptr<ReadDb> take();
    void give_back(std::unique_ptr<ReadDb> conn, bool reusable);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t bound_;
    Opener opener_;
    std::vector<std::unique_ptr<ReadDb>> idle_;  // the last one back is the next one out
    std::size_t open_ = 0;  // idle, lent or being opened
    std::size_t lent_ = 0;
    std::size_t peak_ = 0;
    int drains_ = 0;
    std::chrono::steady_clock::duration longest_wait_{};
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
