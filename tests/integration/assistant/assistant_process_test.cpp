// The assistant as a process: build/ostrel-assistant copied into a private
// install, long-polling the Telegram fake, routed by the model fake, replying
// through the real SMTP server with the Sent copy in Dovecot.
#include <gmock/gmock.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include "core/paths.h"
#include "core/store.h"
#include "core/time.h"
#include "fakes/llm/fake_llm.h"
#include "fakes/telegram/fake_telegram.h"
#include "peers/dovecot.h"
#include "peers/smtp_server.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using namespace ostrel;
using testing::HasSubstr;
using testing::StartsWith;
using B = testfakes::LlmBehavior;

// The chat linked through TELEGRAM_CHAT_ID. Messages from any other chat id are pushed only to
// check that they are ignored.
constexpr std::int64_t kChat = 42;

// A long-running child with extra environment, output to a file, ended by
// SIGTERM in stop().
class Child {
  public:
    // The environment, chdir and redirection are applied only in the forked child, so the test
    // process keeps its own environment and working directory.
    Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          const fs::path& cwd, const fs::path& out) {
        pid_ = fork();
        if (pid_ == 0) {
            for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
            // 126 for a failed chdir and 127 for a failed execv set setup failures apart from the
            // program's own exit codes.
            if (chdir(cwd.c_str()) != 0) _exit(126);
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // stdout and stderr share the one file that output() reads.
            dup2(fd, 1);
            dup2(fd, 2);
            std::vector<char*> args;
            // execv needs a null-terminated char* array. The pointers stay valid because argv
            // lives until exec replaces the process.
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
    }
    ~Child() {
        // A child whose status is still unknown is killed and reaped, so no process outlives the
        // fixture.
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    // Polls without blocking. Once the child is reaped, its status is cached in status_ because
    // waitpid cannot report it twice. An exit gives its code and a signal gives 128 plus the
    // signal number, so SIGTERM gives 143.
    bool running() {
        if (status_ >= 0) return false;
        int st = 0;
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return false;
        }
        return true;
    }
    // SIGTERM, then the exit status (SIGKILL after 10 s).
    int stop() {
        if (!running()) return status_;
        kill(pid_, SIGTERM);
        // Waits up to 100 × 100 ms = 10 s for the child to exit by itself.
        for (int i = 0; i < 100 && running(); ++i) usleep(100000);
        if (running()) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            // 128 + SIGKILL (9), the same value running() would derive.
            status_ = 137;
        }
        return status_;
    }

  private:
    pid_t pid_ = -1;
    int status_ = -1;
};

class AssistantProcess : public ::testing::Test {
  protected:
    testpeers::Dovecot& dc = testpeers::Dovecot::shared();
    testpeers::SmtpServer& smtp = testpeers::SmtpServer::shared();
    testfakes::FakeTelegram tg;
    testfakes::FakeLlm llm;
    testsupport::TempDir tmp{"ostrel-assistant"};
    // Depends on tmp, which is declared earlier, so member initialisation order makes it valid.
    fs::path root = tmp.path() / "install";
    // The forked child inherits both environment overrides.
    testsupport::EnvGuard xdg{"XDG_DATA_HOME", (tmp.path() / "xdg").string()};
    testsupport::EnvGuard db_env{"QUENBY_DB", std::nullopt};
    std::unique_ptr<Child> child;
    sql::Db conn;

    void SetUp() override {
        // The SMTP server is shared across tests, so messages captured by earlier tests are
        // cleared.
        smtp.clear();
        fs::create_directories(root);
        fs::copy_file(testsupport::bin_dir() / "ostrel-assistant", root / "ostrel-assistant");
        testsupport::write_file(
            root / "config/accounts.yaml",
            "accounts:\n  - name: alice\n    email: alice@example.test\n    host: 127.0.0.1\n"
            "    port: " +
                std::to_string(dc.plain_port()) + "\n    username: alice\n");
        testsupport::write_file(root / "config/settings.yaml",
                                "llm:\n  base_url: " + llm.base_url() + "\n  model: router\n");
        // Points the test's own store at the install root the child runs from, so conn sees the
        // child's writes.
        core::init_paths_at(root);
        conn = core::db();
    }
    void TearDown() override {
        if (child) child->stop();
    }

    std::int64_t seed(const std::string& from_name, const std::string& from_addr, const std::string& subject,
                      int importance) {
        conn.run(
            "INSERT INTO messages(account, folder, uid, message_id, from_addr, from_name, subject, "
            "importance, "
            "needs_reply, category, date_utc, summarized_at) VALUES ('alice', 'INBOX', (SELECT "
            "COALESCE(MAX(uid), 0) "
            "+ 1 FROM messages), ?, ?, ?, ?, ?, 1, 'client', ?, ?)",
            "<" + subject + ".1@example.test>", from_addr, from_name, subject, importance, core::utcnow(),
            core::utcnow());
        return conn.last_insert_rowid();
    }

    void start() {
        // Counts taken before launching make a restart in the same test wait for fresh
        // setMyCommands and getUpdates calls, not earlier ones.
        std::size_t menus = tg.requests("setMyCommands").size();
        std::size_t polls = tg.requests("getUpdates").size();
        // --smtp points at the shared server's TLS port, and SSL_CERT_FILE gives the child that
        // server's CA.
        child = std::make_unique<Child>(
            std::vector<std::string>{(root / "ostrel-assistant").string(), "--error-pause-ms", "200",
                                     "--smtp", "127.0.0.1:" + std::to_string(smtp.tls_port())},
            std::map<std::string, std::string>{{"OSTREL_TELEGRAM_API_URL", tg.base_url()},
                                               {"TELEGRAM_ASSISTANT_TOKEN", "asst:token"},
                                               {"TELEGRAM_CHAT_ID", std::to_string(kChat)},
                                               {"QUENBY_PW_ALICE", "secret"},
                                               {"SSL_CERT_FILE", smtp.ca_file().string()}},
            root, tmp.path() / "assistant.out");
        // Start-up counts as done once the menu is set and the first poll has begun. An ASSERT
        // failure here only returns from start(), not from the calling test.
        ASSERT_TRUE(tg.wait_for("setMyCommands", menus + 1, std::chrono::seconds(20))) << output();
        ASSERT_TRUE(tg.wait_for("getUpdates", polls + 1, std::chrono::seconds(10))) << output();
    }

    std::string output() { return testsupport::read_file(tmp.path() / "assistant.out"); }

    // Sends a text from the linked chat and returns the answer it gets.
    std::string say(const std::string& text) {
        // The answer is the first sendMessage after those already recorded, at index before. On
        // timeout the child's output is returned instead, so the failing expectation prints it.
        std::size_t before = tg.requests("sendMessage").size();
        tg.push_message(kChat, "me", text);
        if (!tg.wait_for("sendMessage", before + 1, std::chrono::seconds(30)))
            return "(no answer)\n" + output();
        return tg.requests("sendMessage")[before].json["text"].get<std::string>();
    }
    std::string col(std::int64_t id, const std::string& column) {
        // SQL NULL comes back as "(null)", which the tests compare against for unset columns.
        return conn.query_text("SELECT " + column + " FROM messages WHERE id = ?", id).value_or("(null)");
    }
};

TEST_F(AssistantProcess, PlaysTheConversation) {
    auto offer = seed("Bob", "bob@example.test", "Offer", 5);
    auto lunch = seed("Carol", "carol@example.test", "Lunch", 4);
    auto invoice = seed("Dave", "dave@example.test", "Invoice", 4);
    conn.run(
        "INSERT INTO sender_stats(account, sender_addr, cnt) VALUES ('alice', 'john.smith@example.test', 3)");
    start();

    auto cmds = tg.requests("setMyCommands")[0].json["commands"];
    ASSERT_EQ(cmds.size(), 5u);
    EXPECT_EQ(cmds[3]["command"], "search");
    EXPECT_EQ(cmds[3]["description"], "Search mail: /search stripe invoice");
    EXPECT_EQ(testsupport::read_file(root / "data/assistant.pid"), std::to_string(child->pid()));
    auto poll = tg.requests("getUpdates")[0];
    EXPECT_EQ(poll.token, "asst:token");
    // The first poll starts at offset 0 with a 50 s long-poll timeout.
    EXPECT_EQ(poll.param("offset"), "0");
    EXPECT_EQ(poll.param("timeout"), "50");

    std::string urgent = say("/urgent");
    EXPECT_THAT(
        urgent,
        StartsWith("🔥 <b>Urgent / needs you</b> — last 24h (3)\n\n1. 🤝 <b>Bob</b> <i>(alice)</i>\n"
                   "      Offer\n2. 🤝 <b>Carol</b>"));
    EXPECT_EQ(tg.requests("sendMessage")[0].json["parse_mode"], "HTML");
    EXPECT_EQ(tg.requests("sendMessage")[0].json["chat_id"], "42");

    // The numbers refer to the /urgent list above: 2 is Carol's Lunch.
    EXPECT_EQ(say("done 2"), "✅ Done: <b>Carol</b> — Lunch");
    EXPECT_TRUE(core::parse_utc(col(lunch, "handled_at")).has_value());

    EXPECT_THAT(say("reply 1: sounds good"),
                StartsWith("📤 <b>Ready to send</b>\nTo: Bob &lt;bob@example.test&gt;\nSubject: Re: Offer\n"));
    // Confirming the preview sends through the SMTP server and files a copy in Sent.
    EXPECT_EQ(say("yes"), "✅ Sent to bob@example.test — filed to that account's Sent folder.");
    auto got = smtp.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].rcpt_tos, std::vector<std::string>{"bob@example.test"});
    EXPECT_THAT(got[0].raw, HasSubstr("In-Reply-To: <Offer.1@example.test>"));
    EXPECT_THAT(got[0].raw, HasSubstr("sounds good"));
    // Filed in Sent (Dovecot) and marked in the store.
    EXPECT_THAT(dc.doveadm({"fetch", "-u", "alice", "flags", "mailbox", "Sent", "header", "In-Reply-To",
                            "<Offer.1@example.test>"}),
                HasSubstr("\\Seen"));
    EXPECT_TRUE(core::parse_utc(col(offer, "replied_at")).has_value());
    EXPECT_TRUE(core::parse_utc(col(offer, "handled_at")).has_value());
    // The pending send is gone: a second "yes" is routed like any text.
    EXPECT_THAT(say("yes"), StartsWith("🧝 <b>Ostrel assistant</b>"));

    // 90 days is asked for but 60 is granted. snoozed_until must lie 60 days ahead, give or take
    // 30 s.
    EXPECT_EQ(say("snooze 2 90d"), "💤 Snoozed <b>Carol</b> for 60 day(s).");
    auto until = core::parse_utc(col(lunch, "snoozed_until"));
    ASSERT_TRUE(until);
    EXPECT_NEAR(static_cast<double>(*until - core::unix_now()), 60 * 86400.0, 30.0);

    // Another chat, an update without text and an edited message are confirmed and ignored.
    tg.push_message(7, "stranger", "done 3");
    tg.push_update({{"message_id", 900}, {"chat", {{"id", kChat}}}, {"sticker", {{"file_id", "x"}}}});
    tg.push_update({{"message_id", 901}, {"chat", {{"id", kChat}}}, {"text", "done 3"}}, "edited_message");
    EXPECT_EQ(
        say("done 99"),
        std::string("I don't have a numbered list to act on — ask /urgent or /report first, then use the "
                    "numbers it shows."));
    // The stranger's "done 3" and the edited "done 3" would both have hit Invoice, the third
    // entry, so it must stay unhandled.
    EXPECT_EQ(col(invoice, "handled_at"), "(null)");
    // Seven answers so far: /urgent, done 2, the reply preview, two yes, snooze and done 99.
    EXPECT_EQ(tg.requests("sendMessage").size(), 7u);  // nothing for the ignored updates

    // The model fake answers the next routing request with a calendar intent. "john" resolves to
    // the address seeded in sender_stats above.
    llm.push(B::answer(R"({"intent": "calendar", "title": "Meeting", "day": "tuesday", "time": "08:00",
                          "duration_minutes": 60, "attendees": ["john"]})"));
    tg.push_message(kChat, "me", "book a meeting tuesday at 8 with john");
    ASSERT_TRUE(tg.wait_for("sendDocument", 1, std::chrono::seconds(30))) << output();
    auto doc = tg.requests("sendDocument")[0];
    EXPECT_EQ(doc.param("chat_id"), "42");
    EXPECT_THAT(*doc.param("caption"), StartsWith("📅 Meeting — Tue "));
    EXPECT_THAT(*doc.param("caption"), HasSubstr(" 08:00 (60min)\nWith: john (john.smith@example.test)\n"));
    std::string ics = testsupport::read_file(root / "data/event.ics");
    // A 08:00 start plus 60 minutes gives the 09:00 end in the ICS.
    EXPECT_THAT(ics, HasSubstr("T080000\r\nDTEND:"));
    EXPECT_THAT(
        ics,
        HasSubstr(
            "T090000\r\nSUMMARY:Meeting\r\nATTENDEE;CN=john;RSVP=TRUE:mailto:john.smith@example.test\r\n"));
    // The uploaded document part carries the same bytes the assistant wrote to data/event.ics.
    for (const auto& part : doc.parts)
        if (part.name == "document") {
            EXPECT_EQ(part.file_name, "event.ics");
            EXPECT_EQ(part.content, ics);
        }
    EXPECT_EQ(child->stop(), 0);
    EXPECT_THAT(output(), HasSubstr("] assistant: online, waiting for messages\n"));
    EXPECT_THAT(output(), HasSubstr("] assistant: 'book a meeting tuesday at 8 with john' -> calendar\n"));
    // The bot token never appears in the log.
    EXPECT_EQ(output().find("asst:token"), std::string::npos);
}

TEST_F(AssistantProcess, OneBadMessageNeverEndsTheProcess) {
    seed("Bob", "bob@example.test", "Offer", 5);
    start();
    // Wrong types from the model: the handler fails, the loop logs it, pauses and goes on.
    llm.push(B::answer(R"({"intent": "search", "limit": "lots"})"));
    tg.push_message(kChat, "me", "find lots");
    llm.push(B::answer(R"({"intent": "dance"})"));
    EXPECT_THAT(say("dance for me"), StartsWith("🧝 <b>Ostrel assistant</b>"));
    EXPECT_EQ(tg.requests("sendMessage").size(), 1u);  // the failed request got no answer
    // A JSON array instead of an object is also answered with the help text.
    llm.push(B::answer("[1, 2]"));
    EXPECT_THAT(say("list?"), StartsWith("🧝 <b>Ostrel assistant</b>"));
    EXPECT_THAT(say("/search offer"), StartsWith("🔎 <b>1 result(s)</b>"));
    // Telegram refusing HTML gets the plain text; refusing everything is survived too.
    tg.set_refuse_html(true);
    EXPECT_EQ(
        say("done 5"),
        std::string("I don't have a numbered list to act on — ask /urgent or /report first, then use the "
                    "numbers it shows."));
    tg.set_refuse_html(false);
    // The wait only shows that the send was attempted. The 500 answers are survived, and the next
    // /help is answered normally.
    tg.set_send_status(500);
    tg.push_message(kChat, "me", "/help");
    ASSERT_TRUE(tg.wait_for("sendMessage", 7, std::chrono::seconds(10)));
    tg.set_send_status(0);
    EXPECT_THAT(say("/help"), StartsWith("🧝"));
    EXPECT_TRUE(child->running());
    EXPECT_THAT(output(), HasSubstr("] assistant error: limit is not a whole number\n"));
    EXPECT_EQ(child->stop(), 0);
}

// Stopped after "reply 1: ..." and "yes" arrived in one batch, while the mail
// is out but before the next getUpdates confirms the batch: the next start
// must not deliver the reply again. SIGTERM also confirms the batch on its way out.
class AssistantStopped : public AssistantProcess, public testing::WithParamInterface<int> {};

TEST_P(AssistantStopped, MidBatchAndStartedAgainSendsTheMailOnce) {
    const int signal = GetParam();
    seed("Bob", "bob@example.test", "Offer", 5);
    start();
    ASSERT_THAT(say("/urgent"), StartsWith("🔥"));
    std::size_t answers = tg.requests("sendMessage").size();
    tg.hold_sends_after(answers + 1);  // the preview is answered; the answer to "yes" is held
    auto ids = tg.push_messages(kChat, "me", {"reply 1: sounds good", "yes"});
    // answers + 2 counts the preview and the held answer to "yes", which the fake still records.
    ASSERT_TRUE(tg.wait_for("sendMessage", answers + 2, std::chrono::seconds(30))) << output();
    // The mail is already out before the signal, so a second delivery would show as a second SMTP
    // message.
    ASSERT_EQ(smtp.wait_for(1).size(), 1u);
    ASSERT_EQ(kill(child->pid(), signal), 0);
    tg.hold_sends_after(std::nullopt);
    // SIGTERM gives a clean exit 0, and SIGKILL gives 128 + 9 from running().
    EXPECT_EQ(child->stop(), signal == SIGTERM ? 0 : 128 + SIGKILL);
    if (signal == SIGTERM) {
        // The last poll confirms the batch: offset is one past the "yes" update, and timeout 0
        // makes it return at once.
        auto last = tg.requests("getUpdates").back();
        EXPECT_EQ(last.param("offset"), std::to_string(ids[1] + 1));
        EXPECT_EQ(last.param("timeout"), "0");
    }

    std::size_t polls = tg.requests("getUpdates").size();
    start();
    // After either signal, the restart's first poll starts past the batch.
    EXPECT_EQ(tg.requests("getUpdates")[polls].param("offset"), std::to_string(ids[1] + 1));
    // Anything delivered again is handled before this, and answered.
    std::size_t before = tg.requests("sendMessage").size();
    tg.push_message(kChat, "me", "/help");
    std::size_t help_at = 0;
    // Waits for up to four answers until the one starting with the help marker. A redelivered
    // reply or "yes" would be answered first and push help later.
    for (std::size_t n = before + 1; n <= before + 4 && !help_at; ++n) {
        ASSERT_TRUE(tg.wait_for("sendMessage", n, std::chrono::seconds(30))) << output();
        if (tg.requests("sendMessage")[n - 1].json["text"].get<std::string>().rfind("🧝", 0) == 0) help_at = n;
    }
    EXPECT_EQ(help_at, before + 1) << "the reply was acted on again";
    EXPECT_EQ(smtp.messages().size(), 1u);
    int sent_answers = 0;
    // Counts confirmations across both runs. Exactly one means the send was not repeated.
    for (const auto& r : tg.requests("sendMessage"))
        sent_answers += r.json["text"].get<std::string>().rfind("✅ Sent to", 0) == 0;
    EXPECT_EQ(sent_answers, 1);
}

INSTANTIATE_TEST_SUITE_P(Signals, AssistantStopped, testing::Values(SIGKILL, SIGTERM),
                         [](const testing::TestParamInfo<int>& p) {
                             return std::string(p.param == SIGKILL ? "Killed" : "Terminated");
                         });

// Telegram keeps an unconfirmed update for a day and numbers afresh after a
// week of silence: only a recent record of the last update sets the start.
TEST_F(AssistantProcess, StartsAfterTheLastUpdateItActedOnWhenThatIsRecent) {
    struct Case {
        std::string record;
        std::string offset;
    };
    // A record from now resumes at 501. One three days old, or unparseable, starts from 0.
    for (const Case& c : std::vector<Case>{
             {R"({"update_id": 500, "at": ")" + core::utcnow() + "\"}", "501"},
             {R"({"update_id": 500, "at": ")" + core::utc_days_ago(3) + "\"}", "0"},
             {"garbage", "0"},
         }) {
        // INSERT OR REPLACE overwrites whatever record the previous round left.
        conn.run("INSERT OR REPLACE INTO meta(key, value) VALUES ('assistant_last_update', ?)", c.record);
        std::size_t polls = tg.requests("getUpdates").size();
        start();
        EXPECT_EQ(tg.requests("getUpdates")[polls].param("offset"), c.offset) << c.record;
        EXPECT_EQ(child->stop(), 0);
    }
}

TEST_F(AssistantProcess, StartUpWithoutChatOrToken) {
    // A blank chat id counts as missing, and the process exits with status 1.
    auto r = testsupport::run_process({(root / "ostrel-assistant").string()},
                                      {{"TELEGRAM_ASSISTANT_TOKEN", "t"},
                                       {"TELEGRAM_CHAT_ID", " "},
                                       {"OSTREL_TELEGRAM_API_URL", tg.base_url()}},
                                      root, 30);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "TELEGRAM_CHAT_ID missing — link your chat on the Settings tab first\n");
    // Both token variables are set empty, which gives the no-token error.
    r = testsupport::run_process(
        {(root / "ostrel-assistant").string()},
        {{"TELEGRAM_ASSISTANT_TOKEN", ""}, {"TELEGRAM_BOT_TOKEN", ""}, {"TELEGRAM_CHAT_ID", "1"}}, root, 30);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "no bot token — set up Telegram on the Settings tab\n");
    // Neither run reached the Telegram fake.
    EXPECT_TRUE(tg.requests().empty());
}

}  // namespace
