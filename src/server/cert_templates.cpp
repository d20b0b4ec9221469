/*
 * Builds a template's .docx path from its id without touching the disk.
 */
#include "server/cert_templates.hpp"

#include <string>

std::filesystem::path cert_template_path(const std::filesystem::path& data_dir, std::int64_t template_id) {
    return data_dir / "cert_templates" / (std::to_string(template_id) + ".docx");
}
