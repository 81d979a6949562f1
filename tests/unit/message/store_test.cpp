/*
 * Tests storing raw mail in the core database. Each test passes raw message text through put,
 * which wraps it in an IncomingMessage for mail::store_message, then reads rows back from
 * messages, sender_stats and events with SQL. The checks cover header normalisation, duplicate
 * linking across accounts, storing a UID again, writing a batch against a SenderTally versus
 * writing one at a time, attachment lists from a parsed BODYSTRUCTURE, calendar invitations, and
 * malformed input. invite is declared ahead because the batch test uses it before its definition.
 */
#include <gtest/gtest.h>

#include "../core/core_fixture.h"
#include "core/body_crypto.h"
#include "core/store.h"
#include "mail/message/store.h"
#include "message_helpers.h"
#include "fernet.h"
#include "core/text.h"

namespace {
using namespace ostrel;
std::string invite(const std::string& uid_line, const std::string& summary, const std::string& start);
// Base64-encodes the calendar body that invite embeds as a transfer-encoded part.
std::string fernet_b64(const std::string& s) { return fernet::b64_encode(s); }
using mail::IncomingMessage;

class StoreMessage : public coretest::CoreTest {
  protected:
    sql::Db conn;
    // The connection is opened after the base setup and shared by each put and query in the test.
    void SetUp() override {
        CoreTest::SetUp();
        conn = core::db();
    }
    // The size is taken from the raw text. bs may be null when no parsed structure is given, and
    // the returned value is the row id.
    std::int64_t put(const std::string& account, const std::string& folder, std::uint32_t uid, const std::string& raw,
                     std::vector<std::string> flags = {}, const imap::Value* bs = nullptr) {
        IncomingMessage m;
        m.account = account;
        m.folder = folder;
        m.uid = uid;
        m.raw = raw;
        m.flags = std::move(flags);
        m.size = static_cast<long long>(raw.size());
        m.bodystructure = bs;
        return mail::store_message(conn, m);
    }
};

std::string mail_with(const std::string& msgid, const std::string& extra = "") {
    // The Message-ID is padded with spaces to test trimming. The sender name is an RFC 2047
    // encoded word with a mixed-case address. The To list ends with an empty group. extra is
    // inserted as more headers before the blank line.
    return "Message-ID:  " + msgid + "  \nFrom: =?utf-8?q?J=C3=B6rg?= <Joerg@Example.COM>\n"
           "To: a@x.example, \"B\" <b@y.example>, undisclosed-recipients:;\nSubject: Hello\n"
           "Date: Mon, 1 Jan 2024 10:00:00 +0200\nList-Unsubscribe: <mailto:u@x.example>\n" + extra + "\nBody text\n";
}

TEST_F(StoreMessage, StoresTheRowFields) {
    auto id = put("home", "INBOX", 7, mail_with("<m1@x>"), {"\\Seen", "\\Answered"});
    auto st = conn.prepare("SELECT * FROM messages WHERE id = ?");
    st.bind(1, id);
    ASSERT_TRUE(st.step());
    // The stored Message-ID is trimmed, and with no references it also serves as the thread id.
    EXPECT_EQ(st.text("message_id"), "<m1@x>");
    EXPECT_EQ(st.text("thread_id"), "<m1@x>");
    // The address is lowercased and the name decoded. The empty group adds no address to to_addr.
    EXPECT_EQ(st.text("from_addr"), "joerg@example.com");
    EXPECT_EQ(st.text("from_name"), "Jörg");
    EXPECT_EQ(st.text("to_addr"), "a@x.example, b@y.example");
    EXPECT_EQ(st.text("subject"), "Hello");
    // 10:00 at +0200 is stored as 08:00 UTC.
    EXPECT_EQ(st.text("date_utc"), "2024-01-01T08:00:00Z");
    EXPECT_EQ(st.integer("seen"), 1);
    EXPECT_EQ(st.text("list_unsubscribe"), "<mailto:u@x.example>");
    // The snippet is stored with the "enc1:" prefix and decodes to the body without its trailing
    // newline.
    EXPECT_EQ(st.text("snippet").rfind("enc1:", 0), 0u);
    EXPECT_EQ(core::dec_body(st.text("snippet")), "Body text");
    // With no structure passed, attachments stays NULL rather than "[]".
    EXPECT_TRUE(st.is_null("attachments"));
    EXPECT_TRUE(st.is_null("dup_of"));
    EXPECT_TRUE(st.is_null("summarized_at"));
    EXPECT_FALSE(st.text("fetched_at").empty());
}

TEST_F(StoreMessage, DuplicatesLinkAcrossAccountsOnly) {
    auto sent_a = put("a", "Sent", 1, mail_with("<shared@x>"));
    auto inbox_a = put("a", "INBOX", 1, mail_with("<shared@x>"));
    auto inbox_b = put("b", "INBOX", 1, mail_with("<shared@x>"));
    auto inbox_c = put("c", "INBOX", 5, mail_with("<shared@x>"));
    auto dup = [&](std::int64_t id) { return conn.query_int("SELECT dup_of FROM messages WHERE id = ?", id); };
    EXPECT_FALSE(dup(sent_a));
    EXPECT_FALSE(dup(inbox_a));  // same account: never linked
    // The first row with the Message-ID, sent_a, is the one linked to. Neither inbox_a, which
    // shares its account, nor the later inbox_b becomes a link target.
    EXPECT_EQ(dup(inbox_b), sent_a);
    EXPECT_EQ(dup(inbox_c), sent_a);  // linked to the first canonical row
    auto no_id = put("d", "INBOX", 1, "Subject: no id\n\nx\n");
    EXPECT_FALSE(dup(no_id));
}

TEST_F(StoreMessage, RestoringAUidKeepsTheRowButCountsTheSender) {
    auto first = put("a", "INBOX", 3, mail_with("<r@x>"));
    // The same account, folder and UID return the same row, and the first row's fields are kept.
    auto again = put("a", "INBOX", 3, mail_with("<other@x>", "Subject: changed\n"), {"\\Seen"});
    EXPECT_EQ(first, again);
    EXPECT_EQ(conn.query_text("SELECT message_id FROM messages WHERE id = ?", first), "<r@x>");
    put("a", "INBOX", 4, "From: joerg@example.com\nDate: Tue, 2 Jan 2024 00:00:00 +0000\nList-Unsubscribe: \n\nx\n", {});
    auto st = conn.prepare("SELECT * FROM sender_stats WHERE account = 'a' AND sender_addr = 'joerg@example.com'");
    ASSERT_TRUE(st.step());
    // Trace: joerg is counted three times, because the repeated UID still counts. unread is 2
    // because only the second store carried \Seen. The dates are the earliest and latest seen.
    EXPECT_EQ(st.integer("cnt"), 3);
    EXPECT_EQ(st.integer("unread"), 2);
    EXPECT_EQ(st.text("sender_domain"), "example.com");
    EXPECT_EQ(st.text("first_date"), "2024-01-01T08:00:00Z");
    EXPECT_EQ(st.text("last_date"), "2024-01-02T00:00:00Z");
    EXPECT_EQ(st.text("list_unsubscribe"), "<mailto:u@x.example>");  // an empty header does not replace it
}

// The sync writes a chunk as one batch with its sender statistics tallied
// once; the rows must be those of storing the messages one by one.
TEST_F(StoreMessage, ABatchStoresWhatOneByOneStores) {
    const std::string sender = "From: Joerg <joerg@example.com>\n";
    struct Case {
        std::uint32_t uid;
        std::string raw;
        std::vector<std::string> flags;
    };
    // The cases hold an unparseable date, an empty List-Unsubscribe, a repeated UID 3, a second
    // sender and an invite with no UID line. The first case's Message-ID matches the seed row in
    // account z, so it is linked as a duplicate.
    const std::vector<Case> cases = {
        {2, sender + "Message-ID: <shared@x>\nDate: Wed, 3 Jan 2024 00:00:00 +0000\nList-Unsubscribe: <u1>\n\na\n", {}},
        {3, sender + "Date: Mon, 1 Jan 2024 00:00:00 +0000\nList-Unsubscribe: \n\nolder date\n", {"\\Seen"}},
        {4, sender + "Date: never\nList-Unsubscribe: <u2>\n\nno date\n", {}},
        {3, sender + "Subject: the same UID again\n\nx\n", {}},
        {5, "From: Other <o@example.org>\n\nanother sender\n", {"\\Seen"}},
        {6, invite("", "Untracked", "20240107"), {}},
    };
    // Dumps all three tables in a fixed order. Timestamp columns are skipped, since they differ
    // between the two runs, and snippets are compared after decoding.
    auto rows = [&] {
        std::vector<std::string> out;
        for (const char* sql : {"SELECT * FROM messages ORDER BY id", "SELECT * FROM sender_stats ORDER BY rowid",
                                "SELECT * FROM events ORDER BY id"}) {
            auto st = conn.prepare(sql);
            while (st.step()) {
                std::string row;
                for (int c = 0; c < st.column_count(); ++c) {
                    auto name = st.column_name(c);
                    if (name == "fetched_at" || name == "created_at") continue;
                    auto v = st.opt_text(c);
                    row += name + "=" + (v ? (name == "snippet" ? core::dec_body(*v) : *v) : "NULL") + "|";
                }
                out.push_back(row);
            }
        }
        return out;
    };
    auto run = [&](bool batch) {
        // Each run starts from empty tables and the same two seed rows: one for the duplicate
        // link, and one joerg message already counted through put.
        conn.exec("DELETE FROM messages; DELETE FROM sender_stats; DELETE FROM events;");
        put("z", "INBOX", 1, mail_with("<shared@x>"));
        put("a", "INBOX", 1, sender + "Date: Tue, 2 Jan 2024 00:00:00 +0000\n\nalready counted\n");
        std::vector<mail::PreparedMessage> prepared;
        for (const auto& c : cases) {
            IncomingMessage m;
            m.account = "a";
            m.folder = "INBOX";
            m.uid = c.uid;
            m.raw = c.raw;
            m.flags = c.flags;
            m.size = static_cast<long long>(c.raw.size());
            prepared.push_back(mail::prepare_message(m));
        }
        mail::SenderTally tally;
        // Only the batch path feeds the tally. apply is still called in both runs, so the two end
        // the same way.
        if (batch)
            mail::write_messages(conn, prepared, tally);
        else
            for (const auto& p : prepared) mail::write_message(conn, p);
        tally.apply(conn);
        return rows();
    };
    auto one_by_one = run(false);
    auto batched = run(true);
    EXPECT_EQ(batched, one_by_one);
    // Trace: the seed row plus UIDs 2, 3, 4 and the repeated 3 give 5. UID 5 is another sender,
    // and the invite has no From.
    EXPECT_EQ(conn.query_int("SELECT cnt FROM sender_stats WHERE account = 'a' AND sender_addr = 'joerg@example.com'"), 5);
}

TEST_F(StoreMessage, AttachmentsFromTheStructure) {
    auto bs = msgtest::bodystructure(
        "((\"text\" \"plain\" NIL NIL NIL \"7bit\" 4 1)(\"application\" \"pdf\" (\"name\" \"a.pdf\") NIL NIL "
        "\"base64\" 100 NIL (\"attachment\" (\"filename\" \"a.pdf\")) NIL) \"mixed\")");
    auto id = put("a", "INBOX", 1, mail_with("<att@x>"), {}, &bs);
    // Only the PDF part is listed, with its section "2", name, type, encoding and size 100. A
    // structure with no attachment gives "[]".
    EXPECT_EQ(conn.query_text("SELECT attachments FROM messages WHERE id = ?", id),
              R"([{"s":"2","n":"a.pdf","t":"application/pdf","e":"base64","z":100}])");
    auto plain = msgtest::bodystructure("(\"text\" \"plain\" NIL NIL NIL \"7bit\" 4 1)");
    auto id2 = put("a", "INBOX", 2, mail_with("<att2@x>"), {}, &plain);
    EXPECT_EQ(conn.query_text("SELECT attachments FROM messages WHERE id = ?", id2), "[]");
}

// The Message-ID is built from the summary, so each invite is distinct. uid_line may be empty to
// leave the event without a UID.
std::string invite(const std::string& uid_line, const std::string& summary, const std::string& start) {
    return "Message-ID: <inv" + summary + "@x>\nContent-Type: multipart/mixed; boundary=b\n\n--b\n"
           "Content-Type: text/plain\n\nYou are invited\n--b\nContent-Type: text/calendar; method=REQUEST\n"
           "Content-Transfer-Encoding: base64\n\n" +
           [&] {
               std::string ics = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\n" + uid_line + "SUMMARY:" + summary +
                                 "\r\nDTSTART:" + start + "\r\nLOCATION:Room 1\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
               return fernet_b64(ics);
           }() +
           "\n--b--\n";
}

TEST_F(StoreMessage, HarvestsAndUpdatesInvitations) {
    put("a", "INBOX", 1, invite("UID:ev1\r\n", "Planning", "20240105T093000"));
    put("a", "INBOX", 2, invite("UID:ev1\r\n", "Planning moved", "20240106T100000"));
    auto noid_row = put("a", "INBOX", 3, invite("", "Untracked", "20240107"));
    // Both ev1 invites update one event to the later data. The UID-less invite gets its own row,
    // keyed "noid-" plus its message row id, which makes two rows.
    EXPECT_EQ(conn.query_int("SELECT COUNT(*) FROM events"), 2);
    auto st = conn.prepare("SELECT * FROM events WHERE ics_uid = 'ev1'");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.text("summary"), "Planning moved");
    // The basic date-time format is stored as "2024-01-06T10:00", and the date-only value as
    // "2024-01-07".
    EXPECT_EQ(st.text("dtstart"), "2024-01-06T10:00");
    EXPECT_EQ(st.text("location"), "Room 1");
    EXPECT_TRUE(st.is_null("source"));
    EXPECT_EQ(conn.query_text("SELECT dtstart FROM events WHERE ics_uid = ?", "noid-" + std::to_string(noid_row)),
              "2024-01-07");
}

TEST_F(StoreMessage, BrokenMailNeverCrashes) {
    std::string deep;
    // The corpus includes 2000 nested multipart levels, 5000 sibling parts, and text with embedded
    // NUL bytes whose length is given explicitly. It also has bad encoded words and invalid UTF-8,
    // an impossible date, a 200000-character header, a body of only "=" in base64, an unclosed
    // tag, and text with no headers.
    for (int i = 0; i < 2000; ++i) deep += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\n\n--b" + std::to_string(i) + "\n";
    std::string many = "Content-Type: multipart/mixed; boundary=z\n\n";
    for (int i = 0; i < 5000; ++i) many += "--z\nContent-Type: text/plain\n\np" + std::to_string(i) + "\n";
    const std::vector<std::string> corpus = {
        "",
        std::string("From: a\0b@x\nSubject: nul\0inside\n\nbody\0more\n", 40),
        "Subject: =?utf-8?B?invalid base64?= =?unknown-charset?Q?x?= \xff\xfe\n\n\xc3\x28 invalid utf-8\n",
        "Date: Mon, 99 Foo 99999 99:99:99 +9999\nFrom: <<<@@@>>>\n\nx\n",
        "Subject: " + std::string(200000, 'x') + "\n\nlong header\n",
        deep,
        many,
        "Content-Type: text/html\nContent-Transfer-Encoding: base64\n\n" + std::string(20000, '='),
        "Content-Type: text/html\n\n<script>never closed " + std::string(20000, '<'),
        "no headers at all, just text",
    };
    std::uint32_t uid = 1;
    for (const auto& raw : corpus) {
        EXPECT_NO_THROW(put("broken", "INBOX", uid++, raw)) << raw.substr(0, 40);
    }
    // Every entry, even the empty one, is stored as its own row.
    EXPECT_EQ(conn.query_int("SELECT COUNT(*) FROM messages WHERE account = 'broken'"), static_cast<long>(corpus.size()));
    auto st = conn.prepare("SELECT subject, snippet FROM messages WHERE account = 'broken'");
    while (st.step()) {
        auto s = st.text(0);
        // Stored subjects must already be valid UTF-8, and snippets must be at most 4000 code
        // points after decoding.
        EXPECT_EQ(core::valid_utf8(s), s);
        EXPECT_LE(core::utf8_length(core::dec_body(st.text(1))), 4000u);
    }
}

}  // namespace
