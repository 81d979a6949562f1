// The senders list and the unsubscribe center through real HTTP over a
// seeded store. Mailbox work behind the delete action is tested with the
// sweep module against Dovecot.
#include <gmock/gmock.h>

#include "core/store.h"
#include "core/yaml.h"
#include "dashboard_fixture.h"

namespace {
using namespace ostrel;
using core::Json;
using ::testing::HasSubstr;

// Fixture that seeds the store with four senders across two accounts, two unsubscribe decisions
// and four messages, so every test in this file starts from the same rows.
class Senders : public dashtest::DashboardTest {
  protected:
    void SetUp() override {
        // The base setup runs first, before any rows are inserted here.
        DashboardTest::SetUp();
        auto conn = core::db();
        // account, sender, cnt, unread, classification, list_unsubscribe
        conn.exec(
            "INSERT INTO sender_stats(account, sender_addr, sender_domain, cnt, unread, classification, total_size, "
            "last_date, list_unsubscribe, sample_subjects) VALUES "
            "('home', 'news@shop.example', 'shop.example', 40, 30, 'newsletter', 9000, '2024-03-05T00:00:00Z', "
            " '<mailto:u@shop.example>, <https://shop.example/u?x=1>', '[\"Sale\",\"Deals\"]'),"
            "('home', 'only@mailto.example', 'mailto.example', 20, 0, 'spam', 1, NULL, '<mailto:u@mailto.example>', NULL),"
            "('home', 'near@self.example', 'self.example', 10, 10, 'spam', 1, NULL, '<https://127.0.0.1:3737/api/unsub/delete>', NULL),"
            "('work', 'boss@corp.example', 'corp.example', 60, 1, 'human', 5, NULL, NULL, NULL)");
        // Unsubscribed on 1 March 18:00: the 4 March 18:00:01 mail is a violation, 09:00 is not.
        conn.exec(
            "INSERT INTO unsub_decisions(account, sender_addr, decision, decided_at, executed_at) VALUES "
            "('home', 'news@shop.example', 'unsubscribe_opened', '2024-03-01T18:00:00Z', NULL),"
            "('home', 'only@mailto.example', 'sweep', '2024-03-01T18:00:00Z', '2024-03-02T00:00:00Z')");
        // Uid 1 has the sender's address in mixed case, uid 2 sits in the sweep folder and uid 4
        // belongs to the work account. Together with uid 3 they let ListsAndCandidates pin down
        // which mails count as violations.
        conn.exec(
            "INSERT INTO messages(account, folder, uid, from_addr, date_utc) VALUES "
            "('home', 'INBOX', 1, 'News@Shop.Example', '2024-03-04T18:00:01Z'),"
            "('home', 'Ostrel-swept', 2, 'news@shop.example', '2024-03-05T10:00:00Z'),"
            "('home', 'INBOX', 3, 'news@shop.example', '2024-03-04T09:00:00Z'),"
            "('work', 'INBOX', 4, 'news@shop.example', '2024-03-06T09:00:00Z')");
    }
    // Every test request goes through the fixture's HTTP client. The response body is decoded as
    // JSON.
    Json get(const std::string& path) { return json(client->Get(path.c_str())); }
    // Sends the dumped JSON body through the fixture's post_json helper.
    Json post(const std::string& path, const Json& body) { return json(post_json(path, body.dump())); }
};

// Covers the plain senders list, the unsubscribe candidates and the summary, all over the seeded
// rows.
TEST_F(Senders, ListsAndCandidates) {
    auto all = get("/api/senders");
    // All four senders from both accounts are listed.
    ASSERT_EQ(all.size(), 4u);
    // The sender with the largest cnt (60) is expected first.
    EXPECT_EQ(all[0]["sender_addr"], "boss@corp.example");
    // The raw List-Unsubscribe header is kept out of the senders list.
    EXPECT_FALSE(all[0].contains("list_unsubscribe"));
    EXPECT_EQ(get("/api/senders?account=work").size(), 1u);
    // An unknown account gives an empty array, not an error.
    EXPECT_EQ(get("/api/senders?account=nobody"), Json::array());

    // Only the three senders that have a list_unsubscribe value are candidates. They are expected
    // in falling cnt order: 40, 20, 10.
    auto c = get("/api/unsub");
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[0]["sender_addr"], "news@shop.example");
    EXPECT_EQ(c[0]["decision"], "unsubscribe_opened");
    EXPECT_EQ(c[0]["decision_done"], false);
    // The header lists a mailto entry before the https one, and the https link is the one picked.
    EXPECT_EQ(c[0]["unsub_link"], "https://shop.example/u?x=1");
    EXPECT_EQ(c[0]["violations"], 2);  // INBOX and the sweep folder count, another account does not
    EXPECT_EQ(c[0]["sample_subjects"], Json::parse(R"(["Sale","Deals"])"));
    EXPECT_EQ(c[1]["sender_addr"], "only@mailto.example");
    // A header with only a mailto entry gives no link.
    EXPECT_EQ(c[1]["unsub_link"], nullptr);
    // Done because this decision has an executed_at.
    EXPECT_EQ(c[1]["decision_done"], true);
    // This sender has no decision row.
    EXPECT_EQ(c[2]["decision"], nullptr);
    EXPECT_EQ(c[2]["violations"], 0);

    // One unsubscribed sender, whose three messages in the home account are counted. Its message
    // in the work account is left out.
    EXPECT_EQ(get("/api/unsub/unsubscribed_summary"), Json::parse(R"({"senders":1,"messages":3})"));
}

// The cases run in order against one store, so later cases and the checks after the loop see what
// earlier cases stored.
TEST_F(Senders, Decisions) {
    struct Case {
        Json body;
        Json answer;
    };
    const std::vector<Case> cases = {
        {{{"account", "home"}, {"sender_addr", "x@y.example"}, {"decision", "unsubscribed"}},
         {{"ok", false}, {"error", "bad decision"}}},
        {{{"account", "home"}, {"sender_addr", "only@mailto.example"}, {"decision", "keep"}}, {{"ok", true}}},
        {{{"account", "home"}, {"sender_addr", "near@self.example"}, {"decision", "sweep"}}, {{"ok", true}}},
        // Undo of a first decision forgets it; one already carried out stays.
        {{{"account", "home"}, {"sender_addr", "first@list.example"}, {"decision", "sweep"}}, {{"ok", true}}},
        {{{"account", "home"}, {"sender_addr", "first@list.example"}, {"decision", nullptr}}, {{"ok", true}}},
        {{{"account", "home"}, {"sender_addr", "only@mailto.example"}, {"decision", nullptr}},
         {{"ok", false}, {"error", "this decision was already carried out and cannot be undone"}}},
    };
    // The request body is printed on failure so the failing case can be found.
    for (const auto& c : cases) EXPECT_EQ(post("/api/unsub/decision", c.body), c.answer) << c.body.dump();
    auto conn = core::db();
    // The refused decision value stored nothing.
    EXPECT_EQ(conn.query_int("SELECT COUNT(*) FROM unsub_decisions WHERE sender_addr = 'x@y.example'"), 0);
    // The undo removed the row left by that sender's first decision.
    EXPECT_EQ(conn.query_int("SELECT COUNT(*) FROM unsub_decisions WHERE sender_addr = 'first@list.example'"), 0);
    // Index 1 is the mailto-only sender and index 2 is the sender whose link points back at the
    // dashboard.
    auto c = get("/api/unsub");
    EXPECT_EQ(c[1]["decision"], "keep");
    EXPECT_EQ(c[1]["decision_done"], true);  // re-deciding keeps the sweep that already ran marked done
    EXPECT_EQ(c[2]["decision"], "sweep");
    // The new sweep decision has not run yet.
    EXPECT_EQ(c[2]["decision_done"], false);
}

// Each refusal is checked before delete is turned on. Then a disabled account is refused, and a
// failed mailbox step leaves the stats untouched.
TEST_F(Senders, OneClickAndDeleteRefusals) {
    struct Case {
        std::string path;
        Json body;
        std::string error;
    };
    // Reused by the oneclick, delete and unreachable-server requests.
    const Json mailto_only = {{"account", "home"}, {"sender_addr", "only@mailto.example"}};
    // The work account has no stats row for that sender, so it has no URL either. Delete is
    // refused while the default settings leave it off.
    const std::vector<Case> cases = {
        {"/api/unsub/oneclick", mailto_only, "no unsubscribe URL for this sender"},
        {"/api/unsub/oneclick", {{"account", "work"}, {"sender_addr", "news@shop.example"}},
         "no unsubscribe URL for this sender"},
        // A link pointing back at this dashboard is never requested.
        {"/api/unsub/oneclick", {{"account", "home"}, {"sender_addr", "near@self.example"}},
         "refused: 127.0.0.1 is not a public address"},
        {"/api/unsub/delete", mailto_only,
         "delete actions are disabled — enable them in Settings › Digest & behavior first"},
    };
    for (const auto& c : cases) {
        auto r = post(c.path, c.body);
        EXPECT_EQ(r["ok"], false) << c.path;
        EXPECT_EQ(r["error"], c.error) << c.path;
    }
    // Turns delete on and configures two accounts: home points at port 1, and gone is disabled.
    settings("organize:\n  enable_delete: true\n");
    testsupport::write_file(root() / "config/accounts.yaml",
                            "accounts:\n  - name: home\n    email: h@example.test\n    host: 127.0.0.1\n    port: 1\n"
                            "  - name: gone\n    email: g@example.test\n    host: 127.0.0.1\n    enabled: false\n");
    // A disabled account is reported as not configured.
    EXPECT_EQ(post("/api/unsub/delete", {{"account", "gone"}, {"sender_addr", "a@b"}}),
              Json::parse(R"({"ok":false,"error":"account gone not configured"})"));
    // With a password set for home, the request gets as far as the mailbox connection. The test
    // expects that connection to port 1 to fail with status 500.
    testsupport::EnvGuard pw("QUENBY_PW_HOME", "pw");
    auto unreachable = post_json("/api/unsub/delete", mailto_only.dump());
    EXPECT_EQ(unreachable->status, 500);
    auto conn = core::db();
    // The sender's stats row is still there after the failed delete.
    EXPECT_EQ(conn.query_int("SELECT COUNT(*) FROM sender_stats WHERE sender_addr = 'only@mailto.example'"), 1);
}

}  // namespace
