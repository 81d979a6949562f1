// The dashboard through real HTTP: the protections of a local server, request
// validation, static files and the home view's endpoints over a seeded store.
#include <gmock/gmock.h>

#include "core/time.h"
#include "core/yaml.h"
#include "dashboard/api.h"
#include "dashboard_fixture.h"

namespace {
using namespace ostrel;
using core::Json;
using ::testing::HasSubstr;

// The fixture seeds rows straight into the messages table under account 'home' and folder INBOX,
// then reads the queue and the stored settings back, so each test controls exactly which rows its
// expectations name.
class Dashboard : public dashtest::DashboardTest {
  protected:
    // One message row; the defaults (importance 3, needs no reply, category personal, dated a day
    // ago, no copy, snooze or handled mark) describe a row the queue shows, as "with copies" in
    // AttentionQueueRules, so a case overrides only the field it tests.
    struct Msg {
        std::string subject;
        int importance = 3;
        int needs_reply = 0;
        std::optional<std::string> category = "personal";
        std::optional<long long> age_days = 1;  // nullopt: no date
        std::string from = "ann@example.org";
        std::optional<long long> dup_of{};
        std::optional<std::string> snoozed{};
        std::optional<std::string> handled{};
        // An empty string is bound as NULL; any other text is stored as the attachments JSON
        // unchanged.
        std::string attachments = "";
    };
    long long add(const Msg& m) {
        // The counter is static, so it keeps counting across every add in the test binary and no
        // two rows share a uid or a message_id: the third call gets uid 3 and "<m3@x>".
        static int uid = 0;
        const int this_uid = ++uid;
        auto conn = core::db();
        // The arguments follow the placeholders in order; an absent age_days binds no date_utc,
        // and the other optionals bind NULL when empty.
        conn.run("INSERT INTO messages(account, folder, uid, message_id, from_addr, from_name, subject, summary, "
                 "category, importance, needs_reply, date_utc, dup_of, snoozed_until, handled_at, attachments) "
                 "VALUES ('home', 'INBOX', ?, ?, ?, 'Ann', ?, 'summary', ?, ?, ?, ?, ?, ?, ?, ?)",
                 this_uid, "<m" + std::to_string(this_uid) + "@x>", m.from, m.subject, m.category, m.importance,
                 m.needs_reply,
                 m.age_days ? std::optional<std::string>(core::utc_days_ago(*m.age_days)) : std::nullopt, m.dup_of,
                 m.snoozed, m.handled,
                 m.attachments.empty() ? std::optional<std::string>() : std::optional<std::string>(m.attachments));
        // Read on the same connection that inserted, so the id is this row's.
        return conn.last_insert_rowid();
    }
    // Subjects in the order the server returns them, so tests compare both membership and sort
    // order.
    std::vector<std::string> queue_subjects() {
        auto r = client->Get("/api/attention");
        EXPECT_EQ(r->status, 200);
        std::vector<std::string> out;
        for (auto& row : json(r)) out.push_back(row["subject"]);
        return out;
    }
    // -1 when settings.yaml has no attention section or no max_age_days key, which tests read as
    // "no handler wrote a value".
    long long stored_max_age() {
        Json s = core::load_yaml("settings.yaml");
        return s.contains("attention") ? s["attention"].value("max_age_days", -1LL) : -1;
    }
};

// Requests a page on another site could make the browser send: refused before any handler runs.
TEST_F(Dashboard, ForeignHostOriginAndContentTypeAreRefusedAndNothingChanges) {
    // One valid body for every case, so a 403 or 415 can only come from the headers or content
    // type, never from validation.
    const std::string body = R"({"days": 5})";
    struct Case {
        const char* what;
        httplib::Headers headers;
        const char* content_type;
        int status;
    } cases[] = {
        {"DNS rebinding: a foreign Host", {{"Host", "evil.example:" + std::to_string(server->port())}, {"Origin", origin}},
         "application/json", 403},
        {"Host with another port", {{"Host", "127.0.0.1:1"}}, "application/json", 403},
        {"cross-site Origin", {{"Origin", "http://evil.example"}}, "application/json", 403},
        {"opaque Origin", {{"Origin", "null"}}, "application/json", 403},
        {"cross-site Referer without Origin", {{"Referer", "http://evil.example/page"}}, "application/json", 403},
        {"look-alike Referer", {{"Referer", origin + ".evil.example/"}}, "application/json", 403},
        {"form post of JSON text", {{"Origin", origin}}, "text/plain", 415},
        {"urlencoded form", {{"Origin", origin}}, "application/x-www-form-urlencoded", 415},
    };
    // After each refused request the stored value must still be -1, which shows the handler never
    // ran.
    for (const auto& c : cases) {
        auto r = client->Post("/api/attention/max_age", c.headers, body, c.content_type);
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->status, c.status) << c.what;
        EXPECT_EQ(stored_max_age(), -1) << c.what;
    }
    // A foreign Host cannot read either.
    auto read = client->Get("/api/overview", {{"Host", "rebound.example:" + std::to_string(server->port())}});
    EXPECT_EQ(read->status, 403);

    // The interface's own requests, and tools that send no Origin, are served.
    struct Own {
        // Headers the server must accept; each carries its own days value so the stored number
        // shows which request got through.
        httplib::Headers headers;
        int days;
    } own[] = {{{{"Origin", origin}}, 7},
               {{{"Origin", "http://localhost:" + std::to_string(server->port())},
                 {"Host", "localhost:" + std::to_string(server->port())}},
                8},
               {{{"Referer", origin + "/#/"}}, 9},
               {{}, 10}};
    // Cases, in order: same Origin, a localhost Origin with a matching localhost Host, a Referer
    // from the dashboard's own page, and no Origin or Referer at all; the content type carries a
    // charset parameter and must still count as JSON.
    for (const auto& o : own) {
        auto r = client->Post("/api/attention/max_age", o.headers, R"({"days": )" + std::to_string(o.days) + "}",
                              "application/json; charset=utf-8");
        // ASSERT stops the loop so later cases do not run against a server that refused this one.
        ASSERT_EQ(r->status, 200) << r->body;
        EXPECT_EQ(stored_max_age(), o.days);
    }
}

// Each malformed body must produce exactly one fault with a dotted location, a type and a
// non-empty message.
TEST_F(Dashboard, ValidationAnswers422WithTheFaultsAndTheHandlerNeverRuns) {
    struct Case {
        std::string body;
        std::string loc;
        std::string type;
    } cases[] = {
        {R"({"days": "soon"})", "body.days", "int_parsing"},
        {R"({})", "body.days", "missing"},
        {R"({"days": 1.5})", "body.days", "int_from_float"},
        {"{not json", "body", "json_invalid"},
        {"", "body", "missing"},
        {R"(["days", 3])", "body", "model_attributes_type"},
    };
    for (const auto& c : cases) {
        auto r = post_json("/api/attention/max_age", c.body);
        ASSERT_EQ(r->status, 422) << c.body;
        auto detail = json(r)["detail"];
        ASSERT_EQ(detail.size(), 1u) << r->body;
        std::string loc;
        // Location parts are joined with dots: ["body", "days"] becomes "body.days".
        for (auto& part : detail[0]["loc"]) loc += (loc.empty() ? "" : ".") + part.get<std::string>();
        EXPECT_EQ(loc, c.loc) << c.body;
        EXPECT_EQ(detail[0]["type"], c.type) << c.body;
        EXPECT_FALSE(detail[0]["msg"].get<std::string>().empty());
    }
    // None of the six bodies reached the handler, so nothing was written.
    EXPECT_EQ(stored_max_age(), -1);

    // A negative number passes validation and is stored as 0: -5 gives days 0, and the GET reads 0
    // back.
    auto negative = post_json("/api/attention/max_age", R"({"days": -5})");
    EXPECT_EQ(json(negative), (Json{{"ok", true}, {"days", 0}}));
    EXPECT_EQ(stored_max_age(), 0);
    EXPECT_EQ(json(client->Get("/api/attention/max_age"))["days"], 0);

    // A JSON body larger than any real request is refused without being kept.
    auto huge = post_json("/api/attention/max_age", R"({"days": 1, "pad": ")" + std::string(9 << 20, 'x') + "\"}");
    // The server must answer at all, not drop the connection.
    ASSERT_TRUE(huge);
    EXPECT_EQ(huge->status, 413);
}

// Every answer, error or not, must carry nosniff; the cases cover ../ in plain, percent-encoded
// and nested form, an empty static path, a 3,000-character path (414), a POST to the page (405)
// and one real asset (200).
TEST_F(Dashboard, UnknownRoutesMethodsAndStaticPaths) {
    struct Case {
        std::string method, path;
        int status;
    } cases[] = {
        {"GET", "/api/nothing", 404},
        {"DELETE", "/api/overview", 405},
        {"GET", "/static/../CMakeLists.txt", 404},
        {"GET", "/static/%2e%2e/%2e%2e/etc/passwd", 404},
        {"GET", "/static/brand/../../../etc/passwd", 404},
        {"GET", "/static/", 404},
        {"GET", "/" + std::string(3000, 'a'), 414},
        {"POST", "/", 405},
        {"GET", "/static/brand/ostrel.svg", 200},
    };
    for (const auto& c : cases) {
        // The POST carries the same-origin header so it passes the origin check and the status
        // comes from routing.
        auto r = c.method == "GET"      ? client->Get(c.path.c_str())
                 : c.method == "DELETE" ? client->Delete(c.path.c_str())
                                        : client->Post(c.path.c_str(), {{"Origin", origin}}, "", "text/plain");
        ASSERT_TRUE(r) << c.path;
        // The path is cut to 60 characters so the long-path case stays readable in failure output.
        EXPECT_EQ(r->status, c.status) << c.method << " " << c.path.substr(0, 60);
        EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
    }
}

TEST_F(Dashboard, IndexPageCarriesTheScriptVersionAndAStrictPolicy) {
    auto r = client->Get("/");
    ASSERT_EQ(r->status, 200);
    EXPECT_THAT(r->get_header_value("Content-Type"), HasSubstr("text/html"));
    // The page must reference app.js with this file's mtime as its version, so a changed script
    // gets a new URL.
    auto app = ostrel::dashboard::static_file("app.js");
    ASSERT_TRUE(app);
    EXPECT_THAT(r->body, HasSubstr("/static/app.js?v=" + std::to_string(app->mtime) + "\""));
    const std::string csp = r->get_header_value("Content-Security-Policy");
    EXPECT_THAT(csp, HasSubstr("default-src 'none'"));
    EXPECT_THAT(csp, HasSubstr("script-src 'self'"));
    EXPECT_THAT(csp, HasSubstr("frame-ancestors 'none'"));
    // The policy must not allow eval at all.
    EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos);
    auto js = client->Get("/static/app.js");
    EXPECT_THAT(js->get_header_value("Content-Type"), HasSubstr("text/javascript"));
    // What a browser offers: gzip is chosen (Brotli at the library's quality costs far too much CPU).
    for (const char* offer : {"gzip, deflate, br", "br"}) {
        // With "br" alone nothing is compressed; with a mixed offer gzip is used.
        auto packed = client->Get("/static/app.js", {{"Accept-Encoding", offer}});
        ASSERT_EQ(packed->status, 200);
        EXPECT_EQ(packed->get_header_value("Content-Encoding"), std::string(offer) == "br" ? "" : "gzip") << offer;
    }
}

// The guard sets the static-folder variable for this test only; files are then read from disk on
// each request.
TEST_F(Dashboard, StaticFolderOverrideServesFromDisk) {
    testsupport::write_file(tmp.path() / "ui/index.html", R"(<script src="app.js?v=1"></script>)");
    testsupport::write_file(tmp.path() / "ui/app.js", "// dev");
    testsupport::EnvGuard dir(ostrel::dashboard::kStaticDirVariable, (tmp.path() / "ui").string());
    EXPECT_EQ(client->Get("/static/app.js")->body, "// dev");
    // The page is not served verbatim: the literal "app.js?v=1" reference must not survive.
    EXPECT_THAT(client->Get("/")->body, ::testing::Not(HasSubstr("app.js?v=1\"")));
    std::filesystem::remove(tmp.path() / "ui/app.js");
    EXPECT_EQ(client->Get("/")->status, 500);  // no app.js: the page fails, the API goes on
    EXPECT_EQ(client->Get("/api/accounts")->status, 200);
}

// Each seeded row tests one queue rule; at a 60-day limit only three of them remain.
TEST_F(Dashboard, AttentionQueueRules) {
    const long long main_id = add({.subject = "with copies"});
    // The three copies point at main_id: they never appear themselves but are counted on it as
    // dups.
    for (int i = 0; i < 3; ++i) add({.subject = "a copy", .dup_of = main_id});
    add({.subject = "importance 2 needs reply", .importance = 2, .needs_reply = 1});
    add({.subject = "importance 2", .importance = 2});
    // Unclassified and newsletter rows are expected absent from the queue.
    add({.subject = "not classified", .importance = 5, .category = std::nullopt});
    add({.subject = "newsletter", .importance = 5, .category = "newsletter"});
    add({.subject = "handled", .handled = "2024-01-01T00:00:00Z"});
    // The sender is stored in mixed case while the preference below is lowercase, so the mute must
    // match regardless of case.
    add({.subject = "muted sender", .from = "Loud@Example.ORG"});
    add({.subject = "snoozed", .snoozed = "2999-01-01T00:00:00Z"});
    // A snooze time already past counts as woken, so this row is shown.
    add({.subject = "woke up", .age_days = 2, .snoozed = "2000-01-01T00:00:00Z"});
    add({.subject = "old", .age_days = 90});
    // No date and a stored attachment list: shown only without an age limit, and then last.
    add({.subject = "undated", .age_days = std::nullopt, .attachments = R"([{"s":"2"}])"});
    {
        auto conn = core::db();
        conn.run("INSERT INTO sender_prefs(sender_addr, pref) VALUES ('loud@example.org', 'mute')");
    }
    // Settings are written after seeding; the queue reads them per request, so the next call
    // already uses 60 days.
    settings("attention:\n  max_age_days: 60\n");
    // Newest first; of one second, the later arrival first.
    EXPECT_EQ(queue_subjects(), (std::vector<std::string>{"importance 2 needs reply", "with copies", "woke up"}));

    // No age limit: old mail too, undated mail after all dated mail.
    settings("attention:\n  max_age_days: 0\n");
    // With max_age_days 0 the 90-day-old row and the undated row join the queue, in that order.
    EXPECT_EQ(queue_subjects(),
              (std::vector<std::string>{"importance 2 needs reply", "with copies", "woke up", "old", "undated"}));
    auto rows = json(client->Get("/api/attention"));
    // Index 1 is "with copies", carrying its three copies; index 4 is the undated row whose
    // attachment list is non-empty.
    EXPECT_EQ(rows[1]["dups"], 3);
    EXPECT_EQ(rows[0]["has_attach"], 0);
    EXPECT_EQ(rows[4]["has_attach"], 1);
    EXPECT_TRUE(rows[0]["open_url"].is_null());  // the account is not configured

    // Answers are kept between requests, but never past a commit of another connection.
    add({.subject = "just arrived", .age_days = 0});
    // A row dated now is the newest, so it leads the queue.
    EXPECT_EQ(queue_subjects().front(), "just arrived");
    // A separate connection commits the handled mark; the next request must see it, so an answer
    // kept from before the commit is not reused.
    core::db().run("UPDATE messages SET handled_at = '2026-01-01T00:00:00Z' WHERE subject = 'just arrived'");
    EXPECT_EQ(queue_subjects().front(), "importance 2 needs reply");
}

TEST_F(Dashboard, OverviewAccountsAndWaiting) {
    // An empty store gives a null noise figure rather than a ratio over zero.
    auto empty = json(client->Get("/api/overview"));
    EXPECT_TRUE(empty["noise"]["noise"].is_null());
    EXPECT_EQ(empty["noise"]["total"], 0);

    add({.subject = "a"});
    add({.subject = "b", .category = "newsletter"});
    add({.subject = "c", .category = "spam", .age_days = 40});
    auto o = json(client->Get("/api/overview"));
    // The test expects one noise row out of two, while the account total of 3 also counts the
    // 40-day-old spam row.
    EXPECT_EQ(o["noise"], (Json{{"noise", 1}, {"total", 2}}));
    ASSERT_EQ(o["accounts"].size(), 1u);
    EXPECT_EQ(o["accounts"][0]["total"], 3);
    ASSERT_EQ(o["by_day"].size(), 2u);
    EXPECT_EQ(o["by_day"][0]["c"], 1);

    // Three accounts: 'old' is disabled and must be left out, 'work' keeps its empty display,
    // 'home' has none and shows its name.
    testsupport::write_file(root() / "config/accounts.yaml",
                            "accounts:\n  - name: home\n    email: me@gmail.com\n    host: imap.gmail.com\n"
                            "  - name: work\n    email: w@x.example\n    display: ''\n"
                            "  - name: old\n    email: o@x.example\n    enabled: false\n");
    EXPECT_EQ(json(client->Get("/api/accounts")),
              (Json::parse(R"([{"name": "home", "display": "home"}, {"name": "work", "display": ""}])")));
    auto queue = json(client->Get("/api/attention"));
    ASSERT_FALSE(queue.empty());
    // Once 'home' is configured, the queue's open_url is built from its address, with @
    // percent-encoded as %40.
    EXPECT_THAT(queue[0]["open_url"].get<std::string>(), HasSubstr("https://mail.google.com/mail/?authuser=me%40gmail.com"));

    auto waiting = client->Get("/api/waiting");
    EXPECT_EQ(waiting->status, 200);
    EXPECT_TRUE(json(waiting).is_array());
}

TEST_F(Dashboard, AFailingHandlerIs500AndTheServerGoesOn) {
    // The store's folder is taken by a file: opening the store fails.
    std::filesystem::remove_all(root() / "data");
    // A file now sits where the store's folder was, so any handler that opens the store throws.
    testsupport::write_file(root() / "data", "not a folder");
    auto r = client->Get("/api/overview");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    // The body is the fixed text, with no detail of the failure.
    EXPECT_EQ(r->body, "Internal Server Error");
    // The accounts endpoint does not need the store, so it is still served.
    EXPECT_EQ(client->Get("/api/accounts")->status, 200);
}

TEST_F(Dashboard, ApiDescriptionListsEveryRoute) {
    auto doc = json(client->Get("/api/openapi.json"));
    for (const auto& route : ostrel::dashboard::routes()) {
        std::string method = route.method;
        // OpenAPI path items key their methods in lowercase, so "GET" is looked up as "get".
        for (auto& ch : method) ch = static_cast<char>(std::tolower(ch));
        EXPECT_TRUE(doc["paths"][route.path].contains(method)) << route.method << " " << route.path;
    }
    EXPECT_EQ(doc["components"]["schemas"]["AttentionAgeIn"]["required"], Json::array({"days"}));
    EXPECT_EQ(doc["components"]["schemas"]["Decision"]["properties"]["decision"]["nullable"], true);  // undo
}

}  // namespace
