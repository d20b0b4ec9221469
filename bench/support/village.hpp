#pragma once
// Synthetic village data shared by the benchmarks and the tests: households with residents whose
// names, ID-card numbers, phones, addresses and dates look like a real village register. The
// same seed always gives the same village.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace village {

struct Date {
    int year = 2000;
    int month = 1;
    int day = 1;
    std::string text() const;  // YYYY-MM-DD
};

struct Resident {
    std::string name;
    std::string gender;      // 男 or 女
    std::string id_card;     // 18 characters with a valid check character
    Date birth_date;
    std::string phone;       // 11 digits; empty for children under 16
    std::string relation;    // relation to the head of household: 户主, 配偶, 子, 女, 父亲, 母亲, 孙子, 孙女, 儿媳
    std::string ethnicity;   // 汉族 mostly
    std::string education;
    Date registered_on;      // date the resident was entered into the register
    std::string household_no;
    std::string address;
    std::string group;       // 村民小组

    // The resident's values in register order, as (label, text) pairs.
    std::vector<std::pair<std::string, std::string>> fields() const;
    // The labels of fields(), in the same order.
    static const std::vector<std::string>& field_labels();
    // A record's JSON object of fields() under the keys "f<first_id>", "f<first_id + 1>", ...
    std::string record_json(int first_id = 1) const;
};

struct Household {
    std::string number;   // household number, e.g. 330782-0012
    std::string address;
    std::string group;
    std::vector<Resident> residents;  // the head of household first
};

struct Options {
    std::uint64_t seed = 1;
    int households = 100;
    // The county the village belongs to (first six digits of most local ID cards).
    std::string region_code = "330782";
    std::string town = "青石镇";
    std::string village = "柳溪村";
    int groups = 8;  // number of 村民小组
    Date today{2026, 1, 1};
};

// A deterministic random source (splitmix64), independent of the standard library's
// distributions, so that a seed gives the same data on every build.
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next();
    // Uniform in [lo, hi].
    int range(int lo, int hi);
    bool chance(double p);
    template <class T>
    const T& pick(const std::vector<T>& items) {
        return items[static_cast<std::size_t>(range(0, static_cast<int>(items.size()) - 1))];
    }

private:
    std::uint64_t state_;
};

class Generator {
public:
    explicit Generator(Options options);
    Household household();
    std::vector<Household> households(int count);

    std::string chinese_name(bool male, std::string_view surname = {});
    std::string phone();
    Date date_between(Date from, Date to);
    // A unique ID-card number for this generator: region, birth date, sequence (odd for men,
    // even for women) and the ISO 7064 MOD 11-2 check character.
    std::string id_card(std::string_view region, Date birth, bool male);
    Random& random() { return random_; }

private:
    Resident person(Household& h, std::string relation, bool male, Date birth, std::string_view surname,
                    bool local);
    Options options_;
    Random random_;
    int next_household_ = 1;
    std::set<std::string> issued_ids_;
};

// Every value the generator can give a field of closed choice (性别, 与户主关系, 民族, 文化程度,
// 村民小组 under options.groups), in a fixed order; empty for any other label.
std::vector<std::string> field_choices(std::string_view label, const Options& options = {});

// The whole village of options.households households.
std::vector<Household> generate_village(const Options& options);
// Every resident of the households, in order.
std::vector<Resident> all_residents(const std::vector<Household>& households);

// The check character of an ID-card number from its first 17 digits.
char id_card_check_char(std::string_view first17);
// 18 characters: 17 digits and the right check character (digit or upper-case X), a birth date
// that exists.
bool is_valid_id_card(std::string_view id);

bool is_leap_year(int year);
int days_in_month(int year, int month);

}  // namespace village
