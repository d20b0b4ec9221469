#pragma once
#include <cstdint>
#include <mutex>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <unordered_map>

#include "common/sqlite.hpp"

// The live record count of each module without filters, kept while the database is unchanged:
// the shared connection has made no change since (sqlite3_total_changes64) and no other
// connection has committed (PRAGMA data_version). Read and filled with the connection locked.
class RecordTotalsCache {
public:
    struct Stamp {
        std::int64_t changes = -1;
        std::int64_t data_version = -1;
        bool operator==(const Stamp&) const = default;
    };
    // The cached total, or nothing; `seen` receives the state of the database before the caller
    // counts, which put() then records, so a write that lands during the count is never hidden.
    std::optional<std::int64_t> get(sql::Connection& conn, std::int64_t module_id, Stamp& seen);
    void put(const Stamp& seen, std::int64_t module_id, std::int64_t total);
    // Forgets everything (a restored database is another file behind the same connection).
    void clear();
    // The state of the database as the connection sees it; any commit of any connection moves it.
    static Stamp stamp_of(sql::Connection& conn);

private:

    std::mutex mutex_;
    Stamp stamp_;
    std::unordered_map<std::int64_t, std::int64_t> totals_;
};

// The total (and group count) of filtered or grouped lists, so that the next pages of the same
// filter need not count again: counting reads every record of the module, the page alone often
// much less. An entry is keyed by the module and the list's condition with its values, and serves
// only while the database is as it was when the entry was counted, as the unfiltered totals tell
// it (their stamp), so any write in between makes the next page count again. Holds a bounded
// number of entries; a new stamp forgets the old ones.
class FilteredTotalsCache {
public:
    struct Counts {
        std::int64_t total = 0;
        std::optional<std::int64_t> group_count;
        bool operator==(const Counts&) const = default;
    };
    using Stamp = RecordTotalsCache::Stamp;
    static constexpr std::size_t max_entries = 512;

    // The counts of (module_id, condition) when they were counted at the stamp `seen`, taken
    // before the caller's statements.
    std::optional<Counts> get(const Stamp& seen, std::int64_t module_id, const std::string& condition);
    void put(const Stamp& seen, std::int64_t module_id, const std::string& condition, const Counts& counts);
    // Forgets everything.
    void clear();

private:
    std::mutex mutex_;
    Stamp stamp_;
    std::map<std::pair<std::int64_t, std::string>, Counts> entries_;
};
