/*
 * Logs the detail of a file-system failure and hands back a generic 500 error; the error_code
 * overload passes its message to the other.
 */
#include "server/backups.hpp"

#include "common/log.hpp"

namespace msg {
constexpr const char* file_op_failed = "文件操作失败";
}  // namespace msg

namespace {

auto& log() {
    static auto lg = logging::get("app_lib::server::backups");
    return lg;
}

}  // namespace

AppError file_op_error(std::string_view description) {
    log()->error("文件操作错误: {}", description);
    return AppError{msg::file_op_failed, 500};
}

AppError file_op_error(const std::error_code& ec) { return file_op_error(ec.message()); }
