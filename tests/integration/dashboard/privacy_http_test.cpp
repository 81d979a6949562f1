// Why each message alerted or not, and what left this machine, through the
// dashboard's HTTP API.
#include <gmock/gmock.h>

#include "core/body_crypto.h"
#include "core/time.h"
#include "core/yaml.h"
#include "dashboard_fixture.h"
#include "fakes/llm/fake_llm.h"
#include "net/http.h"

namespace {

using namespace ostrel;
using core::Json;
using testing::HasSubstr;

class Privacy : public dashtest::DashboardTest {
  protected:
    // Inserts a classified message into the 'work' INBOX and returns its row id, which the tests
    // use as the message id in API paths. The uid is one past the current maximum, so repeated
    // calls never collide. A null decision is stored as SQL NULL rather than the JSON text "null".
    // The body is stored through core::enc_body.
    long long add(const std::string& subject, const Json& decision, const std::optional<std::string>& sent_to = {}) {
        auto conn = core::db();
        conn.run("INSERT INTO messages(account, folder, uid, from_addr, subject, snippet, category, importance, "
                 "needs_reply, date_utc, summarized_at, attachments, decision, text_sent_to) "
                 "VALUES ('work', 'INBOX', (SELECT COALESCE(MAX(uid), 0) + 1 FROM messages), 'a@x.example', ?, ?, "
                 "'client', 4, 1, ?, ?, '[]', ?, ?)",
                 subject, core::enc_body("Body of " + subject), core::utcnow(), core::utcnow(),
                 decision.is_null() ? std::optional<std::string>() : decision.dump(), sent_to);
        return conn.last_insert_rowid();
    }
    // Every ledger row has fixed byte, token and message counts, so sums are easy to predict. For
    // example, two rows give bytes_sent 100 + 100 = 200.
    void ledger_row(const std::string& day, const std::string& service, const std::string& host, bool local,
                    long long requests) {
        auto conn = core::db();
        conn.run("INSERT INTO ledger(day, service, host, local, requests, bytes_sent, bytes_received, prompt_tokens, "
                 "completion_tokens, messages) VALUES (?, ?, ?, ?, ?, 100, 200, 10, 5, 1)",
                 day, service, host, local ? 1 : 0, requests);
    }
};

TEST_F(Privacy, QueueAndReadingPaneCarryTheDecision) {
    const Json alerted = {{"model", "m1"},        {"model_host", "api.example"}, {"model_local", false},
                          {"category", "client"}, {"importance", 4},            {"needs_reply", true},
                          {"alert", true},        {"rule", "keyword:Invoice"},  {"min_importance", 4}};
    // This copy differs only in alert=false and a not_alerted reason, so the queue's "not alerted:
    // read" text can only come from those two fields.
    Json not_alerted = alerted;
    not_alerted["alert"] = false;
    not_alerted["not_alerted"] = "read";
    const auto a = add("your invoice", alerted, "api.example");
    const auto b = add("read already", not_alerted);
    // A NULL decision must give a null why, not an empty or default explanation.
    add("classified before the upgrade", nullptr);

    auto queue = json(client->Get("/api/attention"));
    std::map<std::string, Json> why;
    // The queue shows only the short why text. The raw decision object stays out of list rows and
    // is returned only by the body endpoint.
    for (const auto& row : queue) {
        EXPECT_FALSE(row.contains("decision"));
        why[row["subject"]] = row["why"];
    }
    EXPECT_EQ(why["your invoice"], "why: keyword Invoice");
    EXPECT_EQ(why["read already"], "not alerted: read");
    EXPECT_TRUE(why["classified before the upgrade"].is_null());

    auto detail = json(client->Get(("/api/messages/" + std::to_string(a) + "/body").c_str()));
    EXPECT_EQ(detail["why"], "why: keyword Invoice");
    // why_text extends the short reason with the model, its host and the classification fields
    // taken from the decision.
    EXPECT_EQ(detail["why_text"], "Alerted: keyword Invoice. Model m1 at api.example: client, importance 4, needs reply.");
    EXPECT_EQ(detail["decision"]["rule"], "keyword:Invoice");
    EXPECT_EQ(detail["text_sent_to"], "api.example");
    auto other = json(client->Get(("/api/messages/" + std::to_string(b) + "/body").c_str()));
    // b was added without sent_to, so nothing is reported as having left the machine.
    EXPECT_TRUE(other["text_sent_to"].is_null());
}

TEST_F(Privacy, LedgerSumsThirtyDaysAndSaysWhenEverythingStayedHere) {
    // Both Telegram tokens are unset, so Telegram counts as off when stayed_local is computed.
    testsupport::EnvGuard bot{"TELEGRAM_BOT_TOKEN", std::nullopt};
    testsupport::EnvGuard assistant{"TELEGRAM_ASSISTANT_TOKEN", std::nullopt};
    // The first ten characters of the UTC timestamp are used as the ledger's day key.
    const std::string today = core::utcnow().substr(0, 10);
    const std::string long_ago = core::utc_days_ago(40).substr(0, 10);
    ledger_row(today, "model", "127.0.0.1", true, 3);
    ledger_row(core::utc_days_ago(2).substr(0, 10), "model", "127.0.0.1", true, 2);
    ledger_row(long_ago, "telegram", "api.telegram.org", false, 9);

    settings("llm:\n  base_url: http://127.0.0.1:11434/v1\n");
    auto l = json(client->Get("/api/privacy/ledger"));
    ASSERT_EQ(l["services"].size(), 1u);  // the 40-day-old row is outside the window
    EXPECT_EQ(l["services"][0]["service"], "model");
    // 3 requests today plus 2 from two days ago give 5, and bytes_sent is 2 × 100.
    EXPECT_EQ(l["services"][0]["requests"], 5);
    EXPECT_EQ(l["services"][0]["bytes_sent"], 200);
    EXPECT_EQ(l["services"][0]["local"], true);
    // The two model rows fall on two different days inside the window.
    EXPECT_EQ(l["days"].size(), 2u);
    // The settings have no privacy section, so local_only is false. stayed_local is still true
    // because every row in the window is local.
    EXPECT_EQ(l["local_only"], false);
    EXPECT_EQ(l["stayed_local"], true);

    struct Case {
        const char* name;
        std::string settings;
        bool telegram;
        bool remote_row;
        bool stayed_local;
    };
    // Each case changes one way data could leave the machine: a cloud model URL, a Telegram token,
    // or a remote ledger row. local_only stays on in every case.
    const std::vector<Case> cases = {
        {"local model, no Telegram", "llm:\n  base_url: http://localhost:11434/v1\n", false, false, true},
        {"cloud model", "llm:\n  base_url: https://api.example/v1\n", false, false, false},
        {"Telegram on", "llm:\n  base_url: http://127.0.0.1:11434/v1\n", true, false, false},
        {"something left earlier", "llm:\n  base_url: http://127.0.0.1:11434/v1\n", false, true, false},
    };
    for (const auto& c : cases) {
        settings(c.settings + "privacy:\n  local_only: true\n");
        // The guard restores the variable at the end of each iteration, so a token set in one case
        // does not affect the next.
        testsupport::EnvGuard token{"TELEGRAM_BOT_TOKEN", c.telegram ? std::optional<std::string>("1:x") : std::nullopt};
        // This row persists, but it is added only in the last case.
        if (c.remote_row) ledger_row(today, "unsubscribe", "news.example", false, 1);
        auto got = json(client->Get("/api/privacy/ledger"));
        EXPECT_EQ(got["stayed_local"], c.stayed_local) << c.name;
        EXPECT_EQ(got["local_only"], true) << c.name;
    }
}

TEST_F(Privacy, LocalOnlyRefusesSummariesAndDraftsFromARemoteModel) {
    testfakes::FakeLlm llm;
    llm.set_default(testfakes::LlmBehavior::answer("A reply."));
    const auto id = add("hello", nullptr);
    settings("llm:\n  base_url: " + llm.base_url() + "\n  model: m1\nprivacy:\n  local_only: true\n");
    // Marks the fake's loopback URL as remote, so local_only treats the model as a remote one.
    net::set_treated_as_remote({llm.base_url()});
    for (const char* what : {"thread_summary", "draft"}) {
        auto r = post_json("/api/messages/" + std::to_string(id) + "/" + what, "{}");
        ASSERT_TRUE(r) << what;
        auto answer = json(r);
        EXPECT_EQ(answer["ok"], false) << what;
        EXPECT_THAT(answer["error"].get<std::string>(), HasSubstr("privacy.local_only")) << what;
    }
    // The refusal happens before any request reaches the model.
    EXPECT_TRUE(llm.requests().empty());

    // The same model on this machine is allowed.
    net::set_treated_as_remote({});
    auto r = post_json("/api/messages/" + std::to_string(id) + "/draft", "{}");
    EXPECT_EQ(json(r)["draft"], "A reply.");
    EXPECT_EQ(llm.requests().size(), 1u);
    auto body = json(client->Get(("/api/messages/" + std::to_string(id) + "/body").c_str()));
    // A local model reading the text does not set text_sent_to.
    EXPECT_TRUE(body["text_sent_to"].is_null());

    // Without the guarantee a remote model may read it, and the reading pane says so.
    settings("llm:\n  base_url: " + llm.base_url() + "\n  model: m1\n");
    net::set_treated_as_remote({llm.base_url()});
    EXPECT_EQ(json(post_json("/api/messages/" + std::to_string(id) + "/thread_summary", "{}"))["ok"], true);
    net::set_treated_as_remote({});
    body = json(client->Get(("/api/messages/" + std::to_string(id) + "/body").c_str()));
    // The summary made with local_only off recorded the model's host as where the text was sent.
    EXPECT_EQ(body["text_sent_to"], "127.0.0.1");
}

}  // namespace
