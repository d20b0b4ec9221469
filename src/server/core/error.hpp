#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>

#include "common/file_io.hpp"
#include "common/sqlite.hpp"
#include "http/request.hpp"

// The error every handler throws: a Chinese message for the client and the HTTP status.
struct AppError {
    std::string message;
    std::uint16_t status;
};

// A failure of the bcrypt hasher (hashing or verifying).
class HashError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr const char* internal_error_text = "服务器内部错误";
// A request refused for the moment because the server holds too much work of its kind.
inline constexpr const char* busy_text = "服务器繁忙，请稍后再试";

AppError app_error_bad_request(std::string message);
AppError app_error_unauthorized(std::string message);
AppError app_error_forbidden(std::string message);
AppError app_error_not_found(std::string message);

// Lower-level failures: logged under app_lib::server::error, answered as 500 "服务器内部错误".
AppError app_error_internal(const sql::Error& e);
AppError app_error_internal(const HashError& e);
// Anything else that escaped a handler (a bug or an exhausted resource): logged, answered as 500.
AppError app_error_unexpected(const std::exception& e);

// {"message": ...} with the error's status.
http::Response app_error_into_response(const AppError& e);

// Runs a handler body and turns what it throws into the reply: AppError as its JSON object,
// database and hashing failures as the logged 500, the HTTP layer's rejections unchanged. A file
// that found no descriptor free (file_io::NoDescriptors) goes on to the HTTP layer, which answers
// it busy; so does every handler's own catch of std::exception that would make it a failure of
// its own.
template <class F>
http::Response reply_or_error(F&& body) {
    try {
        return body();
    } catch (const file_io::NoDescriptors&) {
        throw;
    } catch (const AppError& e) {
        return app_error_into_response(e);
    } catch (const sql::Error& e) {
        return app_error_into_response(app_error_internal(e));
    } catch (const HashError& e) {
        return app_error_into_response(app_error_internal(e));
    } catch (const std::exception& e) {
        return app_error_into_response(app_error_unexpected(e));
    }
}
