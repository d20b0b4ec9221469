#include "server/documents/document_events.hpp"

#include <charconv>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

#include "common/file_io.hpp"
#include "common/log.hpp"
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

namespace {

// Where the template file of an id is (cert_template_path, report_template_path).
using TemplateFile = std::filesystem::path (*)(const std::filesystem::path& data_dir, std::int64_t id);

// The template id whose file `name` is (as file_of gives it for that id), or nothing.
std::optional<std::int64_t> template_id_of(std::string_view name, const std::filesystem::path& data_dir,
                                           TemplateFile file_of) {
    std::int64_t id = 0;
    if (std::from_chars(name.data(), name.data() + name.size(), id).ec != std::errc() || id <= 0) return std::nullopt;
    if (file_of(data_dir, id).filename() != name) return std::nullopt;
    return id;
}

// What a killed run left under pending names in one template folder, settled by its table's
// rows. A failing read of the rows is logged and leaves the rest for the next start.
void settle_template_files(AppState& state, TemplateFile file_of, const char* row_exists, const char* log_target) {
    try {
        file_io::settle_pending_files(file_of(state.data_dir, 0).parent_path(), [&](std::string_view name) {
            std::optional<std::int64_t> id = template_id_of(name, state.data_dir, file_of);
            return id && state.read_db()->one<std::int64_t>(row_exists, *id).has_value();
        });
    } catch (const sql::Error& e) {
        logging::get(log_target)->warn("模板文件启动整理失败: {}", e.what());
    }
}

}  // namespace

void register_documents(AppState& state) {
    settle_template_files(state, cert_template_path, "SELECT 1 FROM cert_templates WHERE id = ?1",
                          "app_lib::server::cert_templates");
    settle_template_files(state, report_template_path, "SELECT 1 FROM report_templates WHERE id = ?1",
                          "app_lib::server::reports");
    state.data_events.on_module_deleted([&state](WriteDb& db, const ModuleDeletion& d, DeletionOutcome& out) {
        std::vector<std::int64_t> cert_ids = collect_ids(db, "SELECT id FROM cert_templates WHERE module_id = ?1", d.module_id);
        std::vector<std::int64_t> report_ids =
            collect_ids(db, "SELECT id FROM report_templates WHERE module_id = ?1", d.module_id);
        db.exec("DELETE FROM cert_templates WHERE module_id = ?1", d.module_id);
        db.exec("DELETE FROM report_templates WHERE module_id = ?1", d.module_id);
        out.counts[std::string(module_deletion_count::cert_templates)] = static_cast<std::int64_t>(cert_ids.size());
        out.counts[std::string(module_deletion_count::report_templates)] = static_cast<std::int64_t>(report_ids.size());
        // The files are set aside while the deletion commits and removed after it; when it rolls
        // back, the outcome drops this step unrun and they get their names back. A kill in between
        // leaves them under pending names, which the next start settles by the rows.
        auto aside = std::make_shared<std::vector<file_io::SetAside>>();
        bool moved = false;
        for (const std::filesystem::path& file : module_template_files(state.data_dir, cert_ids, report_ids)) {
            aside->emplace_back(file, /*flush_folder=*/false);
            moved = moved || !aside->back().error();
        }
        if (moved)
            for (TemplateFile file_of : {cert_template_path, report_template_path})
                (void)file_io::flush_path(file_of(state.data_dir, 0).parent_path());
        out.after_commit.push_back([aside] {
            for (file_io::SetAside& file : *aside) file.remove();
        });
    });
}
