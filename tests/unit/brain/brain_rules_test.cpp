// The parts of triage that need no model: cleaning answers, the language
// check, the alert rules and the prompts.
#include <gtest/gtest.h>

#include "triage/brain/brain.h"

namespace {
using namespace ostrel;
using brain::Classification;
using brain::MessageRow;
using core::Json;

// Each raw answer maps to the cleaned (category, importance, needs_reply, summary), or to nothing
// when the answer is not a JSON object.
TEST(CleanResult, Table) {
    struct Case {
        const char* answer;
        std::optional<std::tuple<std::string, int, bool, std::string>> want;
    };
    // Categories are trimmed and lowercased, and unknown ones become notification. Importance is
    // clamped to 1..5, truncated (4.9 gives 4), parsed from numeric strings, and 2 when not
    // numeric. needs_reply follows truthiness, so "false" and [1] are true while 0, [] and "" are
    // false. A null summary becomes "" and the number 42 becomes "42".
    const std::vector<Case> cases = {
        {R"({"category":"Client ","importance":4,"needs_reply":true,"summary":"Asks for a quote."})",
         std::make_tuple("client", 4, true, "Asks for a quote.")},
        {R"({"category":"phishing","importance":9})", std::make_tuple("notification", 5, false, "")},
        {R"({"importance":"high","needs_reply":"false"})", std::make_tuple("notification", 2, true, "")},
        {R"({"importance":"3","needs_reply":0,"summary":null})", std::make_tuple("notification", 3, false, "")},
        {R"({"importance":4.9,"needs_reply":[],"category":"SPAM"})", std::make_tuple("spam", 4, false, "")},
        {R"({"importance":-3,"needs_reply":[1]})", std::make_tuple("notification", 1, true, "")},
        {R"({"importance":" 5 ","needs_reply":"","summary":42})", std::make_tuple("notification", 5, false, "42")},
        {R"(["not", "a", "mapping"])", std::nullopt},
        {R"("text")", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = brain::clean_result(Json::parse(c.answer));
        ASSERT_EQ(r.has_value(), c.want.has_value()) << c.answer;
        if (!r) continue;
        EXPECT_EQ(r->category, std::get<0>(*c.want)) << c.answer;
        EXPECT_EQ(r->importance, std::get<1>(*c.want)) << c.answer;
        EXPECT_EQ(r->needs_reply, std::get<2>(*c.want)) << c.answer;
        EXPECT_EQ(r->summary, std::get<3>(*c.want)) << c.answer;
    }
    // A missing answer gives no result at all.
    EXPECT_FALSE(brain::clean_result(std::nullopt));
    // Summaries longer than 300 characters are cut to exactly 300.
    auto long_summary = brain::clean_result(Json{{"summary", std::string(400, 'x')}});
    EXPECT_EQ(long_summary->summary.size(), 300u);
}

// Two CJK characters in an English mail's summary pass and nine fail. A summary of mail that is
// itself CJK is never flagged, and Hangul counts as CJK.
TEST(WrongLanguage, OnlyCjkSummariesOfNonCjkMail) {
    MessageRow english{.subject = "Invoice", .text = "Please pay."};
    MessageRow japanese{.subject = "請求書について", .text = "お支払いください"};
    EXPECT_FALSE(brain::wrong_language("Asks to pay the invoice.", english));
    EXPECT_FALSE(brain::wrong_language("Pay 請求 now", english));              // two CJK characters pass
    EXPECT_TRUE(brain::wrong_language("请支付发票金额十元", english));          // nine
    EXPECT_FALSE(brain::wrong_language("请支付发票金额十元", japanese));
    EXPECT_TRUE(brain::wrong_language("안녕하세요 고객님", english));            // Hangul counts too
}

// Rules are tried in the order the cases show: mute, VIP, category, keyword, then importance. The
// first hit's reason is returned.
TEST(MatchesAlert, FirstMatchWins) {
    Json rules = Json::parse(R"({
      "vip_senders": ["boss@corp.example", "family.example"],
      "alert_categories": ["security"],
      "keyword_rules": {"money": ["Invoice", "overdue"], "ops": ["outage"]}
    })");
    std::set<std::string> muted = {"boss@corp.example"};
    struct Case {
        const char* from;
        const char* subject;
        const char* category;
        int importance;
        std::optional<std::string> reason;
    };
    const std::vector<Case> cases = {
        {"Boss@Corp.example", "hi", "personal", 5, std::nullopt},  // muted beats VIP and importance
        {"aunt@family.example", "hi", "personal", 1, "VIP sender (family.example)"},
        {"bank@x.example", "code", "security", 1, "category:security"},
        {"shop@x.example", "your invoice is ready", "money", 1, "keyword:Invoice"},
        {"outage@status.example", "weekly", "notification", 1, "keyword:outage"},  // keyword in the address
        {"someone@x.example", "hello", "personal", 4, "importance:4"},
        {"someone@x.example", "hello", "personal", 3, std::nullopt},
        {"", "", "notification", 1, std::nullopt},
    };
    for (const auto& c : cases) {
        // Only from_addr and subject are set. A keyword can match in either one, as the outage
        // case shows.
        MessageRow row{.from_addr = c.from, .subject = c.subject};
        Classification r{.category = c.category, .importance = c.importance};
        // The threshold 4 is passed in, so importance 4 alerts and 3 does not.
        EXPECT_EQ(brain::matches_alert(row, r, rules, 4, muted), c.reason) << c.from << " / " << c.subject;
    }
    // An empty entry matches everything.
    Json empty_vip = Json::parse(R"({"vip_senders": [""]})");
    // An empty VIP entry matches any sender, and the reason shows the empty entry in parentheses.
    EXPECT_EQ(brain::matches_alert(MessageRow{.from_addr = "a@b"}, Classification{.category = "spam", .importance = 1},
                                   empty_vip, 4, {}),
              "VIP sender ()");
}

// A decision record is read back from the store: a damaged one gives no
// explanation instead of an exception in the dashboard or the assistant.
TEST(WhyChip, DamagedRecordsExplainNothing) {
    // Each record is damaged differently: not an object, a non-boolean alert, a non-string rule,
    // or a non-numeric importance.
    for (const char* text : {"null", "[1]", R"({"alert": "yes"})", R"({"alert": true, "rule": 5})",
                             R"({"alert": false, "not_alerted": "below", "importance": "high"})"}) {
        auto record = Json::parse(text);
        EXPECT_EQ(brain::why_chip(record), "") << text;
        EXPECT_EQ(brain::why_text(record), "") << text;
    }
}

TEST(Prompts, SystemAndMessage) {
    // With no business addresses, the services line carries no address list and no unfilled %s
    // placeholder remains.
    auto plain = brain::system_prompt({});
    EXPECT_NE(plain.find(R"({"category": one of ["personal", "client", "money", "security", "notification", "newsletter", "spam"],)"),
              std::string::npos);
    EXPECT_NE(plain.find("business/services\n- money"), std::string::npos);
    EXPECT_EQ(plain.find("%s"), std::string::npos);
    auto biz = brain::system_prompt({"me@biz.example", "sales@biz.example"});
    EXPECT_NE(biz.find("business/services (recipient's business addresses: me@biz.example, sales@biz.example)\n"),
              std::string::npos);

    MessageRow row{.account = "work_mail", .from_name = "Ann", .from_addr = "ann@x.example", .to_addr = "me@y.example",
                   .subject = "Hi"};
    // Missing fields are left empty, and an empty body is shown as "(empty)".
    EXPECT_EQ(brain::message_prompt(row),
              "From: Ann <ann@x.example>\nTo: me@y.example\nAccount: work_mail\nSubject: Hi\n\nBody (may be truncated):\n(empty)");
}

}  // namespace
