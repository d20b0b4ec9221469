#include "server/documents/document_events.hpp"

#include <system_error>

#include "common/sql_rows.hpp"
#include "server/core/state.hpp"
#include "server/documents/cert_templates.hpp"
#include "server/documents/reports.hpp"
#include "server/modules/modules.hpp"

std::vector<std::filesystem::path> module_template_files(const std::filesystem::path& data_dir,
                                                         const std::vector<std::int64_t>& cert_ids,
                                                         const std::vector<std::int64_t>& report_ids) {
    std::vector<std::filesystem::path> files;
    for (std::int64_t id : cert_ids) files.push_back(cert_template_path(data_dir, id));
    for (std::int64_t id : report_ids) files.push_back(report_template_path(data_dir, id));
    return files;
}

void register_documents(AppState& state) {
    state.data_events.on_module_deleted([&state](WriteDb& db, const ModuleDeletion& d, DeletionOutcome& out) {
        std::vector<std::int64_t> cert_ids = collect_ids(db, "SELECT id FROM cert_templates WHERE module_id = ?1", d.module_id);
        std::vector<std::int64_t> report_ids =
            collect_ids(db, "SELECT id FROM report_templates WHERE module_id = ?1", d.module_id);
        db.exec("DELETE FROM cert_templates WHERE module_id = ?1", d.module_id);
        db.exec("DELETE FROM report_templates WHERE module_id = ?1", d.module_id);
        out.counts[std::string(module_deletion_count::cert_templates)] = static_cast<std::int64_t>(cert_ids.size());
        out.counts[std::string(module_deletion_count::report_templates)] = static_cast<std::int64_t>(report_ids.size());
        out.after_commit.push_back([&state, cert_ids = std::move(cert_ids), report_ids = std::move(report_ids)] {
            for (const std::filesystem::path& file : module_template_files(state.data_dir, cert_ids, report_ids)) {
                std::error_code ignored;
                std::filesystem::remove(file, ignored);
            }
        });
    });
}
