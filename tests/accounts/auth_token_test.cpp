/*
 * Checks how login tokens are issued and decoded. The expected tokens come from sign and b64url,
 * which build the JWT text with OpenSSL alone, so a mistake shared by issue_token and decode_token
 * would still show. decode_error turns the outcome of decode_token into a text to compare, and the
 * refusals are expected to carry one and the same message. Each test sets up its FakeClock before
 * any token is made, because exp and iat are measured against it.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>

#include "common/time.hpp"
#include "common/time_testing.hpp"
#include "server/core/authentication.hpp"

namespace auth_token_test {

namespace {

constexpr std::int64_t T = 1767225600;  // the fake clock's start
const std::string secret = "s3cret-key";

// Independent of the code under test: OpenSSL's base64 turned into base64url.
std::string b64url(std::string_view in) {
    // Four characters for each started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock appends. Four input bytes need 4 * 2 + 1 = 9.
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    // The returned count leaves out the NUL. JWT segments carry no '=' padding either, so that is
    // stripped next.
    out.resize(static_cast<std::size_t>(n));
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (char& c : out) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    return out;
}

// The digest is passed separately from the header, so a case can name one algorithm and sign with
// another.
std::string sign(std::string_view header, std::string_view payload, std::string_view key = secret,
                 const EVP_MD* md = EVP_sha256()) {
    std::string input = b64url(header) + "." + b64url(payload);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(input.data()),
         input.size(), mac, &len);
    // The MAC is encoded as raw bytes, not as hex: 32 bytes for SHA-256 become 43 characters
    // without padding.
    return input + "." + b64url(std::string_view(reinterpret_cast<const char*>(mac), len));
}

constexpr const char* hs256 = R"({"alg":"HS256","typ":"JWT"})";

// extra is pasted in as raw JSON behind exp, so it must bring its own leading comma. The default
// exp lies 100 seconds ahead of the clock.
std::string payload_with(const std::string& extra, std::int64_t exp = T + 100) {
    return R"({"id":7,"username":"zhang","role":"user","exp":)" + std::to_string(exp) + extra + "}";
}

// Only AppError becomes text; an exception of another type leaves this function and fails the
// test.
std::string decode_error(const std::string& token) {
    try {
        decode_token(secret, token);
    } catch (const AppError& e) {
        return std::to_string(e.status) + " " + e.message;
    }
    return "accepted";
}

const std::string expired = "401 登录已过期，请重新登录";

}  // namespace

TEST(Tokens, IssuedTokenCarriesClaimsInOrderAndDecodes) {
    clk::testing::FakeClock clock;
    for (auto [lifetime, name] : {std::pair{token_lifetime_seconds, "zhang"},
                                  std::pair{remembered_token_lifetime_seconds, "李四"}}) {
        std::string token = issue_token(secret, 42, name, "admin", lifetime);
        // Written out by hand because the order of the claims counts, and the name must appear as
        // plain UTF-8 without escapes. For the short lifetime exp is 1767225600 + 43200 =
        // 1767268800.
        std::string expected_payload = std::string(R"({"id":42,"username":")") + name +
                                       R"(","role":"admin","exp":)" + std::to_string(T + lifetime) +
                                       R"(,"iat":)" + std::to_string(T) + "}";
        // The same bytes signed independently give the same token.
        EXPECT_EQ(token, sign(R"({"typ":"JWT","alg":"HS256"})", expected_payload));
        Claims c = decode_token(secret, token);
        EXPECT_EQ(c.id, 42);
        EXPECT_EQ(c.username, name);
        EXPECT_EQ(c.role, "admin");
        EXPECT_EQ(c.exp, static_cast<std::uint64_t>(T) + lifetime);
        EXPECT_EQ(c.iat, static_cast<std::uint64_t>(T));
    }
    // Twelve hours and thirty days, in seconds.
    EXPECT_EQ(token_lifetime_seconds, 43200u);
    EXPECT_EQ(remembered_token_lifetime_seconds, 2592000u);
}

TEST(Tokens, ExpiryHasSixtySecondsLeeway) {
    clk::testing::FakeClock clock;
    // A token passes while now <= exp + 60. With exp = T - 60 the limit is exactly T and still
    // passes; T - 61 is one second too old.
    EXPECT_EQ(decode_error(sign(hs256, payload_with("", T - 59))), "accepted");
    EXPECT_EQ(decode_error(sign(hs256, payload_with("", T - 60))), "accepted");
    EXPECT_EQ(decode_error(sign(hs256, payload_with("", T - 61))), expired);
    std::string token = issue_token(secret, 1, "a", "user", 10);
    // exp is T + 10, so 70 seconds later the clock stands exactly on the end of the leeway, and
    // one more second passes it.
    clock.advance(std::chrono::seconds(70));
    EXPECT_EQ(decode_error(token), "accepted");
    clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(decode_error(token), expired);
}

TEST(Tokens, RefusedForms) {
    clk::testing::FakeClock clock;
    std::string good = sign(hs256, payload_with(R"(,"iat":5)"));
    std::string tampered = good;
    // Flips the lowest bit of the second payload character. The 'y' there becomes 'x', which is
    // still a base64url character, but the signature no longer matches.
    tampered[tampered.find('.') + 2] ^= 1;
    struct Case {
        const char* name;
        std::string token;
    };
    // The cases about claims are signed with the right key, so the signature cannot be what
    // refuses them. The last cases are cut from good: its signature has 43 characters, so one '='
    // would make correct ordinary base64 and is refused all the same, while dropping two leaves
    // 41, a length base64 cannot have.
    const Case cases[] = {
        {"other secret", sign(hs256, payload_with(""), "other")},
        {"HS512", sign(R"({"alg":"HS512","typ":"JWT"})", payload_with(""), secret, EVP_sha512())},
        {"HS512 header, HS256 signature", sign(R"({"alg":"HS512","typ":"JWT"})", payload_with(""))},
        {"alg none unsigned", b64url(R"({"alg":"none"})") + "." + b64url(payload_with("")) + "."},
        {"alg none signed", sign(R"({"alg":"none"})", payload_with(""))},
        {"alg lower case", sign(R"({"alg":"hs256"})", payload_with(""))},
        {"no alg", sign(R"({"typ":"JWT"})", payload_with(""))},
        {"header not an object", sign(R"(["HS256"])", payload_with(""))},
        {"aud", sign(hs256, payload_with(R"(,"aud":"x")"))},
        {"aud null", sign(hs256, payload_with(R"(,"aud":null)"))},
        {"no exp", sign(hs256, R"({"id":7,"username":"z","role":"user"})")},
        {"exp text", sign(hs256, R"({"id":7,"username":"z","role":"user","exp":"9999999999"})")},
        {"exp fraction", sign(hs256, R"({"id":7,"username":"z","role":"user","exp":9999999999.0})")},
        {"exp negative", sign(hs256, R"({"id":7,"username":"z","role":"user","exp":-1})")},
        {"iat negative", sign(hs256, payload_with(R"(,"iat":-1)"))},
        {"iat null", sign(hs256, payload_with(R"(,"iat":null)"))},
        {"id text", sign(hs256, R"({"id":"7","username":"z","role":"user","exp":9999999999})")},
        {"id beyond 64 bits", sign(hs256, R"({"id":9223372036854775808,"username":"z","role":"user","exp":9999999999})")},
        {"no username", sign(hs256, R"({"id":7,"role":"user","exp":9999999999})")},
        {"role number", sign(hs256, R"({"id":7,"username":"z","role":1,"exp":9999999999})")},
        {"payload array", sign(hs256, "[1]")},
        {"payload not json", sign(hs256, "{id:7}")},
        {"tampered payload", tampered},
        {"two segments", good.substr(0, good.rfind('.'))},
        {"four segments", good + ".x"},
        {"padding", good + "="},
        {"foreign character", good.substr(0, good.size() - 1) + "+"},
        {"signature cut", good.substr(0, good.size() - 2)},
        {"empty", ""},
        {"blank led", " " + good},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_error(c.token), expired) << c.name;
}

TEST(Tokens, OptionalIatAndUnknownClaims) {
    clk::testing::FakeClock clock;
    // nbf lies far after the clock's time and the token still decodes, so nbf, iss and sub are
    // ignored. aud is different: its mere presence refuses a token, even as null.
    Claims c = decode_token(secret, sign(hs256, payload_with(R"(,"nbf":99999999999,"iss":"x","sub":"y")")));
    EXPECT_EQ(c.iat, 0u);  // read as 0; verify_token turns it away
    EXPECT_EQ(c.id, 7);
    // Negative account ids are still 64-bit integers.
    EXPECT_EQ(decode_token(secret, sign(hs256, R"({"id":-3,"username":"z","role":"user","exp":9999999999})")).id, -3);
    // An empty secret is still a key.
    EXPECT_EQ(decode_token("", issue_token("", 5, "u", "user", 60)).id, 5);
    EXPECT_THROW(decode_token("x", issue_token("", 5, "u", "user", 60)), AppError);
}

}  // namespace auth_token_test
