/*
 * Checks the helpers OAuth2Helper uses for login strings. They build the XOAUTH2 string and
 * base64-encode it, decode a base64 PLAIN-style identity, user and password blob, and strip quotes
 * from a value. The fernet library's base64 functions serve as the reference encoder and decoder.
 */
#include <gtest/gtest.h>

#include <fernet.h>

#include "lantrove/oauth2.h"

namespace lantrove {
namespace {

TEST(Xoauth2, StringAndEncoding) {
    // The result is "user=" and the address with its case unchanged, a 0x01 byte, "auth=Bearer "
    // and the token, then two 0x01 bytes that close it.
    const std::string s = OAuth2Helper::construct_oauth2_string("User@Example.com", "tok");
    EXPECT_EQ(s, std::string("user=User@Example.com\x01"
                             "auth=Bearer tok\x01\x01"));
    EXPECT_EQ(OAuth2Helper::encode_oauth2_string(s), fernet::b64_encode(s));
    // A 5000-character token checks that long output is not broken into lines with CR or LF, and
    // that it still decodes back to the exact input string.
    const std::string long_token(5000, 'T');
    const auto encoded =
        OAuth2Helper::encode_oauth2_string(OAuth2Helper::construct_oauth2_string("a@b", long_token));
    EXPECT_EQ(encoded.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(fernet::b64_decode(encoded), OAuth2Helper::construct_oauth2_string("a@b", long_token));
}

TEST(ClientCredentials, DecodeCredentials) {
    using Pair = std::pair<std::string, std::string>;
    // Each case holds the encoded input, the expected user and password pair, and a label printed
    // on failure; an empty pair means the input is rejected.
    struct Case {
        std::string encoded;
        Pair expected;
        const char* why;
    };
    const auto b64 = [](const std::string& s) { return fernet::b64_encode(s); };
    // Valid input has exactly two zero bytes. The part before the first is an identity and is
    // dropped, the user lies between them, and the password follows. Bytes outside the base64
    // alphabet are skipped, but missing padding, invalid UTF-8 or empty input give the empty pair.
    for (const auto& c :
         std::vector<Case>{{b64(std::string("\0user@x\0pa ss", 13)), {"user@x", "pa ss"}, "plain"},
                           {b64(std::string("authz\0user\0pw", 13)), {"user", "pw"}, "identity ignored"},
                           {"\n" + b64(std::string("\0u\0p", 4)) + "*",
                            {"u", "p"},
                            "characters outside the alphabet skipped"},
                           {b64(std::string("user\0pw", 7)), {}, "one zero byte"},
                           {b64(std::string("\0a\0b\0c", 6)), {}, "three zero bytes"},
                           {"AHUAcA", {}, "missing padding"},
                           {b64(std::string("\0u\0\xff\xfe", 5)), {}, "not UTF-8"},
                           {"", {}, "empty"}})
        EXPECT_EQ(OAuth2Helper::decode_credentials(c.encoded), c.expected) << c.why;
}

TEST(ClientCredentials, StripQuotes) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Quotes are removed only when the value both starts and ends with one, and then each escaped
    // inner quote loses its backslash. Unquoted or half-quoted values come back as they are, and a
    // lone quote counts as both ends, leaving an empty string.
    for (const auto& c : std::vector<Case>{{R"("secret")", "secret"},
                                           {R"("pa\"ss")", R"(pa"ss)"},
                                           {R"(pa\"ss)", R"(pa\"ss)"},
                                           {R"("open)", R"("open)"},
                                           {R"(")", ""},
                                           {"", ""}})
        EXPECT_EQ(OAuth2Helper::strip_quotes(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace lantrove
