#pragma once
// The life of a data folder as a whole: its parts (server/core/data_folder_parts.hpp), a database
// put in place of another or set aside together with the files it names, a move of the data into
// another folder, and the start that settles a folder and takes what a move left to take.
//
// The parts are of two kinds. The database and the folders whose files its rows name (templates,
// chat files, the login picture) belong together: where a database is set aside, those folders go
// aside with it under the same stamp ("data.db.old-{stamp}", "cert_templates.old-{stamp}" ...),
// so that every row of either database names the file it named before. The file area and the
// backups stand on their own: what a folder holds there is its own, and a move adds to them only
// names the target lacks.
//
// A move remembers, in the target, every name it copied and every folder of the old folder it
// listed (the move's record), and marks the database it copies (database_mark): the first start
// over the moved folder takes the data as the old folder's server left it, since that server went
// on after the move's copy; a name the move copied is then brought up to date (replaced where the
// old folder's file changed or the name is of another kind now, removed where a folder of the old
// folder that is the one the move listed no longer has it), while what the target held before the
// move stays as it was, a link too: nothing is ever written or removed through a link of the
// target.
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

struct AppState;

// A data folder that a start cannot settle, or whose moved data it cannot take: the message says
// what failed and why (a full disk named as such), in the office's language.
class DataFolderError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What a move copied of the parts that stand on their own.
struct CarriedCounts {
    std::uint64_t backups = 0;
    std::uint64_t files = 0;  // of the file area
};

// Copies into target, for its next start, the data of the live state's folder: the note that asks
// the first start over target to take the data (and the id counters) of the current database as
// they are then; a fresh copy of the database (marked first), put in place of target's as a whole
// file, the database target held set aside with its row folders; the row folders, whole;
// config.json (replaced: the token secret moves with the data); and the backups (files ending in
// ".db") and the file area, names target lacks only (a name target holds in another kind, or as a
// link, is skipped, logged). Names the old folder loses while they are copied are skipped. Every
// copied name goes into the move's record. Failures: std::system_error for the files (what was
// copied stays, and a repeat goes on from there), sql::Error for the database copy,
// file_io::NoDescriptors when no descriptor is free.
CarriedCounts move_data_into(AppState& state, const std::filesystem::path& target);

// Copies the tree under source into target, folders down to 32 levels below the top; links are
// copied as links, never entered. A file goes in whole or not at all, and only under a name that
// target does not hold yet: whatever target holds is its own and is never replaced or deleted,
// nor written through where it is a link (a file there of another size than the source's, and a
// name there of another kind, are named in a warning in the log). Temporary
// copies left in target by an interrupted move are removed. A name the source loses while the
// copy runs is skipped. Adds the files copied to `copied`. Failures: std::system_error (what was
// copied stays).
void copy_missing_files(const std::filesystem::path& source, const std::filesystem::path& target, int depth,
                        std::uint64_t& copied);

// At start, before anything opens data_dir's database:
// - completes a replacement of the database cut short (a whole incoming copy takes the name
//   data.db, the database there set aside with its row folders), or puts back the newest database
//   set aside, with its row folders (those standing live in their place set aside first, under a
//   stamp of their own), where no data.db stands;
// - on the first start over a folder that data was moved to, takes the data as the old folder's
//   server left it: the row folders, the backups and the file area brought up to date by the
//   move's record, the old database copied afresh in place of the move's copy (which is not kept:
//   it is an older copy of the same database). When the old folder cannot be read (gone,
//   unmounted, refused) or its database is not a later state of the one the move copied (it
//   lacks the copy's mark), the copy made at the move stays (logged). A part of the old folder
//   (the file area, the backups, a row folder) that is missing or not the folder the move listed
//   there is left out (logged): nothing is taken from it, none of its names removed. Either way
//   no later start asks again.
// Throws DataFolderError when the folder cannot be settled, or the data cannot be taken for any
// other cause (a full disk); the note then still asks the next start to take them.
void prepare_data_folder(const std::filesystem::path& data_dir);
