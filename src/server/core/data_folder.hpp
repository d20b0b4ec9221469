#pragma once
// The folders of a data folder that hold the files rows of its database name (a template by its
// id, a chat file or the login picture by its stored name): they go wherever the database goes.
#include <array>
#include <string_view>

inline constexpr std::string_view cert_templates_folder = "cert_templates";
inline constexpr std::string_view report_templates_folder = "templates";
inline constexpr std::string_view chat_files_folder = "chat-files";
inline constexpr std::string_view branding_folder = "branding";

inline constexpr std::array<std::string_view, 4> row_file_folders = {cert_templates_folder, report_templates_folder,
                                                                     chat_files_folder, branding_folder};
