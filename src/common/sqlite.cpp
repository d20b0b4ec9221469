#include "common/sqlite.hpp"

#include <atomic>
#include <cerrno>
#include <list>
#include <mutex>
#include <unordered_map>

#include "common/file_io.hpp"

namespace sql {

namespace {

// The failure code of db as thrown: file_io::NoDescriptors when SQLite could not open a file (the
// database, its log or shared memory, a temporary file) for want of a free descriptor, as every
// open of the program that finds none is refused; Error otherwise.
[[noreturn]] void throw_failure(sqlite3* db, int code, const std::string& message) {
    const int primary = code & 0xff;
    if (db && (primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR))
        file_io::throw_if_out_of_descriptors(file_io::errno_code(sqlite3_system_errno(db)));
    throw Error(code, message);
}

// The database stayed locked by another connection for longer than the busy timeout.
bool is_busy(int code) { return (code & 0xff) == SQLITE_BUSY || (code & 0xff) == SQLITE_LOCKED; }

// SQLite's memory statistics take one process-wide mutex around every allocation, and Debian's
// build has no lookaside memory, so connections reading side by side (a JSON function allocates
// for every row) would queue on it. Nothing here reads the statistics. It must be set before
// SQLite initialises, that is before the first connection opens.
void turn_off_memory_statistics() {
    static std::once_flag once;
    std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

}  // namespace

namespace detail {

struct CachedStatement {
    std::string sql;
    sqlite3_stmt* stmt = nullptr;
    StatementCache* cache = nullptr;
    std::list<CachedStatement>::iterator self;  // its own place in the cache's list
    bool in_use = false;
    bool dropped = false;  // finalised when it comes back instead of kept
};

// The prepared statements of one connection. It outlives the connection only while statements
// from it are still in use; the last one back deletes it.
struct StatementCache {
    std::list<CachedStatement> lru;  // most recently handed out first; nodes never move
    std::unordered_map<std::string_view, std::list<CachedStatement>::iterator> index;  // keys view into lru
    std::size_t capacity = Connection::default_statement_cache_size;
    std::size_t in_use = 0;
    bool orphaned = false;  // the connection is gone

    void erase(std::list<CachedStatement>::iterator it) {
        if (auto found = index.find(it->sql); found != index.end() && found->second == it) index.erase(found);
        sqlite3_finalize(it->stmt);
        lru.erase(it);
    }

    // Finalises idle statements from the least recently used end until the bound holds.
    void trim() {
        auto it = lru.end();
        while (lru.size() > capacity && it != lru.begin()) {
            --it;
            if (it->in_use) continue;
            erase(it++);
        }
    }

    // Takes back a statement handed out; true when the cache itself is now to be deleted.
    bool give_back(CachedStatement* e) {
        e->in_use = false;
        --in_use;
        if (e->dropped) {
            erase(e->self);
            return orphaned && lru.empty();
        }
        sqlite3_reset(e->stmt);
        sqlite3_clear_bindings(e->stmt);
        trim();  // the bound may have been held up by statements in use
        return false;
    }

    // Finalises the idle statements and marks the others to be finalised when they come back.
    void drop_all() {
        for (auto it = lru.begin(); it != lru.end();) {
            if (it->in_use) {
                it->dropped = true;
                ++it;
            } else {
                erase(it++);
            }
        }
        index.clear();
    }
};

// What the WAL hook of a connection serves.
struct CommitWatch {
    std::function<void()> listener;
    bool checkpoints = true;  // whether commits checkpoint the log themselves
    int checkpointed_at = 0;  // the log's length in pages at the last checkpoint
    int wal_pages = 0;        // the log's length in pages after the last commit or checkpoint

    static constexpr int checkpoint_every_pages = 1000;  // SQLite's own automatic checkpoint

    static int on_wal_commit(void* self, sqlite3* db, const char* db_name, int wal_pages) {
        auto& w = *static_cast<CommitWatch*>(self);
        w.wal_pages = wal_pages;
        if (wal_pages < w.checkpointed_at) w.checkpointed_at = 0;  // the log started over
        if (w.checkpoints && wal_pages - w.checkpointed_at >= checkpoint_every_pages) {
            sqlite3_wal_checkpoint(db, db_name);
            w.checkpointed_at = wal_pages;
        }
        if (w.listener) w.listener();
        return SQLITE_OK;
    }
};

}  // namespace detail

Statement::Statement(Connection& conn, std::string_view sql) : conn_(&conn) {
    conn.check_transaction_alive();
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(conn.handle(), sql.data(), static_cast<int>(sql.size()), &stmt_, &tail);
    if (rc != SQLITE_OK) conn.fail(rc);
    if (!stmt_) throw Error(SQLITE_MISUSE, "empty statement");
}

Statement::Statement(Connection& conn, detail::CachedStatement* entry)
    : conn_(&conn), stmt_(entry->stmt), cached_(entry) {}

Statement::~Statement() {
    if (!cached_) {
        sqlite3_finalize(stmt_);
        return;
    }
    detail::StatementCache* cache = cached_->cache;
    if (cache->give_back(cached_)) delete cache;
}

Statement::Statement(Statement&& other) noexcept
    : conn_(other.conn_), stmt_(std::exchange(other.stmt_, nullptr)), cached_(std::exchange(other.cached_, nullptr)) {}

void Statement::bind(int i, std::nullptr_t) {
    if (int rc = sqlite3_bind_null(stmt_, i); rc != SQLITE_OK) conn_->fail(rc);
}
void Statement::bind(int i, std::int64_t v) {
    if (int rc = sqlite3_bind_int64(stmt_, i, v); rc != SQLITE_OK) conn_->fail(rc);
}
void Statement::bind(int i, double v) {
    if (int rc = sqlite3_bind_double(stmt_, i, v); rc != SQLITE_OK) conn_->fail(rc);
}
void Statement::bind(int i, std::string_view v) {
    if (int rc = sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8); rc != SQLITE_OK)
        conn_->fail(rc);
}
void Statement::bind_blob(int i, const void* data, std::size_t size) {
    if (int rc = sqlite3_bind_blob64(stmt_, i, data, size, SQLITE_TRANSIENT); rc != SQLITE_OK) conn_->fail(rc);
}

bool Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    conn_->fail(rc);
}

void Statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

std::int64_t Statement::run_to_end() {
    while (step()) {
    }
    return conn_->changes();
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
std::string Statement::column_name(int col) const {
    const char* n = sqlite3_column_name(stmt_, col);
    return n ? n : "";
}
int Statement::column_type(int col) const { return sqlite3_column_type(stmt_, col); }
std::int64_t Statement::i64(int col) const { return sqlite3_column_int64(stmt_, col); }
double Statement::f64(int col) const { return sqlite3_column_double(stmt_, col); }
std::string Statement::text(int col) const {
    const unsigned char* p = sqlite3_column_text(stmt_, col);
    if (!p) return {};
    return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}
std::optional<std::string> Statement::opt_text(int col) const {
    if (is_null(col)) return std::nullopt;
    return text(col);
}
std::optional<std::int64_t> Statement::opt_i64(int col) const {
    if (is_null(col)) return std::nullopt;
    return i64(col);
}
std::optional<double> Statement::opt_f64(int col) const {
    if (is_null(col)) return std::nullopt;
    return f64(col);
}

Connection Connection::open(const std::filesystem::path& file, int flags) {
    turn_off_memory_statistics();
    Connection c;
    int rc = sqlite3_open_v2(file.c_str(), &c.db_, flags, nullptr);
    if (rc != SQLITE_OK) throw_failure(c.db_, rc, c.db_ ? sqlite3_errmsg(c.db_) : sqlite3_errstr(rc));
    sqlite3_extended_result_codes(c.db_, 1);
    c.cache_ = new detail::StatementCache;
    static std::atomic<std::uint64_t> opened{0};
    c.serial_ = ++opened;
    return c;
}

Connection::~Connection() { close_handle(); }

void Connection::close_handle() {
    // The statements of the database go with it; none of them serves another one.
    release_cache();
    if (commit_watch_ && db_) sqlite3_wal_hook(db_, nullptr, nullptr);
    sqlite3_close_v2(db_);
    delete commit_watch_;
    commit_watch_ = nullptr;
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      guards_(std::exchange(other.guards_, 0)),
      cache_(std::exchange(other.cache_, nullptr)),
      serial_(std::exchange(other.serial_, 0)),
      failures_(std::exchange(other.failures_, 0)),
      busy_failures_(std::exchange(other.busy_failures_, 0)),
      commit_watch_(std::exchange(other.commit_watch_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close_handle();
        db_ = std::exchange(other.db_, nullptr);
        guards_ = std::exchange(other.guards_, 0);
        cache_ = std::exchange(other.cache_, nullptr);
        serial_ = std::exchange(other.serial_, 0);
        failures_ = std::exchange(other.failures_, 0);
        busy_failures_ = std::exchange(other.busy_failures_, 0);
        commit_watch_ = std::exchange(other.commit_watch_, nullptr);
    }
    return *this;
}

void Connection::release_cache() {
    if (!cache_) return;
    cache_->drop_all();
    if (cache_->in_use == 0) delete cache_;
    else cache_->orphaned = true;  // statements still in use finalise themselves, the last one deletes it
    cache_ = nullptr;
}

Statement Connection::cached(std::string_view sql) {
    if (!cache_ || cache_->capacity == 0) return Statement(*this, sql);
    check_transaction_alive();
    detail::StatementCache& cache = *cache_;
    if (auto found = cache.index.find(sql); found != cache.index.end()) {
        auto it = found->second;
        // Still stepping through an outer query of the same text: this use gets its own.
        if (it->in_use) return Statement(*this, sql);
        cache.lru.splice(cache.lru.begin(), cache.lru, it);
        it->in_use = true;
        ++cache.in_use;
        return Statement(*this, &*it);
    }
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        fail(rc);
    }
    if (!stmt) throw Error(SQLITE_MISUSE, "empty statement");
    cache.lru.push_front(detail::CachedStatement{std::string(sql), stmt, &cache, {}, true, false});
    cache.lru.front().self = cache.lru.begin();
    cache.index.emplace(cache.lru.front().sql, cache.lru.begin());
    ++cache.in_use;
    cache.trim();
    return Statement(*this, &cache.lru.front());
}

void Connection::on_commit(std::function<void()> listener) {
    watch_wal();
    commit_watch_->listener = std::move(listener);
}

void Connection::watch_wal() {
    if (commit_watch_) return;
    commit_watch_ = new detail::CommitWatch;
    sqlite3_wal_hook(db_, &detail::CommitWatch::on_wal_commit, commit_watch_);
}

void Connection::stop_own_checkpoints() {
    watch_wal();
    commit_watch_->checkpoints = false;
}

int Connection::wal_pages() const { return commit_watch_ ? commit_watch_->wal_pages : 0; }

int Connection::sync_database_file() {
    sqlite3_file* f = nullptr;
    if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_FILE_POINTER, &f) != SQLITE_OK || !f || !f->pMethods) return SQLITE_OK;
    return f->pMethods->xSync(f, SQLITE_SYNC_NORMAL);
}

std::filesystem::path Connection::file() const {
    const char* name = db_ ? sqlite3_db_filename(db_, "main") : nullptr;
    return name ? std::filesystem::path(name) : std::filesystem::path();
}

int Connection::checkpoint(int mode, int* log_frames_out, int* copied_frames_out) {
    int log_frames = -1, done_frames = -1;
    const int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, mode, &log_frames, &done_frames);
    if (log_frames_out) *log_frames_out = log_frames;
    if (copied_frames_out) *copied_frames_out = done_frames;
    if (rc == SQLITE_OK && commit_watch_ && log_frames >= 0) {
        // After a RESTART the whole log is in the database file and no read uses it: the next
        // commit writes from the log's beginning.
        const int now = mode >= SQLITE_CHECKPOINT_RESTART ? 0 : log_frames;
        commit_watch_->wal_pages = now;
        commit_watch_->checkpointed_at = now;
    }
    return rc;
}

void Connection::set_statement_cache_size(std::size_t n) {
    if (!cache_) return;
    cache_->capacity = n;
    cache_->trim();
}

std::size_t Connection::cached_statements() const { return cache_ ? cache_->lru.size() : 0; }

void Connection::clear_statement_cache() {
    if (cache_) cache_->drop_all();
}

void Connection::exec_script(std::string_view sql) {
    check_transaction_alive();
    std::string text(sql);
    char* err = nullptr;
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string msg = err ? err : sqlite3_errstr(rc);
        sqlite3_free(err);
        count_failure(rc);
        throw_failure(db_, rc, msg);
    }
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }
void Connection::busy_timeout(int ms) { sqlite3_busy_timeout(db_, ms); }

void Connection::count_failure(int code) const {
    ++failures_;
    if (is_busy(code)) ++busy_failures_;
}

void Connection::fail(int code) const {
    count_failure(code);
    throw_failure(db_, code, db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(code));
}

void Connection::check_transaction_alive() const {
    // Inside a guard, autocommit mode means SQLite already rolled the transaction back (for
    // example after SQLITE_FULL); running on would commit each later statement on its own.
    if (guards_ > 0 && db_ && sqlite3_get_autocommit(db_) != 0)
        throw Error(SQLITE_ABORT, "transaction was rolled back by the database");
}

Transaction::Transaction(Connection& conn, Mode mode) : conn_(conn) {
    conn_.exec(mode == Mode::immediate ? "BEGIN IMMEDIATE" : "BEGIN");
    ++conn_.guards_;
}

Transaction::~Transaction() {
    if (done_) return;
    --conn_.guards_;
    if (conn_.in_transaction()) sqlite3_exec(conn_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
    conn_.check_transaction_alive();
    --conn_.guards_;
    done_ = true;
    try {
        conn_.exec("COMMIT");
    } catch (...) {
        if (conn_.in_transaction()) sqlite3_exec(conn_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

}  // namespace sql
