#pragma once
#include <cstdint>
#include <mutex>
#include <optional>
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

private:
    static Stamp stamp_of(sql::Connection& conn);

    std::mutex mutex_;
    Stamp stamp_;
    std::unordered_map<std::int64_t, std::int64_t> totals_;
};
