/*
 * Pins down which JSON texts decode into Settings and how others are refused. decode turns the
 * decoder's result or its JsonTextError into an Outcome, and the two tables compare that with an
 * expected record or with part of the error text. Settings may come as an object with named fields
 * or as an array read by position; the syntax flag tells text that is not JSON from JSON of the
 * wrong shape.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "server/core/settings.hpp"

namespace settings_decode_test {

namespace {

// The decoded record, or the decoder's error text.
struct Outcome {
    std::optional<Settings> settings;
    std::string error;
    bool syntax = false;
};

Outcome decode(std::string_view text) {
    try {
        // The third member is left out, so syntax keeps its false default on success.
        return {http::decode_json_text<Settings>(text), {}};
    } catch (const http::JsonTextError& e) {
        return {std::nullopt, e.what(), e.syntax()};
    }
}

// Builds an expected record from the defaults, so a case names just the fields that differ from
// them.
Settings with(std::function<void(Settings&)> change) {
    Settings s;
    change(s);
    return s;
}

}  // namespace

TEST(SettingsDecoder, AcceptedForms) {
    struct Case {
        const char* json;
        Settings expected;
    };
    // An unknown name may even appear twice, whereas a repeated known field is refused in the
    // other table. In an array, position 0 is closeToTray and a short array leaves the rest at
    // their defaults. The long case fills 14 positions: its nulls leave optional fields unset, and
    // its leading true equals the default, so the expected record does not mention it.
    const Case cases[] = {
        {"{}", Settings{}},
        {R"({"closeToTray": false, "unknown": [1, {"a": [null]}], "unknown": 2})",
         with([](Settings& s) { s.close_to_tray = false; })},
        {R"({"bgExt": null, "familyModuleId": null, "fieldMapLng": null})", Settings{}},
        {R"({"bgExt": ""})", with([](Settings& s) { s.bg_ext = ""; })},
        {R"({"familyModuleId": -9223372036854775808, "fieldMapZoom": -2147483648})", with([](Settings& s) {
             s.family_module_id = INT64_MIN;
             s.field_map_zoom = INT32_MIN;
         })},
        {R"({"fieldMapLng": 116, "fieldMapLat": 3.99e1})", with([](Settings& s) {
             s.field_map_lng = 116.0;
             s.field_map_lat = 39.9;
         })},
        {R"({"villageName": "  青石村 "})", with([](Settings& s) { s.village_name = "  青石村 "; })},  // as it stands
        {"[false]", with([](Settings& s) { s.close_to_tray = false; })},
        {"[]", Settings{}},
        {R"([true, true, "村", null, "id", "key", 5, null, 7, "tk", 116.5, null, 12, true])", with([](Settings& s) {
             s.auto_start = true;
             s.village_name = "村";
             s.apihz_id = "id";
             s.apihz_key = "key";
             s.family_module_id = 5;
             s.family_household_field_id = 7;
             s.tianditu_tk = "tk";
             s.field_map_lng = 116.5;
             s.field_map_zoom = 12;
             s.login_required = true;
         })},
    };
    for (const auto& c : cases) {
        Outcome o = decode(c.json);
        ASSERT_TRUE(o.settings) << c.json << ": " << o.error;
        EXPECT_EQ(*o.settings, c.expected) << c.json;
    }
}

TEST(SettingsDecoder, RefusedForms) {
    struct Case {
        const char* json;
        const char* error_part;
    };
    // Well-formed JSON with a wrong type, range or shape. 9223372036854775808 is one more than
    // int64 can hold, and 3000000000 is above the int32 maximum of 2147483647; 5.0 is refused for
    // an integer field though its value is whole. Array positions count from 0, so the fifteenth
    // element is reported as [14].
    const Case cases[] = {
        {R"({"villageName": "a", "villageName": "b"})", "duplicate field `villageName`"},
        {R"({"familyModuleId": "5"})", "familyModuleId: invalid type"},
        {R"({"familyModuleId": 5.0})", "familyModuleId: invalid type"},
        {R"({"familyModuleId": 1e3})", "familyModuleId"},
        {R"({"familyModuleId": 9223372036854775808})", "familyModuleId"},
        {R"({"fieldMapZoom": 3000000000})", "fieldMapZoom"},
        {R"({"fieldMapLat": "39.9"})", "fieldMapLat"},
        {R"({"closeToTray": null})", "closeToTray: invalid type: null"},
        {R"({"villageName": null})", "villageName: invalid type: null"},
        {R"({"loginRequired": 1})", "loginRequired"},
        {R"({"bgExt": 3})", "bgExt"},
        {"[false, false, 3]", "[2]: invalid type"},
        {R"([true, false, "", null, "", "", null, null, null, "", null, null, null, false, 1])",
         "[14]: invalid length 15"},
        {R"("settings")", "struct Settings"},
        {"3", "struct Settings"},
        {"null", "struct Settings"},
    };
    for (const auto& c : cases) {
        Outcome o = decode(c.json);
        EXPECT_FALSE(o.settings) << c.json;
        EXPECT_FALSE(o.syntax) << c.json;
        EXPECT_NE(o.error.find(c.error_part), std::string::npos) << c.json << " gave: " << o.error;
    }
    // Here the text itself does not parse; a second value after a complete one, as in {} {},
    // counts as that too.
    for (const char* broken : {"", "{", "{} {}", "{\"a\":}", "not json"}) {
        Outcome o = decode(broken);
        EXPECT_FALSE(o.settings) << broken;
        EXPECT_TRUE(o.syntax) << broken << " gave: " << o.error;
    }
}

}  // namespace settings_decode_test
