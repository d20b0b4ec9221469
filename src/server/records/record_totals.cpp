#include "server/records/record_totals.hpp"

#include <algorithm>
#include <cstring>

#include "server/core/record_rows.hpp"
#include "server/core/state.hpp"

namespace {

constexpr std::size_t logged_changes = 4096;

}  // namespace

void RecordTotalsCache::watch(ReadDb& writer) {
    int module_column = -1, deleted_column = -1;
    auto st = record_table_columns(writer);
    while (st.step()) {
        if (st.text(1) == "module_id") module_column = static_cast<int>(st.i64(0));
        if (st.text(1) == "deleted_at") deleted_column = static_cast<int>(st.i64(0));
    }
    module_column_ = module_column;
    deleted_column_ = deleted_column;
    writer_ = &writer;
    writer_version_ = writer_data_version(writer.handle());
    own_commits_ = 0;
    forget_transaction();
    sqlite3_preupdate_hook(writer.handle(), &RecordTotalsCache::on_row_change, this);
    sqlite3_commit_hook(writer.handle(), &RecordTotalsCache::on_commit, this);
    sqlite3_rollback_hook(writer.handle(), &RecordTotalsCache::on_rollback, this);
    writer.on_commit([this, db = writer.handle()] { committed(db); });
}

std::int64_t RecordTotalsCache::writer_data_version(sqlite3* db) {
    unsigned int version = 0;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_DATA_VERSION, &version) != SQLITE_OK) return -1;
    return version;
}

void RecordTotalsCache::add_change(std::int64_t module_id, std::int64_t live_records) {
    if (pending_.empty() && !pending_unknown_) failures_at_first_change_ = writer_->failures();
    auto it = std::find_if(pending_.begin(), pending_.end(), [&](const auto& p) { return p.first == module_id; });
    if (it == pending_.end()) pending_.emplace_back(module_id, live_records);
    else it->second += live_records;
}

void RecordTotalsCache::forget_transaction() {
    pending_.clear();
    pending_unknown_ = false;
    pending_unsure_ = false;
}

void RecordTotalsCache::on_row_change(void* self, sqlite3* db, int op, const char* db_name, const char* table,
                                      sqlite3_int64, sqlite3_int64) {
    if (!is_record_table(table) || std::strcmp(db_name, "main") != 0) return;
    auto& c = *static_cast<RecordTotalsCache*>(self);
    if (c.module_column_ < 0 || c.deleted_column_ < 0) {
        c.pending_unknown_ = true;
        return;
    }
    // A row counts towards its module's total while deleted_at is NULL.
    struct Side {
        std::optional<std::int64_t> module;
        bool live = false;
    };
    auto side = [&](bool old_row) {
        Side s;
        sqlite3_value* module = nullptr;
        sqlite3_value* deleted = nullptr;
        int rc1 = old_row ? sqlite3_preupdate_old(db, c.module_column_, &module)
                          : sqlite3_preupdate_new(db, c.module_column_, &module);
        int rc2 = old_row ? sqlite3_preupdate_old(db, c.deleted_column_, &deleted)
                          : sqlite3_preupdate_new(db, c.deleted_column_, &deleted);
        if (rc1 != SQLITE_OK || rc2 != SQLITE_OK || !module || !deleted) return std::optional<Side>();
        if (sqlite3_value_type(module) == SQLITE_INTEGER) s.module = sqlite3_value_int64(module);
        s.live = sqlite3_value_type(deleted) == SQLITE_NULL;
        return std::optional<Side>(s);
    };
    std::optional<Side> before, after;
    if (op == SQLITE_DELETE || op == SQLITE_UPDATE) before = side(true);
    if (op == SQLITE_INSERT || op == SQLITE_UPDATE) after = side(false);
    if ((op != SQLITE_INSERT && !before) || (op != SQLITE_DELETE && !after)) {
        c.pending_unknown_ = true;
        return;
    }
    if (before && after && before->module == after->module && before->live == after->live) {
        // A change of the data alone moves no total, but it moves the module's stamp: the counts
        // of filtered lists read the data.
        if (before->live) {
            if (before->module) c.add_change(*before->module, 0);
            else c.pending_unknown_ = true;
        }
        return;
    }
    for (const auto& [s, sign] : {std::pair{before, -1}, std::pair{after, +1}})
        if (s && s->live) {
            if (s->module) c.add_change(*s->module, sign);
            else c.pending_unknown_ = true;
        }
}

// SQLite's commit hook: the transaction is about to commit.
int RecordTotalsCache::on_commit(void* self) {
    auto& c = *static_cast<RecordTotalsCache*>(self);
    ++c.own_commits_;
    // A failed statement is undone, perhaps after some of its rows were reported.
    if (!c.pending_.empty() && c.writer_->failures() != c.failures_at_first_change_) c.pending_unsure_ = true;
    std::lock_guard lock(c.mutex_);
    ++c.commits_started_;
    for (const auto& [module, change] : c.pending_) c.committing_.push_back(module);
    c.committing_unknown_ = c.pending_unknown_;
    return 0;  // the commit goes ahead
}

// The transaction has committed and other connections can see it (the connection's WAL hook).
void RecordTotalsCache::committed(sqlite3* db) {
    {
        std::lock_guard lock(mutex_);
        commits_done_ = commits_started_;  // commits are one after another, and this one is over
        // The file's data version moves once with each commit of this connection (also one that
        // changed nothing, which has no WAL hook) and once when a transaction begins after other
        // connections committed.
        std::int64_t version = writer_data_version(db);
        if (version != writer_version_ + own_commits_ || pending_unknown_) floor_ = ++seq_;
        writer_version_ = version;
        for (const auto& [module, change] : pending_) {
            std::uint64_t& stamp = changed_at_[module];
            const std::uint64_t previous = stamp;
            stamp = ++seq_;
            log_.push_back(Change{stamp, module, change, pending_unsure_});
            if (log_.size() > logged_changes) {
                log_from_ = log_.front().stamp + 1;
                log_.pop_front();
            }
            // A total that held every change of the module so far holds this one too, moved.
            auto it = totals_.find(module);
            if (it == totals_.end()) continue;
            Entry& e = it->second;
            if (pending_unsure_ || e.floor < floor_ || e.seq < previous) {
                totals_.erase(it);
                continue;
            }
            e.total += change;
            e.seq = stamp;
        }
        committing_.clear();
        committing_unknown_ = false;
    }
    own_commits_ = 0;
    forget_transaction();
}

void RecordTotalsCache::on_rollback(void* self) {
    auto& c = *static_cast<RecordTotalsCache*>(self);
    c.forget_transaction();
    std::lock_guard lock(c.mutex_);
    c.committing_.clear();
    c.committing_unknown_ = false;
}

RecordTotalsCache::Ticket RecordTotalsCache::ticket(ReadDb& reader, std::int64_t module_id) {
    Ticket t;
    std::uint64_t done_before = 0;
    auto module_stamp = [&] {
        auto it = changed_at_.find(module_id);
        return it == changed_at_.end() ? std::uint64_t{0} : it->second;
    };
    std::uint64_t module_before = 0;
    {
        std::lock_guard lock(mutex_);
        t.seq = seq_;
        t.floor = floor_;
        done_before = commits_done_;
        module_before = module_stamp();
    }
    const std::int64_t version = reader.one<std::int64_t>("PRAGMA data_version").value_or(-1);
    std::lock_guard lock(mutex_);
    // Every commit the snapshot may hold has begun by now (SQLite runs the commit hook first):
    // when none that changes records is still under way, each is stamped by now, and any commit
    // stamped later is one the snapshot does not hold.
    t.quiet = committing_.empty() && !committing_unknown_;
    auto [note, first] = readers_.try_emplace(reader.serial(), ReaderNote{version, done_before});
    // The database changed under this connection although the write connection began no commit
    // since this connection's last read: another connection wrote. A connection seen for the
    // first time has nothing to compare with, so it counts as having seen such a change. Either
    // change lies inside this read's snapshot, so the read may count under the new floor, unless
    // another drop came between, whose cause it may not hold.
    if (first || (note->second.data_version != version && note->second.commits_done == commits_started_)) {
        const bool only_this_drop = floor_ == t.floor;
        floor_ = ++seq_;
        if (only_this_drop) t.floor = floor_;
    }
    note->second = ReaderNote{version, done_before};
    t.settled = seq_;
    // No commit of the module was stamped while the snapshot began, none was under way, and no
    // drop came between: the snapshot holds the module's changes up to its stamp, and no later.
    if (t.quiet && t.floor == floor_ && module_stamp() == module_before) t.module_stamp = module_before;
    return t;
}

bool RecordTotalsCache::is_current(std::int64_t module_id, const Entry& e) const {
    auto changed = changed_at_.find(module_id);
    return e.floor >= floor_ && (changed == changed_at_.end() || changed->second <= e.seq);
}

std::optional<std::int64_t> RecordTotalsCache::logged_change(std::int64_t module_id, std::uint64_t after,
                                                             std::uint64_t none_before) const {
    if (log_from_ > after + 1) return std::nullopt;  // some of it is no longer logged
    std::int64_t sum = 0;
    for (auto it = log_.rbegin(); it != log_.rend() && it->stamp > after; ++it) {
        if (it->module_id != module_id) continue;
        if (it->unsure || it->stamp <= none_before) return std::nullopt;
        sum += it->live_records;
    }
    return sum;
}

std::optional<std::int64_t> RecordTotalsCache::get(const Ticket& ticket, std::int64_t module_id) {
    std::lock_guard lock(mutex_);
    if (!ticket.quiet || ticket.floor < floor_) return std::nullopt;
    auto it = totals_.find(module_id);
    if (it == totals_.end() || !is_current(module_id, it->second)) return std::nullopt;
    auto changed = changed_at_.find(module_id);
    if (changed == changed_at_.end() || changed->second <= ticket.seq) return it->second.total;
    // The module changed after the ticket, in commits the snapshot does not hold.
    auto later = logged_change(module_id, ticket.seq, ticket.settled);
    if (!later) return std::nullopt;
    return it->second.total - *later;
}

void RecordTotalsCache::put(const Ticket& ticket, std::int64_t module_id, std::int64_t total) {
    std::lock_guard lock(mutex_);
    if (!ticket.quiet || ticket.floor < floor_) return;
    auto kept = totals_.find(module_id);
    if (kept != totals_.end() && is_current(module_id, kept->second)) return;
    auto changed = changed_at_.find(module_id);
    const std::uint64_t stamp = changed == changed_at_.end() ? 0 : changed->second;
    Entry e{total, std::max(stamp, ticket.seq), floor_};
    if (stamp > ticket.seq) {
        // Saves of the module went in while this read counted, none of them in its snapshot: the
        // logged ones are added (one still under way is added when its stamp comes out).
        auto later = logged_change(module_id, ticket.seq, ticket.settled);
        if (!later) return;
        e.total += *later;
    }
    totals_.insert_or_assign(module_id, e);
}

void RecordTotalsCache::clear() {
    std::lock_guard lock(mutex_);
    floor_ = ++seq_;
    totals_.clear();
    changed_at_.clear();
    log_.clear();
    log_from_ = seq_ + 1;
    readers_.clear();
}

std::optional<FilteredTotalsCache::Counts> FilteredTotalsCache::get(const Ticket& ticket, std::int64_t module_id,
                                                                   const std::string& condition) {
    if (!ticket.module_stamp) return std::nullopt;
    std::lock_guard lock(mutex_);
    auto it = entries_.find({module_id, condition});
    if (it == entries_.end() || it->second.floor != ticket.floor || it->second.module_stamp != *ticket.module_stamp)
        return std::nullopt;
    return it->second.counts;
}

void FilteredTotalsCache::put(const Ticket& ticket, std::int64_t module_id, const std::string& condition,
                              const Counts& counts) {
    if (!ticket.module_stamp) return;
    std::lock_guard lock(mutex_);
    // The module's entries of another state go; past the bound, every entry does.
    for (auto it = entries_.lower_bound({module_id, std::string()}); it != entries_.end() && it->first.first == module_id;) {
        if (it->second.floor != ticket.floor || it->second.module_stamp != *ticket.module_stamp) it = entries_.erase(it);
        else ++it;
    }
    if (entries_.size() >= max_entries) entries_.clear();
    entries_.insert_or_assign({module_id, condition}, Entry{counts, ticket.floor, *ticket.module_stamp});
}

void FilteredTotalsCache::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

RecordTotalsCache& record_totals(AppState& state) { return state.services.get<RecordTotalsCache>(); }
FilteredTotalsCache& filtered_totals(AppState& state) { return state.services.get<FilteredTotalsCache>(); }
