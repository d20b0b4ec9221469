#include "server/files/data_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <optional>
#include <string_view>
#include <system_error>
#include <tuple>
#include <vector>

#include "common/file_io.hpp"
#include "common/format.hpp"
#include "common/log.hpp"
#include "common/sqlite.hpp"
#include "common/time.hpp"
#include "server/core/data_folder_parts.hpp"
#include "server/core/db.hpp"
#include "server/core/state.hpp"
#include "server/files/files.hpp"

namespace fs = std::filesystem;

namespace msg {
constexpr const char* kept_target_file_log = "目标文件夹里已有同名文件 {}（{} 字节，源文件 {} 字节），保留目标的文件，未复制";
constexpr const char* taken_log = "已从原数据文件夹 {} 取回迁移后的数据";
constexpr const char* not_taken_log = "原数据文件夹 {} 无法读取，使用迁移时复制的数据: {}";
constexpr const char* set_aside_log = "数据库文件已另存为 {}";
constexpr const char* swap_completed_log = "完成上次中断的数据库替换: {}";
constexpr const char* put_back_log = "{} 不存在，放回另存的数据库 {}";
constexpr const char* the_same_folder = "与当前数据文件夹是同一个文件夹";
constexpr const char* not_a_database = "不是数据库文件";
constexpr const char* disk_full = "数据文件夹所在磁盘空间不足（{}）";
constexpr const char* take_failed = "从原数据文件夹 {} 取回迁移后的数据失败：{}";
constexpr const char* settle_failed = "整理数据库文件失败：{}";
constexpr const char* note_failed = "无法写入 {}：{}";
constexpr const char* copy_failed = "复制 {} 失败";
constexpr const char* remove_failed = "删除 {} 失败";
constexpr const char* rename_failed = "重命名 {} 失败";
constexpr const char* folder_failed = "读取或创建文件夹 {} 失败";
constexpr const char* record_failed = "写入迁移记录 {} 失败";
}  // namespace msg

namespace {

auto& log() {
    static auto lg = logging::get("app_lib::server::storage");
    return lg;
}

constexpr int max_copy_depth = 33;
constexpr std::string_view incoming_name = "data.db.incoming";
constexpr std::string_view set_aside_infix = ".old-";
// The move's record, in the target folder.
constexpr std::string_view record_name = ".moved-names";

[[noreturn]] void fail(std::error_code ec, const char* what, const fs::path& p) {
    throw std::system_error(ec, fmt::format(fmt::runtime(what), path_text(p)));
}

fs::path with_suffix(const fs::path& file, std::string_view suffix) {
    return file.parent_path() / (file.filename().native() + std::string(suffix));
}

// What the move saw of a name it copied: the source's file by its inode, size and modification
// time (a file replaced, or another renamed over the name, differs in one of them), or that it
// was a folder or a link.
struct Seen {
    char kind = 'f';  // 'f' a file, 'd' a folder the move created, 'l' a link
    std::uint64_t ino = 0, size = 0;
    std::int64_t sec = 0, nsec = 0;

    static Seen of(const struct ::stat& st) {
        Seen s;
        s.kind = S_ISDIR(st.st_mode) ? 'd' : S_ISLNK(st.st_mode) ? 'l' : 'f';
        s.ino = st.st_ino;
        s.size = static_cast<std::uint64_t>(st.st_size);
        s.sec = st.st_mtim.tv_sec;
        s.nsec = st.st_mtim.tv_nsec;
        return s;
    }
    bool operator==(const Seen&) const = default;
};

// Whether a name (relative to the data folder) lies in one of the folders whose files rows name.
bool in_row_folder(std::string_view rel) {
    const std::string_view first = rel.substr(0, rel.find('/'));
    return std::find(row_file_folders.begin(), row_file_folders.end(), first) != row_file_folders.end();
}

// Whether a name read back from the record may be joined under the folder: relative, without
// "." or ".." parts, in one of the parts a move carries.
bool carried_name(std::string_view rel) {
    if (rel.empty() || rel.front() == '/') return false;
    const std::string_view first = rel.substr(0, rel.find('/'));
    if (first != files_area_folder && first != backups_folder && !in_row_folder(rel)) return false;
    for (std::size_t at = 0; at <= rel.size();) {
        const std::size_t end = std::min(rel.find('/', at), rel.size());
        const std::string_view part = rel.substr(at, end - at);
        if (part.empty() || part == "." || part == "..") return false;
        at = end + 1;
    }
    return true;
}

// The move's record: each name a move copied into the target (relative to it, "files/a.bin"),
// with what it saw of the source's file. Kept in a file of the target as records that each end
// in a NUL, which no name holds; a name is added before its copy is made, so that a copy the move
// made is never taken for the target's own. A later record of a name replaces an earlier one; a
// last record cut short is no record.
class MoveRecord {
public:
    explicit MoveRecord(const fs::path& data_dir) : file_(data_dir / record_name) {
        std::error_code ec;
        const auto content = file_io::read_file(file_, ec);
        if (!content) return;
        found_ = true;
        std::string_view rest = *content;
        for (std::size_t end; (end = rest.find('\0')) != std::string_view::npos; rest.remove_prefix(end + 1))
            parse(rest.substr(0, end));
    }

    const Seen* find(const std::string& rel) const {
        auto it = names_.find(rel);
        return it == names_.end() ? nullptr : &it->second;
    }
    const std::map<std::string, Seen>& names() const { return names_; }
    // Whether a move kept this record: one of an earlier version of the program kept none.
    bool found() const { return found_; }

    // Opened (created when missing) for the names to come.
    void open() {
        if (out_) return;
        out_ = file_io::Fd(::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
        if (!out_) fail(file_io::errno_code(), msg::record_failed, file_);
        found_ = true;
    }
    void add(const std::string& rel, const Seen& seen) {
        open();
        const std::string line =
            fmt::format("{} {} {} {} {} {}", seen.kind, seen.ino, seen.size, seen.sec, seen.nsec, rel) + '\0';
        if (auto ec = file_io::write_all(out_.get(), line)) fail(ec, msg::record_failed, file_);
        names_[rel] = seen;
    }
    // On disk, with the copies it names.
    void flush() {
        if (out_)
            if (auto ec = file_io::flush(out_.get())) fail(ec, msg::record_failed, file_);
    }
    // Asks no more: a start took what the move copied, or another move starts afresh.
    static void forget(const fs::path& data_dir) { (void)file_io::remove_file(data_dir / record_name); }

private:
    void parse(std::string_view line) {
        Seen s;
        if (line.size() < 2 || line[1] != ' ') return;
        s.kind = line[0];
        line.remove_prefix(2);
        auto number = [&line](auto& value) {
            auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
            if (ec != std::errc{} || end == line.data() + line.size() || *end != ' ') return false;
            line.remove_prefix(static_cast<std::size_t>(end - line.data()) + 1);
            return true;
        };
        if (!number(s.ino) || !number(s.size) || !number(s.sec) || !number(s.nsec)) return;
        if (!carried_name(line) || (s.kind != 'f' && s.kind != 'd' && s.kind != 'l')) return;
        names_[std::string(line)] = s;
    }

    fs::path file_;
    file_io::Fd out_;
    bool found_ = false;
    std::map<std::string, Seen> names_;
};

// ---- the database and what it names, set aside and put in place ----------------------------

bool name_taken(const fs::path& p) { return entry_exists(p); }

fs::path aside_path(const fs::path& data_dir, std::string_view part, const std::string& stamp) {
    return data_dir / (std::string(part) + std::string(set_aside_infix) + stamp);
}

// Whether every name that setting data_dir's database aside under `stamp` gives is free: the
// database's with its companions, and that of each row folder standing live.
bool stamp_free(const fs::path& data_dir, const std::string& stamp) {
    const fs::path db = aside_path(data_dir, database_file_name, stamp);
    if (name_taken(db)) return false;
    for (std::string_view suffix : database_companion_suffixes)
        if (name_taken(with_suffix(db, suffix))) return false;
    for (std::string_view folder : row_file_folders)
        if (name_taken(data_dir / folder) && name_taken(aside_path(data_dir, folder, stamp))) return false;
    return true;
}

// The stamp a set-aside cut short began with: row folders set aside under it, their database not
// yet. Those folders stood with the database still at data.db, which goes aside under it too.
std::optional<std::string> stamp_begun(const fs::path& data_dir) {
    auto entries = folder_entries(data_dir);
    if (!entries) return std::nullopt;
    for (const fs::path& e : *entries) {
        const std::string name = e.filename().native();
        for (std::string_view folder : row_file_folders) {
            const std::string prefix = std::string(folder) + std::string(set_aside_infix);
            if (!name.starts_with(prefix) || name.size() == prefix.size()) continue;
            std::string stamp = name.substr(prefix.size());
            if (stamp_free(data_dir, stamp)) return stamp;
        }
    }
    return std::nullopt;
}

// Sets aside data.db of data_dir with whatever journal, log and index files stand beside it, and
// with the row folders, which belong to it: under "{name}.old-{stamp}", or "-2", "-3" ... after
// the stamp where a name is taken, so that nothing set aside earlier is ever replaced. The row
// folders go first and the database last, so that a cut leaves the stamp to take up again
// (stamp_begun). SQLite brings the database to rest first, so that its file holds its log.
std::error_code set_database_aside(const fs::path& data_dir, const std::string& stamp) {
    const fs::path current = data_dir / database_file_name;
    if (name_taken(current)) bring_database_to_rest(current);
    std::string chosen = stamp_begun(data_dir).value_or("");
    for (int n = 1; chosen.empty(); ++n) {
        std::string candidate = n == 1 ? stamp : fmt::format("{}-{}", stamp, n);
        if (stamp_free(data_dir, candidate)) chosen = std::move(candidate);
    }
    const fs::path aside = aside_path(data_dir, database_file_name, chosen);
    for (std::string_view folder : row_file_folders)
        if (name_taken(data_dir / folder))
            if (auto ec = file_io::rename_new_name(data_dir / folder, aside_path(data_dir, folder, chosen))) return ec;
    for (std::string_view suffix : database_companion_suffixes)
        if (name_taken(with_suffix(current, suffix)))
            if (auto ec = file_io::rename_new_name(with_suffix(current, suffix), with_suffix(aside, suffix))) return ec;
    if (name_taken(current)) {
        if (auto ec = file_io::rename_new_name(current, aside)) return ec;
        log()->info(fmt::runtime(msg::set_aside_log), aside.string());
    }
    return {};
}

// The incoming copy takes the name data.db, what stands there set aside first.
std::error_code complete_swap(const fs::path& data_dir) {
    if (auto ec = set_database_aside(data_dir, now_local("%Y%m%d-%H%M%S"))) return ec;
    return file_io::rename_new_name(data_dir / incoming_name, data_dir / database_file_name);
}

// Puts the whole, flushed database file `copy` (in data_dir) in place of data_dir/data.db while
// nothing of this process has it open: the copy takes the name "data.db.incoming" first, so that
// the folder holds at every moment data.db or a whole copy waiting to take its place; only then is
// the database there set aside with its row folders (complete_swap), and the copy takes its name.
// An incoming copy that an earlier cut swap left is older than this one and is replaced.
std::error_code install_database_copy(const fs::path& data_dir, const fs::path& copy) {
    if (auto ec = file_io::rename_into_place(copy, data_dir / incoming_name)) return ec;
    return complete_swap(data_dir);
}

// Of the databases set aside in data_dir ("data.db.old-{stamp}" and "data.db.old-{stamp}-{n}", not
// their companions), the stamp of the newest: the largest stamp, then the largest n.
std::optional<std::string> newest_set_aside(const fs::path& data_dir) {
    const std::string prefix = std::string(database_file_name) + std::string(set_aside_infix);
    std::optional<std::string> newest;
    std::pair<std::string, long> newest_key;
    auto entries = folder_entries(data_dir);
    if (!entries) return newest;
    const auto is_digits = [](std::string_view t) {
        return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    for (const fs::path& e : *entries) {
        const std::string name = e.filename().native();
        if (!name.starts_with(prefix)) continue;
        const std::string rest = name.substr(prefix.size());
        if (rest.size() < 15 || rest[8] != '-' || !is_digits(rest.substr(0, 8)) || !is_digits(rest.substr(9, 6))) continue;
        long n = 1;
        if (rest.size() > 15) {
            if (rest[15] != '-' || !is_digits(rest.substr(16)) || rest.size() > 24) continue;
            n = std::stol(rest.substr(16));
        }
        if (!is_database_file(e)) continue;
        std::pair<std::string, long> key{rest.substr(0, 15), n};
        if (!newest || key > newest_key) {
            newest = rest;
            newest_key = std::move(key);
        }
    }
    return newest;
}

// Before data_dir/data.db is opened: completes a swap cut short, or, where neither data.db nor an
// incoming copy is there but databases were set aside, puts back the newest of them with the row
// folders set aside with it (a run cut short between the set-aside and the copy), so that a start
// never creates an empty database beside the real one. A folder without any of them stays as it is.
void settle_database_file(const fs::path& data_dir) {
    const fs::path current = data_dir / database_file_name;
    if (name_taken(data_dir / incoming_name)) {
        log()->warn(fmt::runtime(msg::swap_completed_log), (data_dir / incoming_name).string());
        if (auto ec = complete_swap(data_dir)) fail(ec, msg::rename_failed, data_dir / incoming_name);
        return;
    }
    if (name_taken(current)) return;
    const auto stamp = newest_set_aside(data_dir);
    if (!stamp) return;
    const fs::path aside = aside_path(data_dir, database_file_name, *stamp);
    log()->warn(fmt::runtime(msg::put_back_log), current.string(), aside.string());
    // The folders and companions first: until the database has its name back, they are nobody's.
    for (std::string_view folder : row_file_folders) {
        const fs::path from = aside_path(data_dir, folder, *stamp);
        if (!name_taken(from) || name_taken(data_dir / folder)) continue;
        if (auto ec = file_io::rename_new_name(from, data_dir / folder)) fail(ec, msg::rename_failed, from);
    }
    for (std::string_view suffix : database_companion_suffixes) {
        const fs::path companion = with_suffix(aside, suffix);
        if (!name_taken(companion)) continue;
        if (auto ec = file_io::rename_new_name(companion, with_suffix(current, suffix)); ec && ec != std::errc::file_exists)
            fail(ec, msg::rename_failed, companion);
    }
    if (auto ec = file_io::rename_new_name(aside, current)) fail(ec, msg::rename_failed, aside);
}

// Puts the whole, flushed copy in place of data_dir/data.db, which no run has opened since a move
// wrote it (the take is still asked for) and is not kept: an older copy of the same database. Its
// companions go first, so that a log of the old file never meets the new one; the copy then
// takes the name in one rename, so that data.db is whole at every moment.
void replace_unopened_database(const fs::path& data_dir, const fs::path& copy) {
    const fs::path current = data_dir / database_file_name;
    for (std::string_view suffix : database_companion_suffixes)
        if (auto ec = file_io::remove_file(with_suffix(current, suffix)); ec && ec != std::errc::no_such_file_or_directory)
            fail(ec, msg::remove_failed, with_suffix(current, suffix));
    if (auto ec = file_io::rename_into_place(copy, current)) fail(ec, msg::rename_failed, copy);
}

// ---- the parts a move carries -----------------------------------------------------------

// Copies the parts of the folder `from` that stand beside the database into `to`: config.json
// (replaced), the row folders, the backups and the file area. A name `to` lacks is copied (and
// recorded first); with `take`, a name the move copied whose file in `from` changed since is
// copied again; any other name `to` holds stays its own.
class Carrier {
public:
    // Without a record nothing is taken for a copy of the move's: every name `to` holds is its own.
    Carrier(const fs::path& from, const fs::path& to, MoveRecord* record, bool take)
        : from_(from), to_(to), record_(record), take_(take) {}

    CarriedCounts carry_all() {
        const fs::path config_from = from_ / "config.json", config_to = to_ / "config.json";
        if (is_real_file(config_from))
            if (auto ec = file_io::copy_file_via(config_from, config_to, to_ / copy_temp_name(), file_io::Place::replace);
                ec && ec != std::errc::no_such_file_or_directory)
                fail(ec, msg::copy_failed, config_from);
        CarriedCounts counts;
        for (std::string_view folder : row_file_folders) {
            std::uint64_t uncounted = 0;
            carry(std::string(folder), 0, uncounted, any_entry);
        }
        carry(std::string(backups_folder), 0, counts.backups, backup_file);
        carry(std::string(files_area_folder), 0, counts.files, any_entry);
        return counts;
    }

    // The tree `rel` (relative to both folders; "" for the folders themselves), folders down to
    // max_copy_depth - depth levels.
    void carry(const std::string& rel, int depth, std::uint64_t& copied, bool (*wanted)(const fs::path&)) {
        if (depth >= max_copy_depth) return;
        const fs::path source = rel.empty() ? from_ : from_ / rel, target = rel.empty() ? to_ : to_ / rel;
        if (!is_real_folder(source)) return;
        if (!name_taken(target)) note(rel, Seen{'d'});
        std::error_code ec;
        fs::create_directories(target, ec);
        if (ec) fail(ec, msg::folder_failed, target);
        remove_own_temp_files(target, is_copy_temp_name);
        auto entries = folder_entries(source, &ec);
        if (!entries) {
            if (ec == std::errc::no_such_file_or_directory) return;  // gone meanwhile
            fail(ec, msg::folder_failed, source);
        }
        for (const fs::path& entry : *entries) {
            if (!wanted(entry)) continue;
            const std::string name = entry.filename().native();
            const std::string child = rel.empty() ? name : rel + "/" + name;
            struct ::stat own {};
            if (::lstat(entry.c_str(), &own) != 0) {
                if (errno == ENOENT) continue;
                fail(file_io::errno_code(), msg::copy_failed, entry);
            }
            if (S_ISDIR(own.st_mode)) {
                carry(child, depth + 1, copied, any_entry);
                continue;
            }
            if (carry_entry(entry, target / name, child, own)) ++copied;
        }
    }

private:
    static bool any_entry(const fs::path&) { return true; }
    void note(const std::string& rel, const Seen& seen) {
        if (record_) record_->add(rel, seen);
    }
    static bool backup_file(const fs::path& p) {
        const std::string name = p.filename().native();
        return name.size() > 2 && name.ends_with(".db") && is_real_file(p);
    }

    // True when copied.
    bool carry_entry(const fs::path& source, const fs::path& dest, const std::string& rel, const struct ::stat& own) {
        const Seen seen = Seen::of(own);
        struct ::stat kept {};
        const bool held = ::lstat(dest.c_str(), &kept) == 0;
        if (S_ISLNK(own.st_mode)) {
            if (held) return false;
            note(rel, seen);
            std::error_code ec;
            fs::copy_symlink(source, dest, ec);
            if (ec == std::errc::no_such_file_or_directory) return false;
            if (ec) fail(ec, msg::copy_failed, source);
            return true;
        }
        if (!S_ISREG(own.st_mode)) return false;
        if (held) {
            const Seen* copied = record_ ? record_->find(rel) : nullptr;
            bool changed_since = false;
            if (take_ && S_ISREG(kept.st_mode)) {
                if (copied) changed_since = !(*copied == seen);
                // A move of an earlier version kept no record: a row folder's file newer in the
                // old folder is taken then (a template replaced after the move).
                else if (record_ && !record_->found() && in_row_folder(rel))
                    changed_since = std::tie(own.st_mtim.tv_sec, own.st_mtim.tv_nsec) >
                                    std::tie(kept.st_mtim.tv_sec, kept.st_mtim.tv_nsec);
            }
            if (!changed_since) {
                if (!copied && S_ISREG(kept.st_mode) && kept.st_size != own.st_size)
                    log()->warn(fmt::runtime(msg::kept_target_file_log), path_text(dest),
                                static_cast<std::int64_t>(kept.st_size), static_cast<std::int64_t>(own.st_size));
                return false;
            }
        }
        // A new name is recorded before its copy, so that the copy is never taken for the
        // target's own; a replaced one after it, so that a cut replacement is made again.
        if (!held) note(rel, seen);
        std::error_code ec = file_io::copy_file_via(source, dest, dest.parent_path() / copy_temp_name(),
                                                    held ? file_io::Place::replace : file_io::Place::only_if_free);
        if (!ec) {
            if (held) note(rel, seen);
            return true;
        }
        // Gone before its turn (the old folder's server deleted or renamed it), or a name taken
        // meanwhile: nothing to copy.
        if (ec == std::errc::no_such_file_or_directory || ec == std::errc::file_exists) return false;
        fail(ec, msg::copy_failed, source);
    }

    const fs::path& from_;
    const fs::path& to_;
    MoveRecord* record_;
    bool take_;
};

// Removes from `to` each name the move copied that `from` no longer holds (deleted or renamed
// away by its server after the copy); a folder the move created goes with what is in it.
void remove_lost_names(const fs::path& from, const fs::path& to, const MoveRecord& record) {
    for (const auto& [rel, seen] : record.names()) {
        struct ::stat st {};
        if (::lstat((from / rel).c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR)) continue;
        const fs::path target = to / rel;
        std::error_code ec;
        if (seen.kind == 'd') fs::remove_all(target, ec);
        else ec = file_io::remove_file(target);
        if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
            fail(ec, msg::remove_failed, target);
    }
}

// Why the old folder cannot be read, when it cannot: gone, unmounted, refused, or its database
// no database; nothing when it can.
std::optional<std::string> unreadable(const fs::path& from, const fs::path& source_db, const fs::path& data_dir) {
    std::error_code ec;
    if (fs::equivalent(from, data_dir, ec)) return msg::the_same_folder;
    if (!folder_entries(from, &ec)) return ec.message();
    file_io::Fd in;
    if (auto failure = file_io::open_for_reading(source_db, in)) return failure.message();
    if (!is_database_file(source_db)) return msg::not_a_database;
    return std::nullopt;
}

bool disk_full(int code) { return code == ENOSPC || code == EDQUOT; }

// The cause of a failure as the office reads it: a full disk is named as such.
std::string cause_of(const std::exception& e) {
    bool full = false;
    if (const auto* se = dynamic_cast<const std::system_error*>(&e)) full = disk_full(se->code().value());
    if (const auto* de = dynamic_cast<const sql::Error*>(&e)) full = (de->code() & 0xff) == SQLITE_FULL;
    return full ? fmt::format(fmt::runtime(msg::disk_full), e.what()) : std::string(e.what());
}

// The first start over a moved folder: takes the old folder's data as its server left them.
void take_moved_data(const fs::path& data_dir, const fs::path& source_db) {
    const fs::path from = source_db.parent_path();
    auto keep_database_here = [&] {
        if (auto ec = keep_database_at_hand(data_dir, data_dir / copy_temp_name()))
            throw DataFolderError(fmt::format(fmt::runtime(msg::note_failed), id_counters_note_path(data_dir).string(),
                                              cause_of(std::system_error(ec))));
        MoveRecord::forget(data_dir);
    };
    if (auto why = unreadable(from, source_db, data_dir)) {
        log()->warn(fmt::runtime(msg::not_taken_log), path_text(from), *why);
        keep_database_here();
        return;
    }
    const fs::path temp = data_dir / copy_temp_name();
    try {
        // The files first, so that the database that comes then never names one the folder
        // lacks; what the old folder lost goes once that database is in place.
        MoveRecord record(data_dir);
        Carrier(from, data_dir, &record, /*take=*/true).carry_all();
        record.flush();
        copy_database_file(source_db, temp);
        replace_unopened_database(data_dir, temp);
        // A name missing from a folder that went away meanwhile (unplugged) is no deletion.
        if (auto why = unreadable(from, source_db, data_dir)) throw std::runtime_error(*why);
        remove_lost_names(from, data_dir, record);
    } catch (const std::exception& e) {
        remove_database_temp(temp);
        throw DataFolderError(fmt::format(fmt::runtime(msg::take_failed), path_text(from), cause_of(e)));
    }
    keep_database_here();
    log()->info(fmt::runtime(msg::taken_log), path_text(from));
}

// Puts a fresh copy of the live database in place of target's data.db (install_database_copy).
void write_database_copy(AppState& state, const fs::path& target) {
    const fs::path temp = target / copy_temp_name();
    try {
        {
            auto db = state.lock_db();
            db->exec("VACUUM INTO ?1", path_text(temp));
        }
        if (auto ec = file_io::flush_path(temp)) fail(ec, msg::copy_failed, temp);
        if (auto ec = install_database_copy(target, temp)) fail(ec, msg::rename_failed, temp);
    } catch (...) {
        remove_database_temp(temp);
        throw;
    }
}

}  // namespace

CarriedCounts move_data_into(AppState& state, const fs::path& target) {
    const fs::path source_db = fs::absolute(state.data_dir / database_file_name);
    // A repeat of a move whose data the target's first start has not taken yet goes on with the
    // record of the earlier one; any other starts afresh: what the target holds is its own.
    if (moved_data_source(target) != source_db) MoveRecord::forget(target);
    MoveRecord record(target);
    record.open();
    // This server goes on with the current folder until it ends: the first start over the copy
    // takes the data (and the id counters) the current database holds by then. Noted before the
    // copy, so that a repeated move cut short still leaves the note for that start.
    if (auto ec = write_id_counters_note(target, {}, source_db, target / copy_temp_name(), /*take_data=*/true))
        fail(ec, msg::note_failed, id_counters_note_path(target));
    write_database_copy(state, target);
    const CarriedCounts counts = Carrier(state.data_dir, target, &record, /*take=*/false).carry_all();
    record.flush();
    return counts;
}

void copy_missing_files(const fs::path& source, const fs::path& target, int depth, std::uint64_t& copied) {
    Carrier(source, target, nullptr, /*take=*/false).carry("", depth, copied, [](const fs::path&) { return true; });
}

void prepare_data_folder(const fs::path& data_dir) {
    try {
        settle_database_file(data_dir);
    } catch (const std::exception& e) {
        throw DataFolderError(fmt::format(fmt::runtime(msg::settle_failed), cause_of(e)));
    }
    if (const std::optional<fs::path> source = moved_data_source(data_dir)) take_moved_data(data_dir, *source);
}
