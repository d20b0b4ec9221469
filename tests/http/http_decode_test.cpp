/*
 * Drives a running server over HTTP and pins how JSON bodies, query strings and path parameters
 * become C++ values, down to the status and the error text. Record types describe their wire names
 * and which fields are required; the router's handlers decode into them and echo the result, so a
 * reply shows exactly what was stored. One server is started for the whole fixture and shared by
 * its tests, each of which runs a table of requests through it. The last test calls the text
 * helpers directly and needs no server.
 */
#include <gtest/gtest.h>

#include "http/server.hpp"
#include "support/http_client.hpp"

namespace http_decode_test {

using testing_support::HttpClient;
using testing_support::HttpResponse;

namespace {

// Every field is a def field: an absent key leaves the member at its initializer, so {} decodes to
// empty strings and false. Absence is the only excuse, though: an explicit null for username is a
// type error, not a request for the default.
struct LoginReq {
    std::string username;
    std::string password;
    bool remember_me = false;
    static auto describe() {
        return http::record("LoginReq", http::def("username", &LoginReq::username),
                            http::def("password", &LoginReq::password), http::def("rememberMe", &LoginReq::remember_me));
    }
};

// Mixes required and optional numbers so that, inside an array, errors can be checked for their
// path: a second element without incomeMin is reported under brackets[1].
struct BracketReq {
    std::int64_t income_min = 0;
    // Stays empty both when the key is absent and when it is null; the /config reply shows null
    // for either. A value that is present must still be an integer: 1.5 is refused.
    std::optional<std::int64_t> income_max;
    double rate = 0;
    static auto describe() {
        return http::record("BracketReq", http::req("incomeMin", &BracketReq::income_min),
                            http::opt("incomeMax", &BracketReq::income_max), http::req("rate", &BracketReq::rate));
    }
};

// Nests one record in another through a vector. Decoding reaches BracketReq by its own describe(),
// and the error path grows on the way down, as in brackets[0].incomeMax.
struct ConfigReq {
    std::vector<BracketReq> brackets;
    double monthly_cap = 0;
    static auto describe() {
        return http::record("ConfigReq", http::req("brackets", &ConfigReq::brackets),
                            http::req("monthlyCap", &ConfigReq::monthly_cap));
    }
};

// Gathers one field of each kind the decoder handles: integers of three widths, sequences, raw
// JSON and optionals. Its cases probe the limits of each width, for example 255 and 256 for tiny.
struct KindsReq {
    std::int32_t small = 0;
    std::uint8_t tiny = 0;
    std::int64_t big = 0;
    std::vector<std::int64_t> ids;
    std::vector<std::string> perms;
    // Required, yet null satisfies it: for a raw JSON field null is a value like another, and only
    // a missing key is an error.
    nlohmann::json value;
    std::optional<std::string> name;
    // Optional as a whole, but not in its elements: null gives an empty optional, while [1,"x"]
    // fails at roleIds[1].
    std::optional<std::vector<std::int64_t>> role_ids;
    // A non-empty initializer proves that a def field keeps the member's own default rather than a
    // blank string: an absent icon comes back as Folder.
    std::string icon = "Folder";
    static auto describe() {
        return http::record("KindsReq", http::def("small", &KindsReq::small), http::def("tiny", &KindsReq::tiny),
                            http::def("big", &KindsReq::big), http::def("ids", &KindsReq::ids),
                            http::def("perms", &KindsReq::perms), http::req("value", &KindsReq::value),
                            http::opt("name", &KindsReq::name), http::opt("roleIds", &KindsReq::role_ids),
                            http::def("icon", &KindsReq::icon));
    }
};

// Decoded from a query string, where every value arrives as text and type has to be parsed from
// it. The string fields are def fields, so an absent one and an empty one both read as an empty
// string.
struct RegionQuery {
    std::uint8_t type = 0;
    std::string sheng, shi, xian, zhen;
    static auto describe() {
        return http::record("RegionQuery", http::req("type", &RegionQuery::type), http::def("sheng", &RegionQuery::sheng),
                            http::def("shi", &RegionQuery::shi), http::def("xian", &RegionQuery::xian),
                            http::def("zhen", &RegionQuery::zhen));
    }
};

// The query counterpart of the mixed records. For the required name only presence counts: name= is
// accepted with an empty value, while leaving the key out is a missing field.
struct UploadQuery {
    std::string path;
    std::string name;
    bool overwrite = false;
    std::optional<std::int64_t> module;
    static auto describe() {
        return http::record("UploadQuery", http::def("path", &UploadQuery::path), http::req("name", &UploadQuery::name),
                            http::def("overwrite", &UploadQuery::overwrite), http::opt("module", &UploadQuery::module));
    }
};

// Turns an empty optional into JSON null and a full one into its value. Both branches are built as
// json because the conditional operator needs one common type.
nlohmann::json opt_json(const auto& o) { return o ? nlohmann::json(*o) : nlohmann::json(); }

// Builds routes whose handlers send back what they decoded. A handler contains no error handling
// of its own: when decoding fails, the error replies that the tables expect come from the server,
// and the echo is never reached.
http::Router decode_router() {
    http::Router r;
    // Small enough that a test can exceed it by one byte with 2001 spaces. The other bodies in the
    // tables have to stay within it, or they would get 413 instead of the reply they are meant to
    // show.
    r.set_default_body_limit(2000);
    r.post("/login", [](http::Request& q) {
        auto b = q.json<LoginReq>();
        return http::json_reply(nlohmann::json{{"username", b.username}, {"password", b.password}, {"rememberMe", b.remember_me}});
    });
    r.post("/config", [](http::Request& q) {
        auto b = q.json<ConfigReq>();
        nlohmann::json out = nlohmann::json::array();
        // Three elements with a number first make each bracket a JSON array, not an object, so the
        // row {0, empty, 0.5} is echoed as [0,null,0.5]. A rate sent as 1 is stored in a double
        // and comes back as 1.0.
        for (auto& br : b.brackets) out.push_back({br.income_min, opt_json(br.income_max), br.rate});
        return http::json_reply(nlohmann::json{{"brackets", out}, {"cap", b.monthly_cap}});
    });
    r.post("/kinds", [](http::Request& q) {
        auto b = q.json<KindsReq>();
        return http::json_reply(nlohmann::json{{"small", b.small}, {"tiny", b.tiny}, {"big", b.big}, {"ids", b.ids},
                                               {"perms", b.perms}, {"value", b.value}, {"name", opt_json(b.name)},
                                               {"roleIds", opt_json(b.role_ids)}, {"icon", b.icon}});
    });
    // Returns the parsed body without any record in between, so syntax, number range and nesting
    // depth can be tested apart from field rules.
    r.post("/value", [](http::Request& q) { return http::json_reply(q.json_value()); });
    r.get("/region", [](http::Request& q) {
        auto b = q.query_as<RegionQuery>();
        // std::to_string promotes the 8-bit type to int, so 3 prints as the digit and not as a
        // control character. The separators keep empty fields visible: type=3 alone yields 3||||.
        return http::text_reply(200, std::to_string(b.type) + "|" + b.sheng + "|" + b.shi + "|" + b.xian + "|" + b.zhen);
    });
    // A POST whose input is taken from the query string alone; the table sends these requests
    // without a body or a Content-Type.
    r.post("/upload", [](http::Request& q) {
        auto b = q.query_as<UploadQuery>();
        return http::text_reply(200, b.path + "|" + b.name + "|" + (b.overwrite ? "true" : "false") + "|" +
                                         (b.module ? std::to_string(*b.module) : "none"));
    });
    // Collapses the query into one value per key, with the last one winning: a=1&a=2 yields a as
    // 2. This is looser than query_as, which refuses a repeated field of the record.
    r.get("/map", [](http::Request& q) { return http::json_reply(nlohmann::json(q.query_map())); });
    r.get("/items/{id}", [](http::Request& q) { return http::text_reply(200, std::to_string(q.path_param<std::int64_t>("id"))); });
    r.get("/types/{t}", [](http::Request& q) { return http::text_reply(200, std::to_string(q.path_param<std::uint8_t>("t"))); });
    // Reads the parameter as text. It is percent-decoded, but a plus sign stays a plus, and bytes
    // that are not UTF-8 after decoding give a 400.
    r.get("/names/{name}", [](http::Request& q) { return http::text_reply(200, q.path_param<std::string>("name")); });
    return r;
}

// Owns the one server that the fixture's tests share. They can share it because the handlers keep
// no state between requests, so the order of the tests does not matter.
class HttpDecode : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new http::Server(decode_router());
        // Port 0 lets the system choose a free port, so parallel runs do not collide. The tests
        // must therefore ask port() for the real number instead of assuming one.
        server_->serve(http::bind_listener("127.0.0.1", 0));
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    // Valid only between SetUpTestSuite and TearDownTestSuite, since it dereferences server_,
    // which is null outside that span.
    static std::uint16_t port() { return server_->port(); }
    static http::Server* server_;
};
http::Server* HttpDecode::server_ = nullptr;

constexpr const char* json_type = "application/json";
// Opens the 400 replies for bodies that are not well-formed JSON. Its counterpart below opens the
// 422 replies for well-formed JSON that does not fit the record; keeping the two apart is much of
// what the tables check.
const std::string syntax = "Failed to parse the request body as JSON: ";
const std::string data = "Failed to deserialize the JSON body into the target type: ";

// One row of a body table: what is sent as a POST and the reply that must come back.
struct BodyCase {
    const char* target;
    const char* content_type;  // nullptr: no header
    std::string body;
    unsigned status;
    std::string expect;  // the whole body, or its beginning when it ends with "..."
};

// Sends one case and checks the status, body and headers. The checks are EXPECTs, so a failing row
// does not stop the rows after it, and each message carries the target and the start of the body
// to identify the row.
void check(HttpClient& c, const BodyCase& k) {
    testing_support::HeaderList h;
    if (k.content_type) h.emplace_back("Content-Type", k.content_type);
    HttpResponse r = c.request("POST", k.target, h, k.body);
    // Cut to 80 bytes because some bodies are thousands of blanks or long runs of brackets, which
    // would drown the failure message.
    std::string where = std::string(k.target) + " " + k.body.substr(0, 80);
    EXPECT_EQ(r.status, k.status) << where << " -> " << r.body;
    // The size test comes first because size() - 3 is unsigned and would wrap around for a shorter
    // string. A row uses the dots where the rest of the message, such as the position, is not
    // pinned.
    if (k.expect.size() >= 3 && k.expect.substr(k.expect.size() - 3) == "...") {
        std::string prefix = k.expect.substr(0, k.expect.size() - 3);
        // substr from 0 accepts a length beyond the end, so a reply shorter than the prefix fails
        // the comparison instead of throwing.
        EXPECT_EQ(r.body.substr(0, prefix.size()), prefix) << where;
    } else {
        EXPECT_EQ(r.body, k.expect) << where;
    }
    // Errors are plain text even on routes that answer JSON on success.
    if (r.status != 200) {
        EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << where;
    }
    EXPECT_EQ(r.header("cache-control"), "no-cache, must-revalidate") << where;
}

// Gives depth arrays inside one another, so nested(2) is [[]]. The depth must not be negative. The
// parentheses matter: with braces, std::string would take the two arguments as a list of
// characters.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace

// Covers what is decided before any field is looked at. The rows also fix the precedence: an empty
// body without a Content-Type gets 415, not a syntax error, and 2001 blanks get 413 although they
// are not valid JSON either.
TEST_F(HttpDecode, ContentTypeSizeAndSyntax) {
    HttpClient c(port());
    const std::string ct415 = "Expected request with `Content-Type: application/json`";
    // Keys stand in alphabetical order because nlohmann::json sorts object keys on output; the
    // expected replies in the other tables follow the same order.
    const std::string empty_login = R"({"password":"","rememberMe":false,"username":""})";
    // The media type is matched without regard to case, parameters are ignored and a +json suffix
    // counts, but jsonx does not. Syntax errors include invalid UTF-8, a lone surrogate escape, a
    // raw line break in a string and a number too large for a double. In the /login depth rows the
    // object itself is one level, so nested(127) inside it reaches 128.
    for (const BodyCase& k : std::vector<BodyCase>{
             {"/login", nullptr, "{}", 415, ct415},
             {"/login", nullptr, "", 415, ct415},
             {"/login", "text/plain", R"({"username":"a"})", 415, ct415},
             {"/login", "application/jsonx", "{}", 415, ct415},
             {"/login", "application/json", "{}", 200, empty_login},
             {"/login", "Application/JSON; charset=utf-8", "{}", 200, empty_login},
             {"/login", "application/vnd.api+json", "{}", 200, empty_login},
             {"/login", json_type, " \t\r\n{} \t\r\n", 200, empty_login},
             {"/login", json_type, std::string(2001, ' '), 413, "Failed to buffer the request body: length limit exceeded"},
             {"/login", json_type, "", 400, syntax + "..."},
             {"/login", json_type, "{", 400, syntax + "..."},
             {"/login", json_type, R"({"username":"a")", 400, syntax + "..."},
             {"/login", json_type, "{} {}", 400, syntax + "..."},
             {"/login", json_type, "{}x", 400, syntax + "..."},
             {"/login", json_type, "{'a':1}", 400, syntax + "..."},
             {"/login", json_type, "{\"username\":\"\xff\"}", 400, syntax + "..."},
             {"/login", json_type, R"({"username":"\ud800"})", 400, syntax + "..."},
             {"/login", json_type, "{\"username\":\"a\nb\"}", 400, syntax + "..."},
             // A type error early and broken syntax later: the syntax decides.
             {"/login", json_type, R"({"username":5,)", 400, syntax + "..."},
             {"/value", json_type, "[1,2", 400, syntax + "..."},
             {"/value", json_type, "1e400", 400, syntax + "..."},
             // 128 levels are fine, 129 are not, counted in skipped values too.
             {"/value", json_type, nested(128), 200, nested(128)},
             {"/value", json_type, nested(129), 400, syntax + "recursion limit exceeded..."},
             {"/login", json_type, R"({"foo":)" + nested(127) + "}", 200, empty_login},
             {"/login", json_type, R"({"foo":)" + nested(128) + "}", 400, syntax + "recursion limit exceeded..."},
         })
        check(c, k);
}

// Covers well-formed bodies against the record rules. A failure names the path to the field, then
// what was found and what was expected; a missing or duplicate field of the outermost record has
// no path in front.
TEST_F(HttpDecode, RecordsFieldsAndTypes) {
    HttpClient c(port());
    // Supplies the required value so that each row can concentrate on one other field. The extra
    // text must begin with a comma: a tiny of 256 becomes {"value":0,"tiny":256}. Adding value
    // again is how the duplicate row is made.
    auto kinds = [](std::string extra) { return R"({"value":0)" + extra + "}"; };
    const std::string kinds_default =
        R"({"big":0,"icon":"Folder","ids":[],"name":null,"perms":[],"roleIds":null,"small":0,"tiny":0,"value":0})";
    // The column is that of the last character read: in {"username":null} the null ends at column
    // 16. Integers are never taken from a fraction or exponent, so 5.0 and 1e3 are type errors,
    // while 2147483648 for an i32 is the right type with an invalid value. Inside raw JSON a
    // repeated key is no error and the last one stays.
    for (const BodyCase& k : std::vector<BodyCase>{
             {"/login", json_type, R"("x")", 422,
              data + R"(invalid type: string "x", expected struct LoginReq at line 1 column 3)"},
             {"/login", json_type, "[]", 422, data + "invalid type: sequence, expected struct LoginReq..."},
             {"/login", json_type, "null", 422, data + "invalid type: null, expected struct LoginReq..."},
             {"/login", json_type, R"({"username":null})", 422,
              data + "username: invalid type: null, expected a string at line 1 column 16"},
             {"/login", json_type, R"({"username":5})", 422, data + "username: invalid type: integer `5`, expected a string..."},
             {"/login", json_type, R"({"rememberMe":"true"})", 422,
              data + R"(rememberMe: invalid type: string "true", expected a boolean...)"},
             {"/login", json_type, R"({"password":"a","password":"b"})", 422, data + "duplicate field `password`..."},
             {"/login", json_type, R"({"username":"张三","password":"p","rememberMe":true})", 200,
              R"({"password":"p","rememberMe":true,"username":"张三"})"},
             // Unknown keys are skipped, whatever they hold and however often; keys are case-sensitive.
             {"/login", json_type, R"({"foo":1,"foo":[1,{"a":null}],"userName":"x","username":"u"})", 200,
              R"({"password":"","rememberMe":false,"username":"u"})"},
             {"/kinds", json_type, "{}", 422, data + "missing field `value` at line 1 column 2"},
             {"/kinds", json_type, R"({"value":null})", 200,
              R"({"big":0,"icon":"Folder","ids":[],"name":null,"perms":[],"roleIds":null,"small":0,"tiny":0,"value":null})"},
             {"/kinds", json_type, kinds(""), 200, kinds_default},
             {"/kinds", json_type, kinds(R"(,"name":null,"roleIds":null)"), 200, kinds_default},
             {"/kinds", json_type, kinds(R"(,"value":1)"), 422, data + "duplicate field `value`..."},
             {"/kinds", json_type, kinds(R"(,"small":5.0)"), 422, data + "small: invalid type: floating point `5.0`, expected i32..."},
             {"/kinds", json_type, kinds(R"(,"big":1e3)"), 422, data + "big: invalid type: floating point `1000.0`, expected i64..."},
             {"/kinds", json_type, kinds(R"(,"big":"5")"), 422, data + R"(big: invalid type: string "5", expected i64...)"},
             {"/kinds", json_type, kinds(R"(,"small":2147483648)"), 422, data + "small: invalid value: integer `2147483648`, expected i32..."},
             {"/kinds", json_type, kinds(R"(,"small":-2147483649)"), 422, data + "small: invalid value: integer `-2147483649`, expected i32..."},
             {"/kinds", json_type, kinds(R"(,"tiny":256)"), 422, data + "tiny: invalid value: integer `256`, expected u8..."},
             {"/kinds", json_type, kinds(R"(,"tiny":-1)"), 422, data + "tiny: invalid value: integer `-1`, expected u8..."},
             {"/kinds", json_type, kinds(R"(,"big":9223372036854775808)"), 422, data + "big: invalid value: integer `9223372036854775808`, expected i64..."},
             {"/kinds", json_type, kinds(R"(,"icon":null)"), 422, data + "icon: invalid type: null, expected a string..."},
             {"/kinds", json_type, kinds(R"(,"ids":5)"), 422, data + "ids: invalid type: integer `5`, expected a sequence..."},
             {"/kinds", json_type, kinds(R"(,"ids":["1"])"), 422, data + R"(ids[0]: invalid type: string "1", expected i64...)"},
             {"/kinds", json_type, kinds(R"(,"ids":[1,2.5])"), 422, data + "ids[1]: invalid type: floating point `2.5`, expected i64..."},
             {"/kinds", json_type, kinds(R"(,"ids":{})"), 422, data + "ids: invalid type: map, expected a sequence..."},
             {"/kinds", json_type, kinds(R"(,"name":7)"), 422, data + "name: invalid type: integer `7`, expected a string..."},
             {"/kinds", json_type, kinds(R"(,"roleIds":[1,"x"])"), 422, data + R"(roleIds[1]: invalid type: string "x", expected i64...)"},
             {"/kinds", json_type,
              R"({"value":{"a":[1,{"b":null}],"a":"last"},"small":-2147483648,"tiny":255,"big":-9223372036854775808,)"
              R"("ids":[1,-2],"perms":["x"],"name":"n","roleIds":[3],"icon":"Star"})",
              200,
              R"({"big":-9223372036854775808,"icon":"Star","ids":[1,-2],"name":"n","perms":["x"],"roleIds":[3],)"
              R"("small":-2147483648,"tiny":255,"value":{"a":"last"}})"},
             {"/config", json_type, R"({"brackets":[{"incomeMin":0,"rate":0.5},{"incomeMin":100,"incomeMax":null,"rate":1}],"monthlyCap":5})",
              200, R"({"brackets":[[0,null,0.5],[100,null,1.0]],"cap":5.0})"},
             {"/config", json_type, R"({"brackets":[{"incomeMin":0,"rate":1},{"rate":1}],"monthlyCap":5})", 422,
              data + "brackets[1]: missing field `incomeMin`..."},
             {"/config", json_type, R"({"brackets":[{"incomeMin":0,"incomeMax":1.5,"rate":1}],"monthlyCap":5})", 422,
              data + "brackets[0].incomeMax: invalid type: floating point `1.5`, expected i64..."},
             {"/config", json_type, R"({"brackets":[],"monthlyCap":"5"})", 422, data + R"(monthlyCap: invalid type: string "5", expected f64...)"},
             {"/value", json_type, R"({"b":1,"a":[true,null,"x",1.5]})", 200, R"({"a":[true,null,"x",1.5],"b":1})"},
         })
        check(c, k);
}

// Covers text input, where a failed conversion gives 400 rather than the 422 used for JSON bodies,
// and query and path errors open with different words.
TEST_F(HttpDecode, QueryRecordsAndMaps) {
    HttpClient c(port());
    const std::string q400 = "Failed to deserialize query string: ";
    struct Case {
        const char* method;
        const char* target;
        unsigned status;
        std::string expect;
    };
    // Integers may carry a plus and leading zeros, so %2B3 reads as 3 and 0255 as 255. Booleans
    // must be exactly true or false. In the map row, the empty piece between && is dropped, the
    // malformed %zz is kept as it stands, and the invalid byte %FF becomes the replacement
    // character, whereas the same byte in a path is refused.
    for (const Case& k : std::vector<Case>{
             {"GET", "/region?type=3", 200, "3||||"},
             {"GET", "/region?type=%2B3&sheng=%E5%8C%97+%E4%BA%AC&zhen=a%2Bb&foo=1&foo=2", 200, "3|北 京|||a+b"},
             {"GET", "/region?type=0255&shi=", 200, "255||||"},
             {"GET", "/region", 400, q400 + "missing field `type`"},
             {"GET", "/region?sheng=x", 400, q400 + "missing field `type`"},
             {"GET", "/region?type=256", 400, q400 + "type: number too large to fit in target type"},
             {"GET", "/region?type=-1", 400, q400 + "type: invalid digit found in string"},
             {"GET", "/region?type=", 400, q400 + "type: cannot parse integer from empty string"},
             {"GET", "/region?type=3.0", 400, q400 + "type: invalid digit found in string"},
             {"GET", "/region?type=3&type=4", 400, q400 + "duplicate field `type`"},
             {"GET", "/region?type", 400, q400 + "type: cannot parse integer from empty string"},
             {"POST", "/upload?name=", 200, "||false|none"},
             {"POST", "/upload?name=a.txt&path=%2Fx%2Fy&overwrite=true&module=-7", 200, "/x/y|a.txt|true|-7"},
             {"POST", "/upload?name=a&overwrite=1", 400, q400 + "overwrite: provided string was not `true` or `false`"},
             {"POST", "/upload?name=a&overwrite=True", 400, q400 + "overwrite: provided string was not `true` or `false`"},
             {"POST", "/upload?name=a&module=x", 400, q400 + "module: invalid digit found in string"},
             {"POST", "/upload?path=a", 400, q400 + "missing field `name`"},
             {"GET", "/map?a=1&a=2&b&&c=%zz&%E5%BC%A0=%FF", 200, R"({"a":"2","b":"","c":"%zz","张":"�"})"},
             {"GET", "/map", 200, "{}"},
             {"GET", "/items/12", 200, "12"},
             {"GET", "/items/%31%32", 200, "12"},
             {"GET", "/items/-5", 200, "-5"},
             {"GET", "/items/+5", 200, "5"},
             {"GET", "/items/abc", 400, "Invalid URL: Cannot parse `id` with value `abc` to a `i64`"},
             {"GET", "/items/99999999999999999999", 400, "Invalid URL: Cannot parse `id` with value `99999999999999999999` to a `i64`"},
             {"GET", "/types/300", 400, "Invalid URL: Cannot parse `t` with value `300` to a `u8`"},
             {"GET", "/names/%E5%BC%A0%20%E4%B8%89", 200, "张 三"},
             {"GET", "/names/a+b", 200, "a+b"},
             {"GET", "/names/%FF", 400, "Invalid URL: Invalid UTF-8 in `name`"},
         }) {
        HttpResponse r = c.request(k.method, k.target);
        EXPECT_EQ(r.status, k.status) << k.target;
        EXPECT_EQ(r.body, k.expect) << k.target;
        // 400 is the only error status in this table, so this covers the content type of every
        // expected failure.
        if (r.status == 400) {
            EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << k.target;
        }
    }
}

// By default a plus is left alone, as paths need; passing true turns it into a space, as queries
// need. An escape cut short, such as the final %2, is copied unchanged.
TEST(HttpDecodeText, PercentDecodingAndPairs) {
    EXPECT_EQ(http::percent_decode("a%20b+c%2"), "a b+c%2");
    EXPECT_EQ(http::percent_decode("a+b", true), "a b");
    auto pairs = http::parse_query("x=1&&y&=z&x=2");
    // Stops the test on a wrong count, since the lines below index up to 3. The four pairs are
    // x=1, y with no value, an empty key with z, and x=2: the empty piece is skipped, while
    // repeated keys are all kept in order.
    ASSERT_EQ(pairs.size(), 4u);
    EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"y", ""}));
    EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"", "z"}));
    EXPECT_EQ(pairs[3].second, "2");
}

}  // namespace http_decode_test
