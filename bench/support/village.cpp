/*
 * Makes up village households from a seeded random source and offers the checks and choice lists
 * that go with them. Each household fixes its number, group and address first, then adds the head
 * and, by chance, a spouse, children, a parent or a grandchild, whose ages are derived from the
 * head's. One generator carries the random state, the household counter and the set of ID numbers
 * already given out, so its results depend on the calls made before. Adding, removing or moving a
 * draw changes the data that follows it for the same seed.
 */
#include "support/village.hpp"

#include <algorithm>
#include <stdexcept>

#include "common/format.hpp"
#include "common/json.hpp"

namespace village {
namespace {

const std::vector<std::string> surnames = {
    "王", "李", "张", "刘", "陈", "杨", "黄", "赵", "吴", "周", "徐", "孙", "马", "朱", "胡", "郭", "何",
    "高", "林", "罗", "郑", "梁", "谢", "宋", "唐", "许", "韩", "冯", "邓", "曹", "彭", "曾", "肖", "田",
    "董", "袁", "潘", "于", "蒋", "蔡", "余", "杜", "叶", "程", "苏", "魏", "吕", "丁", "任", "沈", "姚",
    "卢", "姜", "崔", "钟", "谭", "陆", "汪", "范", "金", "石", "廖", "贾", "夏", "韦", "方", "白", "邹",
    "孟", "熊", "秦", "邱", "江", "尹", "薛", "段", "雷", "侯", "龙", "史", "陶", "黎", "贺", "顾", "毛",
    "郝", "龚", "邵", "万", "钱", "严", "武", "戴", "莫", "孔", "向", "汤", "欧阳", "诸葛", "司马"};

const std::vector<std::string> male_chars = {
    "伟", "强", "磊", "军", "勇", "杰", "涛", "明", "超", "刚", "平", "辉", "鹏", "华", "飞", "鑫", "波",
    "斌", "宇", "浩", "凯", "健", "俊", "帆", "帅", "旭", "宁", "龙", "林", "国", "建", "志", "文", "德",
    "福", "春", "海", "永", "庆", "荣", "忠", "兴", "发", "生", "祥", "根", "水", "金", "宝", "山", "成",
    "子", "轩", "睿", "博", "泽", "晨", "阳", "铭", "嘉"};

const std::vector<std::string> female_chars = {
    "芳", "娜", "敏", "静", "丽", "艳", "娟", "霞", "秀", "英", "华", "慧", "玲", "梅", "琳", "燕", "红",
    "萍", "雪", "琴", "兰", "凤", "珍", "月", "桂", "翠", "莲", "菊", "淑", "美", "婷", "欣", "怡", "萱",
    "雨", "涵", "悦", "诗", "思", "佳", "妍", "若", "晴", "瑶", "琪", "露", "彩", "春", "爱", "绿"};

// County codes of other places, for residents who married in or moved in.
const std::vector<std::string> other_regions = {
    "110105", "120104", "130102", "140105", "210102", "220104", "310115", "320583", "330106", "330203",
    "330381", "331002", "340104", "350203", "360111", "370202", "410105", "420106", "430104", "440305",
    "450103", "500103", "510104", "520102", "530102", "610113", "620102"};

const std::vector<std::string> ethnic_minorities = {"壮族", "回族", "满族", "苗族", "土家族", "畲族", "彝族"};

const std::vector<std::string> numerals = {"一", "二", "三", "四", "五", "六", "七", "八", "九", "十",
                                           "十一", "十二", "十三", "十四", "十五", "十六"};

const std::vector<int> phone_prefixes = {130, 131, 132, 133, 134, 135, 136, 137, 138, 139, 150, 151, 152,
                                         153, 155, 156, 157, 158, 159, 170, 176, 177, 178, 180, 181, 182,
                                         183, 184, 185, 186, 187, 188, 189, 191, 198, 199};

int compare(Date a, Date b) {
    if (a.year != b.year) return a.year < b.year ? -1 : 1;
    if (a.month != b.month) return a.month < b.month ? -1 : 1;
    if (a.day != b.day) return a.day < b.day ? -1 : 1;
    return 0;
}

// Days since 1970-01-01 (proleptic Gregorian), and back.
std::int64_t day_number(Date d) {
    // Years are counted from March, so that the leap day falls at the end of a year and month
    // lengths follow one formula. For 2000-03-01, y is 2000, era 5, and yoe, mp and doy are 0; 5 *
    // 146097 - 719468 gives day 11017.
    int y = d.year - (d.month <= 2 ? 1 : 0);
    int era = (y >= 0 ? y : y - 399) / 400;
    int yoe = y - era * 400;
    int mp = (d.month + 9) % 12;
    int doy = (153 * mp + 2) / 5 + d.day - 1;
    int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return static_cast<std::int64_t>(era) * 146097 + doe - 719468;
}

// Undoes day_number step by step: 400-year era, year of the era, day of the March-based year, then
// month and day. Day 11017 becomes 730485, which is era 5 with nothing left over, hence
// 2000-03-01.
Date from_day_number(std::int64_t z) {
    z += 719468;
    std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int doe = static_cast<int>(z - era * 146097);
    int yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int mp = (5 * doy + 2) / 153;
    int d = doy - (153 * mp + 2) / 5 + 1;
    int m = mp < 10 ? mp + 3 : mp - 9;
    int y = static_cast<int>(yoe + era * 400) + (m <= 2 ? 1 : 0);
    return Date{y, m, d};
}

std::string education_for(Random& r, int age) {
    if (age < 7) return "学龄前";
    if (age < 13) return "小学";
    if (age < 16) return "初中";
    if (age >= 60) {
        // Repeated entries act as weights: two of the six are 小学, so it comes up a third of the
        // time.
        static const std::vector<std::string> older = {"文盲", "小学", "小学", "初中", "初中", "高中"};
        return r.pick(older);
    }
    static const std::vector<std::string> adult = {"小学", "初中", "初中", "高中", "中专", "大专", "本科", "本科"};
    return r.pick(adult);
}

}  // namespace

std::string Date::text() const { return fmt::format("{:04}-{:02}-{:02}", year, month, day); }

bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) return 0;
    return month == 2 && is_leap_year(year) ? 29 : days[month - 1];
}

char id_card_check_char(std::string_view first17) {
    static constexpr int weights[17] = {7, 9, 10, 5, 8, 4, 2, 1, 6, 3, 7, 9, 10, 5, 8, 4, 2};
    static constexpr char checks[] = "10X98765432";
    if (first17.size() != 17) throw std::invalid_argument("an ID-card number has 17 digits before its check");
    int sum = 0;
    for (int i = 0; i < 17; ++i) {
        char c = first17[static_cast<std::size_t>(i)];
        if (c < '0' || c > '9') throw std::invalid_argument("an ID-card number has 17 digits before its check");
        sum += (c - '0') * weights[i];
    }
    // The remainder indexes the table. Sixteen zeros followed by a 1 give the sum 2 (the last
    // weight), so the check is X; a sum divisible by 11 gives 1.
    return checks[sum % 11];
}

bool is_valid_id_card(std::string_view id) {
    if (id.size() != 18) return false;
    // Digits are tested before anything else reads them: num would compute nonsense from other
    // characters, and id_card_check_char would throw instead of returning false.
    for (std::size_t i = 0; i < 17; ++i)
        if (id[i] < '0' || id[i] > '9') return false;
    auto num = [&](std::size_t pos, std::size_t len) {
        int v = 0;
        for (std::size_t i = pos; i < pos + len; ++i) v = v * 10 + (id[i] - '0');
        return v;
    };
    int year = num(6, 4), month = num(10, 2), day = num(12, 2);
    // The day is compared with the real length of its month, so 29 February passes only in a leap
    // year. The region digits are not looked up.
    if (year < 1900 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return false;
    return id[17] == id_card_check_char(id.substr(0, 17));
}

std::uint64_t Random::next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

int Random::range(int lo, int hi) {
    // An empty or one-value range returns lo without using up a draw, so the random state stays
    // where it was.
    if (hi <= lo) return lo;
    std::uint64_t span = static_cast<std::uint64_t>(hi - lo) + 1;
    // With a span of 10 the remainder of UINT64_MAX is 5, so the topmost 6 values are drawn again
    // and each result keeps an equal share.
    std::uint64_t limit = UINT64_MAX - UINT64_MAX % span;  // rejection keeps the draw uniform
    std::uint64_t x;
    do x = next();
    while (x >= limit);
    return lo + static_cast<int>(x % span);
}

// The upper 53 bits fill a double exactly and are scaled to [0, 1), so a p of 0 is never met and a
// p of 1 always is.
bool Random::chance(double p) { return static_cast<double>(next() >> 11) * 0x1.0p-53 < p; }

const std::vector<std::string>& Resident::field_labels() {
    static const std::vector<std::string> labels = {"姓名",     "性别",     "身份证号", "出生日期",
                                                    "联系电话", "与户主关系", "民族",     "文化程度",
                                                    "户号",     "家庭住址", "村民小组", "登记日期"};
    return labels;
}

std::vector<std::pair<std::string, std::string>> Resident::fields() const {
    // The pairs go by position, so a label added or moved in field_labels() needs the same change
    // here.
    const auto& l = field_labels();
    return {{l[0], name},        {l[1], gender},       {l[2], id_card},       {l[3], birth_date.text()},
            {l[4], phone},       {l[5], relation},     {l[6], ethnicity},     {l[7], education},
            {l[8], household_no}, {l[9], address},     {l[10], group},        {l[11], registered_on.text()}};
}

std::string Resident::record_json(int first_id) const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    int id = first_id;
    // Empty values are written too, and ordered_json keeps insertion order, so f10 comes after f9
    // and not after f1.
    for (auto& [label, value] : fields()) j["f" + std::to_string(id++)] = value;
    return j.dump();
}

// The seed is read from options_ because the parameter has been moved from; this needs options_
// declared before random_ in the class.
Generator::Generator(Options options) : options_(std::move(options)), random_(options_.seed) {}

std::string Generator::chinese_name(bool male, std::string_view surname) {
    // An empty surname means one is drawn, which costs one more draw than a given one.
    std::string name = surname.empty() ? random_.pick(surnames) : std::string(surname);
    const auto& chars = male ? male_chars : female_chars;
    name += random_.pick(chars);
    if (random_.chance(0.7)) name += random_.pick(chars);
    return name;
}

std::string Generator::phone() {
    return fmt::format("{}{:04}{:04}", random_.pick(phone_prefixes), random_.range(0, 9999), random_.range(0, 9999));
}

Date Generator::date_between(Date from, Date to) {
    std::int64_t a = day_number(from), b = day_number(to);
    if (b < a) std::swap(a, b);
    // Both ends can come up, and the two dates may be given in either order.
    return from_day_number(a + random_.range(0, static_cast<int>(b - a)));
}

std::string Generator::id_card(std::string_view region, Date birth, bool male) {
    for (int attempt = 0; attempt < 2000; ++attempt) {
        // Doubling leaves room for the sex in the last bit: a draw of 37 gives 075 for a man and
        // 074 for a woman. That makes 500 numbers for one region, birth date and sex.
        int seq = random_.range(0, 499) * 2 + (male ? 1 : 0);
        std::string first17 = fmt::format("{}{:04}{:02}{:02}{:03}", region, birth.year, birth.month, birth.day, seq);
        std::string id = first17 + id_card_check_char(first17);
        // A number already given out is not inserted again, and the loop draws another; 2000
        // clashes in a row end in the exception.
        if (issued_ids_.insert(id).second) return id;
    }
    throw std::runtime_error("no free ID-card sequence number left for one birth date");
}

Resident Generator::person(Household& h, std::string relation, bool male, Date birth, std::string_view surname,
                           bool local) {
    Resident r;
    r.name = chinese_name(male, surname);
    r.gender = male ? "男" : "女";
    r.birth_date = birth;
    const std::string& region = local ? options_.region_code : random_.pick(other_regions);
    r.id_card = id_card(region, birth, male);
    // One year is taken off while this year's birthday is still to come: born 1990-06-15 and seen
    // on 2026-01-01, 36 becomes 35.
    int age = options_.today.year - birth.year -
              (compare(Date{options_.today.year, birth.month, birth.day}, options_.today) > 0 ? 1 : 0);
    if (age >= 16) r.phone = phone();
    r.relation = std::move(relation);
    r.ethnicity = random_.chance(0.95) ? "汉族" : random_.pick(ethnic_minorities);
    r.education = education_for(random_, age);
    // The later of birth and 2005-01-01, so that nobody is registered before being born.
    Date earliest = std::max(birth, Date{2005, 1, 1}, [](Date a, Date b) { return compare(a, b) < 0; });
    r.registered_on = date_between(earliest, options_.today);
    // Copied from the household as it stands now, so number, address and group must be set before
    // the first person is made.
    r.household_no = h.number;
    r.address = h.address;
    r.group = h.group;
    return r;
}

Household Generator::household() {
    Household h;
    int n = next_household_++;
    h.number = fmt::format("{}-{:04}", options_.region_code, n);
    // Clamped to the numerals there are, in the same way as in field_choices, so that every group
    // drawn here is among the choices offered there.
    int group = random_.range(1, std::clamp(options_.groups, 1, static_cast<int>(numerals.size())));
    h.group = "第" + numerals[static_cast<std::size_t>(group - 1)] + "村民小组";
    h.address = fmt::format("{}{}{}{}号", options_.town, options_.village, h.group, random_.range(1, 120));

    const Date today = options_.today;
    auto birth_for_age = [&](int age) {
        // Both ends are the first of a month, which exists in every year; today's own day might be
        // 29 February. For age 30 on 2026-01-01 the birth date lies between 1995-01-01 and
        // 1996-01-01.
        Date d = date_between(Date{today.year - age - 1, today.month, 1}, Date{today.year - age, today.month, 1});
        if (compare(d, today) > 0) d = today;
        return d;
    };

    bool head_male = random_.chance(0.8);
    int head_age = random_.range(26, 82);
    std::string family_surname = random_.pick(surnames);
    // family_surname is the husband's, and the children take it. A woman as head gets a surname
    // drawn for her, and her husband receives family_surname below.
    std::string head_surname = head_male ? family_surname : std::string();
    h.residents.push_back(person(h, "户主", head_male, birth_for_age(head_age), head_surname, true));

    bool married = random_.chance(0.85);
    if (married) {
        int spouse_age = std::clamp(head_age + random_.range(-4, 4) + (head_male ? -1 : 1), 20, 95);
        bool local = random_.chance(0.7);
        h.residents.push_back(person(h, "配偶", !head_male, birth_for_age(spouse_age),
                                     head_male ? std::string_view() : std::string_view(family_surname), local));
    }
    int children = married ? random_.range(0, 3) : random_.range(0, 1);
    for (int i = 0; i < children; ++i) {
        int age = head_age - random_.range(22, 36);
        // The number drawn is only an upper limit: a head of 30 with a gap of 34 gives age -4, and
        // that child is left out.
        if (age < 0) continue;
        bool male = random_.chance(0.52);
        h.residents.push_back(person(h, male ? "子" : "女", male, birth_for_age(age), family_surname, true));
        // A grown son may bring a wife into the household; she follows him directly in the list,
        // with a surname of her own draw.
        if (male && age >= 24 && random_.chance(0.4)) {
            int wife_age = std::clamp(age + random_.range(-3, 2), 20, 95);
            h.residents.push_back(person(h, "儿媳", false, birth_for_age(wife_age), {}, random_.chance(0.6)));
        }
    }
    // Heads under 55 may have a parent living with them, older ones a grandchild, so no household
    // gets both.
    if (head_age < 55 && random_.chance(0.35)) {
        int age = std::min(head_age + random_.range(22, 32), 96);
        bool male = random_.chance(0.45);
        h.residents.push_back(person(h, male ? "父亲" : "母亲", male, birth_for_age(age),
                                     male && head_male ? std::string_view(family_surname) : std::string_view(),
                                     true));
    }
    if (head_age >= 55 && random_.chance(0.4)) {
        int age = head_age - random_.range(46, 60);
        // A head of 55 with a gap of 60 would give a negative age, and then no grandchild is
        // added.
        if (age >= 0) {
            bool male = random_.chance(0.52);
            h.residents.push_back(
                person(h, male ? "孙子" : "孙女", male, birth_for_age(age), family_surname, true));
        }
    }
    return h;
}

std::vector<Household> Generator::households(int count) {
    std::vector<Household> out;
    // A negative count would turn into a huge size_t, so it is raised to 0 and the result is an
    // empty list.
    out.reserve(static_cast<std::size_t>(std::max(count, 0)));
    for (int i = 0; i < count; ++i) out.push_back(household());
    return out;
}

// The relations and education levels are written out by hand, so a new value in household() or
// education_for() has to be added here as well; the minorities come from the generator's own list.
std::vector<std::string> field_choices(std::string_view label, const Options& options) {
    if (label == "性别") return {"男", "女"};
    if (label == "与户主关系") return {"户主", "配偶", "子", "女", "父亲", "母亲", "孙子", "孙女", "儿媳"};
    if (label == "民族") {
        std::vector<std::string> out{"汉族"};
        out.insert(out.end(), ethnic_minorities.begin(), ethnic_minorities.end());
        return out;
    }
    if (label == "文化程度") return {"学龄前", "文盲", "小学", "初中", "高中", "中专", "大专", "本科"};
    if (label == "村民小组") {
        std::vector<std::string> out;
        int groups = std::clamp(options.groups, 1, static_cast<int>(numerals.size()));
        for (int i = 0; i < groups; ++i) out.push_back("第" + numerals[static_cast<std::size_t>(i)] + "村民小组");
        return out;
    }
    return {};
}

std::vector<Household> generate_village(const Options& options) {
    // A new generator for each call: household numbers start again at 0001, and ID numbers are
    // unique only within one village.
    Generator g(options);
    return g.households(options.households);
}

std::vector<Resident> all_residents(const std::vector<Household>& households) {
    std::vector<Resident> out;
    for (const auto& h : households) out.insert(out.end(), h.residents.begin(), h.residents.end());
    return out;
}

}  // namespace village
