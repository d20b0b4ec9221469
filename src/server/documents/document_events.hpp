#pragma once
#include <cstdint>
#include <filesystem>
#include <vector>

struct AppState;

// Settles what a killed run left under pending names in the certificate and report template
// folders, before the server serves (file_io::settle_pending_files, by the rows of their tables;
// the files of templates themselves are never touched, with a row or without one), and
// registers what the documents do on the data events: a deleted module's certificate and report
// templates go, their files once the deletion has committed.
void register_documents(AppState& state);

// The template files removed after a module's deletion: one path per remembered template id.
std::vector<std::filesystem::path> module_template_files(const std::filesystem::path& data_dir,
                                                         const std::vector<std::int64_t>& cert_ids,
                                                         const std::vector<std::int64_t>& report_ids);
