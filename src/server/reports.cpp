/*
 * Maps a template id to its workbook: 7 gives templates/7.xlsx under data_dir.
 */
#include "server/reports.hpp"

#include <string>

std::filesystem::path report_template_path(const std::filesystem::path& data_dir, std::int64_t template_id) {
    return data_dir / "templates" / (std::to_string(template_id) + ".xlsx");
}
