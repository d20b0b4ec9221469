#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/core/db_handles.hpp"

// The live record count of each module without filters, kept up to date across saves.
//
// Reads count on pool connections while writes commit on the write connection, so a reading
// connection cannot tell a fresh total from a stale one by itself. The cache therefore watches
// the write connection: every change of a row of module_records adds to its module's net change
// of live records, nothing for a change of a live record's data alone (SQLite's pre-update
// hook), and once the transaction has committed (its WAL hook) each changed module is stamped
// with the next number of one running sequence, the change goes into a short log, and a total
// kept for the module moves by it. So a write to one module
// leaves the other modules' totals alone, and one to the same module keeps its total up to date
// instead of dropping it: a list beside a stream of saves need not count again.
//
// A read takes a ticket as its snapshot begins: the stamps reached just before and just after,
// and whether a commit of records was under way then. In a quiet ticket's snapshot a module's
// changes are exactly those stamped up to the first stamp, unless one was stamped between the
// two. A cached total serves such a read less the logged changes its snapshot does not hold, so
// a read begun after a save's reply counts the save and the total always agrees with the read's
// rows; and a total counted by such a read is kept even when saves of its module committed while
// it counted, with the logged changes after its ticket added. A read whose ticket is not quiet
// (a commit was under way as it began) counts for itself.
//
// Where the net change is not certain (a statement of the transaction failed and may have been
// undone in part) the module's total is dropped instead. Commits of other connections (none of
// the system's own writes records elsewhere) and the restore of a backup drop every total: the
// write connection notices the former by its data version when it next commits, a reading
// connection when its data version moved while the write connection committed nothing (or when
// it reads totals for the first time); a restore calls clear().
class RecordTotalsCache {
public:
    struct Ticket {
        std::uint64_t seq = 0;      // the last stamp the read's snapshot certainly holds
        std::uint64_t floor = 0;    // the drop of every total that the snapshot has caught up with
        std::uint64_t settled = 0;  // the last stamp when the snapshot had begun
        bool quiet = false;         // no commit of records was under way then
        // The last stamp of the ticket's module that the snapshot holds, when the cache can tell
        // it: two snapshots with the same floor and the same stamp hold the module as it was.
        std::optional<std::uint64_t> module_stamp;
    };

    RecordTotalsCache() = default;
    RecordTotalsCache(const RecordTotalsCache&) = delete;
    RecordTotalsCache& operator=(const RecordTotalsCache&) = delete;

    // Installs the hooks on the write connection (again after its file was replaced); the cache
    // must stay alive as long as the connection writes.
    void watch(ReadDb& writer);

    // The read scope's first statement: the ticket, taken as the scope's snapshot begins (the
    // data version it reads begins it), with the stamp of one module. Throws sql::Error.
    Ticket ticket(ReadDb& reader, std::int64_t module_id);
    // The module's total in the ticket's snapshot, when the cache can tell it.
    std::optional<std::int64_t> get(const Ticket& ticket, std::int64_t module_id);
    // Keeps a total counted in the ticket's snapshot, unless the cache cannot bring it up to date.
    void put(const Ticket& ticket, std::int64_t module_id, std::int64_t total);
    // Forgets everything (a restored database is another file behind the same connection).
    void clear();

private:
    static void on_row_change(void* self, sqlite3* db, int op, const char* db_name, const char* table,
                              sqlite3_int64 old_rowid, sqlite3_int64 new_rowid);
    static int on_commit(void* self);
    static void on_rollback(void* self);
    void committed(sqlite3* db);
    static std::int64_t writer_data_version(sqlite3* db);
    void add_change(std::int64_t module_id, std::int64_t live_records);
    void forget_transaction();
    // The module's logged net change after stamp `after` (nothing when the log cannot tell), with
    // none of it stamped up to `none_before`.
    std::optional<std::int64_t> logged_change(std::int64_t module_id, std::uint64_t after,
                                              std::uint64_t none_before) const;

    struct Entry {
        std::int64_t total = 0;
        std::uint64_t seq = 0;    // holds every change of the module stamped up to here
        std::uint64_t floor = 0;  // counted after this drop of every total
    };
    struct Change {
        std::uint64_t stamp = 0;
        std::int64_t module_id = 0;
        std::int64_t live_records = 0;
        bool unsure = false;
    };
    struct ReaderNote {
        std::int64_t data_version = 0;
        std::uint64_t commits_done = 0;  // the write connection's, before that read began
    };
    // Whether a kept total holds every change of its module so far.
    bool is_current(std::int64_t module_id, const Entry& e) const;

    std::mutex mutex_;
    std::uint64_t seq_ = 0;
    std::uint64_t floor_ = 0;  // totals counted before the last drop of every total are void
    std::uint64_t commits_started_ = 0;  // the write connection's commits begun (its commit hook)
    std::uint64_t commits_done_ = 0;     // and those known to be over (its WAL hook)
    std::unordered_map<std::int64_t, std::uint64_t> changed_at_;  // module -> its last stamp
    std::unordered_map<std::int64_t, Entry> totals_;
    std::deque<Change> log_;      // the latest changes, oldest first
    std::uint64_t log_from_ = 1;  // the log holds every change stamped from here on
    std::unordered_map<std::uint64_t, ReaderNote> readers_;  // reading connection's serial -> what it saw last
    // Modules whose commit is under way: a read may already see it while its stamp is not out.
    std::vector<std::int64_t> committing_;
    bool committing_unknown_ = false;

    // Used only by whoever holds the write connection (its hooks run on that thread).
    const sql::Connection* writer_ = nullptr;
    std::vector<std::pair<std::int64_t, std::int64_t>> pending_;  // module -> net change of live records
    bool pending_unknown_ = false;  // a change whose module is not known
    bool pending_unsure_ = false;   // a statement failed after the first change
    std::uint64_t failures_at_first_change_ = 0;
    int module_column_ = -1;
    int deleted_column_ = -1;
    std::int64_t writer_version_ = -1;  // SQLite's data version of the write connection's file
    std::int64_t own_commits_ = 0;      // the connection's commits since writer_version_ was read
};

// The total (and group count) of filtered or grouped lists, so that the next pages of the same
// filter need not count again: counting reads every record of the module, the page alone often
// much less. An entry is keyed by the module and the list's condition with its values, and serves
// a read whose snapshot holds the module as the counting read's did (the same floor and module
// stamp of their tickets), so a save to the module makes its next page count again while the
// other modules' entries stay. Holds a bounded number of entries.
class FilteredTotalsCache {
public:
    struct Counts {
        std::int64_t total = 0;
        std::optional<std::int64_t> group_count;
        bool operator==(const Counts&) const = default;
    };
    using Ticket = RecordTotalsCache::Ticket;
    static constexpr std::size_t max_entries = 512;

    // The counts of (module_id, condition) in the snapshot of `ticket`, the ticket's module's.
    std::optional<Counts> get(const Ticket& ticket, std::int64_t module_id, const std::string& condition);
    void put(const Ticket& ticket, std::int64_t module_id, const std::string& condition, const Counts& counts);
    // Forgets everything.
    void clear();

private:
    struct Entry {
        Counts counts;
        std::uint64_t floor = 0;
        std::uint64_t module_stamp = 0;
    };
    std::mutex mutex_;
    std::map<std::pair<std::int64_t, std::string>, Entry> entries_;
};

struct AppState;

// The state's caches of the record list: its unfiltered totals (watching the write connection
// once register_records has run) and the totals of filtered and grouped lists.
RecordTotalsCache& record_totals(AppState& state);
FilteredTotalsCache& filtered_totals(AppState& state);
