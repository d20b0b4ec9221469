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
// nullable(...)  three-way: the member is http::Nullable<T>; it tells an absent key, JSON null
//           and a value apart (a change that can clear a column). A wrong type is still an error.
// Member types: std::string, bool, double, std::int64_t, std::int32_t, std::uint8_t (queries
// "type" 0..255), nlohmann::json (any value, null included), std::vector<T>, nested records
// (any struct with describe()), and std::optional<T> for opt fields. Any other integer width
// works too. Two list types hold a large list in little memory, refused as std::vector is:
// http::ObjectTexts (objects kept as their texts) and http::IndexSet<N> (non-negative integers
// kept as a count and a set). Query records take only scalar members (text, booleans, numbers,
// optional ones).
//
// Decoding is strict, one rule set for every body:
// - a body needs Content-Type application/json (parameters allowed) or application/<x>+json;
// - the text must be exactly one JSON value (only white space after it), nested at most
//   128 levels deep;
// - a record takes only a JSON object; keys are matched exactly; a known key given twice is an
//   error, unknown keys are skipped whatever they hold (also when repeated);
// - integers must be integral JSON numbers within their width (5.0 and 1e3 are not integers),
//   texts only strings, booleans only true/false, lists only arrays;
// - JSON null means "absent" only for opt fields; a nlohmann::json member takes null as a value.
//
// Request::json<T>(), json_value(), query_as<T>() and path_param<T>() throw http::Rejection
// with the framework's plain-text replies:
//   415 "Expected request with `Content-Type: application/json`"
//   413 "Failed to buffer the request body: length limit exceeded" (also too_large_rejection())
//   503 "Failed to buffer the request body: no room for it now, try again later" (also
//       no_room_rejection(), for a handler whose work on a body finds no room for it)
//   400 "Failed to buffer the request body: <cause>"
//   400 "Failed to parse the request body as JSON: <detail>"
//   422 "Failed to deserialize the JSON body into the target type: <detail>"
//   400 "Failed to deserialize query string: <detail>"
//   400 "Invalid URL: <detail>"
// Details read like "username: invalid type: null, expected a string at line 1 column 16",
// "missing field `q`" or "duplicate field `password` at line 1 column 30".
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "http/request.hpp"

namespace http {

enum class FieldClass { required, defaulted, optional, nullable };

// The member of a nullable() field: absent (the key was not sent), null, or a value.
template <class T>
struct Nullable {
    bool present = false;    // the key was sent
    std::optional<T> value;  // its value; empty for JSON null (and when absent)

    bool absent() const { return !present; }
    bool is_null() const { return present && !value; }
};

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_nullable : std::false_type {};
template <class T>
struct is_nullable<Nullable<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
concept Record = requires { T::describe(); };
template <class T>
inline constexpr bool is_integer = std::is_integral_v<T> && !std::is_same_v<T, bool>;
}  // namespace detail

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
    static_assert(!detail::is_optional<T>::value, "an optional member is declared with opt()");
    static_assert(!detail::is_nullable<T>::value, "a Nullable member is declared with nullable()");
    return {key, member, FieldClass::required};
}
template <class S, class T>
constexpr FieldDesc<S, T> def(std::string_view key, T S::*member) {
    static_assert(!detail::is_optional<T>::value, "an optional member is declared with opt()");
    static_assert(!detail::is_nullable<T>::value, "a Nullable member is declared with nullable()");
    return {key, member, FieldClass::defaulted};
}
template <class S, class T>
constexpr FieldDesc<S, T> opt(std::string_view key, T S::*member) {
    static_assert(detail::is_optional<T>::value, "opt() takes a std::optional member");
    return {key, member, FieldClass::optional};
}

template <class S, class T>
constexpr FieldDesc<S, Nullable<T>> nullable(std::string_view key, Nullable<T> S::*member) {
    return {key, member, FieldClass::nullable};
}

template <class... F>
struct RecordDesc {
    std::string_view name;  // appears in errors as "struct <name>"
    std::tuple<F...> fields;
    // Also takes a JSON array holding the values by position, in declared order; missing
    // trailing elements count as absent keys, more elements than fields are refused.
    bool positional = false;

    constexpr RecordDesc also_positional() const {
        RecordDesc d = *this;
        d.positional = true;
        return d;
    }
};

template <class... F>
constexpr RecordDesc<F...> record(std::string_view name, F... fields) {
    return {name, std::tuple<F...>(fields...)};
}

// Percent-decodes s; malformed escapes stay as they are. With plus_as_space "+" becomes " ".
std::string percent_decode(std::string_view s, bool plus_as_space = false);
// Splits an application/x-www-form-urlencoded text into its pairs, in order: pairs at "&"
// (empty ones skipped), key and value at the first "=", percent escapes and "+" decoded,
// invalid UTF-8 replaced by U+FFFD.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

// Refuses a body whose member `key` is not a JSON object the way the body decoder refuses a
// value of the wrong kind (Rejection 422 naming the key); the member exists already.
void require_object_member(const nlohmann::json& value, std::string_view key);

// The refusal of a body that finds no room: 503 "Failed to buffer the request body: no room for
// it now, try again later".
Rejection no_room_rejection();
// The refusal of a body past its limit: 413 "Failed to buffer the request body: length limit
// exceeded" (also for a handler whose work on a body could never find room, however long it waited).
Rejection too_large_rejection();

// The members of a JSON object's text as a value, read as a body's nlohmann::json member is (a
// repeated key keeps its last value); with keep, only the members whose key it accepts, the others
// passed over as they are read. For the texts of ObjectTexts. Throws JsonTextError when the text
// is not one JSON object.
nlohmann::json decode_object_text(std::string_view text, const std::function<bool(std::string_view)>& keep = {});

// ---------------------------------------------------------------------------------------
// Machinery behind the templates of Request (not for direct use).
namespace detail {

// One scalar event of the JSON parser.
struct JsonScalar {
    enum class Kind { null, boolean, integer, unsigned_integer, floating, string };
    Kind kind = Kind::null;
    bool b = false;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double d = 0;
    std::string* s = nullptr;  // the string value; a target may move from it
};

class JsonContainer;

// Where one JSON value goes. Failures fill err with the decoder's message (no position).
class JsonTarget {
public:
    virtual ~JsonTarget() = default;
    virtual std::string expected() const = 0;
    virtual bool scalar(JsonScalar& v, std::string& err) = 0;
    // The receiver of the members, or nullptr with err set.
    virtual std::unique_ptr<JsonContainer> begin_object(std::string& err);
    virtual std::unique_ptr<JsonContainer> begin_array(std::string& err);
    // A target that takes an object undecoded: the parser reads the object through (every rule
    // holds inside it) and hands over its text, from "{" to "}", and how many JSON values it holds,
    // itself included, in place of begin_object and the members.
    virtual bool takes_object_text() const { return false; }
    virtual void object_text(std::string_view text, std::size_t values);
};

// Receives the members of one object or array.
class JsonContainer {
public:
    virtual ~JsonContainer() = default;
    // The target of the value under key k; nullptr skips it (err set: a failure).
    virtual JsonTarget* key(std::string_view k, std::string& err);
    // The target of the next array element; nullptr skips it.
    virtual JsonTarget* element(std::string& err);
    virtual bool end(std::string& err);
};

std::string invalid_type(const JsonScalar& v, std::string_view expected);
std::string invalid_type_map(std::string_view expected);
std::string invalid_type_sequence(std::string_view expected);
std::string duplicate_field(std::string_view key);
std::string missing_field(std::string_view key);
std::string too_many_elements(std::size_t count);
std::string int_type_name(bool is_signed, std::size_t bytes);
bool json_signed(const JsonScalar& v, std::int64_t min, std::int64_t max, std::string_view name,
                 std::int64_t& out, std::string& err);
bool json_unsigned(const JsonScalar& v, std::uint64_t max, std::string_view name, std::uint64_t& out,
                   std::string& err);
nlohmann::json json_from_scalar(JsonScalar& v);

template <class T>
std::string int_name() {
    return int_type_name(std::is_signed_v<T>, sizeof(T));
}

// A member type that takes a JSON array and receives its elements itself (ObjectTexts, IndexSet):
// json_elements() starts it afresh and gives the receiver of the elements.
template <class T>
concept ElementSink = requires(T& t) {
    { t.json_elements() } -> std::same_as<std::unique_ptr<JsonContainer>>;
};

template <class T>
const auto& record_desc() {
    static const auto desc = T::describe();
    return desc;
}

template <class T>
class JsonTargetFor;
template <class T>
class RecordContainer;
template <class T>
class VecContainer;

// Builds nlohmann::json values (members of JSON-value fields); a repeated key keeps its last value.
// With keep, an object takes only the members whose key it accepts.
class DomContainer final : public JsonContainer {
public:
    DomContainer(nlohmann::json* out, bool array, const std::function<bool(std::string_view)>* keep = nullptr);
    ~DomContainer() override;
    JsonTarget* key(std::string_view k, std::string& err) override;
    JsonTarget* element(std::string& err) override;

private:
    nlohmann::json* out_;
    const std::function<bool(std::string_view)>* keep_;
    std::unique_ptr<JsonTargetFor<nlohmann::json>> elem_;
};

template <class T>
class JsonTargetFor final : public JsonTarget {
public:
    explicit JsonTargetFor(T* out = nullptr) : out_(out) {}
    void point(T* out) { out_ = out; }

    std::string expected() const override {
        if constexpr (std::is_same_v<T, std::string>) return "a string";
        else if constexpr (std::is_same_v<T, bool>) return "a boolean";
        else if constexpr (std::is_floating_point_v<T>) return sizeof(T) == 4 ? "f32" : "f64";
        else if constexpr (is_integer<T>) return int_name<T>();
        else if constexpr (std::is_same_v<T, nlohmann::json>) return "any valid JSON value";
        else if constexpr (is_optional<T>::value) return JsonTargetFor<typename T::value_type>().expected();
        else if constexpr (is_nullable<T>::value) return JsonTargetFor<decltype(T::value)>().expected();
        else if constexpr (is_vector<T>::value || ElementSink<T>) return "a sequence";
        else if constexpr (Record<T>) return "struct " + std::string(record_desc<T>().name);
        else static_assert(sizeof(T) == 0, "unsupported request field type");
    }

    bool scalar(JsonScalar& v, std::string& err) override {
        using K = JsonScalar::Kind;
        if constexpr (std::is_same_v<T, std::string>) {
            if (v.kind != K::string) return fail(v, err);
            *out_ = std::move(*v.s);
        } else if constexpr (std::is_same_v<T, bool>) {
            if (v.kind != K::boolean) return fail(v, err);
            *out_ = v.b;
        } else if constexpr (std::is_floating_point_v<T>) {
            if (v.kind == K::integer) *out_ = static_cast<T>(v.i);
            else if (v.kind == K::unsigned_integer) *out_ = static_cast<T>(v.u);
            else if (v.kind == K::floating) *out_ = static_cast<T>(v.d);
            else return fail(v, err);
        } else if constexpr (is_integer<T> && std::is_signed_v<T>) {
            std::int64_t x;
            if (!json_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), int_name<T>(), x, err))
                return false;
            *out_ = static_cast<T>(x);
        } else if constexpr (is_integer<T>) {
            std::uint64_t x;
            if (!json_unsigned(v, std::numeric_limits<T>::max(), int_name<T>(), x, err)) return false;
            *out_ = static_cast<T>(x);
        } else if constexpr (std::is_same_v<T, nlohmann::json>) {
            *out_ = json_from_scalar(v);
        } else if constexpr (is_optional<T>::value) {
            if (v.kind == K::null) {
                out_->reset();
                return true;
            }
            out_->emplace();
            JsonTargetFor<typename T::value_type> inner(&**out_);
            return inner.scalar(v, err);
        } else if constexpr (is_nullable<T>::value) {
            out_->present = true;
            JsonTargetFor<decltype(T::value)> inner(&out_->value);
            return inner.scalar(v, err);
        } else {
            return fail(v, err);
        }
        return true;
    }

    std::unique_ptr<JsonContainer> begin_object(std::string& err) override {
        if constexpr (std::is_same_v<T, nlohmann::json>) {
            *out_ = nlohmann::json::object();
            return std::make_unique<DomContainer>(out_, false);
        } else if constexpr (is_optional<T>::value) {
            out_->emplace();
            JsonTargetFor<typename T::value_type> inner(&**out_);
            return inner.begin_object(err);
        } else if constexpr (is_nullable<T>::value) {
            out_->present = true;
            JsonTargetFor<decltype(T::value)> inner(&out_->value);
            return inner.begin_object(err);
        } else if constexpr (Record<T>) {
            return std::make_unique<RecordContainer<T>>(out_);
        } else {
            err = invalid_type_map(expected());
            return nullptr;
        }
    }

    std::unique_ptr<JsonContainer> begin_array(std::string& err) override {
        if constexpr (std::is_same_v<T, nlohmann::json>) {
            *out_ = nlohmann::json::array();
            return std::make_unique<DomContainer>(out_, true);
        } else if constexpr (is_optional<T>::value) {
            out_->emplace();
            JsonTargetFor<typename T::value_type> inner(&**out_);
            return inner.begin_array(err);
        } else if constexpr (is_nullable<T>::value) {
            out_->present = true;
            JsonTargetFor<decltype(T::value)> inner(&out_->value);
            return inner.begin_array(err);
        } else if constexpr (is_vector<T>::value) {
            out_->clear();
            return std::make_unique<VecContainer<typename T::value_type>>(out_);
        } else if constexpr (ElementSink<T>) {
            return out_->json_elements();
        } else if constexpr (Record<T>) {
            if (record_desc<T>().positional) return std::make_unique<RecordContainer<T>>(out_);
            err = invalid_type_sequence(expected());
            return nullptr;
        } else {
            err = invalid_type_sequence(expected());
            return nullptr;
        }
    }

private:
    bool fail(const JsonScalar& v, std::string& err) const {
        err = invalid_type(v, expected());
        return false;
    }
    T* out_;
};

template <class Tuple>
struct TargetsOf;
template <class... F>
struct TargetsOf<std::tuple<F...>> {
    using type = std::tuple<JsonTargetFor<typename F::Type>...>;
};

template <class T>
class RecordContainer final : public JsonContainer {
    using Fields = std::remove_cvref_t<decltype(record_desc<T>().fields)>;
    static constexpr std::size_t N = std::tuple_size_v<Fields>;

public:
    explicit RecordContainer(T* out) : out_(out) {}

    JsonTarget* key(std::string_view k, std::string& err) override {
        return find(k, err, std::make_index_sequence<N>());
    }

    // The array form (only reached for positional records): the next field in declared order.
    JsonTarget* element(std::string& err) override {
        std::size_t i = next_element_++;
        if (i >= N) {
            err = too_many_elements(i + 1);
            return nullptr;
        }
        return take_at(i, err, std::make_index_sequence<N>());
    }

    bool end(std::string& err) override { return check_missing(err, std::make_index_sequence<N>()); }

private:
    template <std::size_t... I>
    JsonTarget* take_at(std::size_t i, std::string& err, std::index_sequence<I...>) {
        JsonTarget* t = nullptr;
        ((I == i ? (t = take<I>(err), 0) : 0), ...);
        return t;
    }

    template <std::size_t... I>
    JsonTarget* find(std::string_view k, std::string& err, std::index_sequence<I...>) {
        JsonTarget* t = nullptr;
        bool hit = false;
        ((!hit && std::get<I>(record_desc<T>().fields).key == k ? (hit = true, t = take<I>(err)) : nullptr), ...);
        return t;
    }

    template <std::size_t I>
    JsonTarget* take(std::string& err) {
        const auto& f = std::get<I>(record_desc<T>().fields);
        if (seen_[I]) {
            err = duplicate_field(f.key);
            return nullptr;
        }
        seen_[I] = true;
        auto& target = std::get<I>(targets_);
        target.point(&(out_->*(f.member)));
        return &target;
    }

    template <std::size_t... I>
    bool check_missing(std::string& err, std::index_sequence<I...>) {
        bool ok = true;
        ((ok && !seen_[I] && std::get<I>(record_desc<T>().fields).cls == FieldClass::required
              ? (ok = false, err = missing_field(std::get<I>(record_desc<T>().fields).key), 0)
              : 0),
         ...);
        return ok;
    }

    T* out_;
    std::array<bool, N> seen_{};
    std::size_t next_element_ = 0;
    typename TargetsOf<Fields>::type targets_;
};

template <class U>
class VecContainer final : public JsonContainer {
    static_assert(!std::is_same_v<U, bool>, "use std::vector<char> or a record for lists of booleans");

public:
    explicit VecContainer(std::vector<U>* out) : out_(out) {}
    JsonTarget* element(std::string&) override {
        out_->emplace_back();
        elem_.point(&out_->back());
        return &elem_;
    }

private:
    std::vector<U>* out_;
    JsonTargetFor<U> elem_;
};

// The rejection of a body that was not read whole (413, 503 or 400).
Rejection body_rejection(const Body& body);

// Drives the parser over the body into root; throws Rejection. With keep, the body's text stays
// there for members that view it.
void decode_json_body(const Request& req, JsonTarget& root, Body::Text* keep = nullptr);
// Drives the parser over a text into root; throws JsonTextError.
void decode_json_text(std::string_view text, JsonTarget& root);
// The same decoding with nlohmann's own parser driving it: the reference that our reader is held
// to, event for event (tests), and the source of the texts of syntax errors.
void decode_json_text_by_library(std::string_view text, JsonTarget& root);

// Query strings.
[[noreturn]] void query_reject(std::string detail);
bool text_to_bool(std::string_view s, bool& out, std::string& err);
bool text_to_signed(std::string_view s, std::int64_t min, std::int64_t max, std::int64_t& out, std::string& err);
bool text_to_unsigned(std::string_view s, std::uint64_t max, std::uint64_t& out, std::string& err);
bool text_to_double(std::string_view s, double& out, std::string& err);

template <class T>
bool query_field(const std::string& text, T& out, std::string& err) {
    if constexpr (std::is_same_v<T, std::string>) {
        out = text;
        return true;
    } else if constexpr (std::is_same_v<T, bool>) {
        return text_to_bool(text, out, err);
    } else if constexpr (std::is_floating_point_v<T>) {
        double d;
        if (!text_to_double(text, d, err)) return false;
        out = static_cast<T>(d);
        return true;
    } else if constexpr (is_integer<T> && std::is_signed_v<T>) {
        std::int64_t x;
        if (!text_to_signed(text, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), x, err)) return false;
        out = static_cast<T>(x);
        return true;
    } else if constexpr (is_integer<T>) {
        std::uint64_t x;
        if (!text_to_unsigned(text, std::numeric_limits<T>::max(), x, err)) return false;
        out = static_cast<T>(x);
        return true;
    } else if constexpr (is_optional<T>::value) {
        out.emplace();
        return query_field(text, *out, err);
    } else if constexpr (is_nullable<T>::value) {
        out.present = true;
        return query_field(text, out.value, err);
    } else {
        static_assert(sizeof(T) == 0, "unsupported query field type");
    }
}

template <class T>
void decode_query(std::string_view query, T& out) {
    const auto& fields = record_desc<T>().fields;
    constexpr std::size_t N = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
    std::array<bool, N> seen{};
    for (auto& [k, v] : parse_query(query)) {
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            bool hit = false;
            auto one = [&](auto& f, bool& was_seen) {
                if (hit || f.key != k) return;
                hit = true;
                if (was_seen) query_reject(duplicate_field(k));
                was_seen = true;
                std::string err;
                if (!query_field(v, out.*(f.member), err)) query_reject(std::string(k) + ": " + err);
            };
            (one(std::get<I>(fields), seen[I]), ...);
        }(std::make_index_sequence<N>());
    }
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        auto check = [&](auto& f, bool was_seen) {
            if (!was_seen && f.cls == FieldClass::required) query_reject(missing_field(f.key));
        };
        (check(std::get<I>(fields), seen[I]), ...);
    }(std::make_index_sequence<N>());
}

// Path parameters.
const std::string* find_param(const Request& req, std::string_view name);
[[noreturn]] void path_reject(std::string detail);
void check_param_utf8(std::string_view name, std::string_view value);
[[noreturn]] void param_parse_reject(std::string_view name, std::string_view value, std::string_view type);

// Receivers of the two list types below (decode_lists.cpp).
class ObjectTextsReceiver;
std::unique_ptr<JsonContainer> index_marker(std::uint64_t below, std::uint64_t& count, std::vector<bool>& marks);

}  // namespace detail

// A member that takes a JSON array and keeps its objects undecoded: each one's text, a view into
// the text that was decoded (valid while that text lives: see Request::json(Body::Text&)), and how
// many JSON values it holds. Read them with decode_object_text. An element that is not an object
// is no decoding error here: the first one is kept, decoded (an array as an empty one), for the
// caller to refuse in its own words once the whole body has decoded. At most `keep` objects are
// kept; size() counts every element.
class ObjectTexts {
public:
    struct Object {
        std::string_view text;
        std::size_t values = 0;  // the JSON values it holds, itself included
    };
    ObjectTexts() = default;
    explicit ObjectTexts(std::size_t keep) : keep_(keep) {}

    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    // The objects kept, in order: the elements, when each is an object and there are at most keep.
    const std::vector<Object>& objects() const { return objects_; }
    const Object& operator[](std::size_t i) const { return objects_[i]; }
    // The first element that is not an object: its position and its value.
    const std::optional<std::pair<std::size_t, nlohmann::json>>& first_other() const { return first_other_; }

    std::unique_ptr<detail::JsonContainer> json_elements();

private:
    friend class detail::ObjectTextsReceiver;
    std::size_t keep_ = std::numeric_limits<std::size_t>::max();
    std::size_t count_ = 0;
    std::vector<Object> objects_;
    std::optional<std::pair<std::size_t, nlohmann::json>> first_other_;
};

// A member that takes a JSON array of non-negative integers, each refused as a std::uint64_t
// member refuses it, and keeps only how many elements there were and which values below Below
// they named: a list of positions of which only those below Below can matter.
template <std::uint64_t Below>
class IndexSet {
public:
    std::uint64_t count() const { return count_; }
    bool contains(std::uint64_t i) const { return i < marks_.size() && marks_[i]; }

    std::unique_ptr<detail::JsonContainer> json_elements() {
        count_ = 0;
        marks_.clear();
        return detail::index_marker(Below, count_, marks_);
    }

private:
    std::uint64_t count_ = 0;
    std::vector<bool> marks_;
};

template <class T>
T Request::path_param(std::string_view name) const {
    const std::string* raw = detail::find_param(*this, name);
    if constexpr (std::is_same_v<T, std::string>) {
        detail::check_param_utf8(name, *raw);
        return *raw;
    } else if constexpr (detail::is_integer<T>) {
        T out{};
        std::string err;
        if (!detail::query_field(*raw, out, err)) detail::param_parse_reject(name, *raw, detail::int_name<T>());
        return out;
    } else {
        static_assert(sizeof(T) == 0, "path parameters are texts or integers");
    }
}

// A JSON text that is not a request body (a file) did not decode; what() is the detail, as in
// the rejections of a body ("duplicate field `x` at line 1 column 30").
class JsonTextError : public std::runtime_error {
public:
    JsonTextError(bool syntax, const std::string& detail) : std::runtime_error(detail), syntax_(syntax) {}
    // Not valid JSON at all, rather than JSON that does not fit the record.
    bool syntax() const { return syntax_; }

private:
    bool syntax_;
};

// Decodes a JSON text into the record T by the rules of a request body.
template <class T>
T decode_json_text(std::string_view text) {
    static_assert(detail::Record<T>, "decode_json_text<T>() decodes request records (structs with describe())");
    T out{};
    detail::JsonTargetFor<T> root(&out);
    detail::decode_json_text(text, root);
    return out;
}

template <class T>
T Request::json() const {
    static_assert(detail::Record<T>, "json<T>() decodes request records (structs with describe())");
    T out{};
    detail::JsonTargetFor<T> root(&out);
    detail::decode_json_body(*this, root);
    return out;
}

template <class T>
T Request::json(Body::Text& text) const {
    static_assert(detail::Record<T>, "json<T>() decodes request records (structs with describe())");
    T out{};
    detail::JsonTargetFor<T> root(&out);
    detail::decode_json_body(*this, root, &text);
    return out;
}

template <class T>
T Request::query_as() const {
    static_assert(detail::Record<T>, "query_as<T>() decodes request records (structs with describe())");
    T out{};
    detail::decode_query(query, out);
    return out;
}

}  // namespace http
