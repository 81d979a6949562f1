// Fernet against the published test vectors and against a second
// implementation (python3-cryptography).
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>

#include "fernet.h"
#include "support.h"

namespace {

constexpr const char* kVectorKey = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
constexpr const char* kVectorToken =
    "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ_eEwCGM4BLLF_5CV9dOPmrhuVUPgJobwOz7JcbmrR64jVmpU4IwqDA==";
constexpr std::int64_t kVectorTime = 499162800;  // 1985-10-26T01:20:00-07:00

// Returns the bytes 0 through 15 as a fixed IV; together with a fixed time this makes encrypt_at
// deterministic, so its output can be compared with the published token.
std::array<std::uint8_t, 16> iv_0_15() {
    std::array<std::uint8_t, 16> iv{};
    for (int i = 0; i < 16; ++i) iv[i] = static_cast<std::uint8_t>(i);
    return iv;
}

// Re-encodes a token after changing its raw bytes.
std::string mutate(const std::string& token, void (*change)(std::string&)) {
    // Dereferences the decode result without checking, so callers pass only tokens that decode;
    // every mutation below starts from the valid vector token.
    std::string raw = *fernet::b64url_decode(token);
    // The edit is made on the raw bytes and then re-encoded, so the token stays well-formed
    // base64url and only the intended byte-level fault reaches decrypt.
    change(raw);
    return fernet::b64url_encode(raw);
}

TEST(Fernet, GeneratesThePublishedVector) {
    fernet::Fernet f(kVectorKey);
    // With the vector's time and IV fixed, the token must match the published one character for
    // character.
    EXPECT_EQ(f.encrypt_at("hello", kVectorTime, iv_0_15()), kVectorToken);
}

TEST(Fernet, VerifiesThePublishedVectorWithinTtl) {
    fernet::Fernet f(kVectorKey);
    // A TTL of 60 seconds checked one second after the token's time: age 1 is within the limit.
    EXPECT_EQ(f.decrypt(kVectorToken, 60, kVectorTime + 1), "hello");
    EXPECT_EQ(f.decrypt(kVectorToken), "hello");  // no age limit unless asked
}

TEST(Fernet, RejectsInvalidTokens) {
    fernet::Fernet f(kVectorKey);
    struct Case {
        const char* what;
        std::string token;
        std::int64_t now;
    };
    // All cases use a TTL of 60; the two time cases move the clock 61 seconds past the token time
    // and 61 seconds before it, so both sit one second outside the window; "too short" is the 0x80
    // version byte and two zero bytes, and "wrong version" puts 0x81 in that version byte.
    const std::vector<Case> cases = {
        {"incorrect mac", mutate(kVectorToken, [](std::string& r) { r.back() ^= 1; }), kVectorTime},
        {"too short", fernet::b64url_encode(std::string("\x80\x00\x00", 3)), kVectorTime},
        {"invalid base64", std::string(kVectorToken).replace(10, 1, "%"), kVectorTime},
        {"wrong version", mutate(kVectorToken, [](std::string& r) { r[0] = '\x81'; }), kVectorTime},
        {"payload not a block multiple", mutate(kVectorToken, [](std::string& r) { r.erase(30, 1); }), kVectorTime},
        {"expired ttl", kVectorToken, kVectorTime + 61},
        {"far-future timestamp", kVectorToken, kVectorTime - 61},
        {"empty", "", kVectorTime},
    };
    // A failed decrypt yields an empty result rather than throwing; the streamed name identifies
    // the failing case.
    for (const auto& c : cases) EXPECT_FALSE(f.decrypt(c.token, 60, c.now)) << c.what;
}

TEST(Fernet, RejectsBadKeys) {
    // An empty key, a short word, the vector key with its last characters cut off, and the vector
    // key with its first four characters replaced by '!', which is outside the base64url alphabet.
    for (const char* k : {"", "short", "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e", "!!!!0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4="})
        EXPECT_THROW(fernet::Fernet{k}, fernet::InvalidKey) << k;
}

TEST(Fernet, RoundTripsAnyBytesAndRotates) {
    auto k1 = fernet::generate_key(), k2 = fernet::generate_key();
    // A 32-byte key in base64url with padding takes ceil(32 / 3) * 4 = 44 characters.
    ASSERT_EQ(k1.size(), 44u);
    fernet::Fernet f1(k1), f2(k2);
    // The explicit length 16 keeps the leading NUL byte, which the char* constructor alone would
    // treat as the end.
    std::string data("\0\xff binary \n text", 16);
    for (std::string plain : {std::string(), data, std::string(100000, 'x')})
        EXPECT_EQ(f1.decrypt(f1.encrypt(plain)), plain);
    auto token = f2.encrypt("old");
    // A token from the second key must not open under the first key.
    EXPECT_FALSE(f1.decrypt(token));
    fernet::MultiFernet multi({f1, f2});
    EXPECT_EQ(multi.decrypt(token), "old");
    // The rotated token must open under f1, the first key in the list, while keeping the original
    // token's timestamp.
    auto rotated = multi.rotate(token);
    ASSERT_TRUE(rotated);
    EXPECT_EQ(f1.decrypt(*rotated), "old");
    EXPECT_EQ(f1.extract_timestamp(*rotated), f2.extract_timestamp(token));
}

TEST(Fernet, InteroperatesWithPythonCryptography) {
    // Importing the module is the probe; a nonzero exit status skips the test instead of failing
    // it.
    auto probe = testsupport::run_process({"/usr/bin/python3", "-c", "import cryptography.fernet"});
    if (probe.status != 0) GTEST_SKIP() << "python3-cryptography is not installed";

    auto key = fernet::generate_key();
    fernet::Fernet f(key);
    const std::string plain = "Grüße — 日本語 ✓";
    const char* script =
        "import sys\n"
        "from cryptography.fernet import Fernet\n"
        "f = Fernet(sys.argv[1].encode())\n"
        "print(f.decrypt(sys.argv[2].encode()).decode('utf-8'))\n"
        "sys.stderr.write(f.encrypt(sys.argv[3].encode('utf-8')).decode())\n";
    // The script decrypts our token and prints it to stdout, then writes its own token for the
    // same text to stderr with no newline, so r.err holds exactly that token.
    auto r = testsupport::run_process({"/usr/bin/python3", "-c", script, key, f.encrypt(plain), plain});
    ASSERT_EQ(r.status, 0) << r.err;
    // Python's print appends the newline.
    EXPECT_EQ(r.out, plain + "\n");  // ours -> theirs
    EXPECT_EQ(f.decrypt(r.err), plain);  // theirs -> ours
}

}  // namespace
