// Classification runs against the model fake.
#include <gmock/gmock.h>

#include "../core/core_fixture.h"
#include "core/body_crypto.h"
#include "core/time.h"
#include "core/log.h"
#include "core/store.h"
#include "fakes/llm/fake_llm.h"
#include "net/http.h"
#include "triage/brain/brain.h"

namespace {
using namespace ostrel;
using testfakes::FakeLlm;
using testfakes::LlmBehavior;

// Builds the JSON text a well-formed model answer would carry; needs_reply is fixed at false, so
// tests only vary category, importance and summary.
std::string answer(const std::string& category, int importance, const std::string& summary = "A summary.") {
    return core::Json{{"category", category}, {"importance", importance}, {"needs_reply", false}, {"summary", summary}}.dump();
}

// Each test starts from a fresh CoreTest root with a settings file that points the llm section at
// the fake's base URL and names the model m1, and then opens a store connection.
class Pending : public coretest::CoreTest {
  protected:
    FakeLlm llm;
    sql::Db conn;
    void SetUp() override {
        CoreTest::SetUp();
        // The model name m1 written here is what decision records later report under "model" when
        // the fake answered.
        testsupport::write_file(root() / "config/settings.yaml",
                                "llm:\n  base_url: " + llm.base_url() + "\n  model: m1\n  timeout_s: 5\n");
        conn = core::db();
    }
    // Inserts one message row and returns its rowid. The defaults make an unread INBOX message in
    // account "acct", dated now, with no dup_of. The Message-ID is built from the subject as
    // "<subject@x>", so two rows with the same subject share one.
    std::int64_t add(const std::string& from, const std::string& subject, const std::string& folder = "INBOX",
                     int seen = 0, std::optional<std::string> date = std::nullopt, std::optional<std::int64_t> dup = {},
                     const std::string& account = "acct") {
        // This static counter lives for the whole test process, so every inserted row gets a
        // distinct uid across all tests.
        static int uid = 0;
        // A copy in another account shares the Message-ID of its canonical row.
        conn.run("INSERT INTO messages(account, folder, uid, message_id, from_addr, from_name, subject, snippet, seen, "
                 "date_utc, dup_of) VALUES (?, ?, ?, ?, ?, 'Name', ?, ?, ?, ?, ?)",
                 account, folder, ++uid, "<" + subject + "@x>", from, subject, core::enc_body("Body of " + subject), seen,
                 date ? *date : core::utcnow(), dup);
        return conn.last_insert_rowid();
    }
    std::string meta(const char* key) { return conn.query_text("SELECT value FROM meta WHERE key = ?", key).value_or("<none>"); }
    // Concatenates every file under data/logs, so a search finds a line whichever log file it was
    // written to.
    std::string log_text() {
        std::string all;
        for (const auto& e : std::filesystem::directory_iterator(root() / "data/logs")) all += testsupport::read_file(e.path());
        return all;
    }
};

// Seven rows are added. The Sent row is never processed. The duplicate takes its result from its
// canonical row without a model call. That leaves five requests: vip, old, read, undated and
// canonical. Only vip and canonical alert, because old is 8 days old, read is seen and undated has
// no date.
TEST_F(Pending, ClassifiesAlertsAndCopiesToDuplicates) {
    testsupport::write_file(root() / "config/alerts.yaml",
                            "vip_senders: [vip.example]\nalert_categories: [security]\nkeyword_rules:\n  m: [Invoice]\n");
    auto vip = add("a@vip.example", "hello");
    auto old = add("b@vip.example", "old one", "INBOX", 0, core::utc_days_ago(8));
    auto read = add("c@vip.example", "already read", "INBOX", 1);
    auto undated = add("d@vip.example", "no date");
    // The date is cleared afterwards because add() substitutes utcnow() when no date is given.
    conn.run("UPDATE messages SET date_utc = NULL WHERE id = ?", undated);
    auto sent = add("me@x.example", "sent copy", "Sent");
    auto canonical = add("e@x.example", "your invoice");
    auto copy = add("e@x.example", "your invoice", "INBOX", 0, std::nullopt, canonical, "other");
    // Importance 2 is below the threshold of 4 shown in the decision-record test, so here only the
    // VIP and keyword rules can raise an alert.
    llm.set_default(LlmBehavior::answer(answer("personal", 2)));

    auto alerts = brain::process_pending(conn);
    ASSERT_EQ(alerts.size(), 2u);
    EXPECT_EQ(alerts[0].id, vip);
    EXPECT_EQ(alerts[0].reason, "VIP sender (vip.example)");
    EXPECT_EQ(alerts[0].summary, "A summary.");
    EXPECT_EQ(alerts[1].id, canonical);
    EXPECT_EQ(alerts[1].reason, "keyword:Invoice");
    // Rows that were classified but did not alert are still stamped summarized_at.
    for (auto id : {old, read, undated, copy})
        EXPECT_TRUE(conn.query_text("SELECT summarized_at FROM messages WHERE id = ?", id).has_value()) << id;
    EXPECT_FALSE(conn.query_text("SELECT summarized_at FROM messages WHERE id = ?", sent));
    // The duplicate row receives the canonical row's category even though no request was made for
    // it.
    EXPECT_EQ(conn.query_text("SELECT category FROM messages WHERE id = ?", copy), "personal");
    EXPECT_EQ(llm.requests().size(), 5u);  // not the Sent copy, not the duplicate
    // After a batch in which every request succeeded, both keys read "0".
    EXPECT_EQ(meta("llm_fail_streak"), "0");
    EXPECT_EQ(meta("llm_warned"), "0");
    EXPECT_NE(log_text().find("] analyzing 5 message(s) with the AI...\n"), std::string::npos);
    EXPECT_NE(log_text().find("] analysis batch done: 5 message(s), 2 alert(s)\n"), std::string::npos);

    // The request: system prompt, then the message, JSON mode, temperature 0.
    auto body = llm.requests()[0].json;
    // "To:" is empty because add() never sets to_addr, and the body is the decoded text that
    // enc_body stored.
    EXPECT_EQ(body["messages"][1]["content"],
              "From: Name <a@vip.example>\nTo: \nAccount: acct\nSubject: hello\n\nBody (may be truncated):\nBody of hello");
    EXPECT_EQ(body["response_format"]["type"], "json_object");
}

// Three messages each get an answer that is not JSON, so none is classified.
TEST_F(Pending, AModelThatNeverAnswersLeavesEverythingPending) {
    for (int i = 0; i < 3; ++i) add("x@y.example", "m" + std::to_string(i));
    // The keys are seeded so the test can show that a failing batch increments the streak and
    // leaves the warned flag alone.
    conn.run("INSERT INTO meta(key, value) VALUES ('llm_fail_streak', '1'), ('llm_warned', '1')");
    llm.set_default(LlmBehavior::answer("I am not JSON at all"));
    EXPECT_TRUE(brain::process_pending(conn).empty());
    EXPECT_EQ(conn.query_int("SELECT COUNT(*) FROM messages WHERE summarized_at IS NULL"), 3);
    // Three failing messages move the streak only from 1 to 2, so it counts failing batches rather
    // than failing messages.
    EXPECT_EQ(meta("llm_fail_streak"), "2");
    EXPECT_EQ(meta("llm_warned"), "1");
    EXPECT_NE(log_text().find("llm gave no usable result for msg id=1 — leaving pending"), std::string::npos);

    // No pending rows: the keys stay as they are.
    conn.exec("UPDATE messages SET summarized_at = 'x'");
    brain::process_pending(conn);
    EXPECT_EQ(meta("llm_fail_streak"), "2");
}

// Each message gets a CJK summary first. The first message's retry is English and is kept. The
// second message's retry is CJK again, so its summary falls back to the subject.
TEST_F(Pending, WrongLanguageSummariesAreRetriedThenReplaced) {
    auto fixed = add("a@x.example", "Quarterly numbers");
    auto fallback = add("b@x.example", "Shipping notice for order 42");
    // Queued behaviours are consumed in order, two for each message.
    llm.push(LlmBehavior::answer(answer("money", 3, "四半期の数字について")));
    llm.push(LlmBehavior::answer(answer("money", 3, "Quarterly numbers are attached.")));
    llm.push(LlmBehavior::answer(answer("notification", 2, "注文の発送通知です")));
    llm.push(LlmBehavior::answer(answer("notification", 2, "発送のお知らせ")));
    brain::process_pending(conn);
    EXPECT_EQ(conn.query_text("SELECT summary FROM messages WHERE id = ?", fixed), "Quarterly numbers are attached.");
    // After a second wrong-language answer, the stored summary becomes the message subject.
    EXPECT_EQ(conn.query_text("SELECT summary FROM messages WHERE id = ?", fallback), "Shipping notice for order 42");
    auto reqs = llm.requests();
    ASSERT_EQ(reqs.size(), 4u);
    // The retry resends the same message prompt with the English instruction appended at the end.
    EXPECT_TRUE(reqs[1].json["messages"][1]["content"].get<std::string>().ends_with(
        "\n\nIMPORTANT: write the summary in ENGLISH."));
    EXPECT_NE(log_text().find("summary came back in the wrong language for id=" + std::to_string(fixed) + " — corrected"),
              std::string::npos);
}

// Twelve pending rows and a limit of 11: one row must stay pending, and the progress line reports
// the position out of the batch size along with the latest sender.
TEST_F(Pending, ProgressLinesAndTheBatchLimit) {
    for (int i = 0; i < 12; ++i) add("p" + std::to_string(i) + "@x.example", "m");
    llm.set_default(LlmBehavior::answer(answer("newsletter", 1)));
    // The second argument caps how many pending rows a single call takes.
    brain::process_pending(conn, 11);
    EXPECT_NE(log_text().find("] analyzing 10/11 — latest: p10@x.example\n"), std::string::npos);
    EXPECT_EQ(conn.query_int("SELECT COUNT(*) FROM messages WHERE summarized_at IS NULL"), 1);
}

// Six messages in thread <t1>, dated the 1st to the 6th, so the draft prompt should cover plan 2
// through plan 6.
TEST_F(Pending, DraftUsesTheLastFiveOfTheThread) {
    for (int i = 1; i <= 6; ++i) {
        auto id = add("t@x.example", "Re: plan " + std::to_string(i));
        conn.run("UPDATE messages SET thread_id = '<t1>', date_utc = ? WHERE id = ?",
                 "2024-01-0" + std::to_string(i) + "T10:00:00Z", id);
    }
    // last_insert_rowid still gives the sixth message's id, because the UPDATE statements do not
    // change it.
    auto last = conn.last_insert_rowid();
    // The answer has surrounding spaces, an em dash and an en dash. The expected draft is trimmed
    // and both dashes become ASCII hyphens.
    llm.set_default(LlmBehavior::answer("  Sounds good — see you Tuesday – 10am.  "));
    auto draft = brain::draft_reply(conn, last);
    EXPECT_EQ(draft, "Sounds good - see you Tuesday - 10am.");
    // The draft is stored through the body encoding, so decoding it returns the same text that
    // draft_reply returned.
    EXPECT_EQ(core::dec_body(conn.query_text("SELECT draft FROM messages WHERE id = ?", last).value()), *draft);
    auto body = llm.requests().back().json;
    // Drafting asks for free text: no JSON response format, and temperature 0.4 instead of
    // classification's 0.
    EXPECT_FALSE(body.contains("response_format"));
    EXPECT_EQ(body["temperature"], 0.4);
    auto user = body["messages"][1]["content"].get<std::string>();
    // rfind(prefix, 0) == 0 is a starts-with check. It proves plan 1 was dropped and that the
    // thread is listed oldest first.
    EXPECT_EQ(user.rfind("Thread (oldest to newest):\nFrom: Name <t@x.example> on 2024-01-02T10:00:00Z\nSubject: Re: plan 2\n", 0), 0u) << user;
    EXPECT_TRUE(user.ends_with("Body of Re: plan 6\n\nDraft a reply to the latest message."));

    // An empty answer yields no draft and must not overwrite the draft already stored.
    llm.set_default(LlmBehavior::answer(""));
    EXPECT_FALSE(brain::draft_reply(conn, last));  // empty answer: no draft, the old one stays
    EXPECT_EQ(core::dec_body(conn.query_text("SELECT draft FROM messages WHERE id = ?", last).value()), *draft);
}

// Every classified message keeps why it alerted or why not; the chip and the
// text come from that record.
TEST_F(Pending, DecisionRecordsSayWhyEachMessageAlertedOrNot) {
    testsupport::write_file(root() / "config/alerts.yaml",
                            "vip_senders: [vip.example]\nalert_categories: [security]\nkeyword_rules:\n  m: [Invoice]\n");
    conn.run("INSERT INTO sender_prefs(sender_addr, pref) VALUES ('muted@vip.example', 'mute')");
    // One row per message. seen, age_days and alerted_before set up conditions that block alerts,
    // model_answers=false queues an HTTP 500, and chip is the expected why_chip text.
    struct Case {
        const char* from;
        const char* subject;
        const char* category;
        int importance;
        int seen;
        int age_days;
        bool alerted_before;
        bool model_answers;
        std::string chip;
    };
    // The first four cases each hit one rule (VIP, category, keyword, importance ≥ 4). The rest
    // show what blocks an alert: a muted sender beats importance 5, the read, age and
    // already-alerted cases block a rule that would match, and a failed model blocks everything.
    const std::vector<Case> cases = {
        {"a@vip.example", "hi", "personal", 1, 0, 0, false, true, "why: VIP sender (vip.example)"},
        {"bank@x.example", "code", "security", 1, 0, 0, false, true, "why: category security"},
        {"shop@x.example", "your invoice", "money", 1, 0, 0, false, true, "why: keyword Invoice"},
        {"p@x.example", "hello", "personal", 4, 0, 0, false, true, "why: importance 4 ≥ 4"},
        {"muted@vip.example", "hi", "personal", 5, 0, 0, false, true, "not alerted: muted sender"},
        {"q@x.example", "hello", "personal", 2, 0, 0, false, true, "not alerted: importance 2 < 4"},
        {"r@x.example", "hello", "personal", 5, 1, 0, false, true, "not alerted: read"},
        {"s@x.example", "hello", "personal", 5, 0, 8, false, true, "not alerted: older than 7 days"},
        {"t@x.example", "hello", "personal", 5, 0, 0, true, true, "not alerted: already alerted"},
        {"u@x.example", "hello", "personal", 5, 0, 0, false, false, "not alerted: model failed"},
    };
    std::vector<std::int64_t> ids;
    for (const auto& c : cases) {
        // The index suffix gives each row a distinct subject and so a distinct Message-ID. The
        // first row's subject is "hi 0", which the copy below reuses.
        ids.push_back(add(c.from, std::string(c.subject) + " " + std::to_string(ids.size()), "INBOX", c.seen,
                          core::utc_days_ago(c.age_days)));
        if (c.alerted_before) conn.run("UPDATE messages SET alerted_at = 'x' WHERE id = ?", ids.back());
        // Exactly one behaviour is queued per message, in insertion order, so each case gets its
        // own answer.
        llm.push(c.model_answers ? LlmBehavior::answer(answer(c.category, c.importance))
                                 : LlmBehavior::status_code(500));
    }
    // The copy is added after all answers are queued and gets none of its own. Its record must
    // point to ids[0] as its canonical row.
    auto copy = add("a@vip.example", "hi 0", "INBOX", 0, std::nullopt, ids[0], "other");
    auto alerts = brain::process_pending(conn);
    // Only the four rule-matching cases alert. The copy does not add an alert of its own.
    EXPECT_EQ(alerts.size(), 4u);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto record = core::Json::parse(conn.query_text("SELECT decision FROM messages WHERE id = ?", ids[i]).value());
        EXPECT_EQ(brain::why_chip(record), cases[i].chip) << cases[i].from;
        // Records name the configured model when it answered and "no model" when the request
        // failed.
        EXPECT_EQ(record["model"], cases[i].model_answers ? "m1" : "no model") << cases[i].from;
    }
    auto copy_record = core::Json::parse(conn.query_text("SELECT decision FROM messages WHERE id = ?", copy).value());
    EXPECT_EQ(brain::why_chip(copy_record), "not alerted: copy of #" + std::to_string(ids[0]));
    // A loopback model: the text never left the machine.
    EXPECT_EQ(conn.query_int("SELECT COUNT(*) FROM messages WHERE text_sent_to IS NOT NULL"), 0);
    auto first = core::Json::parse(conn.query_text("SELECT decision FROM messages WHERE id = ?", ids[0]).value());
    EXPECT_EQ(brain::why_text(first), "Alerted: VIP sender (vip.example). Model m1 on this computer: personal, importance 1.");
    // ids[6] is the read case. why_text gives the blocking reason and also the importance rule
    // that would otherwise have matched.
    auto below = core::Json::parse(conn.query_text("SELECT decision FROM messages WHERE id = ?", ids[6]).value());
    EXPECT_EQ(brain::why_text(below),
              "Not alerted: read. Rule importance 5 ≥ 4 matched. Model m1 on this computer: personal, importance 5.");
}

// The ledger counts what reached the model (a loopback fake declared remote
// stands in for a cloud model); privacy.local_only keeps the text at home.
TEST_F(Pending, LedgerCountsWhatReachedTheModelAndLocalOnlyKeepsTextHome) {
    // remote makes the net layer treat the fake's URL as remote, usage controls whether the reply
    // reports token counts, local_only sets privacy.local_only, and sent is whether a request
    // should reach the fake.
    struct Case {
        const char* name;
        bool remote;
        bool usage;
        bool local_only;
        bool sent;
    };
    const std::vector<Case> cases = {
        {"local model", false, true, false, true},
        {"remote model with usage", true, true, false, true},
        {"remote model without usage", true, false, false, true},
        {"local_only, remote model", true, true, true, false},
        {"local_only, local model", false, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rows, ledger and recorded requests are cleared on each pass because the fixture is
        // shared by all loop iterations.
        conn.exec("DELETE FROM messages; DELETE FROM ledger;");
        llm.clear_requests();
        // This override is global to the net layer, so it is reset after the loop.
        net::set_treated_as_remote(c.remote ? std::vector<std::string>{llm.base_url()} : std::vector<std::string>{});
        // Settings are rewritten on each pass so the local_only value applies to this iteration
        // only.
        testsupport::write_file(root() / "config/settings.yaml",
                                "llm:\n  base_url: " + llm.base_url() + "\n  model: m1\n  timeout_s: 5\n" +
                                    "privacy:\n  local_only: " + (c.local_only ? "true" : "false") + "\n");
        auto id = add("a@x.example", "hello");
        auto behavior = LlmBehavior::answer(answer("personal", 2));
        llm.push(c.usage ? behavior : behavior.without_usage());
        brain::process_pending(conn);

        auto requests = llm.requests();
        ASSERT_EQ(requests.size(), c.sent ? 1u : 0u);
        auto st = conn.prepare("SELECT service, host, local, requests, bytes_sent, bytes_received, prompt_tokens, "
                               "completion_tokens, messages FROM ledger");
        // When kept local, no ledger row is written, the decision record names privacy.local_only,
        // and the message stays pending.
        if (!c.sent) {
            EXPECT_FALSE(st.step());
            auto record = core::Json::parse(conn.query_text("SELECT decision FROM messages WHERE id = ?", id).value());
            EXPECT_EQ(brain::why_chip(record), "not alerted: kept local (privacy.local_only)");
            EXPECT_THAT(record["error"].get<std::string>(), testing::HasSubstr("privacy.local_only"));
            EXPECT_FALSE(conn.query_text("SELECT summarized_at FROM messages WHERE id = ?", id));
            continue;
        }
        ASSERT_TRUE(st.step());
        EXPECT_EQ(st.text("service"), "model");
        EXPECT_EQ(st.text("host"), "127.0.0.1");
        // The ledger's local column is the inverse of the remote flag.
        EXPECT_EQ(st.integer("local"), c.remote ? 0 : 1);
        EXPECT_EQ(st.integer("requests"), 1);
        // bytes_sent equals the exact size of the request body the fake received.
        EXPECT_EQ(st.integer("bytes_sent"), static_cast<std::int64_t>(requests[0].body.size()));
        EXPECT_GT(st.integer("bytes_received"), 0);
        // With usage, the fake's reply reports 10 prompt and 5 completion tokens; without it, both
        // counters are 0.
        EXPECT_EQ(st.integer("prompt_tokens"), c.usage ? 10 : 0);
        EXPECT_EQ(st.integer("completion_tokens"), c.usage ? 5 : 0);
        EXPECT_EQ(st.integer("messages"), 1);
        EXPECT_FALSE(st.step());
        // text_sent_to records the host only when the model counts as remote.
        EXPECT_EQ(conn.query_text("SELECT text_sent_to FROM messages WHERE id = ?", id),
                  c.remote ? std::optional<std::string>("127.0.0.1") : std::nullopt);
    }
    // Clearing the override stops later tests from seeing the loopback fake as remote.
    net::set_treated_as_remote({});
}

}  // namespace
