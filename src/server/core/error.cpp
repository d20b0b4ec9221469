/*
 * Builds the error values that handlers throw and turns them into JSON replies; for database,
 * hashing and other internal failures the exception's text goes only to the log, while the client
 * gets one fixed text with status 500.
 */
#include "server/core/error.hpp"

#include "common/log.hpp"

namespace {
auto& error_log() {
    // Fetched on the first failure and kept for the life of the process, so later calls reuse it.
    static auto lg = logging::get("app_lib::server::error");
    return lg;
}
}  // namespace

AppError app_error_bad_request(std::string message) { return {std::move(message), 400}; }
AppError app_error_unauthorized(std::string message) { return {std::move(message), 401}; }
AppError app_error_forbidden(std::string message) { return {std::move(message), 403}; }
AppError app_error_not_found(std::string message) { return {std::move(message), 404}; }

AppError app_error_internal(const sql::Error& e) {
    error_log()->error("数据库错误: {}", e.what());
    return {internal_error_text, 500};
}

AppError app_error_internal(const HashError& e) {
    error_log()->error("密码哈希错误: {}", e.what());
    return {internal_error_text, 500};
}

AppError app_error_unexpected(const std::exception& e) {
    error_log()->error("内部错误: {}", e.what());
    return {internal_error_text, 500};
}

http::Response app_error_into_response(const AppError& e) {
    return http::json_reply(nlohmann::json{{"message", e.message}}, e.status);
}
