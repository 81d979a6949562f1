/*
 * Tests IniParser, the INI dialect of the config file, and ConcurrentConfigParser's typed getters
 * and checked setters. Reading covers both comment markers, DEFAULT fallback values, both
 * delimiters, continuation lines and case rules. Malformed text must throw ParseError and leave
 * already-read sections in place. Writing must produce a fixed layout that reads back to identical
 * text.
 */
#include <gtest/gtest.h>

#include "lantrove/ini.h"

namespace lantrove {
namespace {

TEST(IniDialect, ReadsTheDialect) {
    IniParser p;
    p.read_string(
        "# comment\n"
        "; another\n"
        "[DEFAULT]\n"
        "Shared = from default\n"
        "\n"
        "[a@b.c]\n"
        "Token_URL = https://t/token?x=%(y)s\n"
        "colon: value with = sign\n"
        "multi = first\n"
        "    second\n"
        "\n"
        "    third\n"
        "   # not a continuation: a comment\n"
        "empty =\n"
        "[Case]\n"
        "k=v\n");
    // DEFAULT is not listed among the sections, yet its keys serve as fallbacks in every section,
    // as the "shared" lookups show.
    EXPECT_EQ(p.sections(), (std::vector<std::string>{"a@b.c", "Case"}));
    EXPECT_EQ(p.get("a@b.c", "token_url"), "https://t/token?x=%(y)s");  // no interpolation
    EXPECT_EQ(p.get("a@b.c", "TOKEN_URL"), "https://t/token?x=%(y)s");  // keys case-insensitive
    EXPECT_EQ(p.get("a@b.c", "colon"), "value with = sign");
    // Indented lines continue a value and are joined with newlines, and an inner blank line is
    // kept. An indented line starting with # is dropped as a comment rather than appended.
    EXPECT_EQ(p.get("a@b.c", "multi"), "first\nsecond\n\nthird");
    EXPECT_EQ(p.get("a@b.c", "empty"), "");
    EXPECT_EQ(p.get("a@b.c", "shared"), "from default");
    EXPECT_EQ(p.get("Case", "shared"), "from default");
    EXPECT_FALSE(p.has_section("case"));  // section names are case-sensitive
    EXPECT_FALSE(p.has_section("DEFAULT"));
    // Keys keep their file order and are stored lower-cased.
    EXPECT_EQ(p.own_items("a@b.c").front().first, "token_url");
}

TEST(IniDialect, RejectsMalformedFilesAndKeepsEarlierContent) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"[s]\nk = 1\n[s]\n", "duplicate section"},
        {"[s]\nKey = 1\nkey = 2\n", "duplicate key after lower-casing"},
        {"k = 1\n[s]\n", "key before any section"},
        {"[s]\njust words\n", "line without delimiter"},
        {"[s]\n = value\n", "empty key"},
    };
    // Every case starts from a parser that already holds [kept]. After the failed read it must
    // still list only that section, so no part of the rejected text is added.
    for (const auto& [text, why] : cases) {
        IniParser p;
        p.read_string("[kept]\nx = 1\n");
        EXPECT_THROW(p.read_string(text), ParseError) << why;
        EXPECT_EQ(p.sections(), std::vector<std::string>{"kept"}) << why;
    }
}

TEST(IniDialect, WriteLayoutRoundTrips) {
    IniParser p;
    p.read_string(
        "# gone after save\n[lantrove]\nAllow_Catch_All_Accounts: True\n\n[x@y]\nb=2\na = 1\n"
        "long = one\n  two\n");
    p.set("x@y", "New", "3");
    const std::string written = p.to_string();
    // Comments are dropped and keys lower-cased. Every delimiter becomes " = ", continuation lines
    // are indented with a tab, a newly set key goes last in its section, and each section ends
    // with a blank line.
    EXPECT_EQ(written,
              "[lantrove]\nallow_catch_all_accounts = True\n\n"
              "[x@y]\nb = 2\na = 1\nlong = one\n\ttwo\nnew = 3\n\n");
    IniParser again;
    again.read_string(written);
    EXPECT_EQ(again.to_string(), written);
}

TEST(IniParser, TypedValues) {
    ConcurrentConfigParser c;
    c.read_string("[s]\nyes = YES\noff = off\nn = 1200000\nbad = maybe\nbadnum = 12a\n");
    // Boolean words match in any case. An absent key returns the given fallback, an absent section
    // returns nullopt without a fallback, and unparsable text throws ValueError.
    EXPECT_EQ(c.getboolean("s", "yes"), true);
    EXPECT_EQ(c.getboolean("s", "off"), false);
    EXPECT_EQ(c.getboolean("s", "absent", true), true);
    EXPECT_EQ(c.getboolean("nosection", "x"), std::nullopt);
    EXPECT_EQ(c.getint("s", "n"), 1200000);
    EXPECT_THROW(c.getboolean("s", "bad"), ValueError);
    EXPECT_THROW(c.getint("s", "badnum"), ValueError);
    EXPECT_EQ(c.get("s", "absent", std::string("fb")), "fb");
    // set needs an existing section, and DEFAULT cannot be added as an ordinary section.
    EXPECT_THROW(c.set("nosection", "k", "v"), NoSectionError);
    EXPECT_THROW(c.add_section("DEFAULT"), ValueError);
}

}  // namespace
}  // namespace lantrove
