#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "server/core/db_handles.hpp"

// What each subsystem must do when data it depends on changes as a whole: a restore replaces the
// database file, a module or a field is deleted. The owner of the event (the restore, the module
// and field routes) knows nothing of the subsystems above it; each subsystem registers its steps
// once at server start (its register_* function, called by start_server before it serves), and
// the owner runs them. Registration is not guarded: it ends before the first request.

// What one deletion did, as the clean-ups that ran report it.
struct DeletionOutcome {
    // Members of the route's reply ("alertsDisabled": 2, "fundConfigCleared": true, ...).
    nlohmann::json reply = nlohmann::json::object();
    // Counts for the route's log line and audit text ("records", "cert_templates", ...).
    std::map<std::string, std::int64_t, std::less<>> counts;
    // Work for after the transaction has committed (removing files), in order; must not throw.
    std::vector<std::function<void()>> after_commit;

    std::int64_t count(std::string_view name) const {
        auto it = counts.find(name);
        return it == counts.end() ? 0 : it->second;
    }
};

// A module being deleted: its rows everywhere go, inside the deleting transaction.
struct ModuleDeletion {
    std::int64_t module_id = 0;
};

// A field being deleted (marked deleted at `now`): whatever names it is cleaned up or disabled.
struct FieldDeletion {
    std::int64_t module_id = 0;
    std::int64_t field_id = 0;
    std::string key;  // the field's key in records' data ("f<id>")
    std::string now;  // the deletion's timestamp
};

class DataEvents {
public:
    using ReplacedStep = std::function<void(WriteDb& writer)>;
    using ModuleCleanup = std::function<void(WriteDb& writer, const ModuleDeletion&, DeletionOutcome&)>;
    using FieldCleanup = std::function<void(WriteDb& writer, const FieldDeletion&, DeletionOutcome&)>;

    // A restore: `forget` runs right after the file's pages were replaced, before the schema is
    // upgraded (drop whatever was read from the old data); `resume` after the upgrade, whether it
    // succeeded or not (look at the new data). Both run with the write connection held. Either
    // may be empty. They run in the order of registration.
    void on_data_replaced(ReplacedStep forget, ReplacedStep resume = {});
    // A subsystem's clean-up of its own rows when a module or a field is deleted, run inside the
    // deleting transaction on the write connection; a throw rolls the whole deletion back.
    // Clean-ups run last registered first: subsystems register in the order of the layers, lowest
    // first, and the rows of a higher one may refer to those of a lower one (dues rows name
    // records), so they go first.
    void on_module_deleted(ModuleCleanup cleanup);
    void on_field_deleted(FieldCleanup cleanup);

    void data_replaced_forget(WriteDb& writer) const;
    void data_replaced_resume(WriteDb& writer) const;
    void module_deleted(WriteDb& writer, const ModuleDeletion& deletion, DeletionOutcome& outcome) const;
    void field_deleted(WriteDb& writer, const FieldDeletion& deletion, DeletionOutcome& outcome) const;

private:
    std::vector<ReplacedStep> forget_;
    std::vector<ReplacedStep> resume_;
    std::vector<ModuleCleanup> module_cleanups_;
    std::vector<FieldCleanup> field_cleanups_;
};
