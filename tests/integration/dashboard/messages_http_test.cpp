// The message endpoints through real HTTP: reading with the full text and
// the attachment list from a real Dovecot (read-only, no \Seen), downloads,
// model summaries and drafts, snooze, handled, views, search, events and
// sender preferences.
#include <thread>

#include "hygiene/sweep.h"
#include "mail_fixture.h"
#include "net/http.h"

namespace {
using namespace ostrel;
using core::Json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using B = testfakes::LlmBehavior;

// Bytes of every value, so a decoder that drops or changes one shows.
std::string binary_bytes(std::size_t n) {
    // Byte i is (7i + i/256) mod 256: 7 is odd, so every value appears once in each run of 256,
    // and the i/256 term shifts each later run; i = 1 gives 7, i = 256 gives 1.
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>((i * 7 + i / 256) & 0xff));
    return s;
}

// Standard base64 of the bytes, broken into CRLF-ended lines of 76 characters as MIME bodies use.
std::string base64_lines(const std::string& bytes) {
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out, line;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // Three bytes form a 24-bit value; bytes past the end stay 0 and only affect padded
        // positions.
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
        line += abc[(v >> 18) & 63];
        line += abc[(v >> 12) & 63];
        // With one byte left the last two characters are '=', with two left only the last is: the
        // 16,000-byte kPdf is 5,333 full groups and one byte, so it ends in "==".
        line += i + 1 < bytes.size() ? abc[(v >> 6) & 63] : '=';
        line += i + 2 < bytes.size() ? abc[v & 63] : '=';
        // 76 characters are 19 groups of four.
        if (line.size() == 76) out += line + "\r\n", line.clear();
    }
    return out + line + "\r\n";
}

// 16,000 bytes encode to 21,336 base64 characters plus line breaks, which with the 5,000-byte text
// puts the calendar part past the 20,480 bytes the store keeps.
const std::string kPdf = binary_bytes(16000);
// The decoded form of the quoted-printable part below: =C3=A9 is two UTF-8 bytes, =3D is '=', and
// the soft break "=\r\n" joins "soft" and "break".
const std::string kHtmlPage = "<html><script>alert(document.cookie)</script>caf\xC3\xA9 = softbreak</html>";

// A contract with a long text, a binary attachment whose name has spaces and
// non-ASCII letters, an HTML attachment in quoted-printable, and an invitation
// beyond the first 20,480 bytes (so only the full fetch sees it).
std::string contract_mail(const std::string& msgid) {
    // Clauses are added until the text reaches 5,000 bytes, so late clauses such as 170 appear
    // only in the full fetch.
    std::string text;
    for (int i = 0; text.size() < 5000; ++i) text += "Clause " + std::to_string(i) + " of the contract.\r\n";
    return "Message-ID: " + msgid +
           "\r\nFrom: Ann Example <ann@example.test>\r\nTo: alice@example.test\r\nSubject: Contract\r\n"
           "Date: Mon, 1 Jan 2024 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
           "--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
           text +
           "--b1\r\nContent-Type: application/pdf\r\n"
           "Content-Disposition: attachment; filename*=utf-8''na%C3%AFve%20report%202024.pdf\r\n"
           "Content-Transfer-Encoding: base64\r\n\r\n" +
           base64_lines(kPdf) +
           "--b1\r\nContent-Type: text/html; charset=utf-8; name=\"page.html\"\r\n"
           "Content-Disposition: attachment; filename=\"page.html\"\r\n"
           "Content-Transfer-Encoding: quoted-printable\r\n\r\n"
           "<html><script>alert(document.cookie)</script>caf=C3=A9 =3D soft=\r\nbreak</html>\r\n"
           "--b1\r\nContent-Type: text/calendar; method=REQUEST; charset=utf-8\r\n\r\n"
           "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:sign@example.test\r\nSUMMARY:Contract signing\r\n"
           "DTSTART:20240315T100000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n--b1--\r\n";
}

// Adds a flags lookup on the IMAP server and a download helper by row id and attachment index.
class Messages : public dashtest::MailDashboard {
  protected:
    // Walks doveadm's flag listing for the line "uid: N" and returns the line after it as that
    // message's flags.
    std::string flags_on_server(long long id) {
        const std::string want = "uid: " + std::to_string(uid_of(id));
        std::istringstream lines(dc.fetch_flags("alice", "INBOX"));
        std::string line;
        while (std::getline(lines, line))
            if (line == want) {
                std::getline(lines, line);
                return line;
            }
        return "(not found)";
    }
    httplib::Result download(long long id, const std::string& idx) {
        return get("/api/messages/" + std::to_string(id) + "/attachments/" + idx + "/download");
    }
};

// First the stored snippet is read and the attachment list is looked up once; then the full fetch
// stores the whole text and finds the invitation.
TEST_F(Messages, FullFetchIsReadOnlyStoresOnceAndDownloadsDecode) {
    const long long id = deliver(contract_mail("<contract.1@example.test>"));
    const std::string path = "/api/messages/" + std::to_string(id) + "/body";
    // Delivery stores rows as the sync does, so the attachment list is not yet set.
    ASSERT_TRUE(column(id, "attachments").empty());

    // The stored snippet only; the attachment list is looked up once and stored.
    Json first = get_json(path);
    EXPECT_EQ(first["ok"], true);
    EXPECT_EQ(first["is_full"], false);
    EXPECT_EQ(first["maybe_truncated"], true);
    EXPECT_EQ(first["subject"], "Contract");
    EXPECT_EQ(first["from_addr"], "ann@example.test");
    // Only the PDF and the HTML part are listed; the text body and the calendar part are not.
    ASSERT_EQ(first["attachments"].size(), 2u) << first.dump();
    EXPECT_EQ(first["attachments"][0]["n"], "na\xC3\xAFve report 2024.pdf");
    EXPECT_EQ(first["attachments"][1]["t"], "text/html");
    EXPECT_EQ(first["thread"], Json::array());  // a thread of one
    // The invitation lies past the stored bytes, so no event exists before the full fetch.
    EXPECT_EQ(json(client->Get("/api/events?year=2024&month=3")), Json::array());

    Json full = get_json(path + "?full=true");
    EXPECT_EQ(full["is_full"], true);
    EXPECT_EQ(full["maybe_truncated"], false);
    EXPECT_GT(full["body"].get<std::string>().size(), first["body"].get<std::string>().size());
    EXPECT_THAT(full["body"].get<std::string>(), HasSubstr("Clause 170 of the contract."));
    // The full text is stored encrypted, marked by the "enc1:" prefix.
    EXPECT_THAT(column(id, "body_full"), StartsWith("enc1:"));
    // The full fetch found the invitation, so March 2024 now holds one event linked to this row.
    auto events = json(client->Get("/api/events?year=2024&month=3"));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["summary"], "Contract signing");
    EXPECT_EQ(events[0]["msg_id"], id);

    // Read-only: the server never set \Seen.
    EXPECT_THAT(flags_on_server(id), ::testing::Not(HasSubstr("Seen")));

    // Downloads are the original bytes, never shown as the dashboard's own page. Read with
    // libcurl: httplib's client percent-decodes header values.
    struct Case {
        std::string idx, type, disposition, bytes;
    } cases[] = {
        {"0", "application/pdf", "attachment; filename*=UTF-8''na%C3%AFve%20report%202024.pdf", kPdf},
        {"1", "text/html", "attachment; filename*=UTF-8''page.html", kHtmlPage},
    };
    // The filename is always sent in the filename*=UTF-8'' form with percent-encoding, even for
    // plain names, and the sandbox policy keeps an HTML attachment from running as a dashboard
    // page.
    for (const auto& c : cases) {
        auto r = net::http_get(
            origin + "/api/messages/" + std::to_string(id) + "/attachments/" + c.idx + "/download", {},
            std::chrono::seconds(30));
        ASSERT_TRUE(r.ok()) << r.error().text;
        ASSERT_EQ(r->status, 200) << r->body.substr(0, 200);
        EXPECT_EQ(r->body, c.bytes) << c.idx;
        EXPECT_EQ(r->header("Content-Type"), c.type);
        EXPECT_EQ(r->header("Content-Disposition"), c.disposition);
        EXPECT_EQ(r->header("Content-Security-Policy"), "sandbox");
        EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff");
    }
    // Downloads also leave \Seen unset.
    EXPECT_THAT(flags_on_server(id), ::testing::Not(HasSubstr("Seen")));

    // A message without attachments stores "[]", so it is not asked again either.
    const long long plain =
        deliver("Message-ID: <plain.1@example.test>\r\nFrom: b@example.test\r\nSubject: Hi\r\n\r\nHi\r\n");
    EXPECT_EQ(get_json("/api/messages/" + std::to_string(plain) + "/body")["attachments"], Json::array());
    // "[]" marks "looked up, none found", unlike an empty column, which means not looked up yet.
    EXPECT_EQ(column(plain, "attachments"), "[]");

    // Stored once: with the server gone, the text and the lists still come from the store.
    accounts(dead_port());
    // The IMAP port now refuses connections, so the text and lists must come from body_full and
    // the stored column; "full=1" counts as true.
    Json again = get_json(path + "?full=1");
    EXPECT_EQ(again["body"], full["body"]);
    EXPECT_EQ(again["attachments"], first["attachments"]);
    EXPECT_EQ(get_json("/api/messages/" + std::to_string(plain) + "/body")["attachments"], Json::array());
}

TEST_F(Messages, AMessageMovedAwayOrAServerThatIsDown) {
    // Moving the message to Trash leaves its INBOX uid pointing at nothing.
    const long long moved = deliver(contract_mail("<moved.1@example.test>"));
    dc.doveadm({"move", "-u", "alice", "Trash", "mailbox", "INBOX", "uid", std::to_string(uid_of(moved))});
    {
        auto conn = core::db();
        // A descriptor is stored by hand so the download goes straight to the server without a
        // lookup.
        conn.run("UPDATE messages SET attachments = ? WHERE id = ?",
                 R"([{"s":"2","n":"a.pdf","t":"application/pdf","e":"base64","z":9}])", moved);
    }
    const std::string path = "/api/messages/" + std::to_string(moved);
    EXPECT_EQ(get_json(path + "/body?full=true"),
              failure("message no longer on the server (moved or deleted)"));
    // A failed full fetch stores nothing.
    EXPECT_EQ(column(moved, "body_full"), "");
    EXPECT_EQ(json(download(moved, "0")), failure("attachment no longer on the server"));

    // Down: a clear failure for the text, 500 for a download, and the server goes on.
    accounts(dead_port());
    // Delivery goes to Dovecot directly; only the dashboard's own reads hit the dead port.
    const long long unread = deliver(contract_mail("<down.1@example.test>"));
    Json down = get_json("/api/messages/" + std::to_string(unread) + "/body?full=true");
    EXPECT_EQ(down["ok"], false);
    EXPECT_THAT(down["error"].get<std::string>(), StartsWith("could not fetch from server: "));
    Json snippet_only = get_json("/api/messages/" + std::to_string(unread) + "/body");
    EXPECT_EQ(snippet_only["ok"], true);
    EXPECT_TRUE(snippet_only["attachments"].is_null());  // not looked up, nothing stored
    EXPECT_TRUE(column(unread, "attachments").empty());
    // With the server unreachable, a download is a 500 rather than the 200 failure answer given
    // when the server replies.
    auto failed = download(moved, "0");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, 500);
    EXPECT_EQ(get("/api/accounts")->status, 200);
}

// After a sweep the row names the copy in the sweep folder, so the full text
// is that message's; its old INBOX UID there belongs to another message.
TEST_F(Messages, ASweptMessageIsReadFromTheSweepFolder) {
    const long long id = deliver(
        "Message-ID: <swept.1@example.test>\r\nFrom: Deals <deals@sweep.example>\r\nTo: alice@example.test\r\n"
        "Subject: Offer\r\n\r\nThe swept offer text.\r\n");
    std::vector<testpeers::SeedMessage> decoys;
    // uid_of(id) + 1 decoys fill every uid up to the INBOX uid in the sweep folder, so the swept
    // copy lands above them and reading by the old uid would return a decoy.
    for (std::uint32_t i = 0; i <= uid_of(id); ++i)
        decoys.push_back({"Message-ID: <decoy." + std::to_string(i) +
                          "@example.test>\r\nFrom: other@example.test\r\nSubject: Decoy\r\n\r\nA decoy.\r\n"});
    dc.seed("alice", "Ostrel-swept", decoys);
    {
        auto conn = core::db();
        // Sweeping by sender moves the message and must rewrite the row's folder and uid to the
        // copy.
        sweep::sweep_account(conn, *core::find_account("alice"), {"deals@sweep.example"});
    }
    std::istringstream found(dc.doveadm(
        {"search", "-u", "alice", "mailbox", "Ostrel-swept", "header", "Message-ID", "<swept.1@example.test>"}));
    std::string guid;
    long long swept_uid = 0;
    // doveadm search prints the mailbox guid and then the uid.
    found >> guid >> swept_uid;
    EXPECT_EQ(column(id, "folder"), "Ostrel-swept");
    EXPECT_EQ(column_int(id, "uid"), swept_uid);
    Json full = get_json("/api/messages/" + std::to_string(id) + "/body?full=1");
    EXPECT_EQ(full["ok"], true) << full.dump();
    EXPECT_THAT(full["body"].get<std::string>(), HasSubstr("The swept offer text."));
}

TEST_F(Messages, BodyAndDownloadAnswers) {
    // Rows written directly: none has an empty list, spam holds an executable, nobody has an
    // unnamed descriptor on an unconfigured account, unset has no list.
    const long long none = insert({{"account", "alice"}, {"uid", 1}, {"attachments", "[]"}});
    const long long spam = insert(
        {{"account", "gone"},
         {"uid", 2},
         {"category", "spam"},
         {"attachments", R"([{"s":"2","n":"x.exe","t":"application/x-msdownload","e":"base64","z":1}])"}});
    const long long nobody = insert(
        {{"account", "gone"}, {"uid", 3}, {"attachments", R"([{"s":"2","n":"","t":"","e":"","z":1}])"}});
    const long long unset = insert({{"account", "alice"}, {"uid", 4}});
    // cut is 3,900 characters stored encrypted, short_one is 3,899 stored plain; the test expects
    // 3,900 to be flagged maybe_truncated and 3,899 not.
    const long long cut = insert({{"account", "gone"},
                                  {"uid", 5},
                                  {"snippet", core::enc_body(std::string(3900, 'x'))},
                                  {"attachments", "[]"}});
    const long long short_one =
        insert({{"account", "gone"}, {"uid", 6}, {"snippet", std::string(3899, 'x')}, {"attachments", "[]"}});
    const auto body = [&](long long id, const std::string& query = "") {
        return get_json("/api/messages/" + std::to_string(id) + "/body" + query);
    };
    // An unknown id is answered 200 with a failure body, since get_json expects 200.
    EXPECT_EQ(body(999999), failure("message not found"));
    // A spam row lists no attachments even though one is stored.
    EXPECT_EQ(body(spam)["attachments"], Json::array());
    // The full fetch needs a configured account, but the stored list is served without one.
    EXPECT_EQ(body(nobody, "?full=yes"), failure("account 'gone' not configured"));
    EXPECT_TRUE(body(nobody)["attachments"][0].is_object());  // stored, no server needed
    EXPECT_EQ(body(cut)["maybe_truncated"], true);
    EXPECT_EQ(body(cut)["body"], std::string(3900, 'x'));
    EXPECT_EQ(body(short_one)["maybe_truncated"], false);

    struct Case {
        std::string path;
        int status;
        // Null means only the status is checked.
        Json answer;  // null: only the status counts
    } cases[] = {
        {"/api/messages/999999/attachments/0/download", 200, failure("no attachments recorded")},
        {"/api/messages/" + std::to_string(unset) + "/attachments/0/download", 200,
         failure("no attachments recorded")},
        {"/api/messages/" + std::to_string(none) + "/attachments/0/download", 200,
         failure("attachment index out of range")},
        {"/api/messages/" + std::to_string(spam) + "/attachments/-1/download", 200,
         failure("attachment index out of range")},
        {"/api/messages/" + std::to_string(spam) + "/attachments/1/download", 200,
         failure("attachment index out of range")},
        {"/api/messages/" + std::to_string(nobody) + "/attachments/0/download", 200,
         failure("account not configured")},
        {"/api/messages/" + std::to_string(spam) + "/attachments/0x0/download", 422, nullptr},
        {"/api/messages/" + std::to_string(spam) + "/attachments/0.0/download", 422, nullptr},
        {"/api/messages/" + std::to_string(spam) + "/attachments/%30/download", 200,
         failure("account not configured")},
        {"/api/messages/" + std::to_string(spam) + "/attachments/../download", 422, nullptr},
        {"/api/messages/" + std::to_string(spam) + "/attachments/0%2f..%2f1/download", 404, nullptr},
        {"/api/messages/" + std::to_string(spam) + "/attachments//download", 404, nullptr},
        {"/api/messages/abc/body", 422, nullptr},
        {"/api/messages/1e3/body", 422, nullptr},
        {"/api/messages/1/body?full=maybe", 422, nullptr},
    };
    // "-1" and "1" are out of range for a one-entry list; "0x0", "0.0", ".." and "1e3" are not
    // integers (422); "%30" is the encoded digit 0 and reaches the account check; an encoded slash
    // or empty segment does not match the route (404).
    for (const auto& c : cases) {
        auto r = get(c.path);
        ASSERT_TRUE(r) << c.path;
        EXPECT_EQ(r->status, c.status) << c.path << ": " << r->body;
        if (!c.answer.is_null()) {
            EXPECT_EQ(json(r), c.answer) << c.path;
        }
    }
}

// Descriptors come from the server's BODYSTRUCTURE: a missing name or type has a default,
// and a type that is not a plain type/subtype never reaches the headers.
TEST_F(Messages, DownloadNamesAndTypesFromTheDescriptor) {
    // The descriptors are replaced: indexes 0 and 1 are empty objects, 2 and 3 both point at
    // section "3", the HTML part, so each download returns kHtmlPage.
    const long long id = deliver(contract_mail("<unnamed.1@example.test>"));
    {
        auto conn = core::db();
        conn.run("UPDATE messages SET attachments = ? WHERE id = ?",
                 Json::array({Json::object(),
                              Json::object(),
                              {{"s", "3"}, {"n", ""}, {"t", ""}, {"e", "QUOTED-PRINTABLE"}, {"z", 1}},
                              {{"s", "3"},
                               {"n", "x.html"},
                               {"t", "text/html\r\nX-Injected: 1"},
                               {"e", "quoted-printable"}}})
                     .dump(),
                 id);
    }
    struct Case {
        std::string idx, disposition, type;
    } cases[] = {
        {"2", "attachment; filename*=UTF-8''attachment-2", "application/octet-stream"},
        {"3", "attachment; filename*=UTF-8''x.html", "application/octet-stream"},
    };
    for (const auto& c : cases) {
        auto r = download(id, c.idx);
        ASSERT_EQ(r->status, 200) << r->body;
        EXPECT_EQ(r->get_header_value("Content-Disposition"), c.disposition);
        EXPECT_EQ(r->get_header_value("Content-Type"), c.type);
        EXPECT_FALSE(r->has_header("X-Injected"));
        EXPECT_EQ(r->body, kHtmlPage);
    }
}

// Message i is dated day i/2 + 1 at hour 10 + i: i = 0 is 2024-05-01T10, i = 9 is 2024-05-05T19;
// only the last eight, i = 2 to 9, go to the model.
TEST_F(Messages, ThreadSummaryOfTheLastEightThroughTheModel) {
    std::vector<long long> ids;
    for (int i = 0; i < 10; ++i)
        ids.push_back(insert(
            {{"account", "alice"},
             {"uid", 100 + i},
             {"thread_id", "<t@x>"},
             {"folder", i == 9 ? "Sent" : "INBOX"},
             {"from_name", i == 8 ? "" : "Ann"},
             {"from_addr", "ann@example.test"},
             {"subject", "Plan"},
             {"date_utc", "2024-05-0" + std::to_string(i / 2 + 1) + "T1" + std::to_string(i) + ":00:00Z"},
             {"snippet", core::enc_body("text " + std::to_string(i) + std::string(2000, '.'))}}));
    // A copy in the same thread from another account, marked dup_of the first; the count of 10
    // shows it is left out.
    insert({{"account", "other"},
            {"uid", 200},
            {"thread_id", "<t@x>"},
            {"dup_of", ids[0]},
            {"subject", "copy"}});
    // The fake model returns this queued answer to the next request.
    llm.push(B::answer("They agreed on the plan."));
    Json r = post("/api/messages/" + std::to_string(ids[0]) + "/thread_summary");
    EXPECT_EQ(r, (Json{{"ok", true}, {"summary", "They agreed on the plan."}, {"messages", 10}}));

    auto sent = llm.requests();
    ASSERT_EQ(sent.size(), 1u);
    // No response format and temperature 0: the model is asked for plain text.
    EXPECT_FALSE(sent[0].has_response_format);
    EXPECT_EQ(sent[0].json["temperature"], 0);
    EXPECT_EQ(
        sent[0].json["messages"][0]["content"],
        "Summarize this email conversation for the reader (their own messages are marked ME) in 3-5 short "
        "plain sentences: what it's about, where it stands, and what \xE2\x80\x94 if anything \xE2\x80\x94 "
        "the "
        "reader still needs to do. Answer in English.");
    // The user text is "Subject: ..." and then, per message, "name on date-to-the-minute:" and its
    // text, separated by "\n---\n"; i = 8 has no name, so its address is shown, and i = 9 is in
    // Sent, so it is "ME".
    const std::string user = sent[0].json["messages"][1]["content"];
    EXPECT_THAT(user, StartsWith("Subject: Plan\n\nAnn on 2024-05-02T12:00:\ntext 2"));
    EXPECT_THAT(user, HasSubstr("\n---\nann@example.test on 2024-05-05T18:00:\ntext 8"));
    EXPECT_THAT(user, HasSubstr("\n---\nME on 2024-05-05T19:00:\ntext 9"));
    EXPECT_EQ(user.find("text 1."), std::string::npos);
    // Each snippet is "text N" plus 2,000 dots; cut to 1,500 characters, "text 2" (6 characters)
    // leaves 1,494 dots.
    EXPECT_EQ(user.find(std::string(1495, '.')), std::string::npos);  // each text cut to 1,500 characters
    EXPECT_NE(user.find(std::string(1494, '.')), std::string::npos);

    // The body view lists the thread without the copy.
    EXPECT_EQ(get_json("/api/messages/" + std::to_string(ids[0]) + "/body")["thread"].size(), 10u);

    const long long alone =
        insert({{"account", "alice"}, {"uid", 300}, {"subject", "Solo"}, {"from_addr", "b@x"}});
    // An empty answer is a failure; the lone message without date or snippet still sends "b@x on
    // :".
    llm.push(B::answer(""));
    EXPECT_EQ(post("/api/messages/" + std::to_string(alone) + "/thread_summary"),
              failure("the AI did not answer \xE2\x80\x94 check AI settings"));
    EXPECT_EQ(llm.requests().back().json["messages"][1]["content"], "Subject: Solo\n\nb@x on :\n");
    EXPECT_EQ(post("/api/messages/999999/thread_summary"), failure("message not found"));
}

// The draft is stored encrypted; a second call returns it with cached: true and no model request,
// while force regenerates; "on" counts as true.
TEST_F(Messages, ReplyDraftIsStoredAndReusedUnlessForced) {
    const long long id = insert({{"account", "alice"},
                                 {"uid", 1},
                                 {"from_addr", "ann@example.test"},
                                 {"subject", "Lunch?"},
                                 {"snippet", "Lunch on Friday?"}});
    const std::string path = "/api/messages/" + std::to_string(id) + "/draft";
    llm.push(B::answer("Friday works."));
    EXPECT_EQ(post(path), (Json{{"ok", true}, {"draft", "Friday works."}}));
    EXPECT_THAT(column(id, "draft"), StartsWith("enc1:"));
    EXPECT_EQ(post(path), (Json{{"ok", true}, {"draft", "Friday works."}, {"cached", true}}));
    EXPECT_EQ(llm.requests().size(), 1u);
    llm.push(B::answer("Friday at noon."));
    EXPECT_EQ(post(path + "?force=true"), (Json{{"ok", true}, {"draft", "Friday at noon."}}));
    // With the fake stopped the model cannot be reached.
    llm.stop();
    EXPECT_EQ(post(path + "?force=on"),
              failure("the AI did not return a draft \xE2\x80\x94 check AI settings"));
    EXPECT_EQ(post("/api/messages/999999/draft"), failure("message not found"));
}

TEST_F(Messages, SnoozeIsClampedAndListed) {
    const long long id = insert({{"account", "alice"},
                                 {"uid", 1},
                                 {"subject", "later"},
                                 {"importance", 4},
                                 {"category", "client"},
                                 {"date_utc", core::utcnow()}});
    struct Case {
        std::string days;
        long long seconds;
    } cases[] = {{"0", 8640}, {"-3", 8640}, {"365", 60 * 86400}, {"1.5", 129600}, {"\"2\"", 2 * 86400}};
    for (const auto& c : cases) {
        const long long before = core::unix_now();
        Json r = post("/api/messages/" + std::to_string(id) + "/snooze", R"({"days": )" + c.days + "}");
        const long long after = core::unix_now();
        const auto until = core::parse_utc(r["until"].get<std::string>());
        ASSERT_TRUE(until) << r.dump();
        // The bounds allow for the clock moving between the request and the check.
        EXPECT_GE(*until, before + c.seconds) << c.days;
        EXPECT_LE(*until, after + c.seconds) << c.days;
        // The stored time is exactly the string returned.
        EXPECT_EQ(column(id, "snoozed_until"), r["until"]);
    }
    auto list = get_json("/api/snoozed");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["id"], id);
    // A snoozed message leaves the queue; unsnoozing brings it back.
    EXPECT_EQ(get_json("/api/attention"), Json::array());
    EXPECT_EQ(post("/api/messages/" + std::to_string(id) + "/unsnooze"), (Json{{"ok", true}}));
    EXPECT_EQ(get_json("/api/snoozed"), Json::array());
    EXPECT_EQ(get_json("/api/attention").size(), 1u);
    // No check that the message exists.
    EXPECT_EQ(post("/api/messages/999999/snooze", R"({"days": 1})")["ok"], true);
    EXPECT_EQ(post_json("/api/messages/1/snooze", R"({"days": "soon"})")->status, 422);
    EXPECT_EQ(post_json("/api/messages/1/snooze", R"({})")->status, 422);
}

// Two tabs on one message: every order ends handled, once, copies included.
TEST_F(Messages, TwoTabsOnTheSameMessageStayConsistent) {
    // One template for two messages that differ only by uid.
    const Json row = {{"account", "alice"},
                      {"subject", "Invoice"},
                      {"importance", 4},
                      {"category", "money"},
                      {"date_utc", core::utcnow()}};
    Json a = row, b = row;
    a["uid"] = 1;
    b["uid"] = 2;
    const long long first = insert(a), second = insert(b);
    const long long copy = insert({{"account", "other"}, {"uid", 1}, {"dup_of", first}});

    // A second client stands for a second tab, posting handled at the same time as the main one.
    httplib::Client other("127.0.0.1", server->port());
    Json answers[2];
    std::thread tab([&] {
        auto r = other.Post(("/api/messages/" + std::to_string(first) + "/handled").c_str(),
                            {{"Origin", origin}}, "", "text/plain");
        // A failed request leaves null, which fails the equality below.
        answers[1] = r ? json(r) : Json();
    });
    answers[0] = post("/api/messages/" + std::to_string(first) + "/handled");
    tab.join();
    EXPECT_EQ(answers[0], (Json{{"ok", true}}));
    EXPECT_EQ(answers[1], (Json{{"ok", true}}));
    const std::string when = column(first, "handled_at");
    ASSERT_TRUE(core::parse_utc(when)) << when;
    // The copy gets the same handled time as its original.
    EXPECT_EQ(column(copy, "handled_at"), when);
    EXPECT_EQ(post("/api/messages/" + std::to_string(first) + "/handled"), (Json{{"ok", true}}));
    EXPECT_EQ(column(first, "handled_at"), when);  // set once

    // One tab snoozes, the other marks it done: it stays out of the queue when it wakes.
    post("/api/messages/" + std::to_string(second) + "/snooze", R"({"days": 1})");
    // Snooze, then handled, then unsnooze: the handled mark keeps it out of the queue.
    post("/api/messages/" + std::to_string(second) + "/handled");
    post("/api/messages/" + std::to_string(second) + "/unsnooze");
    EXPECT_EQ(get_json("/api/attention"), Json::array());
    EXPECT_FALSE(column(second, "handled_at").empty());
}

TEST_F(Messages, SavedViewsUpsertByTrimmedName) {
    // Names are trimmed, so "  Work\t" updates the same view and keeps its id and created_at.
    EXPECT_EQ(post("/api/views", R"({"name": "Work", "query": "contract"})"), (Json{{"ok", true}}));
    auto first = get_json("/api/views");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(post("/api/views", R"({"name": "  Work\t", "query": "invoice", "account": "alice"})"),
              (Json{{"ok", true}}));
    // A 70-character name is stored cut to 60.
    post("/api/views", R"({"name": ")" + std::string(70, 'z') + R"("})");
    post("/api/views", R"({"name": "Alpha"})");
    auto views = get_json("/api/views");
    // The expected order is Alpha, Work, then the long name; fields not given are stored as "".
    ASSERT_EQ(views.size(), 3u);
    EXPECT_EQ(views[0]["name"], "Alpha");
    EXPECT_EQ(views[0]["query"], "");
    EXPECT_EQ(views[1]["name"], "Work");
    EXPECT_EQ(views[1]["query"], "invoice");
    EXPECT_EQ(views[1]["account"], "alice");
    EXPECT_EQ(views[1]["category"], "");
    EXPECT_EQ(views[1]["id"], first[0]["id"]);
    EXPECT_EQ(views[1]["created_at"], first[0]["created_at"]);
    EXPECT_EQ(views[2]["name"], std::string(60, 'z'));

    // The id's JSON text is the number itself, so it forms the path.
    EXPECT_EQ(client->Delete(("/api/views/" + views[0]["id"].dump()).c_str())->status, 200);
    // Deleting an unknown id still answers ok.
    EXPECT_EQ(json(client->Delete("/api/views/999999")), (Json{{"ok", true}}));
    EXPECT_EQ(client->Delete("/api/views/Work")->status, 422);
    EXPECT_EQ(get_json("/api/views").size(), 2u);
    EXPECT_EQ(post_json("/api/views", R"({"name": 5})")->status, 422);
}

TEST_F(Messages, SearchTable) {
    // A shared static uid keeps rows distinct; category client unless extra overrides it.
    const auto add = [&](const std::string& subject, const std::string& date,
                         const Json& extra = Json::object()) {
        static int uid = 0;
        Json row = {{"account", "alice"},
                    {"uid", ++uid},
                    {"subject", subject},
                    {"date_utc", date},
                    {"from_addr", "ann@example.test"},
                    {"category", "client"}};
        for (auto& [k, v] : extra.items()) row[k] = v;
        return insert(row);
    };
    // Dates straddle the end of May by seconds, to test the before and after bounds.
    const long long both = add("quarterly invoice", "2024-05-31T23:59:58Z");
    add("invoice overdue", "2024-05-31T23:59:59Z", {{"account", "work"}});
    add("quarterly report", "2024-06-01T00:00:00Z", {{"attachments", R"([{"s":"2"}])"}});
    const long long copy = add("quarterly invoice copy", "2024-05-01T00:00:00Z");
    {
        auto conn = core::db();
        // Marked as a copy, this row must not appear in any result.
        conn.run("UPDATE messages SET dup_of = ? WHERE id = ?", both, copy);
    }
    add("newsletter invoice", "2024-04-01T00:00:00Z", {{"category", "newsletter"}});

    const auto subjects = [&](const std::string& query) {
        std::vector<std::string> out;
        for (auto& hit : get_json("/api/search?" + query)) out.push_back(hit["subject"]);
        return out;
    };
    using V = std::vector<std::string>;
    struct Case {
        std::string query;
        V want;
    } cases[] = {
        {"q=%22%22%22", {}},  // only double quotes
        {"q=%20%20", {}},
        {"q=invoice", {"invoice overdue", "quarterly invoice", "newsletter invoice"}},  // newest first
        {"q=quarterly%20invoice", {"quarterly invoice"}},                               // both words
        {"q=%22quarterly%20invoice%22", {"quarterly invoice"}},
        {"q=invoice%20OR%20report", {}},  // no operators: three words
        {"q=quart*", {}},                 // no prefix queries either
        {"q=(invoice", {"invoice overdue", "quarterly invoice", "newsletter invoice"}},
        {"q=...", {}},
        {"q=ann%40example.test%20report", {"quarterly report"}},  // sender address is indexed
        {"q=invoice&before=2024-05-31", {"quarterly invoice", "newsletter invoice"}},
        {"q=invoice&before=2024-05-31T23:59:59Z", {"quarterly invoice", "newsletter invoice"}},
        {"q=quarterly&after=2024-06-01", {"quarterly report"}},
        {"q=invoice&account=work", {"invoice overdue"}},
        {"q=invoice&category=newsletter", {"newsletter invoice"}},
        {"q=invoice&account=&category=", {"invoice overdue", "quarterly invoice", "newsletter invoice"}},
        {"q=quarterly&has_attach=1", {"quarterly report"}},
    };
    // Both before forms give the same hits: the 23:59:58 row is kept and the 23:59:59 row is not;
    // after=2024-06-01 keeps the row at exactly midnight; empty account and category mean no
    // filter.
    for (const auto& c : cases) EXPECT_EQ(subjects(c.query), c.want) << c.query;
    // q is required, and has_attach must be a boolean.
    EXPECT_EQ(get("/api/search")->status, 422);
    EXPECT_EQ(get("/api/search?q=x&has_attach=perhaps")->status, 422);
}

TEST_F(Messages, EventsOfAMonth) {
    auto conn = core::db();
    // dtstart values come in several forms; the month filter must keep 2024-12-31T23:59 in
    // December and 2024-11-30T23:59 out of it.
    for (const char* start :
         {"2024-11-30T23:59", "2024-12-01", "2024-12-31T23:59", "2025-01-01", "2024-02-10"})
        conn.run("INSERT INTO events(account, ics_uid, summary, dtstart) VALUES ('alice', ?, ?, ?)", start,
                 start, start);
    // Closed before the requests so the server reads committed rows.
    conn.close();
    const auto starts = [&](const std::string& query) {
        std::vector<std::string> out;
        for (auto& e : get_json("/api/events?" + query)) out.push_back(e["dtstart"]);
        return out;
    };
    EXPECT_EQ(starts("year=2024&month=12"), (std::vector<std::string>{"2024-12-01", "2024-12-31T23:59"}));
    EXPECT_EQ(starts("year=2025&month=1"), (std::vector<std::string>{"2025-01-01"}));
    EXPECT_EQ(starts("year=2024&month=2"), (std::vector<std::string>{"2024-02-10"}));
    // Both year and month are required and must be integers.
    for (const char* bad : {"year=2024", "month=1", "year=2024&month=jan", "year=2024.5&month=1"})
        EXPECT_EQ(get(std::string("/api/events?") + bad)->status, 422) << bad;
}

TEST_F(Messages, SenderPrefsRewriteTheVipList) {
    testsupport::write_file(
        root() / "config/alerts.yaml",
        "vip_senders:\n  - Boss@Example.com\n  - example.org\nalert_categories:\n  - security\n");
    const auto vips = [] { return core::load_yaml("alerts.yaml")["vip_senders"]; };
    // vip appends the trimmed lowercase address once; mute removes a matching entry regardless of
    // case; clear removes it; an empty address or unknown pref leaves the list unchanged.
    struct Case {
        std::string body;
        Json answer;
        Json vip_list;
    } cases[] = {
        {R"({"addr": "  Ann@Example.COM ", "pref": "vip"})",
         {{"ok", true}, {"pref", "vip"}},
         {"Boss@Example.com", "example.org", "ann@example.com"}},
        {R"({"addr": "boss@example.COM", "pref": "mute"})",
         {{"ok", true}, {"pref", "mute"}},
         {"example.org", "ann@example.com"}},
        {R"({"addr": "ann@example.com", "pref": "vip"})",
         {{"ok", true}, {"pref", "vip"}},
         {"example.org", "ann@example.com"}},
        {R"({"addr": "ANN@example.com", "pref": "clear"})",
         {{"ok", true}, {"pref", "clear"}},
         {"example.org"}},
        {R"({"addr": "   ", "pref": "vip"})", failure("bad request"), {"example.org"}},
        {R"({"addr": "x@y", "pref": "block"})", failure("bad request"), {"example.org"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(post("/api/senders/pref", c.body), c.answer) << c.body;
        EXPECT_EQ(vips(), c.vip_list) << c.body;
    }
    // Rewriting the list keeps the other keys of alerts.yaml.
    EXPECT_EQ(core::load_yaml("alerts.yaml")["alert_categories"], Json::array({"security"}));
    post("/api/senders/pref", R"({"addr": "zed@x.test", "pref": "vip"})");
    auto prefs = get_json("/api/senders/prefs");
    ASSERT_EQ(prefs.size(), 2u);
    EXPECT_EQ(prefs[0]["sender_addr"], "zed@x.test");  // newest first
    // Only two preferences remain: ann's was cleared, and addresses are stored lowercase.
    EXPECT_EQ(prefs[1], (Json{{"sender_addr", "boss@example.com"},
                              {"pref", "mute"},
                              {"created_at", prefs[1]["created_at"]}}));
    EXPECT_EQ(post_json("/api/senders/pref", R"({"addr": 5, "pref": "vip"})")->status, 422);
    EXPECT_EQ(post_json("/api/senders/pref", R"({"addr": "a@b"})")->status, 422);
}

TEST_F(Messages, VipSuggestionsArePeopleAnsweredTwice) {
    testsupport::write_file(root() / "config/alerts.yaml", "vip_senders:\n  - Partner.example\n");
    // Rows default to category personal in the default folder; extra overrides a field.
    const auto add = [&](const std::string& from, const std::string& name, int replied,
                         const Json& extra = Json::object()) {
        static int uid = 0;
        Json row = {{"account", "alice"}, {"uid", ++uid},       {"from_addr", from},
                    {"from_name", name},  {"replied", replied}, {"category", "personal"}};
        for (auto& [k, v] : extra.items()) row[k] = v;
        insert(row);
    };
    // Cleo's mixed-case and lowercase rows count as one sender: 4 messages, 3 replied, with "Cleo
    // B" expected as the name.
    for (int i = 0; i < 3; ++i) add("Cleo@Friends.test", i == 1 ? "Cleo B" : "Cleo", 1);
    add("cleo@friends.test", "", 0);
    for (int i = 0; i < 2; ++i) add("dan@x.test", "Dan", 1, {{"category", "client"}});
    // Left out are a single reply, a VIP domain matched regardless of case, a sender with a
    // preference, newsletters and Sent mail; Dan in category client is kept.
    add("once@x.test", "Once", 1);
    for (int i = 0; i < 2; ++i) add("eve@partner.example", "Eve", 1);  // a VIP domain
    for (int i = 0; i < 2; ++i) add("muted@x.test", "M", 1);           // has a preference
    for (int i = 0; i < 2; ++i) add("news@x.test", "N", 1, {{"category", "newsletter"}});
    for (int i = 0; i < 2; ++i) add("sent@x.test", "S", 1, {{"folder", "Sent"}});
    {
        auto conn = core::db();
        conn.run("INSERT INTO sender_prefs(sender_addr, pref) VALUES ('muted@x.test', 'mute')");
    }
    EXPECT_EQ(get_json("/api/senders/suggest_vips"),
              Json::parse(R"([{"addr": "cleo@friends.test", "name": "Cleo B", "msgs": 4, "replied": 3},
                              {"addr": "dan@x.test", "name": "Dan", "msgs": 2, "replied": 2}])"));
}

}  // namespace
