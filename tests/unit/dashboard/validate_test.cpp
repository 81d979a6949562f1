/*
 * Table-driven tests for the dashboard's request helpers: path matching, converting raw text and
 * JSON values to declared field types, JSON body validation, the index page version rewrite,
 * static file confinement, webmail links and the age setting. Conversion and validation append
 * fault records to a JSON array the caller owns, each record with a type and a loc, and return
 * nothing for a refused value. Only the last test uses the core fixture, since the setting is read
 * from a file under its root.
 */
#include <gtest/gtest.h>

#include "../core/core_fixture.h"
#include "core/yaml.h"
#include "dashboard/common.h"
#include "dashboard/server.h"
#include "dashboard/validate.h"

namespace {
using namespace ostrel::dashboard;
using ostrel::core::Json;

// A {name} placeholder matches exactly one non-empty segment. An empty segment, a trailing slash,
// a missing segment or a difference in letter case refuses the match.
TEST(MatchPath, Table) {
    struct Case {
        const char* pattern;
        const char* path;
        bool matches;
        const char* param;
    } cases[] = {
        {"/api/messages/{msg_id}/body", "/api/messages/12/body", true, "12"},
        {"/api/messages/{msg_id}/body", "/api/messages//body", false, ""},  // empty segment
        {"/api/messages/{msg_id}/body", "/api/messages/12/body/", false, ""},
        {"/api/messages/{msg_id}/body", "/api/messages/12", false, ""},
        {"/api/overview", "/api/overview", true, nullptr},
        {"/api/overview", "/api/Overview", false, nullptr},
    };
    for (const auto& c : cases) {
        auto m = match_path(c.pattern, c.path);
        EXPECT_EQ(m.has_value(), c.matches) << c.path;
        // Only matches with an expected value check captures: one placeholder gives one pair whose
        // second member is the segment, "12" here.
        if (m && c.param) {
            ASSERT_EQ(m->size(), 1u);
            EXPECT_EQ(m->front().second, c.param);
        }
    }
}

// Each row: field type, raw text, expected JSON value (null: refused).
TEST(ConvertText, ParametersTakeTheirTypeOrAFault) {
    struct Case {
        FieldType type;
        const char* raw;
        Json want;
    } cases[] = {
        {FieldType::integer, "42", 42},
        {FieldType::integer, "-7", -7},
        {FieldType::integer, "4.0", nullptr},  // a path id is a whole number as written
        {FieldType::integer, " 4", nullptr},
        {FieldType::integer, "99999999999999999999", nullptr},  // no overflow into a wrong id
        {FieldType::integer, "0x10", nullptr},
        {FieldType::real, "0.5", 0.5},
        {FieldType::real, "inf", nullptr},
        {FieldType::real, "0x1p3", nullptr},
        {FieldType::boolean, "yes", true},
        {FieldType::boolean, "OFF", false},
        {FieldType::boolean, "1", true},
        {FieldType::boolean, "maybe", nullptr},
        {FieldType::text, "12", "12"},  // a query parameter is always text
    };
    for (const auto& c : cases) {
        Json faults = Json::array();
        // The location argument and the field name together form the fault's loc, so a refused row
        // yields ["query", "x"].
        auto got = convert_text({"x", c.type, true}, c.raw, "query", faults);
        // Integers must be plain decimal, with no blank, point, hex prefix or oversized value.
        // Reals refuse inf and hex floats, and booleans take words in any case and "1".
        if (c.want.is_null()) {
            EXPECT_FALSE(got) << c.raw;
            ASSERT_EQ(faults.size(), 1u) << c.raw;
            EXPECT_EQ(faults[0]["loc"], Json::array({"query", "x"}));
        } else {
            ASSERT_TRUE(got) << c.raw;
            EXPECT_EQ(*got, c.want) << c.raw;
            EXPECT_TRUE(faults.empty());
        }
    }
}

// JSON conversion is looser than text: 3.0 and "3" become 3, and 0 and "on" become booleans. It
// still refuses 3.5, true as an integer, 2 as a boolean and a number in a text field.
TEST(ConvertJson, LaxNumbersAndBooleansButTextStaysText) {
    struct Case {
        FieldType type;
        Json value;
        Json want;  // null: refused
    } cases[] = {
        {FieldType::integer, 3, 3},
        {FieldType::integer, 3.0, 3},
        {FieldType::integer, "3", 3},
        {FieldType::integer, 3.5, nullptr},
        {FieldType::integer, true, nullptr},
        {FieldType::integer, Json::array(), nullptr},
        {FieldType::real, 2, 2.0},
        {FieldType::real, "0.25", 0.25},
        {FieldType::real, "abc", nullptr},
        {FieldType::boolean, true, true},
        {FieldType::boolean, 0, false},
        {FieldType::boolean, "on", true},
        {FieldType::boolean, 2, nullptr},
        {FieldType::text, "hi", "hi"},
        {FieldType::text, 12, nullptr},  // a text field refuses a number
        {FieldType::text, nullptr, nullptr},
        {FieldType::text_or_null, "a@b", "a@b"},
    };
    for (const auto& c : cases) {
        Json faults = Json::array();
        auto got = convert_json({"f", c.type, true}, c.value, faults);
        if (c.want.is_null()) {
            EXPECT_FALSE(got) << c.value.dump();
            EXPECT_EQ(faults.size(), 1u) << c.value.dump();
        } else {
            ASSERT_TRUE(got) << c.value.dump();
            EXPECT_EQ(*got, c.want) << c.value.dump();
        }
    }
    // A null want means refused, so an accepted null cannot be a table row. This text_or_null
    // field, with false as its third member, must return a present JSON null.
    Json faults = Json::array();
    auto null_ok = convert_json({"to", FieldType::text_or_null, false}, nullptr, faults);
    ASSERT_TRUE(null_ok);
    EXPECT_TRUE(null_ok->is_null());
}

// Faults come one per failing field in field order, so a missing name plus bad days gives two. A
// body that is not an object, or is not valid JSON, gives one fault for the whole body.
TEST(ValidateJsonBody, FaultsListEveryFieldAndDefaultsFillIn) {
    // The third field has an empty-text default, which validation must write into out when the
    // body omits that field.
    Route route{"POST", "/x", "", {}, {}, BodyKind::json, "M",
                {{"name", FieldType::text, true}, {"days", FieldType::real, true}, {"query", FieldType::text, false, ""}}};
    struct Case {
        const char* body;
        std::vector<std::string> fault_types;
    } cases[] = {
        {R"({"name": "a", "days": 1})", {}},
        {R"({"days": "x"})", {"missing", "float_parsing"}},
        {R"({"name": 5, "days": 1})", {"string_type"}},
        {R"([1, 2])", {"model_attributes_type"}},
        {R"({"name": )", {"json_invalid"}},
    };
    for (const auto& c : cases) {
        Json out = Json::object(), faults = Json::array();
        validate_json_body(route, c.body, out, faults);
        std::vector<std::string> types;
        for (const auto& f : faults) types.push_back(f["type"]);
        EXPECT_EQ(types, c.fault_types) << c.body;
        if (c.fault_types.empty()) {
            EXPECT_EQ(out["query"], "");
        }
    }
}

// The value after each app.js?v= marker, up to the quote, becomes the given number, and this
// happens for every occurrence.
TEST(RewriteIndex, VersionOfTheScriptReference) {
    EXPECT_EQ(rewrite_index(R"(<script src="/static/app.js?v=0"></script>)", 1700000000),
              R"(<script src="/static/app.js?v=1700000000"></script>)");
    EXPECT_EQ(rewrite_index(R"(a "app.js?v=abc" b "app.js?v=1")", 5), R"(a "app.js?v=5" b "app.js?v=5")");
    // Nothing between the marker and the quote: left alone.
    EXPECT_EQ(rewrite_index(R"(<script src="app.js?v="></script>)", 9), R"(<script src="app.js?v="></script>)");
    EXPECT_EQ(rewrite_index("no script here", 9), "no script here");
}

TEST(StaticFile, PathsCannotLeaveTheFolder) {
    // The known files must resolve first, or the refusals below would pass even with a lookup that
    // always fails.
    ASSERT_TRUE(static_file("index.html"));
    ASSERT_TRUE(static_file("app.js"));
    for (const char* bad : {"../CMakeLists.txt", "brand/../../x", "/etc/passwd", "", "./index.html", "brand//x",
                            "a\\..\\b"})
        EXPECT_FALSE(static_file(bad)) << bad;
}

TEST(WebmailUrl, Table) {
    using ostrel::core::Account;
    auto account = [](std::string host, std::string email, std::string auth = "password") {
        Account a;
        a.name = "x";
        a.host = std::move(host);
        a.email = std::move(email);
        a.auth = std::move(auth);
        return a;
    };
    const Account gmail = account("imap.GMAIL.com", "me+x@gmail.com");
    const Account yahoo = account("imap.mail.yahoo.com", "me@yahoo.com");
    const Account titan = account("imap.titan.email", "me@biz.example");
    const Account hotmail = account("127.0.0.1", "me@Hotmail.com");
    // This account's domain is unknown, yet its "proxy" auth on loopback gives the same link as
    // the loopback account with a known domain.
    const Account proxy = account("127.0.0.1", "me@corp.example", "proxy");
    const Account other = account("mail.example.org", "me@example.org");
    struct Case {
        const Account* account;
        const char* mid;
        const char* subject;
        Json want;
    } cases[] = {
        {&gmail, "<a/b@c.d>", "", "https://mail.google.com/mail/?authuser=me%2Bx%40gmail.com#search/rfc822msgid:a/b%40c.d"},
        {&gmail, "", "", "https://mail.google.com/mail/?authuser=me%2Bx%40gmail.com"},
        {&yahoo, "<m@y>", "Re: Grüße", "https://mail.yahoo.com/d/search/keyword=Re%3A%20Gr%C3%BC%C3%9Fe"},
        {&titan, "<m@t>", "", "https://app.titan.email/"},
        {&hotmail, "<m@h>", "", "https://outlook.live.com/mail/0/"},
        {&proxy, "", "", "https://outlook.live.com/mail/0/"},
        {&other, "<m@o>", "", nullptr},
        {nullptr, "<m@o>", "", nullptr},
    };
    for (const auto& c : cases) EXPECT_EQ(webmail_url(c.account, c.mid, c.subject), c.want) << c.want.dump();
}

class MaxAge : public coretest::CoreTest {};

// Numbers and numeric strings are taken and negatives become 0. Unparsable text or a missing key
// gives 60.
TEST_F(MaxAge, SettingReadLeniently) {
    struct Case {
        const char* yaml;
        long long want;
    } cases[] = {
        {"attention:\n  max_age_days: 14\n", 14}, {"attention:\n  max_age_days: -5\n", 0},
        {"attention:\n  max_age_days: '30'\n", 30}, {"attention:\n  max_age_days: soon\n", 60},
        {"attention:\n  max_age_days: 0\n", 0},   {"{}\n", 60},
    };
    for (const auto& c : cases) {
        // Each row overwrites the file, so a value cached from the first read would fail the later
        // rows.
        testsupport::write_file(root() / "config/settings.yaml", c.yaml);
        EXPECT_EQ(attention_max_age(), c.want) << c.yaml;
    }
}

}  // namespace
