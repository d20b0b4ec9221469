#include "server/core/db.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <unordered_map>

#include <openssl/rand.h>
#include <unicode/normalizer2.h>
#include <unicode/translit.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include "common/file_io.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/format.hpp"
#include "common/text.hpp"

namespace fs = std::filesystem;

namespace {

auto& log() {
    static auto lg = logging::get("app_lib::server::db");
    return lg;
}

constexpr int open_flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

// SQLite only sees UTF-8 file names; a NUL would silently cut the name short.
bool usable_db_path(const fs::path& file) {
    const std::string& s = file.native();
    return !s.empty() && s.find('\0') == std::string::npos && text::is_valid_utf8(s);
}

void check_db_path(const fs::path& file) {
    if (!usable_db_path(file))
        throw sql::Error(SQLITE_CANTOPEN, "invalid database path (not UTF-8 or contains NUL)");
}

// Debian's SQLite leaves foreign keys off and may differ on recursive triggers; the schema relies
// on enforced references and on triggers that do not re-fire, so every connection sets both.
void set_connection_invariants(sql::Connection& conn) {
    conn.exec_script("PRAGMA foreign_keys=ON");
    conn.exec_script("PRAGMA recursive_triggers=OFF");
}

// ---- pinyin -------------------------------------------------------------------------------

// Readings of single characters from ICU's Han-Latin transliterator. The transliterator is slow
// and not safe for concurrent use, so each character is converted once and kept, all behind one
// mutex.
class PinyinTable {
public:
    static PinyinTable& instance() {
        static PinyinTable table;
        return table;
    }

    std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }

    // The reading of c ("" when none); the caller holds lock().
    const std::string& reading_locked(char32_t c) {
        auto it = cache_.find(c);
        if (it != cache_.end()) return it->second;
        return cache_.emplace(c, convert(c)).first->second;
    }

private:
    std::string convert(char32_t c) {
        if (!han_latin_ && !init_failed_) {
            UErrorCode status = U_ZERO_ERROR;
            han_latin_.reset(icu::Transliterator::createInstance("Han-Latin", UTRANS_FORWARD, status));
            if (U_FAILURE(status) || !han_latin_) {
                han_latin_.reset();
                init_failed_ = true;
                log()->error("拼音转换器不可用: {}", u_errorName(status));
            }
        }
        if (!han_latin_) return {};
        icu::UnicodeString s(static_cast<UChar32>(c));
        han_latin_->transliterate(s);
        return toneless(s);
    }

    // Lower case a-z with tone marks removed; the diaeresis of ü and the circumflex of ê stay.
    // Anything else in the transliteration (the character itself, brackets) means no reading.
    static std::string toneless(const icu::UnicodeString& latin) {
        UErrorCode status = U_ZERO_ERROR;
        const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
        if (U_FAILURE(status)) return {};
        icu::UnicodeString decomposed = nfd->normalize(latin, status);
        if (U_FAILURE(status)) return {};
        std::string out;
        UChar32 base = 0;
        for (int32_t i = 0; i < decomposed.length();) {
            UChar32 ch = decomposed.char32At(i);
            i += U16_LENGTH(ch);
            if (u_charType(ch) == U_NON_SPACING_MARK) {
                if (ch == 0x0308 && base == 'u') {
                    out.back() = '\xC3';
                    out.push_back('\xBC');  // ü
                    base = 0;
                } else if (ch == 0x0302 && base == 'e') {
                    out.back() = '\xC3';
                    out.push_back('\xAA');  // ê
                    base = 0;
                }
                continue;
            }
            ch = u_tolower(ch);
            if (ch < 'a' || ch > 'z') return {};
            out.push_back(static_cast<char>(ch));
            base = ch;
        }
        return out;
    }

    std::mutex mutex_;
    std::unique_ptr<icu::Transliterator> han_latin_;
    bool init_failed_ = false;
    std::unordered_map<char32_t, std::string> cache_;
};

bool may_have_reading(char32_t c) {
    if (c < 0x80) return false;
    UErrorCode status = U_ZERO_ERROR;
    return uscript_getScript(static_cast<UChar32>(c), &status) == USCRIPT_HAN && U_SUCCESS(status);
}

void pinyin_index_function(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    if (argc != 1 || sqlite3_value_type(argv[0]) != SQLITE_TEXT) {
        sqlite3_result_text(ctx, "", 0, SQLITE_STATIC);
        return;
    }
    const unsigned char* p = sqlite3_value_text(argv[0]);
    if (!p) {
        sqlite3_result_error_nomem(ctx);
        return;
    }
    std::string_view value(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_value_bytes(argv[0])));
    if (!text::is_valid_utf8(value)) {
        sqlite3_result_text(ctx, "", 0, SQLITE_STATIC);
        return;
    }
    try {
        std::string tokens = pinyin_tokens(value);
        sqlite3_result_text64(ctx, tokens.data(), tokens.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } catch (const std::bad_alloc&) {
        sqlite3_result_error_nomem(ctx);
    } catch (...) {
        sqlite3_result_text(ctx, "", 0, SQLITE_STATIC);
    }
}

// ---- token secret -------------------------------------------------------------------------

std::string read_whole_file(const fs::path& file) {
    file_io::Fd in;
    if (auto ec = file_io::open_for_reading(file, in)) throw std::system_error(ec, "cannot open " + file.string());
    std::string content;
    if (auto ec = file_io::read_all(in.get(), content)) throw std::system_error(ec, "cannot read " + file.string());
    return content;
}

// The stored secret when the file is usable as it is.
std::optional<std::string> usable_secret(const std::string& content) {
    if (content.starts_with("\xEF\xBB\xBF")) return std::nullopt;  // the parser would skip a BOM
    auto j = nlohmann::json::parse(content, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    auto it = j.find("jwtSecret");
    if (it == j.end() || !it->is_string()) return std::nullopt;
    auto secret = it->get<std::string>();
    if (secret.empty()) return std::nullopt;  // an empty HMAC key would sign with nothing
    return secret;
}

std::string random_hex_secret() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for the token secret");
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * sizeof bytes);
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0f]);
    }
    return out;
}

// Writes the file through a temporary file (mode 0600) renamed over the old one, so that the
// secret is never readable by others, not even for a moment, and a failed write leaves no half
// file behind.
void write_secret_file(const fs::path& file, const std::string& content) {
    if (auto ec = file_io::replace_file(file, content, 0600)) throw std::system_error(ec, "cannot write " + file.string());
}

// ---- ids that only grow ----------------------------------------------------------------

constexpr const char* id_counters_note_name = ".id-counters.json";

void keep_larger(IdCounters& counters, const std::string& name, std::int64_t seq) {
    auto [it, added] = counters.emplace(name, seq);
    if (!added) it->second = std::max(it->second, seq);
}

bool has_sequence_table(ReadDb& conn) {
    return conn.one<std::int64_t>("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'sqlite_sequence'")
        .has_value();
}

// A note as written: its counters, the database file whose counters it asks for too, and
// whether the first start takes that file's data.
struct IdCountersNote {
    IdCounters counters;
    std::optional<fs::path> from;
    bool take = false;
};

// Nothing when there is no note; the error when it cannot be read or parsed (it stays as it is).
std::optional<IdCountersNote> read_note_file(const fs::path& data_dir, std::error_code& ec) {
    ec.clear();
    const auto content = file_io::read_file(id_counters_note_path(data_dir), ec);
    if (!content) {
        if (ec == std::errc::no_such_file_or_directory) ec.clear();
        return std::nullopt;
    }
    const auto j = nlohmann::json::parse(*content, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        ec = std::make_error_code(std::errc::illegal_byte_sequence);
        return std::nullopt;
    }
    IdCountersNote note;
    if (auto it = j.find("counters"); it != j.end() && it->is_object())
        for (const auto& [name, seq] : it->items())
            if (seq.is_number_integer()) keep_larger(note.counters, name, seq.get<std::int64_t>());
    if (auto it = j.find("from"); it != j.end() && it->is_string()) note.from = it->get<std::string>();
    if (auto it = j.find("take"); it != j.end() && it->is_boolean()) note.take = it->get<bool>();
    return note;
}

std::error_code write_note_file(const fs::path& data_dir, const IdCountersNote& note, const fs::path& temp) {
    nlohmann::json j = {{"counters", note.counters}};
    if (note.from) j["from"] = note.from->string();
    if (note.take) j["take"] = true;
    return file_io::replace_file(id_counters_note_path(data_dir),
                                 j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), 0600, temp);
}

// The counters of the database file `from`; false (logged) when it cannot be read.
bool add_counters_of(const fs::path& from, IdCounters& counters) {
    try {
        check_db_path(from);
        // Read-write, never created: a read-only connection would leave a log and its index
        // behind in a folder that is not ours any more.
        ReadDb other(sql::Connection::open(from, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX));
        other.busy_timeout(db_busy_timeout_ms);
        for (const auto& [name, seq] : read_id_counters(other)) keep_larger(counters, name, seq);
        return true;
    } catch (const sql::Error& e) {
        log()->warn("无法读取数据库 {} 的编号计数，下次启动时再试: {}", from.string(), e.what());
        return false;
    }
}

// Removes the note, once every commit of conn's database is in its file and on disk. With
// synchronous NORMAL the log's commits reach the disk only as a checkpoint copies them (SQLite
// flushes the log before it copies and the file once the copy is complete), so the checkpoint
// does it; nothing here opens the database's files beside SQLite.
void remove_id_counters_note(WriteDb& conn, const fs::path& data_dir) {
    int log_frames = -1, copied_frames = -1;
    const int rc = conn.checkpoint(SQLITE_CHECKPOINT_FULL, &log_frames, &copied_frames);
    if (rc != SQLITE_OK || copied_frames < log_frames) {
        log()->error("数据库写回磁盘未完成（{}，{}/{}），编号计数记录保留到下次启动", sqlite3_errstr(rc),
                     copied_frames, log_frames);
        return;
    }
    ::unlink(id_counters_note_path(data_dir).c_str());
}

bool raise_id_counters_logged(WriteDb& conn, const IdCounters& floor) {
    try {
        raise_id_counters(conn, floor);
        return true;
    } catch (const sql::Error& e) {
        log()->error("提高编号计数失败，记录保留到下次启动: {}", e.what());
        return false;
    }
}

}  // namespace

// ---- ids that only grow ----------------------------------------------------------------

IdCounters read_id_counters(ReadDb& conn) {
    IdCounters counters;
    if (!has_sequence_table(conn)) return counters;
    auto st = conn.query("SELECT name, seq FROM sqlite_sequence");
    while (st.step())
        if (st.column_type(0) == SQLITE_TEXT && st.column_type(1) == SQLITE_INTEGER)
            keep_larger(counters, st.text(0), st.i64(1));
    return counters;
}

void raise_id_counters(WriteDb& conn, const IdCounters& floor) {
    if (floor.empty() || !has_sequence_table(conn)) return;
    sql::Transaction tx(conn, sql::Transaction::Mode::immediate);
    for (const auto& [name, seq] : floor) {
        if (conn.exec("UPDATE sqlite_sequence SET seq = ?2 WHERE name = ?1 AND seq < ?2", name, seq) > 0) continue;
        if (!conn.one<std::int64_t>("SELECT 1 FROM sqlite_sequence WHERE name = ?1", name))
            conn.exec("INSERT INTO sqlite_sequence (name, seq) VALUES (?1, ?2)", name, seq);
    }
    tx.commit();
}

fs::path id_counters_note_path(const fs::path& data_dir) { return data_dir / id_counters_note_name; }

std::error_code write_id_counters_note(const fs::path& data_dir, const IdCounters& counters,
                                       const std::optional<fs::path>& from, const fs::path& temp, bool take_data) {
    // A note already there (a start that could not read its `from`) keeps what it asks for.
    std::error_code ignored;
    IdCountersNote note = read_note_file(data_dir, ignored).value_or(IdCountersNote{});
    for (const auto& [name, seq] : counters) keep_larger(note.counters, name, seq);
    if (from) note.from = from;
    note.take = note.take || take_data;
    return write_note_file(data_dir, note, temp);
}

std::optional<fs::path> moved_data_source(const fs::path& data_dir) {
    std::error_code ec;
    auto note = read_note_file(data_dir, ec);
    if (!note || !note->take || !note->from) return std::nullopt;
    return note->from;
}

std::error_code keep_database_at_hand(const fs::path& data_dir, const fs::path& temp) {
    std::error_code ec;
    auto note = read_note_file(data_dir, ec);
    if (!note || !note->take) return ec;
    note->take = false;
    return write_note_file(data_dir, *note, temp);
}

bool apply_id_counters_note(WriteDb& conn, const fs::path& data_dir, const std::function<void()>& upgrade) {
    std::error_code ec;
    std::optional<IdCountersNote> note = read_note_file(data_dir, ec);
    if (ec)
        log()->error("编号计数记录 {} 无法读取，已保留: {}", id_counters_note_path(data_dir).string(), ec.message());
    if (!note) {
        upgrade();
        return !ec;
    }
    const bool from_read = !note->from || add_counters_of(*note->from, note->counters);
    const bool before = raise_id_counters_logged(conn, note->counters);
    upgrade();
    const bool raised = raise_id_counters_logged(conn, note->counters) && before;
    if (raised && from_read) remove_id_counters_note(conn, data_dir);
    return raised;
}

// ---- database files that no connection of this process has open --------------------------

bool is_database_file(const fs::path& file) {
    static constexpr std::string_view header("SQLite format 3\0", 16);
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(file, ec))) return false;
    file_io::Fd in;
    if (file_io::open_for_reading(file, in, /*follow_links=*/false)) return false;
    char head[16];
    return ::read(in.get(), head, sizeof head) == static_cast<ssize_t>(sizeof head) && std::string_view(head, 16) == header;
}

void bring_database_to_rest(const fs::path& file) {
    if (!is_database_file(file)) return;
    try {
        check_db_path(file);
        sql::Connection conn = sql::Connection::open(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
        conn.busy_timeout(db_busy_timeout_ms);
        (void)conn.one<std::int64_t>("PRAGMA schema_version");
    } catch (const sql::Error& e) {
        log()->warn("数据库文件 {} 无法整理，原样保留: {}", file.string(), e.what());
    }
}

void copy_database_file(const fs::path& from, const fs::path& temp) {
    check_db_path(from);
    check_db_path(temp);
    {
        sql::Connection source = sql::Connection::open(from, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
        source.busy_timeout(db_busy_timeout_ms);
        set_connection_invariants(source);
        source.exec("VACUUM INTO ?1", temp.string());
    }
    if (auto ec = file_io::flush_path(temp)) throw std::system_error(ec, "cannot flush " + temp.string());
}

std::int32_t database_mark_of(const fs::path& file) {
    check_db_path(file);
    // Read-write, never created, as copy_database_file opens it: a log a kill left is read too.
    ReadDb conn(sql::Connection::open(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX));
    conn.busy_timeout(db_busy_timeout_ms);
    return database_mark(conn);
}

// ---- the mark of a database -------------------------------------------------------------

std::int32_t database_mark(ReadDb& conn) {
    return static_cast<std::int32_t>(conn.one<std::int64_t>("PRAGMA application_id").value_or(0));
}

void set_database_mark(WriteDb& conn, std::int32_t mark) {
    conn.exec_script("PRAGMA application_id=" + std::to_string(mark));
}

void mark_database(WriteDb& conn) {
    if (database_mark(conn) != 0) return;
    std::int32_t mark = 0;
    while (mark == 0)
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&mark), sizeof mark) != 1)
            throw std::runtime_error("no random bytes for the database's mark");
    set_database_mark(conn, mark);
}

// ---- connections --------------------------------------------------------------------------

WriteDb open_database(const fs::path& data_dir) {
    fs::path file = data_dir / "data.db";
    check_db_path(file);
    WriteDb conn(sql::Connection::open(file, open_flags));
    conn.busy_timeout(db_busy_timeout_ms);
    conn.exec_script("PRAGMA journal_mode=WAL");
    set_connection_invariants(conn);
    conn.exec_script("PRAGMA synchronous=NORMAL");
    conn.exec_script("PRAGMA busy_timeout=5000");
    conn.exec_script("PRAGMA cache_size=-16000");
    conn.exec_script("PRAGMA temp_store=MEMORY");
    conn.exec_script("PRAGMA journal_size_limit=" + std::to_string(wal_restart_bytes));
    conn.stop_own_checkpoints();
    register_pinyin_index(conn);
    apply_id_counters_note(conn, data_dir, [&] { run_migrations(conn); });
    return conn;
}

ReadDb open_read_connection(const fs::path& data_dir) {
    fs::path file = data_dir / "data.db";
    check_db_path(file);
    // Read-write at the file level, so that the connection takes part in the WAL index like
    // the writer; query_only refuses every change all the same.
    ReadDb conn(sql::Connection::open(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX));
    conn.busy_timeout(db_busy_timeout_ms);
    set_connection_invariants(conn);
    conn.exec_script("PRAGMA synchronous=NORMAL");
    conn.exec_script("PRAGMA cache_size=-2000");
    conn.exec_script("PRAGMA temp_store=MEMORY");
    conn.exec_script("PRAGMA query_only=ON");
    return conn;
}

WriteDb open_independent_connection(const fs::path& path) {
    check_db_path(path);
    WriteDb conn(sql::Connection::open(path, open_flags));
    conn.busy_timeout(db_busy_timeout_ms);
    set_connection_invariants(conn);
    return conn;
}

bool peek_login_required(const fs::path& data_dir) {
    try {
        fs::path file = data_dir / "data.db";
        std::error_code ec;
        if (!usable_db_path(file) || !fs::exists(file, ec) || ec) return false;
        sql::Connection conn = sql::Connection::open(file, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
        conn.busy_timeout(db_busy_timeout_ms);
        set_connection_invariants(conn);
        auto st = conn.query("SELECT value FROM system_settings WHERE key = 'loginRequired'");
        if (!st.step() || st.column_type(0) != SQLITE_TEXT) return false;
        std::string value = st.text(0);
        return value == "true" || value == "1";
    } catch (...) {
        return false;
    }
}

// ---- pinyin -------------------------------------------------------------------------------

void register_pinyin_index(sql::Connection& conn) {
    int rc = sqlite3_create_function_v2(conn.handle(), "pinyin_index", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                        nullptr, pinyin_index_function, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) conn.fail(rc);
}

std::string pinyin_tokens(std::string_view input) {
    std::string out, initials, full;
    auto flush = [&] {
        if (initials.empty()) return;
        if (!out.empty()) out.push_back(' ');
        out += initials;
        out.push_back(' ');
        out += full;
        initials.clear();
        full.clear();
    };
    auto& table = PinyinTable::instance();
    std::unique_lock<std::mutex> lock;  // taken at the first character that may have a reading
    for (std::size_t i = 0; i < input.size();) {
        char32_t c = text::next_char(input, i);
        const std::string* reading = nullptr;
        if (may_have_reading(c)) {
            if (!lock.owns_lock()) lock = table.lock();
            const std::string& r = table.reading_locked(c);
            if (!r.empty()) reading = &r;
        }
        if (!reading) {
            flush();
            continue;
        }
        std::size_t j = 0;
        text::next_char(*reading, j);
        initials.append(*reading, 0, j);
        full += *reading;
    }
    flush();
    return out;
}

// ---- token secret -------------------------------------------------------------------------

std::string load_or_create_jwt_secret(const fs::path& data_dir) {
    fs::path file = data_dir / "config.json";
    std::error_code ec;
    auto status = fs::status(file, ec);
    if (!ec && fs::exists(status)) {
        std::string content = read_whole_file(file);
        if (!text::is_valid_utf8(content))
            throw std::system_error(std::make_error_code(std::errc::illegal_byte_sequence),
                                    file.string() + " is not valid UTF-8");
        if (auto secret = usable_secret(content)) return *secret;
    }
    std::string secret = random_hex_secret();
    nlohmann::ordered_json j;
    j["jwtSecret"] = secret;
    write_secret_file(file, j.dump(2));
    return secret;
}
