#include "server/files/data_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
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
#include "server/files/data_folder_testing.hpp"
#include "server/files/files.hpp"

namespace fs = std::filesystem;

namespace msg {
constexpr const char* kept_target_file_log = "目标文件夹里已有同名文件 {}（{} 字节，源文件 {} 字节），保留目标的文件，未复制";
constexpr const char* kept_target_name_log = "目标文件夹里的 {} 是目标自己的{}，保留，未复制原文件夹里同名的{}";
constexpr const char* taken_log = "已从原数据文件夹 {} 取回迁移后的数据";
constexpr const char* not_taken_log = "原数据文件夹 {} 无法读取，使用迁移时复制的数据: {}";
constexpr const char* part_not_taken_log = "原数据文件夹的 {} 无法读取，保留迁移时复制的文件: {}";
constexpr const char* set_aside_log = "数据库文件已另存为 {}";
constexpr const char* swap_completed_log = "完成上次中断的数据库替换: {}";
constexpr const char* put_back_log = "{} 不存在，放回另存的数据库 {}";
constexpr const char* the_same_folder = "与当前数据文件夹是同一个文件夹";
constexpr const char* not_a_database = "不是数据库文件";
constexpr const char* another_database = "不是迁移时复制的那个数据库";
constexpr const char* another_folder = "不是迁移时的那个文件夹";
constexpr const char* disk_full = "数据文件夹所在磁盘空间不足（{}）";
constexpr const char* take_failed = "从原数据文件夹 {} 取回迁移后的数据失败：{}";
constexpr const char* settle_failed = "整理数据库文件失败：{}";
constexpr const char* note_failed = "无法写入 {}";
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

// The kind of an entry as a move carries it: 'f' a regular file, 'd' a folder, 'l' a link; 0 for
// anything else, which is never carried.
char kind_of(const struct ::stat& st) {
    if (S_ISREG(st.st_mode)) return 'f';
    if (S_ISDIR(st.st_mode)) return 'd';
    if (S_ISLNK(st.st_mode)) return 'l';
    return 0;
}

const char* kind_word(char kind) {
    switch (kind) {
        case 'd': return "文件夹";
        case 'l': return "链接";
        default: return "文件";
    }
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
        s.kind = kind_of(st);
        s.ino = st.st_ino;
        s.size = static_cast<std::uint64_t>(st.st_size);
        s.sec = st.st_mtim.tv_sec;
        s.nsec = st.st_mtim.tv_nsec;
        return s;
    }
    bool operator==(const Seen&) const = default;
};

// Which folder of the old folder the move listed under a name: its device and inode.
struct FolderSeen {
    std::uint64_t dev = 0, ino = 0;
    bool operator==(const FolderSeen&) const = default;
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
// with what it saw of the source's file, and each folder of the source it listed, with its device
// and inode. Kept in a file of the target as records that each end in a NUL, which no name holds:
// "{kind} {inode} {size} {seconds} {nanoseconds} {name}" for a name, "s {device} {inode} {name}"
// for a folder listed (a record without these, of an earlier version, tells nothing of folders).
// A name is added before its copy is made, so that a copy the move made is never taken for the
// target's own. A later record of a name replaces an earlier one; a last record cut short is no
// record.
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
    // The folder of the source the move listed under rel, when it recorded one.
    const FolderSeen* folder(const std::string& rel) const {
        auto it = folders_.find(rel);
        return it == folders_.end() ? nullptr : &it->second;
    }
    // Whether the move took anything of the part: it listed it or copied a name from it.
    bool took_from(std::string_view part) const {
        const std::string prefix = std::string(part) + '/';
        auto it = names_.lower_bound(prefix);
        return folders_.contains(std::string(part)) || (it != names_.end() && it->first.starts_with(prefix));
    }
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
        write(fmt::format("{} {} {} {} {} {}", seen.kind, seen.ino, seen.size, seen.sec, seen.nsec, rel));
        names_[rel] = seen;
    }
    void add_folder(const std::string& rel, const struct ::stat& st) {
        const FolderSeen seen{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
        if (const FolderSeen* known = folder(rel); known && *known == seen) return;
        write(fmt::format("s {} {} {}", seen.dev, seen.ino, rel));
        folders_[rel] = seen;
    }
    // On disk, with the copies it names.
    void flush() {
        if (out_)
            if (auto ec = file_io::flush(out_.get())) fail(ec, msg::record_failed, file_);
    }
    // Asks no more: a start took what the move copied, or another move starts afresh.
    static void forget(const fs::path& data_dir) { (void)file_io::remove_file(data_dir / record_name); }

private:
    void write(const std::string& line) {
        open();
        if (auto ec = file_io::write_all(out_.get(), line + '\0')) fail(ec, msg::record_failed, file_);
    }
    void parse(std::string_view line) {
        if (line.size() < 2 || line[1] != ' ') return;
        const char kind = line[0];
        line.remove_prefix(2);
        auto number = [&line](auto& value) {
            auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
            if (ec != std::errc{} || end == line.data() + line.size() || *end != ' ') return false;
            line.remove_prefix(static_cast<std::size_t>(end - line.data()) + 1);
            return true;
        };
        if (kind == 's') {
            FolderSeen f;
            if (number(f.dev) && number(f.ino) && carried_name(line)) folders_[std::string(line)] = f;
            return;
        }
        Seen s;
        s.kind = kind;
        if (!number(s.ino) || !number(s.size) || !number(s.sec) || !number(s.nsec)) return;
        if (!carried_name(line) || (s.kind != 'f' && s.kind != 'd' && s.kind != 'l')) return;
        names_[std::string(line)] = s;
    }

    fs::path file_;
    file_io::Fd out_;
    bool found_ = false;
    std::map<std::string, Seen> names_;
    std::map<std::string, FolderSeen> folders_;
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

std::string stamp_now() { return now_local("%Y%m%d-%H%M%S"); }

// Sets aside data.db of data_dir with whatever journal, log and index files stand beside it, and
// with the row folders, which belong to it: under "{name}.old-{stamp}", or "-2", "-3" ... after
// the stamp where a name is taken, so that nothing set aside earlier is ever replaced. The row
// folders go first and the database last, so that a cut leaves the stamp to take up again
// (stamp_begun). SQLite brings the database to rest first, so that its file holds its log.
// With `only_beside` (the stamp of a set about to be put back), only what would stand in the way
// of that set goes aside: each name of which the set holds its own.
std::error_code set_database_aside(const fs::path& data_dir, const std::string& stamp,
                                   const std::optional<std::string>& only_beside = std::nullopt) {
    const fs::path current = data_dir / database_file_name;
    const fs::path beside = only_beside ? aside_path(data_dir, database_file_name, *only_beside) : fs::path();
    auto goes = [&](const fs::path& live, const fs::path& of_the_set) {
        return name_taken(live) && (!only_beside || name_taken(of_the_set));
    };
    if (goes(current, beside)) bring_database_to_rest(current);
    std::string chosen = stamp_begun(data_dir).value_or("");
    for (int n = 1; chosen.empty(); ++n) {
        std::string candidate = n == 1 ? stamp : fmt::format("{}-{}", stamp, n);
        if (stamp_free(data_dir, candidate)) chosen = std::move(candidate);
    }
    const fs::path aside = aside_path(data_dir, database_file_name, chosen);
    for (std::string_view folder : row_file_folders)
        if (goes(data_dir / folder, only_beside ? aside_path(data_dir, folder, *only_beside) : fs::path()))
            if (auto ec = file_io::rename_new_name(data_dir / folder, aside_path(data_dir, folder, chosen))) return ec;
    for (std::string_view suffix : database_companion_suffixes)
        if (goes(with_suffix(current, suffix), with_suffix(beside, suffix)))
            if (auto ec = file_io::rename_new_name(with_suffix(current, suffix), with_suffix(aside, suffix))) return ec;
    if (goes(current, beside)) {
        if (auto ec = file_io::rename_new_name(current, aside)) return ec;
        log()->info(fmt::runtime(msg::set_aside_log), aside.string());
    }
    return {};
}

// The incoming copy takes the name data.db, what stands there set aside first.
std::error_code complete_swap(const fs::path& data_dir) {
    if (auto ec = set_database_aside(data_dir, stamp_now())) return ec;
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
// folders set aside with it (a run cut short between the set-aside and the copy, or data.db
// deleted by hand), so that a start never creates an empty database beside the real one. What
// stands live in place of that set's own folders and companions (those of a database deleted by
// hand) goes aside first, under a stamp of its own, so that every row names its own file. A
// folder without any of them stays as it is.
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
    if (auto ec = set_database_aside(data_dir, stamp_now(), *stamp)) fail(ec, msg::rename_failed, data_dir);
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
// recorded first); with `take`, a name the move copied is brought up to date: copied again where
// its file in `from` changed since, and where `from` holds it now in another kind (a folder where
// the move copied a file, or the other way round), what the move put there goes and the name is
// copied as `from` holds it. Any other name `to` holds stays its own, a link too: nothing is
// written, replaced or removed through a link of `to`, the name of `from` there is skipped
// (logged where the kinds differ), as links of `from` are copied as links and never entered.
class Carrier {
public:
    // Without a record nothing is taken for a copy of the move's: every name `to` holds is its own.
    // The parts named in `skipped` are left as they are.
    Carrier(const fs::path& from, const fs::path& to, MoveRecord* record, bool take,
            std::set<std::string, std::less<>> skipped = {})
        : from_(from), to_(to), record_(record), take_(take), skipped_(std::move(skipped)) {}

    CarriedCounts carry_all() {
        const fs::path config_from = from_ / "config.json", config_to = to_ / "config.json";
        if (is_real_file(config_from))
            if (auto ec = file_io::copy_file_via(config_from, config_to, to_ / copy_temp_name(), file_io::Place::replace);
                ec && ec != std::errc::no_such_file_or_directory)
                fail(ec, msg::copy_failed, config_from);
        CarriedCounts counts;
        for (std::string_view folder : row_file_folders) {
            std::uint64_t uncounted = 0;
            carry_part(folder, uncounted, any_entry);
        }
        carry_part(backups_folder, counts.backups, backup_file);
        carry_part(files_area_folder, counts.files, any_entry);
        return counts;
    }

    // The tree `rel` of `from` (relative to both folders; "" for the folders themselves), a real
    // folder, into the folder `rel` of `to` (created when missing), folders down to
    // max_copy_depth - depth levels. A move records the folders of `from` it lists.
    void carry(const std::string& rel, int depth, std::uint64_t& copied, bool (*wanted)(const fs::path&)) {
        if (depth >= max_copy_depth) return;
        const fs::path source = rel.empty() ? from_ : from_ / rel, target = rel.empty() ? to_ : to_ / rel;
        struct ::stat folder {};
        if (::lstat(source.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) return;
        if (record_ && !take_) record_->add_folder(rel, folder);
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
            carry_name(rel.empty() ? name : rel + "/" + name, depth + 1, copied, any_entry);
        }
    }

private:
    static bool any_entry(const fs::path&) { return true; }
    static bool backup_file(const fs::path& p) {
        const std::string name = p.filename().native();
        return name.size() > 2 && name.ends_with(".db") && is_real_file(p);
    }
    void note(const std::string& rel, const Seen& seen) {
        if (record_) record_->add(rel, seen);
    }

    // A part of `from`, when it is a real folder there.
    void carry_part(std::string_view part, std::uint64_t& copied, bool (*wanted)(const fs::path&)) {
        if (!skipped_.contains(part) && is_real_folder(from_ / part)) carry_name(std::string(part), 0, copied, wanted);
    }

    // The name `rel` of `from`: a folder carried at `depth` (its entries those `wanted`), a file
    // or a link copied (counted in `copied`).
    void carry_name(const std::string& rel, int depth, std::uint64_t& copied, bool (*wanted)(const fs::path&)) {
        const fs::path source = from_ / rel, dest = to_ / rel;
        struct ::stat own {};
        if (::lstat(source.c_str(), &own) != 0) {
            if (errno == ENOENT) return;  // gone before its turn
            fail(file_io::errno_code(), msg::copy_failed, source);
        }
        const char kind = kind_of(own);
        if (kind == 0) return;
        struct ::stat kept {};
        bool held = ::lstat(dest.c_str(), &kept) == 0;
        if (held && kind_of(kept) != kind) {
            if (!make_way(rel, kept, kind)) return;
            held = false;
        }
        if (kind == 'd') carry(rel, depth, copied, wanted);
        else if (carry_entry(source, dest, rel, own, held ? &kept : nullptr)) ++copied;
    }

    // `to` holds rel (`kept`) in another kind than `from` holds it now (`kind`). Where a take finds
    // there what the move put there, that goes (true); anything else is the target's own and stays.
    bool make_way(const std::string& rel, const struct ::stat& kept, char kind) {
        const fs::path dest = to_ / rel;
        const Seen* copied = record_ ? record_->find(rel) : nullptr;
        if (!copied) {
            log()->warn(fmt::runtime(msg::kept_target_name_log), path_text(dest), kind_word(kind_of(kept)),
                        kind_word(kind));
            return false;
        }
        // A repeat of the move leaves it to the take.
        if (!take_ || copied->kind != kind_of(kept)) return false;
        std::error_code ec;
        if (S_ISDIR(kept.st_mode)) fs::remove_all(dest, ec);
        else ec = file_io::remove_file(dest);
        if (ec) fail(ec, msg::remove_failed, dest);
        return true;
    }

    // A file or a link of `from`, where `to` holds nothing of its name (kept: nothing) or the same
    // kind. True when copied.
    bool carry_entry(const fs::path& source, const fs::path& dest, const std::string& rel, const struct ::stat& own,
                     const struct ::stat* kept) {
        const Seen seen = Seen::of(own);
        if (S_ISLNK(own.st_mode)) {
            if (kept) return false;
            note(rel, seen);
            std::error_code ec;
            fs::copy_symlink(source, dest, ec);
            if (ec == std::errc::no_such_file_or_directory) return false;
            if (ec) fail(ec, msg::copy_failed, source);
            return true;
        }
        if (kept) {
            const Seen* copied = record_ ? record_->find(rel) : nullptr;
            bool changed_since = false;
            if (take_) {
                if (copied) changed_since = !(*copied == seen);
                // A move of an earlier version kept no record: a row folder's file newer in the
                // old folder is taken then (a template replaced after the move).
                else if (record_ && !record_->found() && in_row_folder(rel))
                    changed_since = std::tie(own.st_mtim.tv_sec, own.st_mtim.tv_nsec) >
                                    std::tie(kept->st_mtim.tv_sec, kept->st_mtim.tv_nsec);
            }
            if (!changed_since) {
                if (!copied && kept->st_size != own.st_size)
                    log()->warn(fmt::runtime(msg::kept_target_file_log), path_text(dest),
                                static_cast<std::int64_t>(kept->st_size), static_cast<std::int64_t>(own.st_size));
                return false;
            }
        }
        // A new name is recorded before its copy, so that the copy is never taken for the
        // target's own; a replaced one after it, so that a cut replacement is made again.
        if (!kept) note(rel, seen);
        std::error_code ec = file_io::copy_file_via(source, dest, dest.parent_path() / copy_temp_name(),
                                                    kept ? file_io::Place::replace : file_io::Place::only_if_free);
        if (!ec) {
            if (kept) note(rel, seen);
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
    std::set<std::string, std::less<>> skipped_;
};

// ---- the first start over a moved folder ------------------------------------------------

// What the old folder shows of the folders the move listed there. A folder counts only when it
// can be read as the move saw it: a real folder, the one the move listed under its name (the same
// device and inode, where the move recorded them), not another disk mounted or unmounted there
// nor another folder put in its place.
class OldFolder {
public:
    OldFolder(const fs::path& from, const MoveRecord& record) : from_(from), record_(record) {}

    // Why the folder rel of the old folder does not count; nothing when it does.
    const std::optional<std::string>& unreadable(const std::string& rel) {
        auto [it, added] = looked_.try_emplace(rel);
        if (added) it->second = look(rel);
        return it->second;
    }

    // Whether the old folder shows that rel, a name the move copied, is gone: a folder of it that
    // counts lacks the next part of rel, or holds there a file or a link where rel goes on below.
    // A part (the file area, the backups, a row folder) is never shown gone: one missing is one
    // that cannot be read.
    bool shows_gone(const std::string& rel) {
        std::size_t end = rel.find('/');
        if (end == std::string::npos || unreadable(rel.substr(0, end))) return false;
        for (;;) {
            const std::size_t next_end = rel.find('/', end + 1);
            const std::string next = rel.substr(0, next_end);
            struct ::stat st {};
            if (::lstat((from_ / next).c_str(), &st) != 0) return errno == ENOENT;
            if (next_end == std::string::npos) return false;
            if (!S_ISDIR(st.st_mode)) return true;
            if (unreadable(next)) return false;
            end = next_end;
        }
    }

private:
    std::optional<std::string> look(const std::string& rel) const {
        const fs::path folder = from_ / rel;
        struct ::stat st {};
        if (::lstat(folder.c_str(), &st) != 0) return file_io::errno_code().message();
        if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory).message();
        const FolderSeen* seen = record_.folder(rel);
        if (seen && !(*seen == FolderSeen{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)}))
            return std::string(msg::another_folder);
        return std::nullopt;
    }

    const fs::path& from_;
    const MoveRecord& record_;
    std::map<std::string, std::optional<std::string>> looked_;
};

// The parts of the old folder that the take does not take from: those the move took anything
// from that do not count now (each logged with why). Nor are their names taken for deletions
// (OldFolder::shows_gone): they stay as the move copied them.
std::set<std::string, std::less<>> unreadable_parts(const fs::path& from, const MoveRecord& record) {
    std::vector<std::string_view> parts(row_file_folders.begin(), row_file_folders.end());
    parts.insert(parts.end(), {backups_folder, files_area_folder});
    OldFolder old(from, record);
    std::set<std::string, std::less<>> skipped;
    for (std::string_view part : parts) {
        if (!record.took_from(part)) continue;
        if (const auto& why = old.unreadable(std::string(part))) {
            log()->warn(fmt::runtime(msg::part_not_taken_log), path_text(from / part), *why);
            skipped.emplace(part);
        }
    }
    return skipped;
}

// Removes from `to` each name the move copied that the old folder shows gone (deleted or renamed
// away by its server after the copy), a folder the move created with what is in it, never
// through a link of `to`.
void remove_lost_names(const fs::path& from, const fs::path& to, const MoveRecord& record) {
    OldFolder old(from, record);
    std::map<std::string, bool> real_folders;  // of `to`, by name
    auto under_real_folders = [&](const std::string& rel) {
        for (std::size_t end = rel.find('/'); end != std::string::npos; end = rel.find('/', end + 1)) {
            auto [it, added] = real_folders.try_emplace(rel.substr(0, end));
            struct ::stat st {};
            if (added) it->second = ::lstat((to / it->first).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
            if (!it->second) return false;
        }
        return true;
    };
    for (const auto& [rel, seen] : record.names()) {
        if (!old.shows_gone(rel) || !under_real_folders(rel)) continue;
        const fs::path target = to / rel;
        std::error_code ec;
        if (seen.kind == 'd') fs::remove_all(target, ec);
        else ec = file_io::remove_file(target);
        if (ec && ec != std::errc::no_such_file_or_directory) fail(ec, msg::remove_failed, target);
    }
}

// Why the old folder cannot be read, when it cannot: gone, unmounted, refused, its database no
// database, or not a later state of the one the move copied (it lacks the mark of the move's
// copy, data_dir's database); nothing when it can.
std::optional<std::string> unreadable(const fs::path& from, const fs::path& source_db, const fs::path& data_dir) {
    std::error_code ec;
    if (fs::equivalent(from, data_dir, ec)) return msg::the_same_folder;
    if (!folder_entries(from, &ec)) return ec.message();
    file_io::Fd in;
    if (auto failure = file_io::open_for_reading(source_db, in)) return failure.message();
    if (!is_database_file(source_db)) return msg::not_a_database;
    try {
        if (database_mark_of(source_db) != database_mark_of(data_dir / database_file_name)) return msg::another_database;
    } catch (const sql::Error& e) {
        return e.what();
    }
    return std::nullopt;
}

bool disk_full(int code) { return code == ENOSPC || code == EDQUOT; }

// Whether the disk of `folder` has no room left: no block or no inode free.
bool no_room_on(const fs::path& folder) {
    struct ::statvfs st {};
    return ::statvfs(folder.c_str(), &st) == 0 && (st.f_bavail == 0 || st.f_favail == 0);
}

// The cause of a failure in data_dir as the office reads it: a full disk is named as such. SQLite
// does not say why it could not create a file (its database copy, a journal): with no room left
// on data_dir's disk, that is why.
std::string cause_of(const std::exception& e, const fs::path& data_dir) {
    bool full = false;
    if (const auto* se = dynamic_cast<const std::system_error*>(&e)) full = disk_full(se->code().value());
    if (const auto* de = dynamic_cast<const sql::Error*>(&e)) {
        const int primary = de->code() & 0xff;
        full = primary == SQLITE_FULL || ((primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR) && no_room_on(data_dir));
    }
    return full ? fmt::format(fmt::runtime(msg::disk_full), e.what()) : std::string(e.what());
}

// ---- test entry point (server/files/data_folder_testing.hpp) ----

std::mutex take_hook_mutex;
std::function<void()>& take_copied_hook() {
    static std::function<void()> hook;
    return hook;
}

void test_take_copied() {
    std::function<void()> hook;
    {
        std::lock_guard lock(take_hook_mutex);
        hook = take_copied_hook();
    }
    if (hook) hook();
}

// The first start over a moved folder: takes the old folder's data as its server left them.
void take_moved_data(const fs::path& data_dir, const fs::path& source_db) {
    const fs::path from = source_db.parent_path();
    auto keep_database_here = [&] {
        if (auto ec = keep_database_at_hand(data_dir, data_dir / copy_temp_name()))
            throw DataFolderError(fmt::format(
                "{}：{}", fmt::format(fmt::runtime(msg::note_failed), id_counters_note_path(data_dir).string()),
                cause_of(std::system_error(ec), data_dir)));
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
        const auto skipped = unreadable_parts(from, record);
        Carrier(from, data_dir, &record, /*take=*/true, skipped).carry_all();
        record.flush();
        copy_database_file(source_db, temp);
        replace_unopened_database(data_dir, temp);
        test_take_copied();
        // A name missing from a folder that went away meanwhile (unplugged) is no deletion.
        if (auto why = unreadable(from, source_db, data_dir)) throw std::runtime_error(*why);
        remove_lost_names(from, data_dir, record);
    } catch (const std::exception& e) {
        // The cause is read while what failed still takes its room.
        const std::string cause = cause_of(e, data_dir);
        remove_database_temp(temp);
        throw DataFolderError(fmt::format(fmt::runtime(msg::take_failed), path_text(from), cause));
    }
    keep_database_here();
    log()->info(fmt::runtime(msg::taken_log), path_text(from));
}

// Puts a fresh copy of the live database in place of target's data.db (install_database_copy),
// the database marked first, so that the copy and every later state of it carry one mark.
void write_database_copy(AppState& state, const fs::path& target) {
    const fs::path temp = target / copy_temp_name();
    try {
        {
            auto db = state.lock_db();
            mark_database(*db);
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

UseTestTakeCopiedHook::UseTestTakeCopiedHook(std::function<void()> hook) {
    std::lock_guard lock(take_hook_mutex);
    previous_ = std::exchange(take_copied_hook(), std::move(hook));
}
UseTestTakeCopiedHook::~UseTestTakeCopiedHook() {
    std::lock_guard lock(take_hook_mutex);
    take_copied_hook() = std::move(previous_);
}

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
        throw DataFolderError(fmt::format(fmt::runtime(msg::settle_failed), cause_of(e, data_dir)));
    }
    if (const std::optional<fs::path> source = moved_data_source(data_dir)) take_moved_data(data_dir, *source);
}
