// The intent handlers: day words, the invitation file, full-text queries
// built from hostile words, numbered lists, and compose.
#include <gmock/gmock.h>

#include "assistant_fixture.h"
#include "telegram/assistant/intents.h"

namespace {

using namespace ostrel;
using intents::Date;
using testing::HasSubstr;
using testing::StartsWith;

// Tuesday 2024-05-07 10:30 local.
std::tm tuesday() {
    // tm_year counts from 1900 and tm_mon from 0, giving 2024-05. tm_wday is filled in by hand, as
    // in the Saturday case below.
    std::tm t{};
    t.tm_year = 124;
    t.tm_mon = 4;
    t.tm_mday = 7;
    t.tm_hour = 10;
    t.tm_min = 30;
    t.tm_wday = 2;
    return t;
}

// Empty text and "today" give today, and weekday names match by a prefix of at least three
// letters. Today's own weekday means a week ahead. From Tuesday the 7th, "wed" is +1 (the 8th) and
// "sun" is +5 (the 12th). Only zero-padded ISO dates that really exist are accepted, with an
// optional time after them.
TEST(ResolveDay, WordsOnATuesday) {
    const std::vector<std::pair<std::string, std::optional<Date>>> cases = {
        {"", Date{2024, 5, 7}},           {" Today ", Date{2024, 5, 7}},
        {"tomorrow", Date{2024, 5, 8}},   {"tuesday", Date{2024, 5, 14}},  // today's weekday: a week ahead
        {"tue", Date{2024, 5, 14}},       {"tuexyz", Date{2024, 5, 14}},
        {"wed", Date{2024, 5, 8}},        {"Monday", Date{2024, 5, 13}},
        {"sun", Date{2024, 5, 12}},       {"mo", std::nullopt},  // too short
        {"2024-06-03", Date{2024, 6, 3}}, {"2024-06-03T09:00", Date{2024, 6, 3}},
        {"2024-02-30", std::nullopt},     {"next friday", std::nullopt},
        {"2024-6-3", std::nullopt},
    };
    for (const auto& [word, date] : cases) EXPECT_EQ(intents::resolve_day(word, tuesday()), date) << word;
    std::tm sat = tuesday();
    // Five days from Saturday the 28th of December lands on Friday the 3rd of January 2025.
    sat.tm_mday = 28, sat.tm_mon = 11, sat.tm_wday = 6;  // Saturday 2024-12-28: across the year end
    EXPECT_EQ(intents::resolve_day("fri", sat), (Date{2025, 1, 3}));
}

// The template is filled with the local date, time and weekday name. The newline count pins the
// prompt's layout.
TEST(RouterPrompt, FilledFromTheLocalTime) {
    std::string p = intents::intent_prompt(tuesday());
    EXPECT_THAT(
        p, StartsWith("You are the router for an email assistant. Current local datetime: 2024-05-07 10:30 "
                      "(Tuesday).\nGiven the user's message, return STRICT JSON:\n{\"intent\": \"urgent\""));
    EXPECT_THAT(p, HasSubstr("\n \"write to " + std::string(intents::kExampleAddress) +
                             " saying ...\"). For compose also fill:\n"));
    EXPECT_THAT(p, testing::EndsWith("Pick \"help\" if nothing matches.\nReturn ONLY the JSON object."));
    // Nineteen newlines means the prompt has twenty lines.
    EXPECT_EQ(std::count(p.begin(), p.end(), '\n'), 19);
}

// Input is split on whitespace, double quotes are dropped, and each word is wrapped in quotes, so
// FTS operators and punctuation are searched as plain words. A lone quote leaves no words and
// gives an empty query.
TEST(FtsQuery, EveryWordAQuotedString) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"stripe invoices", "\"stripe\" \"invoices\""},
        {"  \"stripe   invoice\"\t", "\"stripe\" \"invoice\""},
        {"\"", ""},
        {"", ""},
        {"a*b NEAR( OR", "\"a*b\" \"NEAR(\" \"OR\""},
        {"'; DROP TABLE messages; --", "\"';\" \"DROP\" \"TABLE\" \"messages;\" \"--\""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(intents::fts_query(in), out) << in;
}

// SUMMARY escapes comma, semicolon, backslash and newline. CN is quoted when it holds a comma or
// colon, and there its CR and LF each become a space and double quotes are removed. CR and LF in
// the address become spaces too, an attendee without an address is left out, and start and end
// carry no zone suffix.
TEST(Ics, EscapedTextAndCrlfLines) {
    intents::Invitation inv;
    inv.title = "Lunch, then review; a\\b\nnext";
    inv.start = tuesday();
    inv.start.tm_hour = 8, inv.start.tm_min = 0;
    inv.end = inv.start;
    inv.end.tm_hour = 9;
    inv.attendees = {{"john", "john@example.test"},
                     {"Mike, Jr.", "mike@example.test"},
                     {"Eve\r\nATTENDEE:mailto:x@evil.test \"q\"", "eve@example.test\r\nX:1"},
                     {"nobody", std::nullopt}};
    // The stamp argument appears verbatim in the UID and, formatted in UTC, as DTSTAMP.
    EXPECT_EQ(intents::ics_text(inv, 1715000000),
              "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Ostrel//EN\r\nBEGIN:VEVENT\r\n"
              "UID:1715000000@Ostrel\r\nDTSTAMP:20240506T125320Z\r\n"
              "DTSTART:20240507T080000\r\nDTEND:20240507T090000\r\n"
              "SUMMARY:Lunch\\, then review\\; a\\\\b\\nnext\r\n"
              "ATTENDEE;CN=john;RSVP=TRUE:mailto:john@example.test\r\n"
              "ATTENDEE;CN=\"Mike, Jr.\";RSVP=TRUE:mailto:mike@example.test\r\n"
              "ATTENDEE;CN=\"Eve  ATTENDEE:mailto:x@evil.test q\";RSVP=TRUE:mailto:eve@example.test  X:1\r\n"
              "END:VEVENT\r\nEND:VCALENDAR\r\n");
    EXPECT_EQ(intents::ics_escape("Lunch, then review"), "Lunch\\, then review");
}

// No seeds: each test adds its own rows.
class Intents : public asstest::AssistantTest {};

// "08:00" is used as given. "8", "8am", "25:00" and "1:2:3" fall back to 09:00, and a zero
// duration falls back to 60 minutes. "zed" resolves to no address, so it is missing from the file
// but listed in the caption.
TEST_F(Intents, CalendarTimesAttendeesAndCaption) {
    add({.from_addr = "john.doe@example.test", .from_name = "John Doe"});
    conn.run(
        "INSERT INTO sender_stats(account, sender_addr, cnt) VALUES ('work', 'john.doe@example.test', 4), "
        "('home', 'john.doe@example.test', 9), ('work', 'johnny@example.test', 5)");
    struct Case {
        std::string time;
        core::Json duration;
        std::string start, end;
    };
    for (const auto& c : std::vector<Case>{{"08:00", nullptr, "0800", "0900"},
                                           {"8", 0, "0900", "1000"},
                                           {"8am", 30, "0900", "0930"},
                                           {"25:00", 60, "0900", "1000"},
                                           {"1:2:3", 60, "0900", "1000"},
                                           {"23:30", 90, "2330", "0100"}}) {
        core::Json req = {
            {"title", "Sync"}, {"day", "tuesday"}, {"time", c.time}, {"attendees", {"john", "zed"}}};
        // Leaving the key out exercises the default duration rather than a null value.
        if (!c.duration.is_null()) req["duration_minutes"] = c.duration;
        auto plan = intents::plan_calendar(conn, req, tuesday());
        ASSERT_TRUE(plan.invitation) << c.time;
        std::string ics = intents::ics_text(*plan.invitation, 0);
        EXPECT_THAT(ics, HasSubstr("DTSTART:20240514T" + c.start + "00\r\n")) << c.time;
        // Only the end time is checked, because 23:30 plus 90 minutes rolls into the next day.
        EXPECT_THAT(ics, HasSubstr("T" + c.end + "00\r\n")) << c.time;
        // The name matched both an address and a display name; the largest count wins.
        EXPECT_THAT(ics, HasSubstr("ATTENDEE;CN=john;RSVP=TRUE:mailto:john.doe@example.test\r\n"));
        EXPECT_EQ(ics.find("zed"), std::string::npos);
    }
    auto plan = intents::plan_calendar(
        conn, {{"day", "tue"}, {"time", "08:00"}, {"attendees", {"john", "zed"}}}, tuesday());
    EXPECT_EQ(
        intents::calendar_caption(*plan.invitation),
        "📅 Meeting — Tue May 14 08:00 (60min)\nWith: john (john.doe@example.test), zed (no email found in "
        "your mail history)\nTap the file to add it to your calendar.");
    // An unreadable day yields an escaped text answer and no invitation.
    EXPECT_EQ(
        intents::plan_calendar(conn, {{"day", "next <friday>"}}, tuesday()).answer,
        "I couldn't pin down the day ('next &lt;friday&gt;'). Try e.g. 'book a meeting Tuesday at 8am with "
        "John'.");
}

// The file is written under data/ in the root and uploaded as a document with the caption, and the
// handler returns nothing to send as text.
TEST_F(Intents, CalendarWritesTheFileAndSendsItAsADocument) {
    EXPECT_EQ(intents::handle_calendar(conn, {{"title", "Lunch, then review"}, {"day", "tomorrow"}}),
              std::nullopt);
    // The upload is waited for, up to five seconds, before the requests are read.
    ASSERT_TRUE(tg.wait_for("sendDocument", 1, std::chrono::seconds(5)));
    auto doc = tg.requests("sendDocument")[0];
    std::string ics = testsupport::read_file(root() / "data/event.ics");
    EXPECT_THAT(ics, HasSubstr("SUMMARY:Lunch\\, then review\r\n"));
    EXPECT_EQ(doc.param("chat_id"), "42");
    EXPECT_THAT(*doc.param("caption"), StartsWith("📅 Lunch, then review — "));
    bool found = false;
    for (const auto& part : doc.parts)
        if (part.name == "document") {
            found = true;
            EXPECT_EQ(part.file_name, "event.ics");
            EXPECT_EQ(part.content, ics);
        }
    EXPECT_TRUE(found);
}

// Every query word must match, and the sender filter matches a substring regardless of case. The
// limit defaults to 10, is capped at 25, treats -1 as the default, and accepts the text "3".
TEST_F(Intents, SearchRequiresEveryWordAndSurvivesHostileInput) {
    add({.subject = "Stripe invoice May"});
    add({.subject = "Stripe payout"});
    add({.from_addr = "billing@stripe.test", .from_name = "Stripe", .subject = "Your invoices"});
    for (int i = 0; i < 30; ++i) add({.subject = "bulk " + std::to_string(i)});

    auto subjects = [&](const core::Json& req) {
        std::vector<std::string> out;
        for (const auto& r : intents::_search_rows(conn, req)) out.push_back(r.subject);
        return out;
    };
    // "Stripe payout" and "Your invoices" each lack one of the two words.
    EXPECT_THAT(subjects({{"query", "stripe invoice"}}), testing::ElementsAre("Stripe invoice May"));
    EXPECT_THAT(subjects({{"query", "\"stripe\" payout"}}), testing::ElementsAre("Stripe payout"));
    EXPECT_EQ(subjects({{"query", "stripe"}, {"sender", "BILLING@"}}).size(), 1u);
    EXPECT_EQ(subjects({{"query", "bulk"}, {"limit", 50}}).size(), 25u);
    EXPECT_EQ(subjects({{"query", "bulk"}}).size(), 10u);
    EXPECT_EQ(subjects({{"query", "bulk"}, {"limit", -1}}).size(), 10u);
    EXPECT_EQ(subjects({{"query", "bulk"}, {"limit", "3"}}).size(), 3u);
    EXPECT_EQ(subjects({{"limit", 50}}).size(), 25u);  // no words: every canonical message
    // None of these inputs throws, and the row count below shows that none of them changes the
    // table.
    for (std::string hostile : {"\"", "*", "NEAR(", "OR", "'; DROP TABLE messages; --", "a AND", "^x",
                                "col:x", "NOT", "(\"", "\"\"\"", "% _"}) {
        EXPECT_NO_THROW(subjects({{"query", hostile}})) << hostile;
        EXPECT_NO_THROW(subjects({{"query", "x"}, {"sender", hostile}})) << hostile;
    }
    // 33 rows: the three stripe messages plus the thirty bulk ones.
    EXPECT_EQ(conn.query_int("SELECT COUNT(*) FROM messages"), 33);
    // A percent sign in the sender is matched literally, so it finds nothing.
    EXPECT_TRUE(subjects({{"query", "x"}, {"sender", "%"}}).empty());  // no wildcard
}

// Fourteen fresh messages qualify, but the list stops at twelve. The header count shows 12, and
// numbering follows the order shown.
TEST_F(Intents, UrgentListNumbersTwelveAndDoneActsOnTheLast) {
    for (int i = 0; i < 14; ++i)
        add({.subject = "urgent " + std::to_string(i), .importance = i < 10 ? 5 : 4});
    // The 8-day-old, handled, duplicate (dup_of set) and importance-1 rows must not appear.
    add({.subject = "old", .importance = 5, .date_utc = core::utc_days_ago(8)});
    add({.subject = "handled", .importance = 5});
    conn.run("UPDATE messages SET handled_at = 'x' WHERE subject = 'handled'");
    add({.subject = "copy", .importance = 5});
    conn.run("UPDATE messages SET dup_of = 1 WHERE subject = 'copy'");
    add({.subject = "low", .importance = 1});
    add({.subject = "asks", .importance = 1, .needs_reply = 1});

    std::string answer = *intents::handle_urgent(conn, {});
    EXPECT_THAT(
        answer,
        StartsWith("🔥 <b>Urgent / needs you</b> — last 24h (12)\n\n1. 🤝 <b>Bob</b> <i>(work)</i>\n"
                   "      urgent 0\n"));
    EXPECT_THAT(answer, HasSubstr("\n12. 🤝 <b>Bob</b>"));
    EXPECT_THAT(answer, testing::EndsWith("\n\n" + std::string(intents::kActFooter)));
    for (std::string s : {"old", "handled", "copy", "low"})
        EXPECT_EQ(answer.find("      " + s + "\n"), std::string::npos);
    // The urgent list was remembered, so item 12 resolves to its twelfth line and "done 12" marks
    // exactly that row.
    auto last = assistant::_recall_item(conn, 12);
    ASSERT_TRUE(last);
    EXPECT_EQ(assistant::handle_message(conn, "done 12"), "✅ Done: <b>Bob</b> — " + last->subject);
    EXPECT_TRUE(core::parse_utc(col(last->id, "handled_at")).has_value());
}

// A report with nothing to number and an empty urgent list both leave the previously remembered
// list [7,8] in place.
TEST_F(Intents, QuietReportKeepsTheListAndBusyReportReplacesIt) {
    assistant::_remember_list(conn, {7, 8});
    EXPECT_EQ(*intents::handle_report(conn, {}),
              "📮 <b>Ostrel report</b> — last 24h\n0 new · 0 noise · 0 need attention\n\n\n"
              "<i>Try /urgent, /waiting, /search or just ask in plain words.</i>");
    EXPECT_EQ(*intents::handle_urgent(conn, {}), std::string(intents::kNothingUrgent));
    EXPECT_EQ(remembered(), "[7,8]");

    // Contract needs a reply, News and Ping count as noise, and the five-day-old Sent mail is not
    // among the new. Its first recipient is the one still awaited.
    auto a = add({.from_name = "Ann <A>", .subject = "Contract", .importance = 3, .needs_reply = 1});
    add({.subject = "News", .importance = 4, .category = "newsletter"});
    add({.subject = "Ping", .importance = 1, .category = "notification"});
    add({.subject = "Proposal",
         .folder = "Sent",
         .date_utc = core::utc_days_ago(5),
         .to_addr = "carol@x.test, d@x.test"});
    EXPECT_EQ(
        *intents::handle_report(conn, {}),
        "📮 <b>Ostrel report</b> — last 24h\n3 new · 2 noise · 1 need attention\n\n"
        "1. 🤝 ↩️ <b>Ann &lt;A&gt;</b> — Contract\n\n⏳ <b>Still waiting on</b>: carol@x.test\n\n"
        "<i>Try /urgent, /waiting, /search or just ask in plain words.</i>");
    // A report that lists items replaces the remembered list with their ids.
    EXPECT_EQ(remembered(), "[" + std::to_string(a) + "]");
    EXPECT_THAT(
        *intents::handle_waiting(conn, {}),
        StartsWith(
            "⏳ <b>Waiting on THEIR reply</b> (1)\n\n• <b>carol@x.test</b> — Proposal <i>(5d ago, work)</i>"));
}

TEST_F(Intents, ComposePicksTheBusiestMatchAndItsAccount) {
    conn.run(
        "INSERT INTO sender_stats(account, sender_addr, cnt) VALUES ('work', 'dana@a.test', 3), "
        "('home', 'dana.b@b.test', 8), ('work', 'dana.b@b.test', 2)");
    add({.from_addr = "dana.b@b.test", .account = "home"});
    add({.from_addr = "dana.b@b.test", .account = "home"});
    add({.from_addr = "dana.b@b.test", .account = "work"});
    EXPECT_EQ(intents::_resolve_addr(conn, "Dana"), "dana.b@b.test");
    EXPECT_EQ(intents::_best_account_for(conn, "dana.b@b.test"), "home");
    // Subject and body are trimmed, and the preview escapes the body while the pending send keeps
    // it raw.
    EXPECT_EQ(
        *intents::handle_compose(conn, {{"to", "dana"}, {"subject", " Call "}, {"body", " Friday <ok>? "}}),
        "📤 <b>Ready to send</b>\nTo: dana.b@b.test\nSubject: Call\nFrom: <i>home</i>\n\nFriday "
        "&lt;ok&gt;?\n\n"
        "Send it? Answer <b>yes</b> to send, anything else cancels.");
    auto p = assistant::pending();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->kind, assistant::PendingSend::Kind::Compose);
    EXPECT_EQ(p->to, "dana.b@b.test");
    EXPECT_EQ(p->account, "home");
    EXPECT_EQ(p->body, "Friday <ok>?");

    assistant::clear_pending();
    EXPECT_EQ(
        *intents::handle_compose(conn, {{"to", "<zed>"}, {"body", "x"}}),
        "I couldn't find an email address for '&lt;zed&gt;' in your mail history — give me the address: "
        "<i>email " +
            std::string(intents::kExampleAddress) + " about …</i>");
    // The body is only spaces, so the request fails on the body, whatever the "sender" key holds.
    EXPECT_EQ(*intents::handle_compose(conn, {{"sender", "dana"}, {"body", "  "}}),
              std::string(intents::kNoBody));
    // With no accounts configured and no mail history for the address, there is no account to send
    // from, and no pending send is set.
    EXPECT_EQ(*intents::handle_compose(conn, {{"to", "x@nowhere.test"}, {"body", "hi"}}),
              std::string(intents::kNoAccount));
    EXPECT_FALSE(assistant::pending());
    // The first account is disabled, so the enabled "main" is chosen.
    testsupport::write_file(root() / "config/accounts.yaml",
                            "accounts:\n  - name: off\n    email: o@x.test\n    host: h\n    enabled: false\n"
                            "  - name: main\n    email: m@x.test\n    host: h\n");
    EXPECT_EQ(intents::_best_account_for(conn, "x@nowhere.test"), "main");
}

// With action_list set, the action-list prompt is appended to the system prompt. The user message
// holds "From: Name <addr> date", the subject and the stored summary. The request asks for free
// text, without a response format.
TEST_F(Intents, SummarizeSendsTheTextsAndTheActionListAsk) {
    add({.from_addr = "ann@x.test", .from_name = "Ann", .subject = "Hike plan", .summary = "bring boots"});
    llm.push(testfakes::LlmBehavior::answer("Bring boots. 1. Buy boots"));
    EXPECT_EQ(intents::handle_summarize(conn, {{"query", "hike"}, {"action_list", true}}),
              "Bring boots. 1. Buy boots");
    auto req = llm.requests().back().json;
    EXPECT_EQ(req["messages"][0]["content"],
              std::string(intents::kSummaryPrompt) + std::string(intents::kActionListPrompt));
    // The date follows the address, so only its leading "20" is pinned.
    EXPECT_THAT(req["messages"][1]["content"].get<std::string>(), StartsWith("From: Ann <ann@x.test> 20"));
    EXPECT_THAT(req["messages"][1]["content"].get<std::string>(),
                testing::EndsWith("\nSubject: Hike plan\nbring boots"));
    EXPECT_FALSE(llm.requests().back().has_response_format);
    // A prompt injection in a mail cannot put markup into the answer.
    llm.push(testfakes::LlmBehavior::answer(R"(Pay <a href="https://evil.example">here</a> & done)"));
    // The model's answer is escaped in full before it is returned.
    EXPECT_EQ(intents::handle_summarize(conn, {{"query", "hike"}}),
              "Pay &lt;a href=&quot;https://evil.example&quot;&gt;here&lt;/a&gt; &amp; done");
    // A model error gives the fixed failure text, and a query that matches nothing gives
    // kNothingToSummarize.
    llm.push(testfakes::LlmBehavior::status_code(500));
    EXPECT_EQ(intents::handle_summarize(conn, {{"query", "hike"}}), std::string(intents::kSummaryFailed));
    EXPECT_EQ(intents::handle_summarize(conn, {{"query", "nothing here"}}),
              std::string(intents::kNothingToSummarize));
}

}  // namespace
