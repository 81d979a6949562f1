// The notifier: escaping, alert layout, sending rules, chat lookup.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "../core/core_fixture.h"
#include "core/paths.h"
#include "fakes/telegram/fake_telegram.h"
#include "telegram/api/telegram_api.h"
#include "telegram/notify/notify.h"

namespace {

using namespace ostrel;
using brain::AlertRow;
using testing::ElementsAre;
using testing::IsEmpty;

// Reads every file in the log folder and cuts each line up to and including its first "] ", so
// tests compare only the message. A line without "] " is kept whole. A missing folder sets ec and
// gives an empty list instead of throwing.
std::vector<std::string> log_lines() {
    std::vector<std::string> lines;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(core::paths().log_dir, ec)) {
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) {
            auto p = line.find("] ");
            lines.push_back(p == std::string::npos ? line : line.substr(p + 2));
        }
    }
    return lines;
}

// Counts matches that don't overlap, because each search resumes just past the previous match:
// "aaaa" with "aa" gives 2.
std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto p = text.find(part); p != std::string::npos; p = text.find(part, p + part.size())) ++n;
    return n;
}

// The tables pin down the three escapers. h escapes only <, > and &, leaves quotes alone, and
// escapes an existing entity again ("&amp;" becomes "&amp;amp;"). esc puts a backslash before
// every MarkdownV2 special character, the backslash included. strip_tags is covered below.
TEST(NotifyEscaping, HtmlMarkdownAndTagStripping) {
    struct Case {
        std::string in, out;
    };
    for (const auto& c : std::vector<Case>{{"a < b & c", "a &lt; b &amp; c"},
                                           {"", ""},
                                           {"\"quoted\" 'single' >", "\"quoted\" 'single' &gt;"},
                                           {"&amp;", "&amp;amp;"}})
        EXPECT_EQ(notify::h(c.in), c.out) << c.in;

    for (const auto& c : std::vector<Case>{
             {"1.5 (approx)", "1\\.5 \\(approx\\)"},
             {"", ""},
             {"_*[]()~`>#+-=|{}.!\\", "\\_\\*\\[\\]\\(\\)\\~\\`\\>\\#\\+\\-\\=\\|\\{\\}\\.\\!\\\\"},
             {"plain words, ok?", "plain words, ok?"}})
        EXPECT_EQ(notify::esc(c.in), c.out) << c.in;

    // strip_tags removes only bare lower-case tags such as <b> or </a> and keeps entities. It
    // leaves upper-case tags, tags with attributes, "</>", "<>" and unclosed "<b" as they are. In
    // "<<b>>" only the inner <b> goes, which leaves "<>".
    for (const auto& c : std::vector<Case>{
             {"<b>Bob</b> &amp; <i>Ann</i>", "Bob &amp; Ann"},
             {"1 < 2 and 3 > 2", "1 < 2 and 3 > 2"},
             {"<B>upper</B> <a href=\"x\">link</a>",
              "<B>upper</B> <a href=\"x\">link"},  // only bare lower-case tags
             {"</> <> <b", "</> <> <b"},
             {"<<b>>", "<>"},
         })
        EXPECT_EQ(notify::strip_tags(c.in), c.out) << c.in;
}

// A private ROOT with two accounts, the fake as the Bot API, and a token and chat id.
class Notify : public coretest::CoreTest {
  protected:
    // The fake records every Bot API request, so tests can check exactly what was sent and how
    // many times.
    testfakes::FakeTelegram fake;
    // Points the Bot API base at the fake, so no real network is used.
    testsupport::EnvGuard api{telegram::kApiUrlEnv, fake.base_url()};
    // The spaces and newline around the token are there to prove trimming: requests carry
    // "123:tok".
    testsupport::EnvGuard token{"TELEGRAM_BOT_TOKEN", "  123:tok \n"};
    // Likewise trimmed: sent bodies carry chat_id "42" as a string.
    testsupport::EnvGuard chat{"TELEGRAM_CHAT_ID", " 42 "};

    // "work" has a display name with & and <, which every label must escape. "home" has none, and
    // the layouts below show it as "me@home".
    void SetUp() override {
        CoreTest::SetUp();
        // Labels are built once per process: every test writes the same accounts.
        testsupport::write_file(root() / "config/accounts.yaml",
                                "accounts:\n"
                                "  - name: work\n    display: Work & <Co>\n    email: me@work.example\n"
                                "    host: imap.work.example\n"
                                "  - name: home\n    email: me@home.example\n    host: imap.home.example\n");
    }
    // Writes a settings file holding only notify.channel. The channel test shows that "none",
    // "email" and even "Telegram" in that spelling all disable sending.
    void set_channel(const std::string& channel) {
        testsupport::write_file(root() / "config/settings.yaml", "notify:\n  channel: " + channel + "\n");
    }
    // Only sendMessage requests, so getUpdates or other calls don't change the counts.
    std::vector<testfakes::TelegramRequest> sends() const { return fake.requests("sendMessage"); }
};

// Builds a fixed alert on account "work" whose subject holds <, > and &, so every layout must
// escape it. Only name, summary and importance vary.
AlertRow alert(std::string name, std::string summary, int importance = 3) {
    AlertRow a;
    a.id = 7;
    a.account = "work";
    a.from_name = std::move(name);
    a.from_addr = "ann@client.example";
    a.subject = "Contract <draft> & terms";
    a.summary = std::move(summary);
    a.category = "client";
    a.importance = importance;
    a.reason = "VIP";
    return a;
}

// One alert gives four lines: a bold escaped sender with importance marks, the escaped subject,
// the escaped summary, and an italic label joining the account display and the reason with " · ".
TEST_F(Notify, OneAlertLayout) {
    EXPECT_EQ(notify::alert_text(alert("Ann & Bo", "Wants the <final> draft", 5)),
              "🔔 <b>Ann &amp; Bo</b> ❗❗❗\n"
              "Contract &lt;draft&gt; &amp; terms\n"
              "Wants the &lt;final&gt; draft\n"
              "<i>Work &amp; &lt;Co&gt; · VIP</i>");

    struct Case {
        int importance;
        int marks;
    };
    // Importance maps to marks: 0 to 3 give one ❗, 4 gives two and 5 gives three.
    for (const auto& c : std::vector<Case>{{0, 1}, {2, 1}, {3, 1}, {4, 2}, {5, 3}}) {
        std::string first = notify::alert_text(alert("Ann", "s", c.importance));
        // Keeps only the header line, which is the only one that changes with importance.
        first = first.substr(0, first.find('\n'));
        EXPECT_EQ(
            first, "🔔 <b>Ann</b> " +
                       [&] {
                           std::string s;
                           for (int i = 0; i < c.marks; ++i) s += "❗";
                           return s;
                       }())
            << c.importance;
    }

    // No name: the address; an empty summary leaves an empty line; subjects are cut to 120 characters.
    AlertRow bare = alert("", "");
    // An account without a display name shows as "me@home" in the label.
    bare.account = "home";
    // 130 characters go in and the layout keeps the first 120.
    bare.subject = std::string(130, 's');
    EXPECT_EQ(notify::alert_text(bare),
              "🔔 <b>ann@client.example</b> ❗\n" + std::string(120, 's') + "\n\n<i>me@home · VIP</i>");
}

// The batch has a header with the count and a blank line, then per alert a bullet with the bold
// sender and summary, and under it a six-space-indented italic account label without the reason.
// The second alert has an empty summary, so its subject is shown instead, cut to 90 characters:
// "Über " is 5 characters (Ü counts as one) plus 85 x.
TEST_F(Notify, BatchLayout) {
    std::vector<AlertRow> two = {alert("Ann", "Needs the signed copy"), alert("", "")};
    two[1].account = "home";
    two[1].subject = "Über " + std::string(100, 'x');
    EXPECT_EQ(notify::alert_batch_text(two),
              "🔔 <b>2 important emails need you</b>\n"
              "\n"
              "• <b>Ann</b> — Needs the signed copy\n"
              "      <i>Work &amp; &lt;Co&gt;</i>\n"
              "• <b>ann@client.example</b> — Über " +
                  std::string(85, 'x') +
                  "\n"
                  "      <i>me@home</i>");

    struct Case {
        std::size_t alerts;
        std::size_t entries;
        std::string last;
    };
    // At most 10 bullets are listed. Beyond that a last line reports the rest as alerts − 10, so
    // 25 alerts show "+15 more on the dashboard" and 10 alerts end on the last entry's label.
    for (const auto& c : std::vector<Case>{{10, 10, "      <i>Work &amp; &lt;Co&gt;</i>"},
                                           {11, 10, "<i>+1 more on the dashboard</i>"},
                                           {25, 10, "<i>+15 more on the dashboard</i>"}}) {
        std::vector<AlertRow> many(c.alerts, alert("Ann", "x"));
        std::string text = notify::alert_batch_text(many);
        EXPECT_EQ(count_of(text, "• <b>"), c.entries) << c.alerts;
        EXPECT_EQ(text.substr(text.rfind('\n') + 1), c.last) << c.alerts;
        // rfind at position 0 is a starts-with check. The header counts every alert, not only the
        // 10 shown.
        EXPECT_EQ(text.rfind("🔔 <b>" + std::to_string(c.alerts) + " important emails need you</b>\n\n", 0),
                  0u);
    }
}

// An empty batch returns true without sending anything.
TEST_F(Notify, BatchSendsOneMessagePerPoll) {
    EXPECT_TRUE(notify::send_alert_batch({}));
    EXPECT_THAT(sends(), IsEmpty());

    // A single alert uses the one-alert layout, not a batch of one.
    EXPECT_TRUE(notify::send_alert_batch({alert("Ann", "only one")}));
    ASSERT_EQ(sends().size(), 1u);
    EXPECT_EQ(sends()[0].param("text"), notify::alert_text(alert("Ann", "only one")));

    // Several alerts go out as one message with the batch layout.
    std::vector<AlertRow> three(3, alert("Ann", "x"));
    EXPECT_TRUE(notify::send_alert_batch(three));
    ASSERT_EQ(sends().size(), 2u);
    EXPECT_EQ(sends()[1].param("text"), notify::alert_batch_text(three));
    // The exact body sent: the trimmed chat id as a string, HTML parse mode, and link previews
    // turned off.
    EXPECT_EQ(sends()[1].json.dump(), core::Json({{"chat_id", "42"},
                                                  {"text", notify::alert_batch_text(three)},
                                                  {"parse_mode", "HTML"},
                                                  {"disable_web_page_preview", true}})
                                          .dump());
    EXPECT_EQ(sends()[1].token, "123:tok");
}

// When the fake refuses HTML, send_html retries once with no parse_mode and the tags stripped,
// while entities such as &amp; stay. Previews stay off, and a successful retry logs nothing.
TEST_F(Notify, RefusedHtmlIsResentAsPlainTextWithoutTags) {
    fake.set_refuse_html(true);
    EXPECT_TRUE(notify::send_html("<b>Ann &amp; Bo</b> wrote <i>twice</i>"));
    auto reqs = sends();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].param("parse_mode"), "HTML");
    EXPECT_EQ(reqs[1].param("parse_mode"), std::nullopt);
    EXPECT_EQ(reqs[1].param("text"), "Ann &amp; Bo wrote twice");
    EXPECT_EQ(reqs[1].param("disable_web_page_preview"), "true");
    EXPECT_THAT(log_lines(), IsEmpty());

    // Long texts: the first try is cut as given, the retry after the tags are gone.
    fake.clear_requests();
    // The 4000-character cap applies per try. The first try keeps "<b>" plus 3997 y. The retry
    // strips the tags from the whole text first, so it keeps 4000 y.
    std::string body(4100, 'y');
    EXPECT_TRUE(notify::send_html("<b>" + body + "</b>"));
    reqs = sends();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].param("text"), "<b>" + std::string(3997, 'y'));
    EXPECT_EQ(reqs[1].param("text"), std::string(4000, 'y'));
}

TEST_F(Notify, MarkdownAndPlainRetryRules) {
    fake.set_refuse_markdown(true);
    // send without a second argument uses MarkdownV2. The retry after a refusal sends the
    // already-escaped text as plain, backslashes and all.
    EXPECT_TRUE(notify::send(std::string(notify::kTestMessage)));
    auto reqs = sends();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].param("parse_mode"), "MarkdownV2");
    EXPECT_EQ(reqs[0].param("text"), "✅ Ostrel test — Telegram wiring works\\.");
    EXPECT_EQ(reqs[1].param("parse_mode"), std::nullopt);
    EXPECT_EQ(reqs[1].param("text"), "✅ Ostrel test — Telegram wiring works\\.");  // escapes and all

    // Plain text that is refused is not retried.
    fake.clear_requests();
    // A plain send (false) that gets a 400 returns false after a single request, and its text goes
    // out unchanged.
    fake.set_send_status(400);
    EXPECT_FALSE(notify::send("<b>warning</b>", false));
    ASSERT_EQ(sends().size(), 1u);
    EXPECT_EQ(sends()[0].param("text"), "<b>warning</b>");
    EXPECT_EQ(sends()[0].param("parse_mode"), std::nullopt);
}

// When both the HTML try and the plain retry get a 403, the call returns false and logs one line
// with the status and the answer body.
TEST_F(Notify, RefusedTwiceLogsStatusAndBodyStart) {
    fake.set_send_status(403);
    EXPECT_FALSE(notify::send_html("<b>x</b>"));
    EXPECT_EQ(sends().size(), 2u);
    std::string body = R"({"ok":false,"error_code":403,"description":"Bad Request: refused by the test"})";
    EXPECT_THAT(log_lines(), ElementsAre("telegram send failed: 403 " + body));

    // Only the first 200 characters of a long answer body reach the log.
    fake.set_send_status(400, "Bad Request: " + std::string(300, 'd'));
    EXPECT_FALSE(notify::send("x"));
    std::string long_body =
        R"({"ok":false,"error_code":400,"description":"Bad Request: )" + std::string(300, 'd');
    EXPECT_EQ(log_lines().back(), "telegram send failed: 400 " + long_body.substr(0, 200));
}

// With the channel off, every send returns false before any request and without needing a token or
// chat id, so no NotifyError is raised. Each call logs one line: 3 channels × 3 calls = 9.
TEST_F(Notify, ChannelOtherThanTelegramSendsNothingAndNeedsNoToken) {
    testsupport::EnvGuard no_token{"TELEGRAM_BOT_TOKEN", std::nullopt};
    testsupport::EnvGuard no_chat{"TELEGRAM_CHAT_ID", std::nullopt};
    for (const char* channel : {"none", "email", "Telegram"}) {
        set_channel(channel);
        EXPECT_FALSE(notify::send_html("<b>x</b>")) << channel;
        EXPECT_FALSE(notify::send("x", false)) << channel;
        EXPECT_FALSE(notify::send_alert_batch({alert("a", "b"), alert("c", "d")})) << channel;
    }
    EXPECT_THAT(fake.requests(), IsEmpty());
    auto lines = log_lines();
    ASSERT_EQ(lines.size(), 9u);
    for (const auto& l : lines) EXPECT_EQ(l, "notify: channel disabled, skipping send");
}

// A token or chat id that is unset or only whitespace raises NotifyError with a fixed message
// before any request is made.
TEST_F(Notify, MissingSecretsAndTransportFailuresRaise) {
    struct Case {
        std::optional<std::string> token, chat;
        std::string error;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "42", "TELEGRAM_BOT_TOKEN missing in .env"},
        {"   ", "42", "TELEGRAM_BOT_TOKEN missing in .env"},
        {"123:tok", std::nullopt, "TELEGRAM_CHAT_ID missing in .env — run: build/ostrel-notify --whoami"},
        {"123:tok", " \t", "TELEGRAM_CHAT_ID missing in .env — run: build/ostrel-notify --whoami"},
    };
    for (const auto& c : cases) {
        testsupport::EnvGuard t{"TELEGRAM_BOT_TOKEN", c.token};
        testsupport::EnvGuard c_guard{"TELEGRAM_CHAT_ID", c.chat};
        try {
            notify::send_html("x");
            // Reached only if send_html returned instead of throwing.
            ADD_FAILURE() << c.error;
        } catch (const notify::NotifyError& e) {
            EXPECT_EQ(e.what(), c.error);
        }
    }
    EXPECT_THAT(fake.requests(), IsEmpty());

    // With the server stopped the transport fails. The NotifyError text starts with "telegram
    // request failed: " and must not contain the token.
    fake.stop();
    try {
        notify::send("x");
        ADD_FAILURE() << "no error for a server that is down";
    } catch (const notify::NotifyError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("telegram request failed: ", 0), 0u) << e.what();
        EXPECT_EQ(std::string(e.what()).find("123:tok"), std::string::npos) << e.what();
    }
}

// Without any updates, whoami prints only the hint to message the bot.
TEST_F(Notify, WhoamiListsChatsInOrderFirstSeen) {
    std::ostringstream none;
    notify::whoami(none);
    EXPECT_EQ(none.str(),
              "No chats found. Open Telegram, find your bot, press Start / send it a message, then rerun.\n");

    // Chats are listed once each, in the order first seen. Chat 42 keeps its first place but shows
    // the newest name, "alice_new". An edited_message counts. A group without a username shows its
    // first_name, and a chat with no name shows "?". Updates without a chat, or of other kinds
    // such as poll, are skipped.
    fake.push_message(42, "alice", "hi");
    fake.push_update(
        {{"message_id", 2}, {"chat", {{"id", -1001}, {"first_name", "Family"}, {"type", "group"}}}},
        "edited_message");
    fake.push_update({{"message_id", 3}, {"chat", {{"id", 77}, {"type", "private"}}}});
    fake.push_update({{"message_id", 4}, {"chat", {{"id", 42}, {"username", "alice_new"}}}});
    fake.push_update({{"message_id", 5}, {"text", "no chat at all"}});
    fake.push_update({{"poll", "not a message"}}, "poll");
    std::ostringstream out;
    notify::whoami(out);
    EXPECT_EQ(out.str(),
              "chat_id=42  (alice_new)\n"
              "chat_id=-1001  (Family)\n"
              "chat_id=77  (?)\n"
              "\n"
              "Put the right one in .env as TELEGRAM_CHAT_ID=<id>\n");
    // getUpdates is called with the trimmed token.
    EXPECT_EQ(fake.requests("getUpdates").at(0).token, "123:tok");

    // A refused token is reported, not shown as "no chats".
    fake.set_valid_token("999:other");
    std::ostringstream refused;
    EXPECT_THROW(notify::whoami(refused), notify::NotifyError);
    EXPECT_EQ(refused.str(), "");
}

}  // namespace
