#pragma once
// Request records: every JSON body and query string is decoded into a plain struct that
// describes its fields once, in declared order:
//
//   struct LoginReq {
//       std::string username;
//       std::string password;
//       bool remember_me = false;
//       static auto describe() {
//           return http::record("LoginReq",
//                               http::def("username", &LoginReq::username),
//                               http::def("password", &LoginReq::password),
//                               http::def("rememberMe", &LoginReq::remember_me));
//       }
//   };
//
// req(...)  required: an absent key is an error;
// def(...)  defaulted: an absent key keeps the member's initial value; null is a type error;
// opt(...)  optional: the member is std::optional<T>; absent or null leaves it empty.
// Member types: std::string, bool, double, std::int64_t, std::int32_t, std::uint8_t (queries
// "type" 0..255), nlohmann::json (any value, null included), std::vector<T>, nested records
// (any struct with describe()), and std::optional<T> for opt fields.
#include <string_view>
#include <tuple>

namespace http {

enum class FieldClass { required, defaulted, optional };

template <class S, class T>
struct FieldDesc {
    using Struct = S;
    using Type = T;
    std::string_view key;
    T S::*member;
    FieldClass cls;
};

template <class S, class T>
constexpr FieldDesc<S, T> req(std::string_view key, T S::*member) {
    return {key, member, FieldClass::required};
}
template <class S, class T>
constexpr FieldDesc<S, T> def(std::string_view key, T S::*member) {
    return {key, member, FieldClass::defaulted};
}
template <class S, class T>
constexpr FieldDesc<S, T> opt(std::string_view key, T S::*member) {
    return {key, member, FieldClass::optional};
}

template <class... F>
struct RecordDesc {
    std::string_view name;  // appears in errors as "struct <name>"
    std::tuple<F...> fields;
};

template <class... F>
constexpr RecordDesc<F...> record(std::string_view name, F... fields) {
    return {name, std::tuple<F...>(fields...)};
}

}  // namespace http
