/*
 * Tests for the digest. Text helpers cut summaries at word boundaries, key conversations and pack
 * blocks into messages under a size cap. Store-backed cases insert messages, events and
 * unsubscribe decisions and inspect the rendered HTML. The Digest fixture writes one account and
 * opens the core database; its msg helper inserts a summarised message and returns the row id,
 * which checks compare with the numbered list the digest saves in the meta table. main sends the
 * chunks to a fake Telegram server named by environment variables, and the traffic is counted in
 * the ledger table.
 */
#include <gmock/gmock.h>

#include "../core/core_fixture.h"
#include "core/store.h"
#include "core/yaml.h"
#include "core/time.h"
#include "fakes/telegram/fake_telegram.h"
#include "telegram/digest/digest.h"

namespace {
using namespace ostrel;
using ::testing::HasSubstr;
using ::testing::Not;

// The cut lands at the last word boundary within the limit, drops a trailing comma or dash and
// adds an ellipsis. The limit counts characters, not bytes; a byte count would also lose "aus" in
// the accented row.
TEST(WordCut, Table) {
    const std::string invoice = "Invoice 4471 is overdue, please pay it by Friday, otherwise we will charge a fee";
    EXPECT_EQ(digest::word_cut(invoice, 50), "Invoice 4471 is overdue, please pay it by Friday…");
    EXPECT_EQ(digest::word_cut(std::string(50, 'x'), 50), std::string(50, 'x'));
    // No blank falls within the first 50 characters, so the cut is a hard one at 50.
    EXPECT_EQ(digest::word_cut(std::string(60, 'y') + " tail", 50), std::string(50, 'y') + "…");
    EXPECT_EQ(digest::word_cut("  short  ", 50), "short");
    EXPECT_EQ(digest::word_cut("Meeting moved — see the new time and the room", 16), "Meeting moved…");
    EXPECT_EQ(digest::word_cut("Grüße aus München und überall sonst", 10), "Grüße aus…");
}

// The key is the counterpart address, trimmed and lower-cased, paired with the subject. The
// subject loses repeated Re/Fwd prefixes in any case and spacing, has its whitespace collapsed and
// is lower-cased. For a Sent row, the counterpart is the first to_addr entry.
TEST(ConversationKey, Table) {
    digest::Row in{.folder = "INBOX", .from_addr = " Ann@X.example ", .subject = "RE: Fwd : re:Budget   plan"};
    EXPECT_EQ(digest::conversation_key(in), std::make_pair(std::string("ann@x.example"), std::string("budget plan")));
    digest::Row out{.folder = "Sent", .to_addr = "Bob@y.example, c@z.example", .subject = "Report"};
    EXPECT_EQ(digest::conversation_key(out), std::make_pair(std::string("bob@y.example"), std::string("report")));
    digest::Row not_prefix{.folder = "INBOX", .subject = "Reply needed"};
    // A subject that merely starts with the letters re keeps them.
    EXPECT_EQ(digest::conversation_key(not_prefix).second, "reply needed");
}

TEST(Chunks, WholeBlocksUnderTheCap) {
    std::vector<std::string> blocks = {std::string(2000, 'a'), std::string(1700, 'b'), std::string(200, 'c'),
                                       std::string(5000, 'd')};
    // 2000 + 1700 + 2 fits the cap. Adding the 200 block with its separator would give 3904, past
    // 3800, so that block starts the second message. The 5000 block exceeds the cap on its own and
    // is never split.
    auto c = digest::chunks(blocks);
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[0], blocks[0] + "\n\n" + blocks[1]);  // 2000 + 1700 + 2 fits in 3800
    EXPECT_EQ(c[1], blocks[2]);
    EXPECT_EQ(c[2], blocks[3]);  // a long block is a message of its own
    EXPECT_TRUE(digest::chunks({}).empty());
}

class Digest : public coretest::CoreTest {
  protected:
    sql::Db conn;
    void SetUp() override {
        CoreTest::SetUp();
        testsupport::write_file(root() / "config/accounts.yaml",
                                "accounts:\n  - name: home\n    email: grand_rooster@home.example\n    display: Home\n");
        conn = core::db();
    }
    std::int64_t msg(const std::string& from, const std::string& subject, int importance, int needs_reply,
                     const std::string& thread = "", const std::string& folder = "INBOX", const std::string& to = "",
                     long long age_days = 0, const std::string& category = "personal") {
        // The counter is never reset, so uids stay distinct across every insert in the process.
        static int uid = 0;
        conn.run("INSERT INTO messages(account, folder, uid, from_addr, from_name, to_addr, subject, summary, category, "
                 "importance, needs_reply, thread_id, date_utc, summarized_at) "
                 "VALUES ('home', ?, ?, ?, '', ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                 folder, ++uid, from, to, subject, "Summary of " + subject, category, importance, needs_reply, thread,
                 core::utc_text(core::unix_now() - age_days * 86400 - 60), core::utcnow());
        return conn.last_insert_rowid();
    }
    std::string meta(const char* key) { return conn.query_text("SELECT value FROM meta WHERE key = ?", key).value_or("<none>"); }
};

// With no mail, the digest is a header block ending in the all-clear line plus a statistics block,
// and the two fit one message. The saved list [7] survives because no new list replaced it.
TEST_F(Digest, NothingNewIsTwoBlocksAndKeepsTheList) {
    conn.exec("INSERT INTO meta(key, value) VALUES ('assistant_last_list', '[7]')");
    auto blocks = digest::build_blocks(conn);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_THAT(blocks[0], ::testing::StartsWith("📬 <b>Ostrel digest</b> · "));
    EXPECT_THAT(blocks[0], ::testing::EndsWith("\n\n✅ <b>Nothing needs you</b> since the last digest."));
    EXPECT_EQ(blocks[1], "📊 No new mail since the last digest.");
    EXPECT_EQ(digest::chunks(blocks).size(), 1u);
    EXPECT_EQ(meta("assistant_last_list"), "[7]");
    EXPECT_NE(meta("last_digest_at"), "<none>");
}

// Twelve single messages plus one collapsed thread make 13 needs-you items, of which 8 are shown
// with "+5 more". Numbering continues into later sections, so the owed reply is 9 and the waiting
// message is 10. The saved list holds those 10 ids in that order.
TEST_F(Digest, NumbersRunAcrossSectionsAndThreadsCollapse) {
    std::vector<std::int64_t> att;
    for (int i = 0; i < 12; ++i) att.push_back(msg("p" + std::to_string(i) + "@x.example", "Topic " + std::to_string(i), 4, 0));
    // One thread, four messages: the needs-reply one ranks first and stands for the thread.
    msg("t@x.example", "Thread", 3, 0, "<t>");
    auto ranked = msg("t@x.example", "Re: Thread", 3, 1, "<t>");
    msg("t@x.example", "Re: Thread", 5, 0, "<t>", "INBOX", "", 0, "newsletter");  // never needs you
    // Owed a reply: summarised four days ago.
    auto owed = msg("owe@x.example", "Please answer", 2, 1, "", "INBOX", "", 5);
    // The 5d shown below comes from the message date; summarized_at is moved back separately.
    conn.run("UPDATE messages SET summarized_at = ? WHERE id = ?", core::utc_days_ago(4), owed);
    // Waiting: sent five days ago, no answer.
    auto waiting = msg("me@home.example", "Proposal", 1, 0, "<w>", "Sent", "client@far.example", 5);
    msg("me@home.example", "Fwd: report", 1, 0, "<f>", "Sent", "client@far.example", 5);
    msg("me@home.example", "Note to self", 1, 0, "<n>", "Sent", "Grand.Rooster@elsewhere.example", 5);
    // One timed and one all-day event for today. The all-day event sorts first, and the location's
    // angle brackets must arrive HTML-escaped.
    conn.exec("INSERT INTO events(account, ics_uid, summary, dtstart, location) VALUES "
              "('home', 'a', 'Standup', '" + core::local_now("%Y-%m-%d") + "T09:30', 'Room <1>'), "
              "('home', 'b', 'Holiday', '" + core::local_now("%Y-%m-%d") + "', '')");

    auto text = digest::build(conn);
    EXPECT_THAT(text, HasSubstr("🔥 <b>NEEDS YOU</b> (13)\n<b>1.</b> <b>t@x.example</b> — Summary of Re: Thread\n"
                                "      <i>Home · ↩️ reply</i>\n<b>2.</b>"));
    EXPECT_THAT(text, HasSubstr("\n      <i>+5 more on the dashboard</i>\n"));
    EXPECT_THAT(text, HasSubstr("📅 <b>TODAY</b> (2)\n• <b>all day</b> Holiday\n• <b>09:30</b> Standup @ Room &lt;1&gt;"));
    EXPECT_THAT(text, HasSubstr("⏰ <b>YOU OWE A REPLY</b> (1)\n<b>9.</b> <b>owe@x.example</b> — Summary of Please answer · <i>5d</i>"));
    // The waiting line names the recipient as "client", the part of the address before the @.
    EXPECT_THAT(text, HasSubstr("⏳ <b>WAITING ON THEM</b> (1)\n<b>10.</b> <b>client</b> — Proposal · <i>5d</i>"));
    EXPECT_THAT(text, Not(HasSubstr("report")));
    EXPECT_THAT(text, Not(HasSubstr("Note to self")));
    EXPECT_THAT(text, ::testing::EndsWith("<i>Act by number: done 2 · replied 2 · snooze 2 3d · mute 2 · reply 2: text</i>"));
    auto list = core::Json::parse(meta("assistant_last_list"));
    ASSERT_EQ(list.size(), 10u);
    EXPECT_EQ(list[0], ranked);
    EXPECT_EQ(list[8], owed);
    EXPECT_EQ(list[9], waiting);
}

// A sent message stops waiting once the counterpart answers in its thread. Of two sent messages in
// one thread, only the later one is waiting.
TEST_F(Digest, WaitingEndsWhenTheThreadMovesOn) {
    msg("me@home.example", "Quote", 1, 0, "<q>", "Sent", "a@far.example", 6);
    msg("a@far.example", "Re: Quote", 1, 0, "<q>", "INBOX", "me@home.example", 5);
    msg("me@home.example", "Plan", 1, 0, "<p>", "Sent", "b@far.example", 6);
    auto later = msg("me@home.example", "Re: Plan", 1, 0, "<p>", "Sent", "b@far.example", 4);
    auto rows = digest::waiting_on_them(conn);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, later);
}

TEST_F(Digest, IgnoredUnsubscribesAndStatistics) {
    conn.exec("INSERT INTO unsub_decisions(account, sender_addr, decision, decided_at) VALUES "
              "('home', 'promo@shop.example', 'unsubscribe_opened', '2024-03-01T15:00:00Z'), "
              "('home', 'quiet@shop.example', 'unsubscribe_opened', 'not a time')");
    conn.exec("INSERT INTO messages(account, folder, uid, from_addr, date_utc) VALUES "
              "('home', 'INBOX', 901, 'PROMO@shop.example', '2024-03-04T09:00:00Z'), "
              "('home', 'INBOX', 902, 'promo@shop.example', '2024-03-04T15:01:00Z')");
    msg("n@x.example", "News", 1, 0, "", "INBOX", "", 0, "newsletter");
    msg("p@x.example", "Hi", 1, 0);
    // Passing false builds the text without recording last_digest_at, as the last check confirms.
    auto text = digest::build(conn, false);
    EXPECT_THAT(text, HasSubstr("🚫 <b>IGNORING YOUR UNSUBSCRIBE</b> (1)\n• <b>promo@shop.example</b> — 1 msg(s) since you "
                                "unsubscribed "));
    EXPECT_THAT(text, HasSubstr("d ago\n<i>Escalate on the dashboard: 🗑 Delete all, or mute them.</i>"));
    EXPECT_THAT(text, HasSubstr("📊 <b>2 new</b>, 1 noise\n<i>Home 2</i>"));
    EXPECT_EQ(meta("last_digest_at"), "<none>");  // not marked
}

// main sends each chunk as one sendMessage with HTML parse mode and escapes the summary text. The
// ledger then holds one telegram row whose bytes_sent equals the request body size and whose local
// flag is 1, because the fake listens on loopback.
TEST_F(Digest, JobSendsEachChunkAsHtml) {
    testfakes::FakeTelegram tg;
    testsupport::EnvGuard url("OSTREL_TELEGRAM_API_URL", tg.base_url());
    testsupport::EnvGuard token("TELEGRAM_BOT_TOKEN", "1:x");
    testsupport::EnvGuard chat("TELEGRAM_CHAT_ID", "5");
    msg("p@x.example", "Hello & welcome", 5, 0);
    EXPECT_EQ(digest::main({"ostrel"}), 0);
    auto sent = tg.requests("sendMessage");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].param("parse_mode"), "HTML");
    EXPECT_THAT(sent[0].param("text").value_or(""), HasSubstr("Summary of Hello &amp; welcome"));
    // The privacy ledger holds what the fake received: one request and its bytes, a loopback service counted local.
    auto st = conn.prepare("SELECT service, host, local, requests, bytes_sent, bytes_received FROM ledger");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.text("service"), "telegram");
    EXPECT_EQ(st.text("host"), "127.0.0.1");
    EXPECT_EQ(st.integer("local"), 1);
    EXPECT_EQ(st.integer("requests"), 1);
    EXPECT_EQ(st.integer("bytes_sent"), static_cast<std::int64_t>(sent[0].body.size()));
    EXPECT_GT(st.integer("bytes_received"), 0);
    EXPECT_FALSE(st.step());
}

}  // namespace
