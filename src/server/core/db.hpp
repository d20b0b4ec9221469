#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/sqlite.hpp"
#include "server/core/db_handles.hpp"

// The database file data.db, its connections, the schema versions and the token secret.
// Database failures are thrown as sql::Error (and the first administrator's hash, made by the
// first schema version, as HashError).

// How long every connection we open waits for another one's lock.
inline constexpr int db_busy_timeout_ms = 5000;

// The size of the write-ahead log past which the writer has it start over (WalBound in
// state.hpp), and the journal size limit the shared connection opens with (to which SQLite cuts
// the log file as the log starts over; WalBound then moves it with the log's length).
inline constexpr std::int64_t wal_restart_bytes = 64LL * 1024 * 1024;

// Opens (creating when missing) data_dir/data.db as the server's one shared connection: WAL,
// foreign keys on, recursive triggers off, synchronous NORMAL, busy timeout 5000 ms, a page cache
// of about 16000 KiB, temporary storage in memory, a journal size limit of wal_restart_bytes, and
// its WAL hook taken (Connection::wal_pages follows the log) with its own checkpoints off: the
// state's copier copies the log (WalBound in state.hpp); registers pinyin_index and brings the
// schema to the newest version, raising the id counters that a note in data_dir asks for around
// the upgrade (apply_id_counters_note; a failure there is logged and the start goes on). Any
// other failure closes the connection and is thrown.
WriteDb open_database(const std::filesystem::path& data_dir);

// One connection of the read pool to data_dir/data.db (which must exist): the shared connection's
// busy timeout, foreign keys, recursive triggers, synchronous level and temporary storage, a
// page cache of about 2000 KiB (each connection has its own, so that a full pool stays small
// beside the shared connection's 16000 KiB; the operating system caches the file for all of
// them), PRAGMA query_only on, and no pinyin_index. Any failure is thrown.
ReadDb open_read_connection(const std::filesystem::path& data_dir);

// A plain second connection to a database file for long jobs (scans, maintenance, the source of a
// restore): busy timeout 5000 ms, foreign keys on, recursive triggers off, otherwise SQLite's
// defaults, and no pinyin_index, so it cannot insert or edit records (the full-text triggers need
// the function); deleting records works.
WriteDb open_independent_connection(const std::filesystem::path& path);

// ---- Ids that only grow ---------------------------------------------------------------------
// Every table with an id hands its ids out through AUTOINCREMENT, whose counters (the largest id
// each table has handed out) SQLite keeps in sqlite_sequence, inside the database file. Whatever
// puts another file's content in place of the database (a restore, the first start over the
// folder the data was moved to) would bring that file's counters along, and a request holding an
// id handed out since (a form opened before a restore) would land on the new row given that id
// again. So the counters are carried over: each ends at the larger of the two.

// sqlite_sequence's counters by table name (the largest where a name stands twice); none when
// the database has no sqlite_sequence (no AUTOINCREMENT table yet).
using IdCounters = std::map<std::string, std::int64_t, std::less<>>;
IdCounters read_id_counters(ReadDb& conn);

// Raises each counter of conn to at least the one in `floor` and adds the rows sqlite_sequence
// lacks, also for a table that does not exist yet (a schema version that creates it later takes
// the row over); a counter that stands higher stays. One transaction. Does nothing when conn has
// no sqlite_sequence.
void raise_id_counters(WriteDb& conn, const IdCounters& floor);

// The note, in a data folder, of counters its database must not fall behind: `counters`, and
// those of the database file `from` as it is when the note is applied (the folder a move copied
// the data from, whose server went on handing ids out until it ended). Written, through the new
// file `temp` and flushed, before another content is put in place, so that a replacement cut
// short by a kill still never hands an id out again: the next open_database applies it. A note
// already there keeps what it asks for (the larger counters; its `from` unless another is given).
// With take_data (a move), the first start over the folder also takes the data of `from` as its
// server left it (moved_data_source), before anything opens the database.
std::error_code write_id_counters_note(const std::filesystem::path& data_dir, const IdCounters& counters,
                                       const std::optional<std::filesystem::path>& from,
                                       const std::filesystem::path& temp, bool take_data = false);
// Applies data_dir's note, when there is one, to conn (open on data_dir/data.db) around
// `upgrade` (the schema versions): the counters are raised before it, since its versions may
// insert rows, and again after it, since they may create the tables an older file lacked; then
// the note goes, once a checkpoint through conn has put every commit into the database file and
// on disk (the files of the live database are never opened beside SQLite: a close of any
// descriptor of them would drop the locks SQLite holds on them). A `from` that cannot be read, or
// a checkpoint that cannot finish (a reader outside the program), keeps the note for the next
// start, the counters known being raised. Gives false when the note could not be read or a raise
// failed (named in the log; the note stays). Throws what `upgrade` throws, the note kept.
bool apply_id_counters_note(WriteDb& conn, const std::filesystem::path& data_dir, const std::function<void()>& upgrade);
// data_dir's note.
std::filesystem::path id_counters_note_path(const std::filesystem::path& data_dir);
// The database file whose data the note asks the first start over data_dir to take; nothing
// when there is no such note (or it cannot be read).
std::optional<std::filesystem::path> moved_data_source(const std::filesystem::path& data_dir);
// The database file of data_dir stays as it is: the note asks from now on only for the counters
// (rewritten through the new file temp and flushed).
std::error_code keep_database_at_hand(const std::filesystem::path& data_dir, const std::filesystem::path& temp);

// ---- Database files that no connection of this process has open ---------------------------

// Whether the regular file (not a link) at `file` begins as every SQLite database does.
bool is_database_file(const std::filesystem::path& file);
// Lets SQLite bring the database at `file` to rest: a journal or log that a kill left is taken in
// as it opens, and as its last connection closes the log is copied into the file and removed, so
// that the file holds its whole content by itself. A file that is not a database, and what stands
// beside it, stay as they are; a database SQLite cannot open is left as it is (logged).
void bring_database_to_rest(const std::filesystem::path& file);
// A fresh, compact copy of the database file `from` (opened as it is, never created; a log or
// journal that a kill left is taken in first) in the new file `temp`, flushed. Throws sql::Error,
// or std::system_error when the flush fails.
void copy_database_file(const std::filesystem::path& from, const std::filesystem::path& temp);
// The mark of the database file (opened as it is, never created): see database_mark. Throws
// sql::Error when the file cannot be opened as a database.
std::int32_t database_mark_of(const std::filesystem::path& file);

// ---- The mark of a database ------------------------------------------------------------------
//
// A random number in the database file's header (SQLite's application id), given to a database
// at its first move and kept from then on: every later commit and checkpoint of the file keeps
// it, and so does each copy of it (the move's, a backup's); a restore keeps the live database's
// (mark_database, set_database_mark). So the first start over a moved folder tells a later state
// of the database the move copied from another database put in its place. 0: never marked.
std::int32_t database_mark(ReadDb& conn);
void set_database_mark(WriteDb& conn, std::int32_t mark);
// Gives conn's database a random mark unless it has one.
void mark_database(WriteDb& conn);

// Whether data_dir/data.db says loginRequired is "true" or "1". Opens the file read-only and
// never creates it; every failure (no file, no table, no row, not text) gives false.
bool peek_login_required(const std::filesystem::path& data_dir);

// The token secret kept under "jwtSecret" in data_dir/config.json. A usable stored secret (a
// non-empty JSON string) is returned as stored and the file left alone; anything else (missing
// file, not JSON, byte-order mark, another shape, empty text) is replaced by a new file, mode
// 0600, holding only a fresh secret of 64 lower-case hexadecimal characters. Throws
// std::system_error when the file cannot be read (or is not UTF-8) or cannot be written.
std::string load_or_create_jwt_secret(const std::filesystem::path& data_dir);

// Applies every schema version that schema_migrations does not list, in the fixed order of the
// walk, and records each. Returns the versions this run applied, in the order applied (empty
// when the schema was already current). The first failing statement is thrown; the version it
// belonged to is rolled back (versions run inside a transaction) and stays unrecorded.
// The connection must have pinyin_index registered.
std::vector<int> run_migrations(WriteDb& conn);

// The versions in the order the walk applies them.
const std::vector<int>& migration_walk_order();

// Registers the SQL function pinyin_index(value) on conn (one argument, UTF-8, deterministic):
// pinyin_tokens of a TEXT value; the empty text for any other value or invalid UTF-8.
void register_pinyin_index(sql::Connection& conn);

// For every maximal run of Chinese characters in text: the initials of the run's syllables, then
// its full toneless pinyin (lower case, ü and ê kept), all tokens joined by single spaces.
// "张三12李四" gives "zs zhangsan ls lisi"; text without Chinese characters gives "".
std::string pinyin_tokens(std::string_view text);

// Whether the table has a column of that name.
bool table_has_column(sql::Connection& conn, std::string_view table, std::string_view column);

// The dues field bindings of the first active user module that has live fields named 姓名,
// 身份证号, 所属党支部 and 月收入(元), as compact JSON, or nothing.
std::optional<std::string> party_dues_auto_binding(sql::Connection& conn);
