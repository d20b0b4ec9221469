#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <sqlite3.h>

// A thin RAII layer over the SQLite C interface. Every failure throws sql::Error, which the
// request path turns into the 500 reply, but for a file SQLite could not open for want of a free
// descriptor: that throws file_io::NoDescriptors, refused for now as every such open is. Values
// are always bound, never spliced into SQL text.
//
// Preparing a statement costs far more than running the small queries of a request, so each
// connection keeps the statements of query/exec/one, keyed by their SQL text: a statement comes
// back reset and unbound, a bounded number is kept (least recently used out), and one that is
// still in use is never handed out a second time (a nested query of the same text gets a
// statement of its own). SQL whose text varies from use to use (filters, lists built per
// request) should construct sql::Statement directly, which bypasses the cache.
namespace sql {

class Error : public std::runtime_error {
public:
    Error(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

class Connection;
namespace detail {
struct CachedStatement;
struct StatementCache;
struct CommitWatch;
}  // namespace detail

class Statement {
public:
    // Prepares sql for this use only, outside the connection's cache.
    Statement(Connection& conn, std::string_view sql);
    ~Statement();
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&&) = delete;
    Statement(const Statement&) = delete;

    // Binding, 1-based like SQLite.
    void bind(int i, std::nullptr_t);
    void bind(int i, std::nullopt_t) { bind(i, nullptr); }
    void bind(int i, std::int64_t v);
    void bind(int i, int v) { bind(i, static_cast<std::int64_t>(v)); }
    void bind(int i, unsigned v) { bind(i, static_cast<std::int64_t>(v)); }
    void bind(int i, long long v) { bind(i, static_cast<std::int64_t>(v)); }
    void bind(int i, bool v) { bind(i, static_cast<std::int64_t>(v ? 1 : 0)); }
    void bind(int i, double v);
    void bind(int i, std::string_view v);
    void bind(int i, const std::string& v) { bind(i, std::string_view(v)); }
    void bind(int i, const char* v) { bind(i, std::string_view(v)); }
    void bind_blob(int i, const void* data, std::size_t size);
    template <class T>
    void bind(int i, const std::optional<T>& v) {
        if (v) bind(i, *v);
        else bind(i, nullptr);
    }
    template <class... A>
    Statement& bind_all(const A&... args) {
        int i = 0;
        (bind(++i, args), ...);
        return *this;
    }

    // Advances to the next row; false when done.
    bool step();
    void reset();
    // Runs the statement again from its start with these values, passing over any rows it
    // gives; the number of rows it changed.
    template <class... A>
    std::int64_t run(const A&... args) {
        reset();
        bind_all(args...);
        return run_to_end();
    }

    int column_count() const;
    std::string column_name(int col) const;
    int column_type(int col) const;  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB, SQLITE_NULL
    bool is_null(int col) const { return column_type(col) == SQLITE_NULL; }
    std::int64_t i64(int col) const;
    double f64(int col) const;
    std::string text(int col) const;  // NULL gives ""
    std::optional<std::string> opt_text(int col) const;
    std::optional<std::int64_t> opt_i64(int col) const;
    std::optional<double> opt_f64(int col) const;

    template <class T>
    T get(int col) const {
        if constexpr (std::is_same_v<T, std::string>) return text(col);
        else if constexpr (std::is_same_v<T, double>) return f64(col);
        else if constexpr (std::is_same_v<T, bool>) return i64(col) != 0;
        else if constexpr (std::is_integral_v<T>) return static_cast<T>(i64(col));
        else if constexpr (std::is_same_v<T, std::optional<std::string>>) return opt_text(col);
        else if constexpr (std::is_same_v<T, std::optional<std::int64_t>>) return opt_i64(col);
        else if constexpr (std::is_same_v<T, std::optional<double>>) return opt_f64(col);
        else static_assert(sizeof(T) == 0, "unsupported column type");
    }

    sqlite3_stmt* handle() { return stmt_; }

private:
    friend class Connection;
    Statement(Connection& conn, detail::CachedStatement* entry);
    std::int64_t run_to_end();

    Connection* conn_;
    sqlite3_stmt* stmt_ = nullptr;
    detail::CachedStatement* cached_ = nullptr;  // where it goes back to, when it came from the cache
};

class Connection {
public:
    // Opens (read-write, created when missing unless flags say otherwise) a database file.
    static Connection open(const std::filesystem::path& file,
                           int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
    Connection() = default;
    ~Connection();
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;

    sqlite3* handle() const { return db_; }
    explicit operator bool() const { return db_ != nullptr; }

    // Runs one or more statements without parameters.
    void exec_script(std::string_view sql);

    // A statement for sql with args bound, from the connection's cache.
    template <class... A>
    Statement query(std::string_view sql, const A&... args) {
        Statement st = cached(sql);
        st.bind_all(args...);
        return st;
    }
    // Runs a statement to completion; gives the number of rows changed.
    template <class... A>
    std::int64_t exec(std::string_view sql, const A&... args) {
        return cached(sql).run(args...);
    }
    // The first column of the first row, or nothing when there is no row.
    template <class T, class... A>
    std::optional<T> one(std::string_view sql, const A&... args) {
        Statement st = query(sql, args...);
        if (!st.step()) return std::nullopt;
        return st.get<T>(0);
    }

    std::int64_t last_insert_rowid() const;
    std::int64_t changes() const;
    bool in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }
    void busy_timeout(int ms);

    // A number no other connection of this process has had, for keeping notes per connection.
    std::uint64_t serial() const { return serial_; }
    // How many failures this connection has thrown, and how many of them because the database
    // stayed busy or locked beyond the busy timeout: a caller that swallowed one must not pass
    // its result for whole.
    std::uint64_t failures() const { return failures_; }
    std::uint64_t busy_failures() const { return busy_failures_; }

    // Calls `listener` (when there is one) each time a transaction of this connection has
    // committed, once other connections can see it: SQLite's WAL hook, so in WAL mode only.
    // Taking the hook takes over SQLite's automatic checkpoint, which the connection then runs
    // itself once for every 1000 pages written to the log, also while reads on other
    // connections overlap without pause and keep the log from starting over (SQLite's own rule
    // would then checkpoint, with its syncs, at every commit).
    void on_commit(std::function<void()> listener);
    // Takes SQLite's WAL hook (as on_commit does, without a listener), so that wal_pages()
    // follows the log from then on.
    void watch_wal();
    // Takes the WAL hook too, and from then on the connection's commits never checkpoint: the log
    // is copied into the database by whoever calls checkpoint(), on this connection or another.
    void stop_own_checkpoints();
    // The log's length in frames (pages) after this connection's last commit, as the WAL hook
    // reported it, or after its last checkpoint(); 0 before either, or without the hook.
    int wal_pages() const;
    // Runs a checkpoint of the log in the given mode (SQLITE_CHECKPOINT_PASSIVE ... TRUNCATE),
    // waiting for other connections through the connection's busy handler in the modes that
    // wait. Gives SQLite's result code instead of throwing, and counts no failure: a checkpoint
    // that cannot finish now fails nothing that was done before it. When asked, tells the log's
    // length in frames and how many of them are in the database file now (-1 when unknown).
    int checkpoint(int mode, int* log_frames = nullptr, int* copied_frames = nullptr);
    // Flushes the main database's file to disk through SQLite's own handle of it (nothing for a
    // database not open on a file). Gives SQLite's result code.
    int sync_database_file();
    // The file of the main database ("" for one in memory).
    std::filesystem::path file() const;

    // How many prepared statements the cache keeps (0 turns it off); the idle ones beyond the
    // bound are finalised at once.
    static constexpr std::size_t default_statement_cache_size = 128;
    void set_statement_cache_size(std::size_t n);
    // Statements the cache holds, in use or idle.
    std::size_t cached_statements() const;
    // Finalises every cached statement (those in use when they come back), for example after the
    // database file was replaced underneath the connection.
    void clear_statement_cache();

    // Throws the connection's current error as sql::Error (file_io::NoDescriptors when a file
    // could not be opened for want of a descriptor).
    [[noreturn]] void fail(int code) const;
    // Refuses work when a guard's transaction was ended by SQLite itself.
    void check_transaction_alive() const;

private:
    friend class Transaction;
    Statement cached(std::string_view sql);
    void release_cache();
    void close_handle();
    void count_failure(int code) const;

    sqlite3* db_ = nullptr;
    int guards_ = 0;
    detail::StatementCache* cache_ = nullptr;
    std::uint64_t serial_ = 0;
    mutable std::uint64_t failures_ = 0;
    mutable std::uint64_t busy_failures_ = 0;
    detail::CommitWatch* commit_watch_ = nullptr;  // where the WAL hook points; deleted after closing
};

// Begins a transaction; rolls back when destroyed without commit().
class Transaction {
public:
    enum class Mode { deferred, immediate };
    explicit Transaction(Connection& conn, Mode mode = Mode::deferred);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit();

private:
    Connection& conn_;
    bool done_ = false;
};

}  // namespace sql
