#include "server/records/record_totals.hpp"

RecordTotalsCache::Stamp RecordTotalsCache::stamp_of(sql::Connection& conn) {
    Stamp s;
    s.changes = sqlite3_total_changes64(conn.handle());
    s.data_version = conn.one<std::int64_t>("PRAGMA data_version").value_or(-1);
    return s;
}

std::optional<std::int64_t> RecordTotalsCache::get(sql::Connection& conn, std::int64_t module_id, Stamp& seen) {
    Stamp now = stamp_of(conn);
    seen = now;
    std::lock_guard lock(mutex_);
    if (!(now == stamp_)) {
        totals_.clear();
        stamp_ = now;
        return std::nullopt;
    }
    auto it = totals_.find(module_id);
    if (it == totals_.end()) return std::nullopt;
    return it->second;
}

void RecordTotalsCache::put(const Stamp& seen, std::int64_t module_id, std::int64_t total) {
    std::lock_guard lock(mutex_);
    if (!(seen == stamp_)) {
        totals_.clear();
        stamp_ = seen;
    }
    totals_[module_id] = total;
}

void RecordTotalsCache::clear() {
    std::lock_guard lock(mutex_);
    totals_.clear();
    stamp_ = Stamp{};
}

std::optional<FilteredTotalsCache::Counts> FilteredTotalsCache::get(const Stamp& seen, std::int64_t module_id,
                                                                   const std::string& condition) {
    std::lock_guard lock(mutex_);
    if (!(seen == stamp_)) return std::nullopt;
    auto it = entries_.find({module_id, condition});
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

void FilteredTotalsCache::put(const Stamp& seen, std::int64_t module_id, const std::string& condition,
                              const Counts& counts) {
    std::lock_guard lock(mutex_);
    if (!(seen == stamp_) || entries_.size() >= max_entries) {
        entries_.clear();
        stamp_ = seen;
    }
    entries_.insert_or_assign({module_id, condition}, counts);
}

void FilteredTotalsCache::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
    stamp_ = Stamp{};
}
