// The texts of query strings and path parameters read as booleans and numbers.
#include <charconv>

#include "http/decode.hpp"

namespace http::detail {

// Only the exact lowercase words count: "True", "1" and the empty string are refused, and out
// keeps its old value.
bool text_to_bool(std::string_view s, bool& out, std::string& err) {
    if (s == "true") out = true;
    else if (s == "false") out = false;
    else {
        err = "provided string was not `true` or `false`";
        return false;
    }
    return true;
}

namespace {
// Decimal digits with one optional sign ("+" always, "-" only when negative values exist).
bool split_sign(std::string_view& s, bool allow_minus, bool& negative, std::string& err) {
    negative = false;
    if (s.empty()) {
        err = "cannot parse integer from empty string";
        return false;
    }
    // A "-" that is not allowed stays in s, so the caller's digit loop refuses it. Only one sign
    // is taken off: "+-5" fails there too.
    if (s[0] == '+' || (s[0] == '-' && allow_minus)) {
        negative = s[0] == '-';
        s.remove_prefix(1);
        // A lone sign must fail here, since the digit loop would run zero times over the empty
        // rest and yield 0.
        if (s.empty()) {
            err = "invalid digit found in string";
            return false;
        }
    }
    return true;
}
}  // namespace

bool text_to_signed(std::string_view s, std::int64_t min, std::int64_t max, std::int64_t& out, std::string& err) {
    bool negative;
    if (!split_sign(s, true, negative, err)) return false;
    // Accumulate towards the sign so that the minimum itself fits.
    std::int64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') {
            err = "invalid digit found in string";
            return false;
        }
        int d = c - '0';
        if (!negative) {
            if (value > (max - d) / 10) {
                err = "number too large to fit in target type";
                return false;
            }
            value = value * 10 + d;
        } else {
            // The bound is tested before multiplying, so value cannot overflow. With min -128 and
            // value -12, digit 8 gives (-128 + 8) / 10 = -12 and passes; digit 9 gives -119 / 10,
            // cut towards zero to -11, and is refused.
            if (value < (min + d) / 10) {
                err = "number too small to fit in target type";
                return false;
            }
            value = value * 10 - d;
        }
    }
    out = value;
    return true;
}

// Here max must be at least 9: max - d is unsigned and would wrap round for a larger digit.
bool text_to_unsigned(std::string_view s, std::uint64_t max, std::uint64_t& out, std::string& err) {
    bool negative;
    if (!split_sign(s, false, negative, err)) return false;
    std::uint64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') {
            err = "invalid digit found in string";
            return false;
        }
        unsigned d = static_cast<unsigned>(c - '0');
        if (value > (max - d) / 10) {
            err = "number too large to fit in target type";
            return false;
        }
        value = value * 10 + d;
    }
    out = value;
    return true;
}

bool text_to_double(std::string_view s, double& out, std::string& err) {
    std::string_view t = s;
    // std::from_chars takes a leading "-" but no "+", so the plus is removed first. Without the
    // second test "+-1" would be read as -1.
    if (!t.empty() && t[0] == '+') {
        t.remove_prefix(1);
        if (!t.empty() && t[0] == '-') t = {};  // "+-1"
    }
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    // Parsing stops quietly at the first character that does not fit, so "1.5x" is caught by
    // comparing end. By then out already holds 1.5: it counts only when true is returned.
    if (t.empty() || ec != std::errc() || end != t.data() + t.size()) {
        err = "invalid float literal";
        return false;
    }
    return true;
}

}  // namespace http::detail
