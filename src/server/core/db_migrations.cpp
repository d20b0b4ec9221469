// The numbered schema versions of data.db and the runner that applies them.
#include <algorithm>
#include <chrono>
#include <set>

#include "common/build_settings.hpp"
#include "common/format.hpp"
#include "common/log.hpp"
#include "common/time.hpp"
#include "server/core/db.hpp"
#include "server/core/db_testing.hpp"
#include "server/core/password.hpp"

namespace {

// The logger is fetched on the first call and kept for the rest of the process, so nothing is
// asked of the logging library during static initialization.
auto& db_migrations_log() {
    static auto lg = logging::get("app_lib::server::db");
    return lg;
}

using sql::Connection;

// ---- shared helpers -----------------------------------------------------------------------

// The texts of the built-in dues module; versions 16 and 20 must write the same row.
constexpr const char* dues_module_name = "党费缴纳";
constexpr const char* dues_module_icon = "Wallet";
// v20 compares a stored route with this text exactly, and rewrites a module whose route differs or
// is null.
constexpr const char* dues_module_route = "/party-dues";

// SQLite's ALTER TABLE has no IF NOT EXISTS for a column, so the lookup comes first and makes the
// step repeatable. The three texts go straight into the SQL, since identifiers cannot be bound;
// pass literals. A NOT NULL definition needs a non-null default, or SQLite refuses to add the
// column. A missing table counts as lacking the column, so the ALTER then throws.
void add_column_if_missing(Connection& c, const char* table, const char* column, const char* definition) {
    if (!table_has_column(c, table, column))
        c.exec_script(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, definition));
}

// Reaches the roles that exist when the version runs; a role created later gets nothing from here.
// The primary key (role_id, perm) together with OR IGNORE lets a role that already holds a
// permission pass without an error.
void grant_to_every_role(Connection& c, std::initializer_list<const char*> perms) {
    for (const char* perm : perms)
        c.exec("INSERT OR IGNORE INTO role_permissions (role_id, perm) SELECT id, ?1 FROM roles", perm);
}

// Needs the columns route and is_builtin, which v16 adds. The module goes to the end of the menu
// order: with sort orders 1, 2 and 7 it gets 8, and in an empty table COALESCE makes it 1. Both
// branches end with status 'active', one by naming it and the other through the column's default.
void insert_dues_module(Connection& c, const std::string& now, bool explicit_status) {
    if (explicit_status)
        c.exec("INSERT INTO modules (name, icon, sort_order, status, route, is_builtin, created_at, updated_at) "
               "VALUES (?1, ?2, (SELECT COALESCE(MAX(sort_order), 0) + 1 FROM modules), 'active', ?3, 1, ?4, ?4)",
               dues_module_name, dues_module_icon, dues_module_route, now);
    else
        c.exec("INSERT INTO modules (name, icon, sort_order, route, is_builtin, created_at, updated_at) "
               "VALUES (?1, ?2, (SELECT COALESCE(MAX(sort_order), 0) + 1 FROM modules), ?3, 1, ?4, ?4)",
               dues_module_name, dues_module_icon, dues_module_route, now);
}

// The full-text content of one record's data: each non-null top-level value, with pinyin tokens
// when with_pinyin, joined by single spaces. A stored text that is not JSON would make json_each
// fail the whole statement, so the rebuilds index such a record as empty (guarded); the triggers
// see only data that the writers just produced.
std::string fts_content(const char* data, bool with_pinyin, bool guarded) {
    // `data` is an SQL expression, not a value, and stands twice in the guarded form. Text that is
    // not JSON is swapped for an empty object, from which json_each gives no rows. The doubled
    // braces come out of fmt as '{}'.
    std::string source = guarded ? fmt::format("CASE WHEN json_valid({0}) THEN {0} ELSE '{{}}' END", data) : data;
    const char* item = with_pinyin ? "value || ' ' || pinyin_index(value)" : "value";
    // The data {"a":"张三","b":null,"c":5} gives "张三 5" without pinyin; with it, the first item
    // becomes "张三 zs zhangsan". When no value is left, group_concat gives NULL, which COALESCE
    // turns into the empty text.
    return fmt::format("COALESCE((SELECT group_concat({}, ' ') FROM json_each({}) WHERE type != 'null'), '')", item,
                       source);
}

// The index row shares the record's id as its rowid, which is how the update and delete triggers
// find it. The update trigger fires only when a statement sets data, so setting deleted_at leaves
// the record in the index, and a search has to filter deleted records itself. With if_not_exists
// false, a trigger of the same name must be gone already, or the script fails.
std::string records_fts_triggers(bool with_pinyin, bool if_not_exists) {
    const char* ine = if_not_exists ? "IF NOT EXISTS " : "";
    std::string content = fts_content("NEW.data", with_pinyin, false);
    return fmt::format(
        "CREATE TRIGGER {0}trg_module_records_fts_ai AFTER INSERT ON module_records BEGIN\n"
        "  INSERT INTO module_records_fts (rowid, content) VALUES (NEW.id, {1});\n"
        "END;\n"
        "CREATE TRIGGER {0}trg_module_records_fts_au AFTER UPDATE OF data ON module_records BEGIN\n"
        "  DELETE FROM module_records_fts WHERE rowid = OLD.id;\n"
        "  INSERT INTO module_records_fts (rowid, content) VALUES (NEW.id, {1});\n"
        "END;\n"
        "CREATE TRIGGER {0}trg_module_records_fts_ad AFTER DELETE ON module_records BEGIN\n"
        "  DELETE FROM module_records_fts WHERE rowid = OLD.id;\n"
        "END;\n",
        ine, content);
}

// ---- versions -----------------------------------------------------------------------------
// Each step gets the moment of its run, which its seeded rows and its version row share.

void v1(Connection& c, const std::string& now) {
    // There is no IF NOT EXISTS here, so a users table that is already present fails the version
    // instead of being adopted. The role column is the coarse admin/user split; v3 adds the finer
    // roles and reads this column to decide who gets the first one.
    c.exec_script(R"(
CREATE TABLE users (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  username TEXT UNIQUE NOT NULL,
  password_hash TEXT NOT NULL,
  display_name TEXT NOT NULL,
  role TEXT NOT NULL CHECK (role IN ('admin', 'user')),
  status TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('active', 'disabled')),
  must_change_password INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);)");
    // A failure to hash is thrown after the table was created, but still inside the transaction:
    // the table is rolled back too, and the next run starts version 1 from the beginning.
    std::string hash = hash_password(build_settings::initial_admin_password, 10);
    // The 1 sets must_change_password for this account. Both timestamps come from the one bound
    // moment ?2.
    c.exec("INSERT INTO users (username, password_hash, display_name, role, must_change_password, created_at, "
           "updated_at) VALUES ('admin', ?1, '系统管理员', 'admin', 1, ?2, ?2)",
           hash, now);
}

void v2(Connection& c, const std::string&) {
    // A record's field values live together as one JSON object in module_records.data, which the
    // full-text index later takes apart. In module_fields and module_records a NULL deleted_at
    // means the row is live; the index on (module_id, deleted_at) serves lookups of one module's
    // live records.
    c.exec_script(R"(
CREATE TABLE IF NOT EXISTS modules (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  icon TEXT NOT NULL DEFAULT 'Folder',
  sort_order INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('active', 'disabled')),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS module_fields (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  module_id INTEGER NOT NULL REFERENCES modules(id),
  name TEXT NOT NULL,
  field_key TEXT NOT NULL DEFAULT '',
  field_type TEXT NOT NULL,
  required INTEGER NOT NULL DEFAULT 0,
  is_unique INTEGER NOT NULL DEFAULT 0,
  options TEXT,
  show_in_list INTEGER NOT NULL DEFAULT 1,
  searchable INTEGER NOT NULL DEFAULT 0,
  sort_order INTEGER NOT NULL DEFAULT 0,
  deleted_at TEXT
);
CREATE TABLE IF NOT EXISTS module_records (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  module_id INTEGER NOT NULL REFERENCES modules(id),
  data TEXT NOT NULL,
  created_by INTEGER,
  created_at TEXT NOT NULL,
  updated_by INTEGER,
  updated_at TEXT NOT NULL,
  deleted_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_records_module ON module_records (module_id, deleted_at);
)");
}

// Moves existing accounts to role-based permissions without taking access away: one role receives
// five actions on each module present, and the accounts with role 'user' are put into it.
// Administrators get no row in user_roles. Modules added afterwards are not covered by these
// grants.
void v3(Connection& c, const std::string& now) {
    c.exec_script(R"(
CREATE TABLE IF NOT EXISTS roles (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT UNIQUE NOT NULL,
  remark TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS role_permissions (
  role_id INTEGER NOT NULL REFERENCES roles(id),
  perm TEXT NOT NULL,
  PRIMARY KEY (role_id, perm)
);
CREATE TABLE IF NOT EXISTS user_roles (
  user_id INTEGER NOT NULL REFERENCES users(id),
  role_id INTEGER NOT NULL REFERENCES roles(id),
  PRIMARY KEY (user_id, role_id)
);
)");
    // No OR IGNORE here: role names are unique, so a role that already has this name fails the
    // version and rolls it back.
    c.exec("INSERT INTO roles (name, remark, created_at, updated_at) VALUES (?1, ?2, ?3, ?3)", "数据录入员",
           "系统升级自动创建：可查看和录入全部模块", now);
    // Read straight after the INSERT, because the permission rows inserted below would change the
    // connection's last rowid.
    std::int64_t role_id = c.last_insert_rowid();

    std::vector<std::int64_t> module_ids;
    // The ids are collected first, so that the read of modules is over before the grants are
    // written. Status is not looked at, so disabled modules are included.
    for (auto st = c.query("SELECT id FROM modules"); st.step();) module_ids.push_back(st.i64(0));
    // One prepared statement is run again for each pair. A module with id 7 yields module:7:view,
    // module:7:add, module:7:edit, module:7:export and module:7:import, so three modules make
    // fifteen rows. v6 relies on this form of the text.
    auto grant = c.query("INSERT OR IGNORE INTO role_permissions (role_id, perm) VALUES (?1, ?2)");
    for (std::int64_t id : module_ids) {
        for (const char* action : {"view", "add", "edit", "export", "import"}) {
            grant.run(role_id, fmt::format("module:{}:{}", id, action));
        }
    }
    c.exec("INSERT OR IGNORE INTO user_roles (user_id, role_id) SELECT id, ?1 FROM users WHERE role = 'user'",
           role_id);
}

// A bare ALTER, which would fail on a second run. That is enough here because the version row
// commits in the same transaction, so the column and the record that it was added appear together.
void v4(Connection& c, const std::string&) { c.exec_script("ALTER TABLE modules ADD COLUMN group_field_id INTEGER"); }

void v5(Connection& c, const std::string&) {
    // UNIQUE on module_id allows a module at most one fill link. SQLite cannot add a column that
    // is UNIQUE, so submit_key gets a separate index; records without a key stay out of it, and a
    // second record with the same key is refused.
    c.exec_script(R"(
CREATE TABLE IF NOT EXISTS fill_links (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  module_id INTEGER NOT NULL UNIQUE REFERENCES modules(id),
  token TEXT UNIQUE NOT NULL,
  status TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('active', 'closed')),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
ALTER TABLE module_records ADD COLUMN submit_key TEXT;
CREATE UNIQUE INDEX IF NOT EXISTS uniq_records_submit_key ON module_records (submit_key) WHERE submit_key IS NOT NULL;
)");
}

// Derives new permissions from held ones and keeps the old: a role with module:7:add also gets
// module:7:fill, and one with module:7:export also gets module:7:print. It depends on the action
// being the last part of the text.
void v6(Connection& c, const std::string&) {
    c.exec_script(R"(
INSERT OR IGNORE INTO role_permissions (role_id, perm)
  SELECT role_id, replace(perm, ':add', ':fill') FROM role_permissions WHERE perm LIKE 'module:%:add';
INSERT OR IGNORE INTO role_permissions (role_id, perm)
  SELECT role_id, replace(perm, ':export', ':print') FROM role_permissions WHERE perm LIKE 'module:%:export';
)");
}

void v7(Connection& c, const std::string&) { grant_to_every_role(c, {"files:view", "files:upload", "files:delete"}); }

void v8(Connection& c, const std::string&) { c.exec_script("ALTER TABLE module_records ADD COLUMN folder_path TEXT"); }

void v9(Connection& c, const std::string&) {
    // record_id is a plain integer without REFERENCES, so SQLite neither checks that the record
    // exists nor removes its notes when the record row is deleted. Whoever deletes record rows has
    // to deal with the notes.
    c.exec_script(R"(
CREATE TABLE IF NOT EXISTS record_notes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  record_id INTEGER NOT NULL,
  visit_date TEXT NOT NULL,
  content TEXT NOT NULL,
  created_by INTEGER,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_notes_record ON record_notes (record_id);
)");
}

void v10(Connection& c, const std::string&) {
    // The unique index allows one rule per field, so a second rule for the same field_id is
    // refused. Neither id is a foreign key, and a rule therefore stays when its module or field
    // goes.
    c.exec_script(R"(
CREATE TABLE IF NOT EXISTS reminder_rules (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  module_id INTEGER NOT NULL,
  field_id INTEGER NOT NULL,
  days_before INTEGER NOT NULL DEFAULT 30,
  enabled INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_reminder_field ON reminder_rules (field_id);
)");
}

void v11(Connection& c, const std::string&) {
    c.exec_script(R"(
CREATE TABLE IF NOT EXISTS report_templates (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  module_id INTEGER NOT NULL,
  name TEXT NOT NULL,
  header_row INTEGER NOT NULL DEFAULT 1,
  mapping TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_report_tpl_module ON report_templates (module_id);
)");
}

void v12(Connection& c, const std::string&) {
    // An entry stores the names of the user and the module as text, not their ids, so it reads the
    // same after either is renamed or deleted.
    c.exec_script(R"(
CREATE TABLE IF NOT EXISTS audit_logs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_name TEXT NOT NULL,
  action TEXT NOT NULL,
  module_name TEXT NOT NULL DEFAULT '',
  record_id INTEGER,
  detail TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_audit_time ON audit_logs (created_at);
)");
}

void v14(Connection& c, const std::string& now) {
    // The four brackets meet at their bounds: 3000 ends the first and starts the second, so the
    // code that reads them decides to which an income of exactly 3000 belongs. A NULL income_max
    // leaves the last one open-ended. UNIQUE (record_id, year, month) holds a record to one dues
    // row per month.
    c.exec_script(R"(
CREATE TABLE IF NOT EXISTS party_dues_brackets (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  income_min REAL NOT NULL DEFAULT 0,
  income_max REAL,
  rate REAL NOT NULL,
  sort_order INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS party_dues_config (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  monthly_cap REAL NOT NULL DEFAULT 1000,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS party_dues (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  record_id INTEGER NOT NULL,
  year INTEGER NOT NULL,
  month INTEGER NOT NULL CHECK (month BETWEEN 1 AND 12),
  amount REAL NOT NULL,
  paid_at TEXT,
  operator TEXT,
  note TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE (record_id, year, month)
);
CREATE INDEX IF NOT EXISTS idx_party_dues_year ON party_dues (year);
CREATE INDEX IF NOT EXISTS idx_party_dues_record ON party_dues (record_id);
INSERT INTO party_dues_brackets (income_min, income_max, rate, sort_order) VALUES
  (0, 3000, 0.005, 1),
  (3000, 5000, 0.01, 2),
  (5000, 10000, 0.015, 3),
  (10000, NULL, 0.02, 4);
)");
    // The table's CHECK admits no id but 1, so this is its single row. v43 updates the row by that
    // id and does not create it.
    c.exec("INSERT INTO party_dues_config (id, monthly_cap, updated_at) VALUES (1, 1000, ?1)", now);
}

void v16(Connection& c, const std::string& now) {
    // The columns must come before the module row, which fills both of them. Modules already
    // present get a NULL route and is_builtin 0.
    c.exec_script(
        "ALTER TABLE modules ADD COLUMN route TEXT;\n"
        "ALTER TABLE modules ADD COLUMN is_builtin INTEGER NOT NULL DEFAULT 0;\n");
    insert_dues_module(c, now, false);
}

void v15(Connection& c, const std::string&) {
    c.exec_script(R"(
CREATE TABLE IF NOT EXISTS cert_templates (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  description TEXT,
  module_id INTEGER NOT NULL,
  file_path TEXT NOT NULL,
  mappings TEXT NOT NULL DEFAULT '[]',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_cert_module ON cert_templates (module_id);
)");
}

void v17(Connection& c, const std::string&) {
    c.exec_script(
        "ALTER TABLE module_fields ADD COLUMN computed_kind TEXT;\n"
        "ALTER TABLE module_fields ADD COLUMN source_field_id INTEGER;\n");
}

void v13(Connection& c, const std::string&) {
    // menu_groups is created before the column that refers to it. The new column has no default,
    // which SQLite requires of an added REFERENCES column while foreign keys are on. Deleting a
    // group keeps its modules and sets their group_id to NULL.
    c.exec_script(R"(
CREATE TABLE IF NOT EXISTS menu_groups (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  icon TEXT NOT NULL DEFAULT 'Folder',
  sort_order INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
ALTER TABLE modules ADD COLUMN group_id INTEGER REFERENCES menu_groups(id) ON DELETE SET NULL;
CREATE INDEX IF NOT EXISTS idx_modules_group ON modules (group_id);
)");
}

void v19(Connection& c, const std::string&) {
    // module_id and record_id may both be NULL, so a plot can be stored without belonging to a
    // record; no foreign key ties it to one.
    c.exec_script(R"(
CREATE TABLE IF NOT EXISTS field_plots (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  label TEXT NOT NULL,
  points TEXT NOT NULL,
  color TEXT NOT NULL DEFAULT '#2e7d52',
  area_mu REAL,
  remark TEXT,
  module_id INTEGER,
  record_id INTEGER,
  created_by INTEGER,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_field_plots_module ON field_plots (module_id, record_id);
)");
}

void v18(Connection& c, const std::string&) {
    // Deleting a module takes its cards along. The CHECK lists the accepted metrics, so a new kind
    // of metric needs a schema version that changes this table as well as code that computes it.
    c.exec_script(R"(
CREATE TABLE IF NOT EXISTS home_stat_cards (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  title TEXT NOT NULL,
  icon TEXT NOT NULL DEFAULT 'DataAnalysis',
  color TEXT NOT NULL DEFAULT 'blue',
  metric_type TEXT NOT NULL CHECK (metric_type IN ('total', 'filtered', 'distinct', 'sum', 'split')),
  module_id INTEGER NOT NULL REFERENCES modules(id) ON DELETE CASCADE,
  field_key TEXT,
  filter_value TEXT,
  split_value_b TEXT,
  sort_order INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_home_stat_sort ON home_stat_cards (sort_order);
)");
}

void v21(Connection& c, const std::string&) {
    c.exec_script(R"(
CREATE TABLE IF NOT EXISTS module_views (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  module_id INTEGER NOT NULL REFERENCES modules(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  filters_json TEXT NOT NULL DEFAULT '{}',
  date_ranges_json TEXT NOT NULL DEFAULT '{}',
  hidden_field_ids TEXT NOT NULL DEFAULT '[]',
  grouped_mode INTEGER NOT NULL DEFAULT 0,
  is_default INTEGER NOT NULL DEFAULT 0,
  sort_order INTEGER NOT NULL DEFAULT 0,
  created_by INTEGER,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_module_views_module ON module_views (module_id);
)");
}

void v22(Connection& c, const std::string&) {
    // Deleting either module removes the link, but the field ids are plain integers: a link can
    // outlive a field it names, and its readers must expect that.
    c.exec_script(R"(
CREATE TABLE IF NOT EXISTS module_links (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  primary_module_id INTEGER NOT NULL REFERENCES modules(id) ON DELETE CASCADE,
  primary_field_id INTEGER NOT NULL,
  related_module_id INTEGER NOT NULL REFERENCES modules(id) ON DELETE CASCADE,
  related_field_id INTEGER NOT NULL,
  display_field_ids TEXT NOT NULL DEFAULT '[]',
  enabled INTEGER NOT NULL DEFAULT 1,
  sort_order INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_module_links_primary ON module_links (primary_module_id);
)");
}

void v23(Connection& c, const std::string&) {
    // The three indexes hold live tasks only. SQLite uses a partial index just when the query's
    // own condition implies the index's, so a query has to say deleted_at IS NULL to profit from
    // them. Priority, status and category have defaults but no CHECK; the table accepts other
    // texts.
    c.exec_script(R"(
CREATE TABLE IF NOT EXISTS tasks (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  title TEXT NOT NULL,
  content TEXT NOT NULL DEFAULT '',
  priority TEXT NOT NULL DEFAULT '中',
  deadline TEXT,
  assignee_id INTEGER,
  status TEXT NOT NULL DEFAULT '待办',
  category TEXT NOT NULL DEFAULT '日常办公',
  remark TEXT NOT NULL DEFAULT '',
  created_by INTEGER,
  created_at TEXT NOT NULL,
  updated_by INTEGER,
  updated_at TEXT NOT NULL,
  deleted_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_tasks_status_deadline ON tasks (status, deadline) WHERE deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_tasks_assignee ON tasks (assignee_id) WHERE deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_tasks_deadline ON tasks (deadline) WHERE deleted_at IS NULL;
)");
}

void v27(Connection& c, const std::string&) {
    // The unicode61 tokenizer splits at spaces and punctuation, not between Chinese characters, so
    // an unbroken run such as 张三李四 is one token and a search finds it from its start.
    c.exec_script("CREATE VIRTUAL TABLE IF NOT EXISTS module_records_fts USING fts5(content, tokenize = 'unicode61')");
    // Records that existed before the triggers are indexed here, deleted ones included. The rowid
    // is the record's id, which leads from a match back to module_records.
    c.exec_script("INSERT INTO module_records_fts (rowid, content) SELECT id, " +
                  fts_content("module_records.data", false, true) + " FROM module_records");
    c.exec_script(records_fts_triggers(false, true));
}

void v26(Connection& c, const std::string&) {
    grant_to_every_role(c, {"dashboard:view", "tasks:view", "tasks:add", "certs:view", "certs:generate"});
}

void v25(Connection& c, const std::string&) {
    c.exec_script(R"(
CREATE TABLE IF NOT EXISTS system_settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
)");
}

void v24(Connection& c, const std::string&) {
    c.exec_script(R"(
CREATE TABLE IF NOT EXISTS dashboards (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  config_json TEXT NOT NULL DEFAULT '{"widgets":[]}',
  is_default INTEGER NOT NULL DEFAULT 0,
  sort_order INTEGER NOT NULL DEFAULT 0,
  created_by INTEGER,
  created_at TEXT NOT NULL,
  updated_by INTEGER,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_dashboards_sort ON dashboards (sort_order);
)");
}

// Makes sure the built-in dues module exists with its route, in three cases: no module of that
// name, insert one; the right route, change nothing; any other route, correct it. It must run
// after v16, whose columns it reads and writes.
void v20(Connection& c, const std::string& now) {
    std::optional<std::int64_t> id;
    std::optional<std::string> route;
    try {
        auto st = c.query("SELECT id, route FROM modules WHERE name = ?1 LIMIT 1", dues_module_name);
        if (st.step()) {
            id = st.i64(0);
            route = st.opt_text(1);
        }
    } catch (const sql::Error&) {
        id.reset();  // an unreadable table counts as no module: the repair inserts one
    }
    if (!id) {
        insert_dues_module(c, now, true);
        db_migrations_log()->info("v20 兜底：缺失的党费缴纳内置模块已补回");
        return;
    }
    if (route && *route == dues_module_route) return;
    // Adopts the module found instead of adding a second one of the same name. A module with id 9
    // and a NULL route keeps its id, icon, status and position, and with them its fields and
    // records; just the route, the built-in flag and the update time change.
    c.exec("UPDATE modules SET route = ?1, is_builtin = 1, updated_at = ?2 WHERE id = ?3", dues_module_route, now, *id);
    db_migrations_log()->info("v20 兜底：将既有党费缴纳模块（id={}）route 修正为 /party-dues + is_builtin=1", *id);
}

void v29(Connection& c, const std::string&) {
    add_column_if_missing(c, "modules", "notes_enabled", "INTEGER NOT NULL DEFAULT 1");
}

void v30(Connection& c, const std::string&) { add_column_if_missing(c, "modules", "fund_config", "TEXT"); }

void v33(Connection& c, const std::string& now) {
    // Needs the system_settings table of v25, which the walk runs earlier. The conflict branch
    // overwrites a value already stored, so after this version loginRequired is 'false' whatever
    // it was before; peek_login_required reads the same row.
    c.exec("INSERT INTO system_settings (key, value, updated_at) VALUES ('loginRequired', 'false', ?1) "
           "ON CONFLICT (key) DO UPDATE SET value = 'false', updated_at = excluded.updated_at",
           now);
}

void v32(Connection& c, const std::string&) {
    add_column_if_missing(c, "users", "tokens_valid_after", "INTEGER NOT NULL DEFAULT 0");
}

void v31(Connection& c, const std::string&) {
    add_column_if_missing(c, "modules", "default_sort", "TEXT NOT NULL DEFAULT 'id_desc'");
}

void v35(Connection& c, const std::string&) {
    // module_id as primary key gives a module one role at most. UNIQUE (death_record_id,
    // benefit_record_id) allows one alert per pair of records, so a repeated scan has to update or
    // skip the existing row. Alerts carry no foreign keys and stay when a module is deleted, while
    // its compliance_modules row goes. A whitelist row covers one card number in one module.
    c.exec_script(R"(
CREATE TABLE IF NOT EXISTS compliance_modules (
  module_id INTEGER PRIMARY KEY REFERENCES modules(id) ON DELETE CASCADE,
  role TEXT NOT NULL CHECK (role IN ('death_anchor', 'benefit')),
  idcard_field_key TEXT NOT NULL,
  death_date_field_key TEXT,
  active_field_key TEXT,
  enabled INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS compliance_alerts (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  death_module_id INTEGER NOT NULL,
  death_record_id INTEGER NOT NULL,
  death_id_card TEXT NOT NULL,
  death_date TEXT,
  benefit_module_id INTEGER NOT NULL,
  benefit_record_id INTEGER NOT NULL,
  status TEXT NOT NULL DEFAULT 'open',
  action_reason TEXT,
  detected_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE (death_record_id, benefit_record_id)
);
CREATE INDEX IF NOT EXISTS idx_compliance_alerts_status ON compliance_alerts (status);
CREATE INDEX IF NOT EXISTS idx_compliance_alerts_idcard ON compliance_alerts (death_id_card);
CREATE TABLE IF NOT EXISTS compliance_whitelist (
  id_card TEXT NOT NULL,
  benefit_module_id INTEGER NOT NULL,
  reason TEXT,
  created_at TEXT NOT NULL,
  PRIMARY KEY (id_card, benefit_module_id)
);
)");
}

void v36(Connection& c, const std::string&) {
    add_column_if_missing(c, "module_links", "sync_mode", "TEXT NOT NULL DEFAULT 'view'");
    add_column_if_missing(c, "module_links", "sync_field_pairs", "TEXT");
}

void v34(Connection& c, const std::string&) {
    // Deletion cascades in two steps, from a module to its rules and from a rule to its states,
    // and does so only on connections with foreign keys on. One state row exists per rule and
    // record, so a later scan has to work on that row instead of adding another.
    c.exec_script(R"(
CREATE TABLE IF NOT EXISTS alert_rules (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  module_id INTEGER NOT NULL REFERENCES modules(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  date_field_key TEXT NOT NULL,
  due_type TEXT NOT NULL,
  due_offset INTEGER,
  warn_days INTEGER NOT NULL DEFAULT 30,
  remind_days INTEGER NOT NULL DEFAULT 60,
  done_field_key TEXT,
  done_values TEXT,
  name_field_key TEXT,
  enabled INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_alert_rules_module ON alert_rules (module_id);
CREATE TABLE IF NOT EXISTS alert_states (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  rule_id INTEGER NOT NULL REFERENCES alert_rules(id) ON DELETE CASCADE,
  record_id INTEGER NOT NULL,
  due_date TEXT NOT NULL,
  level TEXT NOT NULL,
  display_name TEXT,
  status TEXT NOT NULL DEFAULT 'open',
  snooze_until TEXT,
  action_reason TEXT,
  last_scanned_at TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE (rule_id, record_id)
);
CREATE INDEX IF NOT EXISTS idx_alert_states_status_level ON alert_states (status, level);
CREATE INDEX IF NOT EXISTS idx_alert_states_rule ON alert_states (rule_id);
)");
}

void v37(Connection& c, const std::string&) {
    // chat_messages_fts keeps the index but no text of its own; it reads the content from
    // chat_messages. Removing an entry therefore takes the special 'delete' insert with the exact
    // old text, and the update trigger must send it before adding the new text, or old words would
    // stay findable. Deleting a user removes the memberships, but is refused while the user owns a
    // group or has sent a message still stored.
    c.exec_script(R"(
CREATE TABLE IF NOT EXISTS chat_groups (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('direct', 'group')),
  owner_id INTEGER NOT NULL REFERENCES users(id),
  avatar_text TEXT,
  created_at TEXT NOT NULL,
  last_msg_at TEXT,
  last_msg_preview TEXT
);
CREATE INDEX IF NOT EXISTS idx_chat_groups_last ON chat_groups (last_msg_at DESC);
CREATE TABLE IF NOT EXISTS chat_members (
  group_id INTEGER NOT NULL REFERENCES chat_groups(id) ON DELETE CASCADE,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  joined_at TEXT NOT NULL,
  last_read_msg_id INTEGER NOT NULL DEFAULT 0,
  role TEXT NOT NULL DEFAULT 'member' CHECK (role IN ('owner', 'admin', 'member')),
  notify TEXT NOT NULL DEFAULT 'all' CHECK (notify IN ('all', 'mention', 'mute')),
  PRIMARY KEY (group_id, user_id)
);
CREATE INDEX IF NOT EXISTS idx_chat_members_user ON chat_members (user_id);
CREATE TABLE IF NOT EXISTS chat_messages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  group_id INTEGER NOT NULL REFERENCES chat_groups(id) ON DELETE CASCADE,
  sender_id INTEGER NOT NULL REFERENCES users(id),
  kind TEXT NOT NULL CHECK (kind IN ('text', 'image', 'file', 'system')),
  content TEXT NOT NULL,
  reply_to INTEGER REFERENCES chat_messages(id) ON DELETE SET NULL,
  created_at TEXT NOT NULL,
  edited_at TEXT,
  recalled_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_chat_messages_group_id ON chat_messages (group_id, id DESC);
CREATE VIRTUAL TABLE IF NOT EXISTS chat_messages_fts USING fts5(
  content, content = 'chat_messages', content_rowid = 'id', tokenize = 'unicode61'
);
CREATE TRIGGER IF NOT EXISTS chat_messages_ai AFTER INSERT ON chat_messages BEGIN
  INSERT INTO chat_messages_fts (rowid, content) VALUES (new.id, new.content);
END;
CREATE TRIGGER IF NOT EXISTS chat_messages_ad AFTER DELETE ON chat_messages BEGIN
  INSERT INTO chat_messages_fts (chat_messages_fts, rowid, content) VALUES ('delete', old.id, old.content);
END;
CREATE TRIGGER IF NOT EXISTS chat_messages_au AFTER UPDATE ON chat_messages BEGIN
  INSERT INTO chat_messages_fts (chat_messages_fts, rowid, content) VALUES ('delete', old.id, old.content);
  INSERT INTO chat_messages_fts (rowid, content) VALUES (new.id, new.content);
END;
)");
}

void v38(Connection& c, const std::string&) {
    c.exec_script(R"(
CREATE TABLE IF NOT EXISTS chat_files (
  id INTEGER PRIMARY KEY,
  stored_name TEXT NOT NULL,
  original_name TEXT NOT NULL,
  size INTEGER NOT NULL DEFAULT 0,
  uploader_id INTEGER NOT NULL,
  created_at TEXT NOT NULL
);
)");
}

// Versions 39 to 43 run without a transaction; each statement commits by itself, and a re-run
// finds a column added before a failure and skips its ALTER.

void v39(Connection& c, const std::string&) { add_column_if_missing(c, "modules", "stats_cards", "TEXT"); }

// parent_id refers back to menu_groups: deleting a group keeps its subgroups and sets their
// parent_id to NULL, which puts them at the top level.
void v40(Connection& c, const std::string&) {
    if (table_has_column(c, "menu_groups", "parent_id")) return;
    c.exec_script(
        "ALTER TABLE menu_groups ADD COLUMN parent_id INTEGER REFERENCES menu_groups(id) ON DELETE SET NULL;\n"
        "CREATE INDEX IF NOT EXISTS idx_menu_groups_parent ON menu_groups (parent_id);\n");
}

void v41(Connection& c, const std::string&) { add_column_if_missing(c, "report_templates", "sheet_name", "TEXT"); }

void v42(Connection& c, const std::string&) {
    if (table_has_column(c, "home_stat_cards", "is_hero")) return;
    c.exec_script("ALTER TABLE home_stat_cards ADD COLUMN is_hero INTEGER NOT NULL DEFAULT 0");
    // Marks one card, the first by sort_order and then by id: of cards (id 4, order 2), (id 9,
    // order 1) and (id 3, order 1) it picks id 3. In an empty table the subquery gives NULL and no
    // row changes.
    c.exec_script(
        "UPDATE home_stat_cards SET is_hero = 1 "
        "WHERE id = (SELECT id FROM home_stat_cards ORDER BY sort_order, id LIMIT 1)");
}

// Tries to bind the dues settings to a module that already has the needed fields. Finding none is
// no failure: the function returns, the version is still recorded, and the search is not repeated
// by later runs.
void v43(Connection& c, const std::string&) {
    add_column_if_missing(c, "party_dues_config", "field_bindings", "TEXT");
    std::optional<std::string> binding;
    try {
        binding = party_dues_auto_binding(c);
    } catch (const sql::Error&) {
        binding.reset();  // no binding; the administrator can bind the module by hand
    }
    if (!binding) return;
    // The IS NULL condition protects bindings that are already there when the version runs again
    // after a failure.
    c.exec("UPDATE party_dues_config SET field_bindings = ?1 WHERE id = 1 AND field_bindings IS NULL", *binding);
    db_migrations_log()->info("v43:已自动绑定既有党员管理模块到党费缴纳");
}

// ---- the walk -----------------------------------------------------------------------------

enum class Kind { transaction, autocommit, pinyin_rebuild };

// The number is the identity stored in schema_migrations, not a position in the walk. The kind
// picks the runner; a step of kind autocommit receives an empty text in place of the moment, so it
// must not store it.
struct Version {
    int number;
    Kind kind;
    void (*step)(Connection&, const std::string&);
};

// Replaces the plain index of v27 by one with pinyin. The old triggers go first, since they would
// keep writing entries without pinyin and their names are needed again. The table itself is kept
// and refilled, deleted records included. pinyin_index runs for each non-null value, so the
// connection must have it registered.
void v28_rebuild(Connection& c, const std::string&) {
    c.exec_script(
        "DROP TRIGGER IF EXISTS trg_module_records_fts_ai;\n"
        "DROP TRIGGER IF EXISTS trg_module_records_fts_au;\n"
        "DROP TRIGGER IF EXISTS trg_module_records_fts_ad;\n"
        "DELETE FROM module_records_fts;\n"
        "INSERT INTO module_records_fts (rowid, content) SELECT id, " +
        fts_content("module_records.data", true, true) + " FROM module_records;\n" +
        records_fts_triggers(true, false));
}

// The order is not numeric and is part of the schema: 16 comes before 13 and 15, and 20 follows
// 24. Later entries build on earlier ones, as 28 does on 27, 33 on 25, and 43 on 14 and 16. Added
// columns are appended, so the order also fixes the column order of modules. A new version belongs
// at the end.
const std::vector<Version>& versions() {
    static const std::vector<Version> walk = {
        {1, Kind::transaction, v1},   {2, Kind::transaction, v2},   {3, Kind::transaction, v3},
        {4, Kind::transaction, v4},   {5, Kind::transaction, v5},   {6, Kind::transaction, v6},
        {7, Kind::transaction, v7},   {8, Kind::transaction, v8},   {9, Kind::transaction, v9},
        {10, Kind::transaction, v10}, {11, Kind::transaction, v11}, {12, Kind::transaction, v12},
        {14, Kind::transaction, v14}, {16, Kind::transaction, v16}, {15, Kind::transaction, v15},
        {17, Kind::transaction, v17}, {13, Kind::transaction, v13}, {19, Kind::transaction, v19},
        {18, Kind::transaction, v18}, {21, Kind::transaction, v21}, {22, Kind::transaction, v22},
        {23, Kind::transaction, v23}, {27, Kind::transaction, v27}, {26, Kind::transaction, v26},
        {25, Kind::transaction, v25}, {24, Kind::transaction, v24}, {20, Kind::transaction, v20},
        {28, Kind::pinyin_rebuild, v28_rebuild},
        {29, Kind::transaction, v29}, {30, Kind::transaction, v30}, {33, Kind::transaction, v33},
        {32, Kind::transaction, v32}, {31, Kind::transaction, v31}, {35, Kind::transaction, v35},
        {36, Kind::transaction, v36}, {34, Kind::transaction, v34}, {37, Kind::transaction, v37},
        {38, Kind::transaction, v38}, {39, Kind::autocommit, v39},  {40, Kind::autocommit, v40},
        {41, Kind::autocommit, v41},  {42, Kind::autocommit, v42},  {43, Kind::autocommit, v43},
    };
    return walk;
}

void record_version(Connection& c, int version, const std::string& when) {
    // The first version has no predecessor whose row could already be there.
    const char* verb = version == 1 ? "INSERT" : "INSERT OR IGNORE";
    c.exec(fmt::format("{} INTO schema_migrations (version, applied_at) VALUES ({}, ?1)", verb, version), when);
}

// The step and its version row commit together, so a version is either applied and recorded or
// neither. An exception from the step leaves before the commit, and the rollback lets the next run
// try the version again from a clean start.
void run_in_transaction(Connection& c, const Version& v) {
    sql::Transaction tx(c);
    std::string now = now_timestamp();
    v.step(c, now);
    // Version 33 reads the clock again for its own row.
    record_version(c, v.number, v.number == 33 ? now_timestamp() : now);
    tx.commit();
}

// Wraps the transaction run with log lines, because the rebuild can hold up the start. The count
// covers live records while the rebuild indexes all of them, so it is a guide for the log and does
// not steer the work.
void run_pinyin_rebuild(Connection& c, const Version& v) {
    std::int64_t live = 0;
    try {
        live = c.one<std::int64_t>("SELECT COUNT(*) FROM module_records WHERE deleted_at IS NULL").value_or(0);
    } catch (const sql::Error&) {
        live = 0;  // only decides what is logged
    }
    // The estimate is a whole-number division: 12000 records announce 2 seconds. Exactly 10000
    // still gets the short message, and with no live records nothing is logged.
    if (live > 10000)
        db_migrations_log()->warn("v28 拼音索引升级：数据量 {} 条，重建 FTS5 索引可能耗时 {} 秒，请耐心等待启动完成。", live,
                    live / 5000);
    else if (live > 0)
        db_migrations_log()->info("v28 拼音索引升级：{} 条数据，正在重建 FTS5 索引…", live);
    // The steady clock is not moved by changes of the system time. The measured span includes the
    // commit.
    auto started = clk::current().steady_now();
    run_in_transaction(c, v);
    if (live > 0) {
        double seconds = std::chrono::duration<double>(clk::current().steady_now() - started).count();
        db_migrations_log()->info("v28 拼音索引升级完成：{} 条数据耗时 {:.2f}s", live, seconds);
    }
}

// The version is recorded only after its step returned. If the step throws, the statements already
// run stay in the database while the version stays unrecorded, so the next run repeats the whole
// step; steps of this kind must tolerate that.
void run_autocommit(Connection& c, const Version& v) {
    v.step(c, std::string());
    record_version(c, v.number, now_timestamp());
}

// Compares the list of versions with the rows of schema_migrations and runs what is missing, in
// list order. The set of applied numbers decides, not the largest: a database stopped after 27
// still lacks 26, 25, 24 and 20. When a version throws, those before it stay committed and the
// exception replaces the returned list.
std::vector<int> walk(Connection& c, std::optional<int> last_version) {
    c.exec_script(
        "CREATE TABLE IF NOT EXISTS schema_migrations (\n"
        "  version INTEGER PRIMARY KEY,\n"
        "  applied_at TEXT NOT NULL\n"
        ")");
    std::set<std::int64_t> applied;
    // The loop reads all rows before the first version runs, so no open read stands in the way of
    // schema changes. Numbers the list does not know are ignored.
    for (auto st = c.query("SELECT version FROM schema_migrations"); st.step();) applied.insert(st.i64(0));

    std::vector<int> ran;
    for (const Version& v : versions()) {
        if (!applied.contains(v.number)) {
            switch (v.kind) {
                case Kind::transaction: run_in_transaction(c, v); break;
                case Kind::pinyin_rebuild: run_pinyin_rebuild(c, v); break;
                case Kind::autocommit: run_autocommit(c, v); break;
            }
            ran.push_back(v.number);
        }
        // Stands outside the test above, so the walk also stops at a version applied earlier.
        // "Through" means list order: through 15 includes 16 but not 13. A number that is not in
        // the list never matches, and the walk runs to its end.
        if (last_version && v.number == *last_version) break;
    }
    return ran;
}

}  // namespace

std::vector<int> run_migrations(WriteDb& conn) { return walk(conn, std::nullopt); }

std::vector<int> test_run_migrations_through(WriteDb& conn, int last_version) { return walk(conn, last_version); }

const std::vector<int>& migration_walk_order() {
    // Built once from the same list the walk uses, so the two cannot drift apart.
    static const std::vector<int> order = [] {
        std::vector<int> o;
        for (const Version& v : versions()) o.push_back(v.number);
        return o;
    }();
    return order;
}

bool table_has_column(Connection& conn, std::string_view table, std::string_view column) {
    auto st = conn.query("SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2", table, column);
    return st.step();
}

std::optional<std::string> party_dues_auto_binding(Connection& conn) {
    std::vector<std::int64_t> modules;
    // Built-in modules are left out, the dues module among them. The ids are collected before any
    // fields are read.
    for (auto st = conn.query("SELECT id FROM modules WHERE status = 'active' AND COALESCE(is_builtin, 0) = 0");
         st.step();)
        modules.push_back(st.i64(0));
    // A module qualifies when all four fields are live, and the first such module ends the search.
    // Names must match to the byte: 月收入 with full-width parentheses does not count. Should a name
    // occur twice in a module, the field read last is taken.
    for (std::int64_t module_id : modules) {
        std::optional<std::int64_t> name, idcard, branch, income;
        auto st = conn.query("SELECT id, name FROM module_fields WHERE module_id = ?1 AND deleted_at IS NULL",
                             module_id);
        while (st.step()) {
            std::int64_t id = st.i64(0);
            std::string field_name = st.text(1);
            if (field_name == "姓名") name = id;
            else if (field_name == "身份证号") idcard = id;
            else if (field_name == "所属党支部") branch = id;
            else if (field_name == "月收入(元)") income = id;
        }
        // Only integers are filled in, so nothing needs JSON escaping; the doubled braces are
        // fmt's way to write one. Module 7 with fields 11 to 14 gives
        // {"moduleId":7,"nameFieldId":11,"idcardFieldId":12,"branchFieldId":13,"incomeFieldId":14}.
        if (name && idcard && branch && income)
            return fmt::format(
                R"({{"moduleId":{},"nameFieldId":{},"idcardFieldId":{},"branchFieldId":{},"incomeFieldId":{}}})",
                module_id, *name, *idcard, *branch, *income);
    }
    return std::nullopt;
}
