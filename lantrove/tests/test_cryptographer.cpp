/*
 * Tests Cryptographer, which derives Fernet keys from an account password and the salt stored in
 * that account's config section. It keeps a descending list of iteration counts, so tokens made
 * under an older count still decrypt and can be re-encrypted under the first one. Most tests pass
 * a weak Strength pair to keep derivation fast; the first uses the default production counts.
 */
#include <gtest/gtest.h>

#include "lantrove/cryptographer.h"
#include "test_support.h"

namespace lantrove {
namespace {

using lantrove::testing::LogCapture;

// Fills a heap-allocated parser from INI text so each test can hand a reference to Cryptographer.
std::unique_ptr<ConcurrentConfigParser> parse(const std::string& text) {
    auto c = std::make_unique<ConcurrentConfigParser>();
    c->read_string(text);
    return c;
}

// Full-strength derivations on purpose: these are the production parameters.
TEST(Cryptographer, RotatesFromLegacyIterationsAtProductionStrength) {
    const auto config = parse("[a@b]\ntoken_salt = AAECAwQFBgcICQoLDA0ODw==\ntoken_iterations = 100000\n");
    // With no strength argument the defaults 1200000 and 100000 apply; the stored 100000 already
    // matches one of them, so the list has two entries, not three.
    const Cryptographer crypto(*config, "a@b", "pw");
    EXPECT_EQ(crypto.iteration_counts(), (std::vector<int>{1200000, 100000}));
    EXPECT_EQ(crypto.iterations(), 1200000);
    EXPECT_EQ(crypto.salt(), "AAECAwQFBgcICQoLDA0ODw==");

    // A value written by the old key.
    const fernet::Fernet legacy(
        Cryptographer::derive_key("pw",
                                  std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09"
                                              "\x0a\x0b\x0c\x0d\x0e\x0f",
                                              16),
                                  100000));
    const std::string old_token = legacy.encrypt("refresh-me");
    EXPECT_EQ(crypto.decrypt(old_token), "refresh-me");
    // A token that only a non-primary key can open reports that it needs rotation, and rotate
    // re-encrypts it under the primary key.
    EXPECT_TRUE(crypto.requires_rotation(old_token));
    const std::string rotated = crypto.rotate(old_token);
    EXPECT_FALSE(crypto.requires_rotation(rotated));

    // After rotation the primary key alone suffices.
    const auto rotated_config =
        parse("[a@b]\ntoken_salt = AAECAwQFBgcICQoLDA0ODw==\ntoken_iterations = 1200000\n");
    // When the stored count and both strength values are all 1200000, the duplicates collapse, so
    // only the primary key is tried.
    const Cryptographer only_primary(*rotated_config, "a@b", "pw", {1200000, 1200000});
    EXPECT_EQ(only_primary.iteration_counts(), std::vector<int>{1200000});
    EXPECT_EQ(only_primary.decrypt(rotated), "refresh-me");
}

TEST(Cryptographer, IterationListAndSalt) {
    // The first value is the primary count and the second the legacy one.
    const Cryptographer::Strength weak{2000, 1000};
    struct Case {
        std::string stored;
        std::vector<int> expected;
    };
    // The list stays sorted highest first. An absent stored count, or one equal to an existing
    // entry, adds nothing; 1500 lands between 2000 and 1000; 5000 is placed first, ahead of 2000.
    for (const auto& c : std::vector<Case>{{"", {2000, 1000}},
                                           {"token_iterations = 1000\n", {2000, 1000}},
                                           {"token_iterations = 1500\n", {2000, 1500, 1000}},
                                           {"token_iterations = 5000\n", {5000, 2000, 1000}}}) {
        const auto config = parse("[a@b]\n" + c.stored);
        EXPECT_EQ(Cryptographer(*config, "a@b", "pw", weak).iteration_counts(), c.expected) << c.stored;
    }
    const auto bad = parse("[a@b]\ntoken_iterations = -5\n");
    // A negative stored count is refused with ValueError while the object is built.
    EXPECT_THROW(Cryptographer(*bad, "a@b", "pw", weak), ValueError);

    // A fresh account gets 16 random bytes; two accounts never share them.
    const auto empty = parse("[a@b]\n");
    // With no stored salt each instance makes its own random salt, so these two differ. A token
    // from one fails in the other with InvalidToken and is not flagged for rotation.
    const Cryptographer one(*empty, "a@b", "pw", weak), two(*empty, "a@b", "pw", weak);
    EXPECT_EQ(fernet::b64_decode(one.salt())->size(), 16u);
    EXPECT_NE(one.salt(), two.salt());
    EXPECT_THROW(two.decrypt(one.encrypt("x")), InvalidToken);
    EXPECT_FALSE(two.requires_rotation(one.encrypt("x")));
}

// A salt that is not valid base64 is not used. A new one is generated and a message naming the
// account explains why.
TEST(Cryptographer, InvalidSaltIsReplacedAndLogged) {
    LogCapture log;
    const auto config = parse("[a@b]\ntoken_salt = ***not base64***\n");
    const Cryptographer crypto(*config, "a@b", "pw", {2000, 1000});
    EXPECT_NE(crypto.salt(), "***not base64***");
    EXPECT_TRUE(
        log.contains("Lantrove: Invalid `token_salt` value found in config file entry for account a@b - this "
                     "value is not intended to be manually created; generating new `token_salt`"));
}

// The same salt and counts with a different password give a different key. InvalidToken is thrown
// both for a token from the other key and for text that is no token at all.
TEST(Cryptographer, WrongPasswordFails) {
    const auto config = parse("[a@b]\ntoken_salt = AAECAwQFBgcICQoLDA0ODw==\n");
    const Cryptographer right(*config, "a@b", "right", {2000, 1000});
    const Cryptographer wrong(*config, "a@b", "wrong", {2000, 1000});
    const auto token = right.encrypt("secret");
    EXPECT_EQ(right.decrypt(token), "secret");
    EXPECT_THROW(wrong.decrypt(token), InvalidToken);
    EXPECT_THROW(wrong.decrypt("not a token"), InvalidToken);
}

}  // namespace
}  // namespace lantrove
