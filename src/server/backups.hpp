#pragma once
// Database backups: the backups folder of the data folder, manual and daily backups, the backup
// routes and restore. Also the one mapping of a file-system failure to the client's error.
#include <string_view>
#include <system_error>

#include "server/error.hpp"

// Logs "文件操作错误: {description}" at error level under app_lib::server::backups and gives
// AppError 500 "文件操作失败"; the client never sees the description.
AppError file_op_error(const std::error_code& ec);
AppError file_op_error(std::string_view description);
