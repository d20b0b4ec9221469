/*
 * Exercises three pieces of the menu-group code: reading a change body, checking a name and
 * checking a proposed parent. The body and name tests need no database, while the parent test
 * fills a temporary one with a long chain of groups and walks it. Refusals are compared as one
 * text holding status and message, and an empty text stands for acceptance.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "server/db.hpp"
#include "server/error.hpp"
#include "server/menu_groups.hpp"
#include "support/temp_dir.hpp"

namespace {

// Flattens a thrown AppError into "status message", such as "400 ...", and gives "" when f returns
// normally. Other exception types are not caught, so they fail the calling test.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
        return "";
    } catch (const AppError& e) {
        return std::to_string(e.status) + " " + e.message;
    }
}

}  // namespace

TEST(MenuGroupBodies, ChangeBodyReadsOnlyWellTypedValues) {
    auto p = read_menu_group_patch(nlohmann::json::parse(
        R"({"name":" 甲 ","icon":"Star","sortOrder":7,"parentId":3,"extra":1})"));
    EXPECT_EQ(p.name, " 甲 ");
    EXPECT_EQ(p.icon, "Star");
    EXPECT_EQ(p.sort_order, 7);
    EXPECT_TRUE(p.parent_given);
    EXPECT_EQ(p.parent_id, 3);

    // Wrong types count as absent; a parentId of any other kind means "top level".
    p = read_menu_group_patch(nlohmann::json::parse(
        R"({"name":5,"icon":null,"sortOrder":5.0,"parentId":"3"})"));
    EXPECT_FALSE(p.name);
    EXPECT_FALSE(p.icon);
    EXPECT_FALSE(p.sort_order);
    EXPECT_TRUE(p.parent_given);
    EXPECT_FALSE(p.parent_id);

    // The number is one above the int64 maximum, so it counts as absent and does not wrap. 1e3 is
    // whole in value but parses as a float, so it is no id.
    for (const char* body : {R"({"sortOrder":9223372036854775808,"parentId":1e3})", R"({"parentId":null})"}) {
        p = read_menu_group_patch(nlohmann::json::parse(body));
        EXPECT_FALSE(p.sort_order) << body;
        EXPECT_TRUE(p.parent_given) << body;
        EXPECT_FALSE(p.parent_id) << body;
    }
    p = read_menu_group_patch(nlohmann::json::parse(R"({"sortOrder":-9223372036854775808})"));
    EXPECT_EQ(p.sort_order, std::numeric_limits<std::int64_t>::min());
    EXPECT_FALSE(p.parent_given);

    // Anything but an object is an object without keys.
    for (const char* body : {"[1,2]", "\"name\"", "null", "3"}) {
        p = read_menu_group_patch(nlohmann::json::parse(body));
        EXPECT_FALSE(p.name || p.icon || p.sort_order || p.parent_given) << body;
    }
}

TEST(MenuGroupBodies, NameIsTrimmedAndLimited) {
    const std::string twenty = "一二三四五六七八九十一二三四五六七八九十";
    // Twenty of these characters take 60 bytes in UTF-8, so passing here shows that the limit
    // counts characters.
    EXPECT_EQ(checked_menu_group_name(" \u3000" + twenty + "\t"), twenty);
    EXPECT_EQ(error_of([&] { checked_menu_group_name(twenty + "一"); }), "400 分组名称长度需为 1-20 字");
    EXPECT_EQ(error_of([] { checked_menu_group_name(" \u3000 "); }), "400 分组名称长度需为 1-20 字");
    EXPECT_EQ(error_of([] { checked_menu_group_name(""); }), "400 分组名称长度需为 1-20 字");
}

TEST(MenuGroupParents, CycleAndDepthChecks) {
    testing_support::TempDir dir;
    sql::Connection db = open_database(dir.path());
    // A chain g[0] <- g[1] <- ... <- g[65]: g[k] has k ancestors.
    std::vector<std::int64_t> g;
    // The first row gets a null parent, and each later one hangs under the row before it.
    for (int i = 0; i < 66; ++i) {
        db.exec("INSERT INTO menu_groups (name, parent_id, created_at, updated_at) VALUES ('g', ?1, 't', 't')",
                g.empty() ? std::nullopt : std::optional<std::int64_t>(g.back()));
        g.push_back(db.last_insert_rowid());
    }
    db.exec("INSERT INTO menu_groups (name, created_at, updated_at) VALUES ('free', 't', 't')");
    std::int64_t free_group = db.last_insert_rowid();

    auto check = [&](std::int64_t group, std::optional<std::int64_t> parent) {
        return error_of([&] { menu_group_parent_check(db, group, parent); });
    };
    EXPECT_EQ(check(g[0], std::nullopt), "");
    EXPECT_EQ(check(g[0], g[0]), "400 父分组不能是自己");
    // The ancestors of g[2] are g[1] and g[0], so the walk upwards meets the group being moved.
    EXPECT_EQ(check(g[0], g[2]), "400 不能把分组移到自己的子分组下");
    EXPECT_EQ(check(g[3], g[4]), "400 不能把分组移到自己的子分组下");
    EXPECT_EQ(check(g[5], g[2]), "");
    EXPECT_EQ(check(free_group, g[63]), "");  // 63 ancestors still pass
    EXPECT_EQ(check(free_group, g[64]), "400 分组层级过深（>64）");
    EXPECT_EQ(check(free_group, 999999), "");  // no such row ends the walk

    // A cycle among other groups ends in the depth refusal instead of looping.
    db.exec("UPDATE menu_groups SET parent_id = ?1 WHERE id = ?2", g[1], g[0]);
    // g[0] and g[1] are now each other's parent, and the walk never meets free_group, so the depth
    // limit has to stop it.
    EXPECT_EQ(check(free_group, g[1]), "400 分组层级过深（>64）");
}
