#pragma once
// Rows that tests write straight into a migrated database, for the tables most suites seed:
// modules, their fields and records, and user accounts. Each helper gives the new row's id. The
// options name only what a test may want to set; everything else takes the column's default, and
// timestamps are placeholder texts unless given.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/sqlite.hpp"

struct AppState;

namespace testing_support {

// s written n times in a row.
std::string repeat(std::string_view s, std::size_t n);

struct ModuleRow {
    std::string status = "active";
    std::int64_t sort_order = 0;
    bool append = false;  // sort_order one above the highest of all modules instead
    std::string icon = "Folder";
    std::optional<std::int64_t> group_id;
    std::string stamp = "t";  // created_at and updated_at
};

struct FieldRow {
    std::int64_t sort_order = 0;
    bool append = false;  // sort_order = the number of the module's fields before it instead
    std::optional<std::string> options;
    bool required = false;
    bool unique = false;
    bool show_in_list = true;
    std::optional<std::string> computed_kind;
    std::optional<std::int64_t> source_field_id;
};

struct RecordRow {
    std::string created_at = "c";
    std::string updated_at = "u0";          // a save that touches the record replaces it
    std::optional<std::string> deleted_at;  // set: the record is in the recycle bin
    std::optional<std::int64_t> created_by;
    std::optional<std::int64_t> updated_by;
};

// A record written as already moved to the recycle bin.
inline const RecordRow in_recycle_bin{.deleted_at = "t"};

struct UserRow {
    std::string role = "user";
    std::string status = "active";
    std::optional<std::string> display_name;  // unset: the username
    std::string password_hash = "x";
    bool must_change_password = false;
    std::int64_t tokens_valid_after = 0;
    std::string stamp = "t";  // created_at and updated_at
};

// The key a field gets from add_field: "f" and its id.
std::string field_key(std::int64_t field_id);

// On a connection the test holds, or on the server state's write connection for the one insert.
std::int64_t add_module(sql::Connection& db, const std::string& name, const ModuleRow& row = {});
std::int64_t add_module(AppState& state, const std::string& name, const ModuleRow& row = {});

// The field's key is field_key(id).
std::int64_t add_field(sql::Connection& db, std::int64_t module_id, const std::string& name, const std::string& type,
                       const FieldRow& row = {});
std::int64_t add_field(AppState& state, std::int64_t module_id, const std::string& name, const std::string& type,
                       const FieldRow& row = {});

// data: a JSON string is stored as it is (so a test can store any text, broken JSON included);
// any other value is stored as its compact JSON text.
std::int64_t add_record(sql::Connection& db, std::int64_t module_id, const nlohmann::json& data,
                        const RecordRow& row = {});
std::int64_t add_record(AppState& state, std::int64_t module_id, const nlohmann::json& data, const RecordRow& row = {});

std::int64_t add_user(sql::Connection& db, const std::string& username, const UserRow& row = {});
std::int64_t add_user(AppState& state, const std::string& username, const UserRow& row = {});

}  // namespace testing_support
