// The assistant bot: action grammar, numbered actions, confirmations, slash
// commands, routing, and the HTML-then-plain answer.
#include <gmock/gmock.h>

#include "assistant_fixture.h"
#include "core/text.h"

namespace {

using namespace ostrel;
using assistant::HELP;
using testing::HasSubstr;
using testing::StartsWith;

// Verbs come back lower-cased and aliases stay as typed ("handled", "replied"). One leading slash
// is allowed, and the separator after the number (colon, dash, comma or whitespace) is dropped
// while inner line breaks are kept. A number too large for long long clamps to its maximum. Any
// other shape yields no action.
TEST(ActionGrammar, WholeTextFromItsFirstCharacter) {
    struct Case {
        std::string text;
        bool action;
        std::string verb;
        long long n;
        std::string arg;
    };
    const std::vector<Case> cases = {
        {"done 2", true, "done", 2, ""},
        {"/snooze 3 2d", true, "snooze", 3, "2d"},
        {"reply 4: see you then", true, "reply", 4, "see you then"},
        {"OK 1", true, "ok", 1, ""},
        {"ok 1 thanks", true, "ok", 1, "thanks"},
        {"Handled 3", true, "handled", 3, ""},
        {"reply 2 -  line one\nline two", true, "reply", 2, "line one\nline two"},  // line breaks kept
        {"reply 2,sure", true, "reply", 2, "sure"},
        {"reply\t7:", true, "reply", 7, ""},
        {"replied 5", true, "replied", 5, ""},
        {"done 99999999999999999999", true, "done", std::numeric_limits<long long>::max(), ""},
        {"done2", false, "", 0, ""},     // no space before the number
        {"done two", false, "", 0, ""},  // no number
        {"please done 2", false, "", 0, ""},
        {"//done 2", false, "", 0, ""},
        {"done", false, "", 0, ""},
        {"", false, "", 0, ""},
        {"archive 2", false, "", 0, ""},
    };
    // ASSERT on presence stops a case before its fields are read from an empty optional.
    for (const auto& c : cases) {
        auto a = assistant::parse_action(c.text);
        ASSERT_EQ(a.has_value(), c.action) << c.text;
        if (!a) continue;
        EXPECT_EQ(a->verb, c.verb) << c.text;
        EXPECT_EQ(a->n, c.n) << c.text;
        EXPECT_EQ(a->arg, c.arg) << c.text;
    }
}

// Empty or unreadable text, nan and inf all fall back to 1 day, and results are clamped to [0.1,
// 60]. For example "0.01" rises to 0.1 and "1e9" falls to 60. A trailing "d" (even "DD") is
// ignored, " 2 d" reads as 2, yet "2 days" is not understood and gives 1.
TEST(SnoozeDays, ParsedAndClamped) {
    const std::vector<std::pair<std::string, double>> cases = {
        {"", 1},      {"3d", 3},  {"3", 3},    {"0.01", 0.1}, {"90d", 60}, {"soon", 1}, {"2 days", 1},
        {"0.5", 0.5}, {"3DD", 3}, {"-4", 0.1}, {"nan", 1},    {"inf", 1},  {"1e9", 60}, {" 2 d", 2},
    };
    for (const auto& [arg, days] : cases) EXPECT_DOUBLE_EQ(assistant::snooze_days(arg), days) << arg;
}

// h escapes &, <, >, double and single quotes. strip_tags removes only lower-case tags, including
// ones with attributes and closing tags, and leaves entities, "<B>" and an empty "<>" alone.
TEST(Escaping, QuotesEscapedAndOnlyLowerCaseTagsStripped) {
    EXPECT_EQ(assistant::h("<a href=\"x\">Tom & 'Jo'</a>"),
              "&lt;a href=&quot;x&quot;&gt;Tom &amp; &#x27;Jo&#x27;&lt;/a&gt;");
    EXPECT_EQ(assistant::h(""), "");
    EXPECT_EQ(assistant::strip_tags("<b>Bob</b> &lt;x&gt; <B>up</B> <a href=1>l</a> <>"),
              "Bob &lt;x&gt; <B>up</B> <a href=1>l <>");
}

// Message 4 has no display name and message 5 no address, and the names hold angle brackets to
// show escaping. The remembered list is ids in order, so item N means ids[N-1].
class Actions : public asstest::AssistantTest {
  protected:
    std::vector<std::int64_t> ids;
    void SetUp() override {
        AssistantTest::SetUp();
        for (int i = 1; i <= 5; ++i) {
            Msg m;
            m.subject = "Subject " + std::to_string(i);
            m.from_name = i == 4 ? "" : "Bob <" + std::to_string(i) + ">";
            m.from_addr = i == 5 ? "" : "Bob" + std::to_string(i) + "@Example.test";
            ids.push_back(add(m));
        }
        assistant::_remember_list(conn, ids);
    }
    // An empty optional means the answer went out as a file rather than text.
    std::optional<std::string> say(const std::string& text) { return assistant::handle_message(conn, text); }
};

// All four spellings set handled_at and name the message by its escaped display name.
TEST_F(Actions, DoneAndItsAliasesMarkOnlyThatMessage) {
    EXPECT_EQ(say("done 2"), "✅ Done: <b>Bob &lt;2&gt;</b> — Subject 2");
    EXPECT_EQ(say("Handled 3"), "✅ Done: <b>Bob &lt;3&gt;</b> — Subject 3");
    EXPECT_EQ(say("ok 1 thanks"), "✅ Done: <b>Bob &lt;1&gt;</b> — Subject 1");
    // With no display name the address is shown as stored, keeping its original case.
    EXPECT_EQ(say("/replied 4"), "✅ Done: <b>Bob4@Example.test</b> — Subject 4");  // no name: the address
    // Items 1 to 4 were acted on above; item 5 must stay untouched.
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(core::parse_utc(col(ids[i], "handled_at")).has_value()) << i;
    EXPECT_EQ(col(ids[4], "handled_at"), "(null)");
}

// Zero, numbers past the five-item list, and absurdly large numbers all give the same no-list
// answer.
TEST_F(Actions, NumbersOutsideTheListAndBrokenListsFindNothing) {
    for (std::string text : {"done 0", "done 6", "done 99", "snooze 99999999999999 3d", "mute 7"})
        EXPECT_EQ(say(text), std::string(assistant::kNoList)) << text;
    // The list still names this id, but the row is gone, so item 2 no longer resolves.
    conn.run("DELETE FROM messages WHERE id = ?", ids[1]);
    EXPECT_EQ(say("done 2"), std::string(assistant::kNoList));
    // A list that is not a JSON array of integers (an object, non-JSON, or an array with a string
    // and a null) is treated as no list at all.
    for (std::string list : {"{\"a\": 1}", "not json", "[\"x\", null]"}) {
        conn.run("UPDATE meta SET value = ? WHERE key = 'assistant_last_list'", list);
        EXPECT_EQ(say("done 1"), std::string(assistant::kNoList)) << list;
    }
    conn.run("DELETE FROM meta");
    EXPECT_EQ(say("done 1"), std::string(assistant::kNoList));
}

// The reply shows the clamped day count without trailing zeros, and snoozed_until is stored as now
// plus days times 86400. For example, 0.5 days gives 43200 seconds.
TEST_F(Actions, SnoozeClampsAndStoresTheTime) {
    struct Case {
        std::string text, shown;
        double days;
    };
    for (const auto& c : std::vector<Case>{{"snooze 2", "1", 1},
                                           {"snooze 2 3d", "3", 3},
                                           {"snooze 2 0.01", "0.1", 0.1},
                                           {"snooze 2 90d", "60", 60},
                                           {"snooze 2 soon", "1", 1},
                                           {"snooze 2 0.5", "0.5", 0.5}}) {
        // The clock is read before the call so the two-second tolerance covers a second boundary
        // passing during it.
        long long before = core::unix_now();
        EXPECT_EQ(say(c.text), "💤 Snoozed <b>Bob &lt;2&gt;</b> for " + c.shown + " day(s).") << c.text;
        auto until = core::parse_utc(col(ids[1], "snoozed_until"));
        ASSERT_TRUE(until.has_value()) << c.text;
        long long expected = before + static_cast<long long>(c.days * 86400);
        EXPECT_NEAR(static_cast<double>(*until), static_cast<double>(expected), 2.0) << c.text;
    }
}

TEST_F(Actions, MuteReplacesAVipEntry) {
    conn.run("INSERT INTO sender_prefs(sender_addr, pref) VALUES ('bob1@example.test', 'vip')");
    EXPECT_EQ(
        say("mute 1"),
        "🔇 Muted <b>bob1@example.test</b> — they'll never alert or queue again. (Undo on the dashboard: "
        "Senders.)");
    EXPECT_EQ(conn.query_text("SELECT pref FROM sender_prefs WHERE sender_addr = 'bob1@example.test'"),
              "mute");
    // Message 5 has no address, so there is nothing to mute.
    EXPECT_EQ(say("mute 5"), std::string(assistant::kNoMuteAddress));
}

// The preview escapes the body, while the pending send keeps it raw. "Re: " is prefixed unless the
// subject already starts with "RE:" in any case. A second reply replaces the first pending send,
// and blank reply text sets nothing.
TEST_F(Actions, ReplyPreviewSetsThePendingSend) {
    conn.run("UPDATE messages SET subject = 'RE: <Plan>' WHERE id = ?", ids[0]);
    EXPECT_EQ(say("reply 2: sounds <good>\nFriday"),
              "📤 <b>Ready to send</b>\nTo: Bob &lt;2&gt; &lt;Bob2@Example.test&gt;\nSubject: Re: Subject 2\n"
              "From: <i>work</i>\n\nsounds &lt;good&gt;\nFriday\n\n"
              "Send it? Answer <b>yes</b> to send, anything else cancels.");
    ASSERT_TRUE(assistant::pending().has_value());
    EXPECT_EQ(assistant::pending()->msg_id, ids[1]);
    EXPECT_EQ(assistant::pending()->body, "sounds <good>\nFriday");
    EXPECT_THAT(*say("reply 1 - ok"), HasSubstr("Subject: RE: &lt;Plan&gt;\n"));  // no second "Re: "
    EXPECT_EQ(assistant::pending()->msg_id, ids[0]);                              // replaced
    assistant::clear_pending();
    EXPECT_EQ(say("reply 2:   "), std::string(assistant::kNoReplyText));
    EXPECT_FALSE(assistant::pending().has_value());
}

// With a send pending, yes-like words (trailing space, a thumbs-up, "send it", "y") send it, "no"
// cancels, and any other text drops it silently and is then routed as usual.
TEST_F(Actions, ConfirmationWordsSendCancelOrDropThePendingSend) {
    llm.set_default(testfakes::LlmBehavior::answer(R"({"intent": "help"})"));
    // "yes" with nothing pending is routed like any text.
    EXPECT_EQ(say("yes"), HELP);
    EXPECT_EQ(llm.requests().size(), 1u);

    // The account "nobody" is not configured, so every confirmed send fails with that error.
    auto compose = [] {
        assistant::set_pending(
            {assistant::PendingSend::Kind::Compose, 0, "nobody", "x@example.test", "", "hi"});
    };
    compose();
    EXPECT_EQ(say("no"), std::string(assistant::kCancelled));
    EXPECT_FALSE(assistant::pending().has_value());

    compose();
    EXPECT_EQ(say("maybe later"), HELP);  // dropped without a word, then routed
    EXPECT_FALSE(assistant::pending().has_value());
    EXPECT_EQ(llm.requests().size(), 2u);

    // A confirmed send that fails reports the error; the pending send is gone.
    for (std::string word : {"YES ", "👍", "send it"}) {
        compose();
        EXPECT_EQ(say(word), "❌ Send failed: account nobody not configured") << word;
        EXPECT_FALSE(assistant::pending().has_value());
    }
    // A reply whose message id matches no row fails at send time.
    assistant::set_pending({assistant::PendingSend::Kind::Reply, 424242, "", "", "", "hi"});
    EXPECT_EQ(say("y"), "❌ Send failed: message not found");
}

// Known commands are handled without the model: the "@botname" suffix is dropped, the case is
// ignored, and extra spaces before the argument don't change the result.
TEST_F(Actions, SlashCommands) {
    EXPECT_EQ(say("/start"), HELP);
    EXPECT_EQ(say("/HELP@OstrelBot"), HELP);
    auto with_bot = say("/search@SomeBot  Subject");
    EXPECT_THAT(*with_bot, StartsWith("🔎 <b>5 result(s)</b>"));
    EXPECT_EQ(with_bot, say("/search Subject"));
    EXPECT_TRUE(llm.requests().empty());
    // Only query and limit reach the handler.
    EXPECT_THAT(*say("/compose"), StartsWith("I couldn't find an email address for ''"));
    // The calendar answer is a document upload, so handle_message returns nothing to send as text.
    EXPECT_EQ(say("/calendar"), std::nullopt);  // no day word: today, and the file is the answer
    EXPECT_EQ(tg.requests("sendDocument").size(), 1u);
    // An unknown command is routed through the model.
    llm.set_default(
        testfakes::LlmBehavior::answer(R"({"intent": "search", "query": "Subject", "limit": 2})"));
    EXPECT_THAT(*say("/foo"), StartsWith("🔎 <b>2 result(s)</b>"));
    ASSERT_EQ(llm.requests().size(), 1u);
    // The raw command text is passed to the model as the second message, after the router prompt.
    EXPECT_EQ(llm.requests()[0].json["messages"][1]["content"], "/foo");
}

// Answers that aren't a JSON object with a string intent naming a handler, and model HTTP errors,
// all fall back to the help text. A known intent with wrongly typed fields reaches its handler,
// which throws std::invalid_argument to the caller.
TEST_F(Actions, RoutingSurvivesBadModelAnswers) {
    struct Case {
        testfakes::LlmBehavior behavior;
        std::optional<std::string> answer;  // nullopt: the handler throws
    };
    using B = testfakes::LlmBehavior;
    const std::vector<Case> cases = {
        {B::answer(R"(["urgent"])"), HELP},           // not an object
        {B::answer(R"({"intent": "dance"})"), HELP},  // no such handler
        {B::answer(R"({"intent": 7})"), HELP},        // not text
        {B::answer(R"({"query": "x"})"), HELP},       // no intent at all
        {B::answer("not json"), HELP},
        {B::status_code(500, "boom"), HELP},  // model down
        {B::answer(R"({"intent": "search", "limit": "lots"})"), std::nullopt},
        {B::answer(R"({"intent": "search", "query": 12})"), std::nullopt},
        {B::answer(R"({"intent": "calendar", "day": "today", "duration_minutes": [1]})"), std::nullopt},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        llm.push(cases[i].behavior);
        if (cases[i].answer) {
            // The newline checks that multi-line text is routed like any other.
            EXPECT_EQ(say("something\nodd"), cases[i].answer) << i;
        } else {
            EXPECT_THROW(say("something odd"), std::invalid_argument) << i;
        }
    }
}

// "why N" answers from the stored decision record, every value escaped, and
// reaches Telegram as HTML.
TEST_F(Actions, WhyExplainsTheDecisionOfAListItem) {
    // Every string in the decision record holds markup characters, so the expected answer proves
    // each value is escaped. Fields such as min_importance, max_age_days and model_host do not
    // appear in this answer.
    conn.run("UPDATE messages SET subject = 'Pay <now> & \"win\"', decision = ? WHERE id = ?",
             core::Json{{"model", "qwen<3>"}, {"fallback", true}, {"model_host", "127.0.0.1"}, {"model_local", true},
                        {"category", "money"}, {"importance", 2}, {"needs_reply", true}, {"alert", false},
                        {"rule", "keyword:<b>pay</b>"}, {"not_alerted", "read"}, {"min_importance", 4},
                        {"max_age_days", 7}}
                 .dump(),
             ids[1]);
    // The rule "keyword:<b>pay</b>" is shown with its colon turned into a space, "fallback" adds
    // "(fallback)", and model_local yields "on this computer".
    const std::string expected =
        "❔ <b>Bob &lt;2&gt;</b> — Pay &lt;now&gt; &amp; &quot;win&quot;\n"
        "Not alerted: read. Rule keyword &lt;b&gt;pay&lt;/b&gt; matched. Model qwen&lt;3&gt; (fallback) on this "
        "computer: money, importance 2, needs reply.";
    for (std::string text : {"/why 2", "why 2", "Why 2"}) EXPECT_EQ(say(text), expected) << text;
    // A listed message with no decision record still gets its header line.
    EXPECT_EQ(say("why 3"), "❔ <b>Bob &lt;3&gt;</b> — Subject 3\n" + std::string(assistant::kNoDecision));
    EXPECT_EQ(say("why 9"), std::string(assistant::kNoList));

    // send_text posts the answer unchanged with parse_mode HTML.
    assistant::send_text(*say("why 2"));
    auto sent = tg.requests("sendMessage");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].json["parse_mode"], "HTML");
    EXPECT_EQ(sent[0].json["text"], expected);
}

// When HTML is refused, the text goes out a second time as plain text after strip_tags, without
// parse_mode, using the assistant token.
TEST_F(Actions, AnswersFallBackToPlainTextWhenHtmlIsRefused) {
    tg.set_refuse_html(true);
    std::string long_text = "<b>Bob</b> &lt;x&gt; " + std::string(5000, 'y');
    assistant::send_text(long_text);
    auto sent = tg.requests("sendMessage");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].json["parse_mode"], "HTML");
    EXPECT_EQ(sent[0].json["chat_id"], "42");
    EXPECT_EQ(sent[0].json["disable_web_page_preview"], true);
    // The 5000-character text is cut to 4000 UTF-8 characters before sending.
    EXPECT_EQ(core::utf8_length(sent[0].json["text"].get<std::string>()), 4000u);
    EXPECT_FALSE(sent[1].json.contains("parse_mode"));
    EXPECT_THAT(sent[1].json["text"].get<std::string>(), StartsWith("Bob &lt;x&gt; yyy"));
    EXPECT_EQ(sent[1].token, "asst-token");
}

// A blank assistant token falls back to the trimmed bot token. The inner guards last only for this
// block.
TEST_F(Actions, TokenAndChatIdFromTheEnvironment) {
    {
        testsupport::EnvGuard a{"TELEGRAM_ASSISTANT_TOKEN", "  "};
        testsupport::EnvGuard b{"TELEGRAM_BOT_TOKEN", " main "};
        EXPECT_EQ(assistant::_token(), "main");
    }
    testsupport::EnvGuard a{"TELEGRAM_ASSISTANT_TOKEN", std::nullopt};
    // With neither token present, _token throws runtime_error carrying kNoToken.
    try {
        assistant::_token();
        ADD_FAILURE() << "no error without a token";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), assistant::kNoToken);
    }
    EXPECT_EQ(assistant::_chat_id(), "42");
}

}  // namespace
