// The backlog job against a real Dovecot, the model fake and the Telegram
// fake: in-process for the passes and the report, and as `ostrel --job
// backlog` killed with SIGKILL at several points for the resume.
#include <gmock/gmock.h>
#include <signal.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "../fetch/fetch_fixture.h"
#include "fakes/llm/fake_llm.h"
#include "fakes/telegram/fake_telegram.h"
#include "hygiene/backlog.h"
#include "peers/dovecot.h"

namespace {
using namespace fetchtest;
using namespace ostrel;
using ::testing::HasSubstr;
using testfakes::FakeLlm;
using testfakes::FakeTelegram;
using testfakes::LlmBehavior;

// Formats the current UTC time as a Date header value, for mail that must count as arriving today.
std::string now_header() {
    std::time_t t = std::time(nullptr);
    char buf[64];
    // gmtime is used and the zone is written as +0000, so the header and the value agree.
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", std::gmtime(&t));
    return buf;
}

// An empty `from` leaves out the From header entirely. The id is wrapped as <id@x>.
std::string msg(const std::string& id, const std::string& from, const std::string& subject,
                const std::string& date = "Mon, 1 Jan 2024 10:00:00 +0000", const std::string& extra = "") {
    return "Message-ID: <" + id + "@x>\r\n" + (from.empty() ? "" : "From: " + from + "\r\n") +
           "To: me@example.test\r\nSubject: " + subject + "\r\nDate: " + date + "\r\n" + extra + "\r\nbody\r\n";
}

// The default model answer, used for every request not scripted with push().
constexpr const char* kTriage = R"({"category":"newsletter","importance":1,"needs_reply":false,"summary":"Promo."})";

// A mailbox of `total` old messages from twelve senders (sender k gets every
// 12th message), plus `fresh` unread messages of today from one more sender.
// With `unread_sender`, sender 3 leaves nine in ten of its mail unread (the
// server dates seeded mail today, so pass B pulls those in too).
std::vector<testpeers::SeedMessage> mailbox(int total, int fresh, bool unread_sender) {
    // Worked numbers for total 2995: sender k gets the indices i ≡ k mod 12. So 2995 = 12·249 + 7
    // gives senders 0 to 6 250 messages each and senders 7 to 11 249 each.
    std::vector<testpeers::SeedMessage> out;
    for (int i = 0; i < total; ++i) {
        int k = i % 12;
        std::string from = k == 0 ? "Big News <Big@News.Example>" : "s" + std::to_string(k) + "@senders.example";
        // The List-Unsubscribe header is folded over two lines. Its second link carries the index,
        // so the tests can tell which message's header was kept.
        std::string extra = k == 0 ? "List-Unsubscribe: <mailto:u@news.example>,\r\n <https://news.example/u?i=" +
                                         std::to_string(i) + ">\r\n"
                                   : "";
        // The subject is an RFC 2047 encoded word. The tests expect it decoded as "Grüße" followed
        // by the index.
        out.push_back({msg("m" + std::to_string(i), from, "=?utf-8?q?Gr=C3=BC=C3=9Fe?= " + std::to_string(i),
                           "Mon, 1 Jan 2024 10:00:00 +0000", extra),
                       !unread_sender || k != 3 || i % 120 == 3});
    }
    // Fresh mail carries today's date and the default second field. These are the messages pass B
    // downloads when no sender is left unread.
    for (int i = 0; i < fresh; ++i)
        out.push_back({msg("f" + std::to_string(i), "fresh@new.example", "today " + std::to_string(i), now_header())});
    return out;
}

// Adds a fake model and a fake Telegram to the sync fixture. The Telegram API URL points at the
// fake, and settings.yaml points the model at the fake model.
class Backlog : public SyncTest {
  protected:
    FakeLlm llm;
    FakeTelegram tg;
    testsupport::EnvGuard api{"OSTREL_TELEGRAM_API_URL", tg.base_url()};
    testsupport::EnvGuard token{"TELEGRAM_BOT_TOKEN", "123:secret"};
    testsupport::EnvGuard chat{"TELEGRAM_CHAT_ID", "42"};

    void SetUp() override {
        SyncTest::SetUp();
        testsupport::write_file(tmp.path() / "root/config/settings.yaml",
                                "llm:\n  base_url: " + llm.base_url() + "\n  model: m\n  timeout_s: 10\n");
        // Every model call that is not scripted answers with the triage JSON.
        llm.set_default(LlmBehavior::answer(kTriage));
    }
    // backlog::main is given no Account, so the account is written to accounts.yaml, replacing any
    // earlier one. Declaring this overload also hides SyncTest::account inside the derived class.
    void account(testpeers::Dovecot& dc, const std::string& user) {
        testsupport::write_file(tmp.path() / "root/config/accounts.yaml",
                                "accounts:\n  - name: " + user + "\n    email: " + user +
                                    "@example.test\n    host: 127.0.0.1\n    port: " + std::to_string(dc.plain_port()) +
                                    "\n    username: " + user + "\n");
        passwords.push_back(std::make_unique<testsupport::EnvGuard>(core::password_var(user), "pw"));
    }
    // Reads the report file that backlog::main writes under the data folder.
    std::string report() { return testsupport::read_file(tmp.path() / "root/data/reports/backlog_report.md"); }
};

// 2995 old, 4 fresh and 2 sender-less messages make 3001 headers. The 12 senders plus the fresh
// sender make 13. The two messages without an address are left out of sender_stats, hence SUM(cnt)
// = 2999.
TEST_F(Backlog, PassesReportAndSummary) {
    testpeers::DovecotOptions o;
    o.users = {{"bk", "pw"}};
    testpeers::Dovecot dc(o);
    // Sender 3 has 250 messages, i = 3, 15, …, 2991. Only i = 3, 123, …, 2883 are seen, 25 of
    // them, which leaves 225 unread.
    auto box = mailbox(2995, 4, true);
    // One message has no From header, and one has a group address with no mailbox.
    box.push_back({msg("nofrom", "", "no sender")});
    box.push_back({msg("group", "undisclosed-recipients:;", "group only")});
    dc.seed("bk", "INBOX", box);
    account(dc, "bk");
    // Batch 1 (the ten biggest senders): odd case kept, an unknown class dropped. Batch 2: garbage.
    llm.push(LlmBehavior::answer(R"({"big@news.example":"Newsletter","s3@senders.example":"notification",)"
                                 R"("s1@senders.example":"bulk","s2@senders.example":7})"));
    // The second batch holds senders 11 to 13. A reply that is not JSON leaves those three
    // unclassified instead of failing the job.
    llm.push(LlmBehavior::answer("I would rather not"));

    ASSERT_EQ(backlog::main({"ostrel"}), 0);

    // CAST AS TEXT makes every column compare as a string. "-" stands for no row or a NULL value.
    auto stat = [&](const std::string& addr, const char* col) {
        return conn.query_text(std::string("SELECT CAST(") + col + " AS TEXT) FROM sender_stats WHERE sender_addr = ?",
                               addr)
            .value_or("-");
    };
    EXPECT_EQ(stat("big@news.example", "cnt"), "250");
    EXPECT_EQ(stat("big@news.example", "classification"), "newsletter");
    EXPECT_EQ(stat("big@news.example", "list_unsubscribe"),
              "<mailto:u@news.example>, <https://news.example/u?i=2988>");  // the latest, unfolded
    // The first three subjects of the sender are kept as a JSON array of decoded text.
    EXPECT_EQ(stat("big@news.example", "sample_subjects"), R"(["Grüße 0","Grüße 12","Grüße 24"])");
    EXPECT_EQ(stat("s3@senders.example", "unread"), "225");
    EXPECT_EQ(stat("s3@senders.example", "classification"), "notification");
    EXPECT_EQ(stat("s1@senders.example", "classification"), "-");  // "bulk"
    EXPECT_EQ(stat("s2@senders.example", "classification"), "-");  // not a text
    EXPECT_EQ(stat("s9@senders.example", "classification"), "-");   // the garbage batch
    EXPECT_EQ(stat("fresh@new.example", "cnt"), "4");                // pulled by pass B, counted once
    EXPECT_EQ(count("SELECT SUM(cnt) FROM sender_stats"), 2999);
    // 231 is 225 from s3, plus 4 fresh, plus the 2 sender-less messages. The 2 are downloaded and
    // summarized but not counted in sender_stats, which is why the report shows 229 unread.
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE summarized_at IS NOT NULL"), 231);
    EXPECT_EQ(count("SELECT COUNT(*) FROM backlog_state WHERE pass_a_done = 1 AND pass_b_done = 1"), 1);

    auto lines = log_lines();
    // Pass A writes just one "scanned" progress line for 3001 headers.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("scanned") != l.npos; }),
              1);
    // Senders are classified ten per request, so 13 senders need two batches. Download progress
    // appears at 200 and at the end.
    EXPECT_THAT(lines, ::testing::IsSupersetOf({"[bk] scanned 2500/3001 headers (13 senders so far)",
                                                "[bk] pass A done: 3001 msgs, 13 senders",
                                                "[bk] classifying top 13 senders with the AI...",
                                                "[bk] classifying senders 1-10 of 13",
                                                "[bk] classifying senders 11-13 of 13",
                                                "[bk] downloading 231 unread message(s) for AI analysis...",
                                                "[bk] downloaded 200/231", "[bk] downloaded 231/231",
                                                "[bk] pass B queued 231 unread msgs for summarization"}));
    // The model saw the sender lines with their sample subjects.
    auto first = llm.requests().at(0).json["messages"];
    EXPECT_EQ(first[0]["content"], std::string(backlog::SENDER_PROMPT));
    // Each sender line gives the count, the unread count and the sample subjects.
    EXPECT_THAT(first[1]["content"].get<std::string>(),
                ::testing::StartsWith("big@news.example (250 msgs, 0 unread) subjects: Grüße 0, Grüße 12, Grüße 24\n"));

    std::string text = report();
    // Only the year's leading digits are checked, since the timestamp changes between runs.
    EXPECT_THAT(text, ::testing::StartsWith("# State of Your Email\n_generated 20"));
    EXPECT_THAT(text, HasSubstr("\n\n| account | messages | unread | senders | size (MB) |\n|---|---|---|---|---|\n"
                                "| bk | 2999 | 229 | 13 | "));
    EXPECT_THAT(text, HasSubstr(" |\n\n## Top senders (all accounts)\n"
                                "- **big@news.example** (bk): 250 msgs, 0 unread — newsletter\n"));
    EXPECT_THAT(text, HasSubstr("- **fresh@new.example** (bk): 4 msgs, 4 unread — unclassified\n"));
    EXPECT_THAT(text, HasSubstr("\n## Unsubscribe / cleanup candidates\n"
                                "- **big@news.example** (bk): 250 msgs, 0 unread, newsletter\n"
                                "- **s3@senders.example** (bk): 250 msgs, 225 unread, notification\n\n"
                                "_Full interactive view: Ostrel dashboard > Senders / Unsubscribe center_"));
    // The report ends with no trailing newline.
    EXPECT_NE(text.back(), '\n');
    auto sent = tg.requests("sendMessage");
    ASSERT_EQ(sent.size(), 1u);
    // The Telegram text has one line per account, then the number of unsubscribe candidates.
    EXPECT_EQ(sent[0].param("text"), "📊 *State of Your Email*\nbk: 2999 msgs, 229 unread\n\n"
                                     "🧹 2 unsubscribe candidates — review in the dashboard");
    EXPECT_EQ(sent[0].param("parse_mode"), "MarkdownV2");

    // A second run fetches nothing and rewrites the report.
    std::size_t from = log_text().size();
    std::size_t asked = llm.requests().size();
    ASSERT_EQ(backlog::main({"ostrel"}), 0);
    // The second run logs nothing for [bk], calls no model, and still sends a Telegram summary.
    EXPECT_THAT(log_lines(from), ::testing::Not(::testing::Contains(HasSubstr("[bk]"))));
    EXPECT_EQ(llm.requests().size(), asked);
    EXPECT_EQ(tg.requests("sendMessage").size(), 2u);
}

TEST_F(Backlog, CandidatesAndAnEmptyReport) {
    // Each row pins one boundary of the candidate rule. `candidate` is what the rule must answer.
    struct Row {
        const char* addr;
        int cnt, unread;
        const char* cls;
        bool candidate;
    };
    const std::vector<Row> rows = {
        {"nine@x", 10, 9, "notification", true},    // 0.9 > 0.8
        {"eight@x", 10, 8, "notification", false},  // 0.8 is not above 0.8
        {"few@x", 4, 4, "newsletter", false},       // fewer than 5
        {"spam@x", 5, 0, "spam", true},
        {"human@x", 50, 50, "human", false},
    };
    for (const auto& r : rows)
        conn.run("INSERT INTO sender_stats(account, sender_addr, cnt, unread, classification) VALUES ('a', ?, ?, ?, ?)",
                 r.addr, r.cnt, r.unread, r.cls);
    // Only nine@x and spam@x qualify, and they come back in that order.
    auto got = backlog::unsub_candidates(conn);
    std::vector<std::string> addrs;
    for (const auto& c : got) addrs.push_back(c.sender_addr);
    EXPECT_EQ(addrs, (std::vector<std::string>{"nine@x", "spam@x"}));

    // With sender_stats emptied, --report-only writes a report with only the headings and the
    // table header.
    conn.exec("DELETE FROM sender_stats");
    ASSERT_EQ(backlog::main({"ostrel", "--report-only"}), 0);
    std::string text = report();
    // Compares everything after the line holding the timestamp.
    EXPECT_EQ(text.substr(text.find('\n', text.find("_generated")) + 1),
              "\n| account | messages | unread | senders | size (MB) |\n|---|---|---|---|---|\n\n"
              "## Top senders (all accounts)\n\n## Unsubscribe / cleanup candidates\n\n"
              "_Full interactive view: Ostrel dashboard > Senders / Unsubscribe center_");
    // With no accounts and no candidates, the Telegram text is the title alone.
    EXPECT_EQ(tg.requests("sendMessage").at(0).param("text"), "📊 *State of Your Email*");
    // Writing the report alone asks the model nothing.
    EXPECT_TRUE(llm.requests().empty());
}

// `ostrel --job backlog` killed mid-pass A, during the classification and
// mid-download in pass B resumes each time and counts every message once.
TEST(BacklogJob, ResumesAfterKillWithoutCountingTwice) {
    // Unlike the in-process tests, this one runs the installed binary. It gets only the env map
    // below and the install's .env.
    testsupport::TempDir tmp{"ostrel-backlog"};
    const auto root = tmp.path() / "install";
    const auto exe = testsupport::install_copy(root);
    FakeLlm llm;
    FakeTelegram tg;
    testpeers::DovecotOptions o;
    o.users = {{"big", "pw"}};
    testpeers::Dovecot dc(o);
    // 20000 old plus 450 fresh messages. Sender 0 gets i = 0, 12, …, 19992, which is 1667 =
    // 20000/12 + 1.
    const int total = 20000, fresh = 450;
    dc.seed("big", "INBOX", mailbox(total, fresh, false));
    llm.set_default(LlmBehavior::answer(kTriage));
    testsupport::write_file(root / "config/settings.yaml",
                            "llm:\n  base_url: " + llm.base_url() + "\n  model: m\n  timeout_s: 30\n");
    testsupport::write_file(root / "config/accounts.yaml",
                            "accounts:\n  - name: big\n    email: big@example.test\n    host: 127.0.0.1\n    port: " +
                                std::to_string(dc.plain_port()) + "\n    username: big\n");
    // The child has no fixture guards, so the password and the Telegram settings come from the
    // install's .env.
    testsupport::write_file(root / ".env", "QUENBY_PW_BIG=pw\nTELEGRAM_BOT_TOKEN=123:secret\nTELEGRAM_CHAT_ID=42\n");
    const std::map<std::string, std::string> env{{"XDG_DATA_HOME", (tmp.path() / "xdg").string()},
                                                 {"QUENBY_DB", ""},
                                                 {"OSTREL_TELEGRAM_API_URL", tg.base_url()}};
    // All runs append to one output file. Each run searches only the part written after it
    // started.
    const auto out = tmp.path() / "backlog.out";

    // Starts the job and kills it once its output shows `marker` (or it ended first).
    auto run_until = [&](const std::string& marker) {
        // The offset where this run's output will begin.
        std::size_t from = testsupport::read_file(out).size();
        testsupport::Child child({exe.string(), "--job", "backlog"}, env, out, root);
        // Polls every 10 ms, for at most 6000 rounds or about 60 s, and stops waiting as soon as
        // the child exits.
        for (int i = 0; i < 6000 && child.running(); ++i) {
            if (testsupport::read_file(out).find(marker, from) != std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // SIGKILL allows no cleanup, so the next run must resume from whatever the store held at
        // that moment.
        if (child.running()) ::kill(child.pid(), SIGKILL);
        child.stop();
    };
    // The first kill comes mid pass A, after 2500 headers.
    run_until("scanned 2500/");
    // While the model hangs, the second run stays in classification until it is killed there.
    llm.set_default(LlmBehavior::hang_for(std::chrono::seconds(30)));
    run_until("classifying senders 1-10 of");
    // Answers return, so the third run finishes classification and is killed mid-download in pass
    // B.
    llm.set_default(LlmBehavior::answer(kTriage));
    run_until("downloaded 200/450");
    // The last run goes to the end and must exit with status 0.
    auto last = testsupport::run_process({exe.string(), "--job", "backlog"}, env, root, 300);
    ASSERT_EQ(last.status, 0) << last.err;

    testsupport::EnvGuard xdg("XDG_DATA_HOME", (tmp.path() / "xdg").string());
    sql::Db c(root / "data/mail.db");
    c.busy_timeout(30000);  // a process the test started may still hold the store
    // The counts equal exactly total + fresh, so no header was counted twice across the three
    // killed runs.
    EXPECT_EQ(c.query_int("SELECT SUM(cnt) FROM sender_stats"), total + fresh);
    EXPECT_EQ(c.query_int("SELECT cnt FROM sender_stats WHERE sender_addr = 'fresh@new.example'"), fresh);
    EXPECT_EQ(c.query_int("SELECT cnt FROM sender_stats WHERE sender_addr = 'big@news.example'"), total / 12 + 1);
    // Only the fresh unread mail is stored as messages. The old mail is counted in sender_stats
    // alone.
    EXPECT_EQ(c.query_int("SELECT COUNT(*) FROM messages"), fresh);
    // Every downloaded message was summarized, including those from the run killed mid-download.
    EXPECT_EQ(c.query_int("SELECT COUNT(*) FROM messages WHERE summarized_at IS NULL"), 0);
    std::string report = testsupport::read_file(root / "data/reports/backlog_report.md");
    EXPECT_THAT(report, ::testing::StartsWith("# State of Your Email\n"));
    // The report ends the "— " line with a classification, which the test leaves open.
    EXPECT_THAT(report, HasSubstr("\n- **fresh@new.example** (big): 450 msgs, 450 unread — "));
    EXPECT_THAT(report, HasSubstr("| big | 20450 | "));
}

}  // namespace
