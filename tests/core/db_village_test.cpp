/*
 * Checks the generator of invented villages, starting with the ID card rules its residents must
 * satisfy. The first test pins the check character and the refusals. The second uses the same
 * validator on generated cards, then compares each card with the birth date and gender stored
 * beside it. One Options object serves the whole second test, and only its seed changes between
 * calls.
 */
#include <set>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/text.hpp"
#include "support/village.hpp"

namespace db_village_test {

using namespace village;

TEST(Village, IdCardCheckCharacterFollowsIso7064) {
    // Published examples of the GB 11643 check character.
    EXPECT_EQ(id_card_check_char("11010519491231002"), 'X');
    // The weighted digit sum is 195, and 195 mod 11 = 8, which maps to '4'.
    EXPECT_EQ(id_card_check_char("44052418800101001"), '4');
    EXPECT_TRUE(is_valid_id_card("11010519491231002X"));
    EXPECT_FALSE(is_valid_id_card("110105194912310021"));
    EXPECT_FALSE(is_valid_id_card("11010519491231002x"));
    // The final 0 is the right check character here (sum 155, 155 mod 11 = 1), so only the date
    // can cause the refusal.
    EXPECT_FALSE(is_valid_id_card("110105194902300020"));  // 30 February
    EXPECT_FALSE(is_valid_id_card("1101051949123100"));
}

TEST(Village, SameSeedSameVillageAndPlausibleResidents) {
    Options opt;
    opt.seed = 42;
    opt.households = 300;
    auto a = generate_village(opt);
    auto b = generate_village(opt);
    ASSERT_EQ(a.size(), 300u);
    auto ra = all_residents(a), rb = all_residents(b);
    ASSERT_EQ(ra.size(), rb.size());
    for (std::size_t i = 0; i < ra.size(); ++i) EXPECT_EQ(ra[i].record_json(), rb[i].record_json());
    opt.seed = 43;
    EXPECT_NE(all_residents(generate_village(opt))[0].record_json(), ra[0].record_json());

    std::set<std::string> ids;
    std::size_t local = 0;
    for (const auto& h : a) {
        ASSERT_FALSE(h.residents.empty());
        EXPECT_EQ(h.residents[0].relation, "户主");
        for (const auto& r : h.residents) {
            EXPECT_TRUE(is_valid_id_card(r.id_card)) << r.id_card;
            EXPECT_TRUE(ids.insert(r.id_card).second) << r.id_card;
            EXPECT_EQ(r.id_card.substr(6, 8), r.birth_date.text().substr(0, 4) + r.birth_date.text().substr(5, 2) +
                                                  r.birth_date.text().substr(8, 2));
            // The 17th digit is odd for men and even for women.
            EXPECT_EQ((r.id_card[16] - '0') % 2 == 1, r.gender == "男") << r.id_card;
            // Zero-padded year-first dates sort as text in date order.
            EXPECT_LE(r.birth_date.text(), opt.today.text());
            EXPECT_GE(r.birth_date.year, opt.today.year - 97);
            if (r.id_card.starts_with(opt.region_code)) ++local;
            EXPECT_TRUE(r.phone.empty() || (r.phone.size() == 11 && r.phone[0] == '1')) << r.phone;
            auto n = text::char_count(r.name);
            EXPECT_TRUE(n >= 2 && n <= 4) << r.name;
            EXPECT_EQ(r.address, h.address);
            EXPECT_GE(r.registered_on.text(), r.birth_date.text());
        }
    }
    EXPECT_GT(local, ra.size() / 2);
    EXPECT_GT(ra.size(), 2 * a.size());

    // The argument sets the first key number: with 5, the name is f5 and the ID card f7.
    auto j = nlohmann::json::parse(ra[0].record_json(5));
    EXPECT_EQ(j.size(), Resident::field_labels().size());
    EXPECT_EQ(j["f5"], ra[0].name);
    EXPECT_EQ(j["f7"], ra[0].id_card);
}

}  // namespace db_village_test
