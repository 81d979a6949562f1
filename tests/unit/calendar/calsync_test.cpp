// Calendar sync against in-process fakes of Google and Microsoft.
#include <gmock/gmock.h>
#include <httplib.h>

#include <map>
#include <thread>

#include "../core/core_fixture.h"
#include "calendar/calsync.h"
#include "core/fileio.h"
#include "core/store.h"
#include "core/time.h"
#include "fakes/calendar/fake_google.h"
#include "fakes/calendar/fake_microsoft.h"

namespace {
using namespace ostrel;
using ::testing::HasSubstr;
using Json = core::Json;

// EventRow is one stored events row without its ics_uid key. The defaulted == lets EXPECT_EQ
// compare whole rows at once.
struct EventRow {
    std::string summary, dtstart, dtend, location, organizer, source;
    bool operator==(const EventRow&) const = default;
};
// gtest calls this printer when a row comparison fails, so a failure shows every column, separated
// by "|".
std::ostream& operator<<(std::ostream& os, const EventRow& r) {
    return os << r.summary << "|" << r.dtstart << "|" << r.dtend << "|" << r.location << "|" << r.organizer
              << "|" << r.source;
}

// Each test gets fresh Google and Microsoft fakes, and the EnvGuards point calsync at the fakes'
// base URLs and supply client credentials. The guards restore the environment when the fixture is
// destroyed. google and ms are declared first so they are built before the guards that read
// base_url().
class CalSync : public coretest::CoreTest {
  protected:
    testfakes::FakeGoogle google;
    testfakes::FakeMicrosoft ms;
    testsupport::EnvGuard g_url{calsync::kGoogleUrlEnv, google.base_url()};
    testsupport::EnvGuard m_url{calsync::kMicrosoftUrlEnv, ms.base_url()};
    // The client id is given with spaces around it; the refresh request later must carry
    // "gid.apps.example", which shows the value is trimmed before use.
    testsupport::EnvGuard g_id{"QUENBY_GCAL_CLIENT_ID", " gid.apps.example "};
    testsupport::EnvGuard g_secret{"QUENBY_GCAL_CLIENT_SECRET", "gsecret"};
    testsupport::EnvGuard m_id{"QUENBY_MSCAL_CLIENT_ID", "msid"};
    sql::Db conn;

    // core::db() is opened only after CoreTest::SetUp has pointed the paths at this test's private
    // root.
    void SetUp() override {
        CoreTest::SetUp();
        conn = core::db();
    }
    // The saved record holds the access token "stale" and an expiry of 0 by default, so the first
    // sync must refresh before it calls the API; afterwards the fake's first issued token, "Bearer
    // ya29.fake-1", is the one sent.
    void connect_google(const std::string& name = "google-home", double exp = 0) {
        calsync::save_token(
            name, Json{{"access_token", "stale"}, {"refresh_token", "1//refresh-google"}, {"_exp", exp}});
    }
    void connect_ms(const std::string& name = "ms-work") {
        calsync::save_token(
            name, Json{{"access_token", "stale"}, {"refresh_token", "M.R3_refresh-ms"}, {"_exp", 0}});
    }
    // Rows come back in a map keyed by ics_uid. Because operator[] inserts an empty row for a
    // missing key, tests use count() to check that a uid is absent.
    std::map<std::string, EventRow> rows(const std::string& account) {
        std::map<std::string, EventRow> out;
        auto st = conn.prepare(
            "SELECT ics_uid, summary, dtstart, dtend, location, organizer, source FROM events WHERE account "
            "= ?");
        st.bind(1, account);
        while (st.step())
            out[st.text("ics_uid")] = {st.text("summary"),  st.text("dtstart"),   st.text("dtend"),
                                       st.text("location"), st.text("organizer"), st.text("source")};
        return out;
    }
    // The error_code overload makes a missing logs folder give an empty string instead of
    // throwing.
    std::string log_text() {
        std::string all;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(root() / "data/logs", ec))
            all += core::read_file_text(e.path());
        return all;
    }
};

// timed builds a confirmed Google event with a fixed location, organizer and Europe/Berlin zone.
// start and end are RFC 3339 texts that carry their own offset.
Json timed(const std::string& id, const std::string& summary, const std::string& start,
           const std::string& end) {
    return Json{{"id", id},
                {"status", "confirmed"},
                {"summary", summary},
                {"location", "Room 1"},
                {"organizer", Json{{"email", "boss@example.com"}}},
                {"start", Json{{"dateTime", start}, {"timeZone", "Europe/Berlin"}}},
                {"end", Json{{"dateTime", end}, {"timeZone", "Europe/Berlin"}}}};
}

TEST_F(CalSync, GoogleEveryCalendarAndEveryPage) {
    // With a page size of 1 the second calendar only appears on the second page of the calendar
    // list, so sync has to follow list pages to reach it.
    google.set_list_page_size(1);  // the calendar list itself comes in pages
    google.add_calendar("primary@example.com");
    google.add_calendar("team/ops@group.calendar.google.com");
    // The zone's own wall-clock time, offset dropped.
    google.add_event("primary@example.com",
                     timed("e1", "Standup", "2025-03-10T10:00:00+02:00", "2025-03-10T10:15:00+02:00"));
    google.add_event("primary@example.com", Json{{"id", "allday"},
                                                 {"status", "confirmed"},
                                                 {"summary", "Holiday"},
                                                 {"start", Json{{"date", "2025-03-11"}}},
                                                 {"end", Json{{"date", "2025-03-12"}}}});
    // No title, no place, no organiser.
    google.add_event("primary@example.com", Json{{"id", "bare"},
                                                 {"start", Json{{"dateTime", "2025-03-12T09:00:00Z"}}},
                                                 {"end", Json{{"dateTime", "2025-03-12T09:30:00Z"}}}});
    // A cancelled instance carries only its id and status.
    google.add_event("primary@example.com", Json{{"id", "gone_20250313"}, {"status", "cancelled"}});
    // 260 events are more than one maxResults page of 250, which forces a second events page for
    // this calendar.
    for (int i = 0; i < 260; ++i)
        google.add_event("team/ops@group.calendar.google.com",
                         timed("bulk" + std::to_string(i), "Slot", "2025-03-20T08:00:00-05:00",
                               "2025-03-20T09:00:00-05:00"));
    connect_google();

    // The return value counts the events stored in this run: 3 from primary (the cancelled one is
    // skipped) plus 260 from the team calendar gives 263.
    EXPECT_EQ(calsync::sync_google(conn, "google-home"), 263);
    auto got = rows("google-home");
    EXPECT_EQ(got.size(), 263u);
    // The offset and the seconds are dropped, so "2025-03-10T10:00:00+02:00" is stored as
    // "2025-03-10T10:00".
    EXPECT_EQ(got["gcal:e1"], (EventRow{"Standup", "2025-03-10T10:00", "2025-03-10T10:15", "Room 1",
                                        "boss@example.com", "gcal"}));
    // All-day events keep their bare dates, and a missing location or organizer is stored as an
    // empty string.
    EXPECT_EQ(got["gcal:allday"], (EventRow{"Holiday", "2025-03-11", "2025-03-12", "", "", "gcal"}));
    // A missing summary becomes "(no title)", and a trailing Z is dropped just like a numeric
    // offset.
    EXPECT_EQ(got["gcal:bare"],
              (EventRow{"(no title)", "2025-03-12T09:00", "2025-03-12T09:30", "", "", "gcal"}));
    EXPECT_EQ(got.count("gcal:gone_20250313"), 0u);
    // The -05:00 offset is dropped as well, so the 08:00 wall-clock time stays as it is and is not
    // converted to UTC.
    EXPECT_EQ(got["gcal:bulk259"].dtstart, "2025-03-20T08:00");

    auto event_requests = google.requests("/calendar/v3/calendars/");
    // The second calendar needs two pages because 260 events arrive as 250 plus 10.
    ASSERT_EQ(event_requests.size(), 3u);  // one page of the first calendar, two of the second
    const auto& first = event_requests[0];
    EXPECT_EQ(first.header("authorization"), "Bearer ya29.fake-1");
    EXPECT_EQ(first.param("maxResults"), "250");
    // timeMin has to be a UTC time with microseconds and an explicit +00:00 offset.
    EXPECT_THAT(
        first.param("timeMin"),
        ::testing::MatchesRegex(R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6}\+00:00)"));
    // The third request fetches the second calendar's second page, resuming from the token "p250"
    // that the fake handed back.
    EXPECT_EQ(event_requests[2].param("pageToken"), "p250");
    auto refresh = google.requests("/token").at(0);
    EXPECT_EQ(refresh.param("grant_type"), "refresh_token");
    EXPECT_EQ(refresh.param("client_id"), "gid.apps.example");

    // A second run updates in place and keeps the first organiser and creation time.
    conn.run("UPDATE events SET created_at = '2000-01-01T00:00:00Z' WHERE ics_uid = 'gcal:e1'");
    // Calendars stay registered; only the moved e1 event comes back in the next answer.
    google.clear_events();
    auto moved = timed("e1", "Standup (moved)", "2025-03-10T11:00:00+02:00", "2025-03-10T11:15:00+02:00");
    moved["organizer"] = Json{{"email", "other@example.com"}};
    google.add_event("primary@example.com", moved);
    // The count is 1 because it covers only events returned in this run, not the rows already in
    // the table.
    EXPECT_EQ(calsync::sync_google(conn, "google-home"), 1);
    got = rows("google-home");
    EXPECT_EQ(got.size(), 263u);  // events that left the answer stay
    EXPECT_EQ(got["gcal:e1"], (EventRow{"Standup (moved)", "2025-03-10T11:00", "2025-03-10T11:15", "Room 1",
                                        "boss@example.com", "gcal"}));
    EXPECT_EQ(conn.query_text("SELECT created_at FROM events WHERE ics_uid = 'gcal:e1'"),
              "2000-01-01T00:00:00Z");
    // The refreshed token was saved with an expiry in the future, so the second run uses it
    // without asking /token again.
    EXPECT_EQ(google.requests("/token").size(), 1u);  // the refreshed token was reused
}

TEST_F(CalSync, MicrosoftCalendarViewInUtcAcrossPages) {
    ms.add_event({"AAMk1", "040000008200E001", "Planning", "2025-03-10T08:00:00", "2025-03-10T09:00:00",
                  "Teams", "lead@contoso.example"});
    ms.add_event({"AAMk2", "", "", "2025-03-11T00:00:00", "2025-03-12T00:00:00", "", "", true});
    // Two single events plus 255 slots give 257. With $top at 250, sync needs a second request
    // that uses $skip.
    for (int i = 0; i < 255; ++i)
        ms.add_event({"AAMkB" + std::to_string(i), "UID-" + std::to_string(i), "Slot", "2025-03-20T13:00:00",
                      "2025-03-20T14:00:00", "", "x@contoso.example"});
    connect_ms();

    EXPECT_EQ(calsync::sync_ms(conn, "ms-work"), 257);
    auto got = rows("ms-work");
    EXPECT_EQ(got.size(), 257u);
    // 10:00 in the mailbox's zone (UTC+2) is stored as 08:00 UTC.
    EXPECT_EQ(got["mscal:040000008200E001"], (EventRow{"Planning", "2025-03-10T08:00", "2025-03-10T09:00",
                                                       "Teams", "lead@contoso.example", "mscal"}));
    // Without iCalUId the event is keyed by its id.
    EXPECT_EQ(got["mscal:AAMk2"],
              (EventRow{"(no title)", "2025-03-11T00:00", "2025-03-12T00:00", "", "", "mscal"}));
    // Events are keyed as "mscal:" followed by their iCalUId whenever one is given.
    EXPECT_EQ(got["mscal:UID-254"].dtstart, "2025-03-20T13:00");

    auto views = ms.requests("/v1.0/me/calendarview");
    ASSERT_EQ(views.size(), 2u);
    // The Prefer header asks the service to return times in UTC, and both pages must send it.
    EXPECT_EQ(views[0].header("prefer"), "outlook.timezone=\"UTC\"");
    EXPECT_EQ(views[0].param("$top"), "250");
    EXPECT_EQ(views[0].param("$select"), "subject,start,end,location,organizer,iCalUId");
    // Unlike Google's timeMin, startDateTime here has no fraction and no offset.
    EXPECT_THAT(views[0].param("startDateTime"),
                ::testing::MatchesRegex(R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2})"));
    // The second page is requested with an offset of 250 rather than with a page token.
    EXPECT_EQ(views[1].param("$skip"), "250");
    EXPECT_EQ(views[1].header("prefer"), "outlook.timezone=\"UTC\"");
    auto refresh = ms.requests("/common/oauth2/v2.0/token").at(0);
    EXPECT_EQ(refresh.param("scope"), "Calendars.Read offline_access");
    // After the refresh, the stored record still holds the same refresh token.
    EXPECT_EQ(calsync::load_token("ms-work")->at("refresh_token"), "M.R3_refresh-ms");
}

// A revoked refresh token, or an access token the service no longer takes,
// syncs nothing and keeps what earlier syncs stored.
TEST_F(CalSync, RevokedOrRejectedTokensKeepOldEvents) {
    google.add_calendar("primary@example.com");
    google.add_event("primary@example.com",
                     timed("e1", "Kept", "2025-03-10T10:00:00Z", "2025-03-10T11:00:00Z"));
    ms.add_event({"AAMk1", "U1", "Kept too", "2025-03-10T08:00:00", "2025-03-10T09:00:00", "", ""});
    connect_google();
    connect_ms();
    // sync_all runs every connected account and adds up their counts: 1 + 1 = 2.
    ASSERT_EQ(calsync::sync_all(conn), 2);

    google.expire_access_tokens();  // the stored expiry still trusts it
    // The API now rejects the access token while the stored expiry still treats it as valid; sync
    // stores nothing and returns 0.
    EXPECT_EQ(calsync::sync_google(conn, "google-home"), 0);
    google.revoke();
    ms.revoke();
    auto record = *calsync::load_token("google-home");
    // Setting _exp to 0 forces a refresh attempt, which now meets the revoked grant and gets
    // invalid_grant.
    record["_exp"] = 0;
    calsync::save_token("google-home", record);
    auto ms_record = *calsync::load_token("ms-work");
    ms_record["_exp"] = 0;
    calsync::save_token("ms-work", ms_record);
    // The token file is read now so the test can prove that a failed refresh leaves it byte for
    // byte unchanged.
    const std::string before = core::read_file_text(calsync::_token_path("ms-work"));

    EXPECT_EQ(calsync::sync_all(conn), 0);
    // Rows stored by earlier syncs are kept when a sync fails.
    EXPECT_EQ(rows("google-home").size(), 1u);
    EXPECT_EQ(rows("ms-work").size(), 1u);
    const std::string log = log_text();
    EXPECT_THAT(log,
                HasSubstr("calsync: google refresh failed for google-home: {\"error\":\"invalid_grant\""));
    EXPECT_THAT(log, HasSubstr("calsync: ms refresh failed for ms-work: {\"error\":\"invalid_grant\""));
    // An account whose sync failed still logs its count of zero.
    EXPECT_THAT(log, HasSubstr("calsync: ms-work: 0 event(s)"));
    EXPECT_EQ(core::read_file_text(calsync::_token_path("ms-work")), before);  // left as it was
}

TEST_F(CalSync, DeviceFlow) {
    // Each Case holds the answers the fake token endpoint gives to successive polls, whether the
    // flow should end connected, and a text that must appear in the log.
    struct Case {
        std::deque<std::string> answers;
        bool connected;
        std::string log;
    };
    const std::vector<Case> cases = {
        {{"authorization_pending", "slow_down", "ok"}, true, "calsync: microsoft calendar connected (ms-a)"},
        {{"authorization_pending", "expired_token"},
         false,
         "calsync: ms device flow failed: AADSTS70020: The provided"},
        {{"authorization_declined"},
         false,
         "calsync: ms device flow failed: AADSTS70000: The user declined."},
    };
    for (const auto& c : cases) {
        // The token folder is cleared before each case, so load_token reflects only that case.
        std::filesystem::remove_all(root() / "data/caltokens");
        auto start = calsync::ms_device_start();
        EXPECT_EQ(start["user_code"], "FAKE-CODE");
        ms.script_device_answers(c.answers);
        // Each script ends in a final answer, so the 60-second limit is never reached and the
        // short millisecond argument keeps repeated polls from slowing the test.
        EXPECT_EQ(calsync::ms_device_poll(start["device_code"], "ms-a", std::chrono::seconds(60),
                                          std::chrono::milliseconds(1)),
                  c.connected);
        EXPECT_THAT(log_text(), HasSubstr(c.log));
        EXPECT_EQ(calsync::load_token("ms-a").has_value(), c.connected);
        if (c.connected)
            EXPECT_GT(calsync::load_token("ms-a")->at("_exp").get<double>(), core::unix_now() + 3000);
    }
    auto polls = ms.requests("/common/oauth2/v2.0/token");
    EXPECT_EQ(polls.at(0).param("grant_type"), "urn:ietf:params:oauth:grant-type:device_code");
    EXPECT_EQ(polls.at(0).param("client_id"), "msid");
    // Still pending when the time is up.
    ms.script_device_answers({});
    // With a zero time limit and no scripted answer, polling returns false and saves no token.
    EXPECT_FALSE(calsync::ms_device_poll("dc", "ms-b", std::chrono::seconds(0)));
    EXPECT_FALSE(calsync::load_token("ms-b"));
}

TEST_F(CalSync, LoopbackListenerAcceptsOnlyItsState) {
    // With the URL override unset, the authorization URL points at the real accounts.google.com
    // host.
    testsupport::EnvGuard no_google{calsync::kGoogleUrlEnv, std::nullopt};
    // The state "s t" is percent-encoded as "s%20t", and redirect_uri is always the fixed loopback
    // address on port 18931.
    EXPECT_EQ(
        calsync::google_auth_url("home", "s t"),
        "https://accounts.google.com/o/oauth2/v2/auth?client_id=gid.apps.example&redirect_uri=http%3A%2F%2F"
        "localhost%3A18931&response_type=code&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fcalendar."
        "readonly&access_type=offline&prompt=consent&state=s%20t");

    const int port = testsupport::free_loopback_port();
    struct Case {
        std::vector<std::string> paths;  // requests sent in order
        std::optional<std::string> code;
        std::vector<int> statuses;
    };
    // A request with the wrong state gets 400 and the listener keeps waiting; the matching state
    // returns its code. An error with the matching state gets 200 and gives nullopt.
    const std::vector<Case> cases = {
        {{"/?state=other&code=bad", "/?state=s1&code=4/good"}, "4/good", {400, 200}},
        {{"/?state=s1&error=access_denied"}, std::nullopt, {200}},  // the user refused
    };
    for (const auto& c : cases) {
        // Starting from "unset" tells apart a waiter that never assigned a result from one that
        // returned nullopt.
        std::optional<std::string> code = "unset";
        // google_wait_for_code blocks until it sees an accepted request or runs out of time, so it
        // runs on its own thread while this thread sends requests.
        std::thread waiter(
            [&] { code = calsync::google_wait_for_code("s1", std::chrono::seconds(30), port); });
        httplib::Client client("127.0.0.1", port);
        for (std::size_t i = 0; i < c.paths.size(); ++i) {
            auto res = client.Get(c.paths[i]);
            // Requests are retried up to 500 times, 10 ms apart, which allows about 5 seconds for
            // the listener to bind.
            for (int tries = 0; !res && tries < 500; ++tries) {  // until the listener is up
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                res = client.Get(c.paths[i]);
            }
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, c.statuses[i]);
            if (res->status == 200)
                EXPECT_EQ(res->body, "<h2>Ostrel connected. You can close this tab.</h2>");
        }
        waiter.join();
        EXPECT_EQ(code, c.code);
    }
    // With a zero timeout and no request sent, the result is nullopt.
    EXPECT_EQ(calsync::google_wait_for_code("s1", std::chrono::seconds(0), port), std::nullopt);

    // Another program listens there already.
    httplib::Server taken;
    const int taken_port = taken.bind_to_any_port("127.0.0.1");
    std::thread listening([&] { taken.listen_after_bind(); });
    while (!taken.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // When the port is already taken, google_wait_for_code throws instead of waiting out its
    // timeout.
    EXPECT_THROW(calsync::google_wait_for_code("s1", std::chrono::seconds(1), taken_port),
                 std::runtime_error);
    taken.stop();
    listening.join();
}

TEST_F(CalSync, ExchangeKeepsTheRefreshToken) {
    // The exchange keeps the refresh token that the fake's token answer returns.
    auto record = calsync::google_exchange("4/auth-code");
    EXPECT_EQ(record["refresh_token"], "1//refresh-google");
    // The code exchange sends the same fixed loopback redirect_uri that the authorization URL
    // used.
    EXPECT_EQ(google.requests("/token").at(0).param("redirect_uri"), "http://localhost:18931");
    try {
        calsync::google_exchange("4/wrong");
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        // A code the fake rejects comes back as a runtime_error whose message is "Bad Request".
        EXPECT_STREQ(e.what(), "Bad Request");
    }
}

TEST_F(CalSync, RunIfDue) {
    google.add_calendar("primary@example.com");
    google.add_event("primary@example.com", timed("e1", "A", "2025-03-10T10:00:00Z", "2025-03-10T11:00:00Z"));
    struct Case {
        std::optional<long long> last_minutes_ago;  // nullopt: an unreadable value
        bool enabled;
        bool syncs;
    };
    // 59 minutes ago is not due but 61 minutes ago is, so the threshold lies between them. An
    // unreadable timestamp counts as due, and a disabled calendar never syncs.
    const std::vector<Case> cases = {
        {59, true, false},
        {61, true, true},
        {std::nullopt, true, true},
        {61, false, false},
    };
    // Another kind of file still counts as a connection for the due check.
    calsync::save_token("outlook-work", Json::object());
    for (const auto& c : cases) {
        // The settings file is rewritten for every case, which relies on settings being read again
        // on each run.
        testsupport::write_file(root() / "config/settings.yaml", std::string("calendar:\n  enabled: ") +
                                                                     (c.enabled ? "true" : "false") + "\n");
        std::string last =
            c.last_minutes_ago ? core::utc_text(core::unix_now() - *c.last_minutes_ago * 60) : "soon";
        conn.run("INSERT OR REPLACE INTO meta(key, value) VALUES ('last_calsync', ?)", last);
        // Events are cleared and the token saved again for each case, so the row count reflects
        // only this run.
        conn.run("DELETE FROM events");
        connect_google();
        calsync::run_if_due(conn);
        EXPECT_EQ(rows("google-home").size(), c.syncs ? 1u : 0u) << last;
        // A run replaces last_calsync, while a skipped run leaves it as it was.
        EXPECT_EQ(conn.query_text("SELECT value FROM meta WHERE key = 'last_calsync'") != last, c.syncs);
    }
    // connected() lists every saved token name, including the empty record saved as outlook-work.
    EXPECT_EQ(calsync::connected(), (std::vector<std::string>{"google-home", "outlook-work"}));
}

TEST_F(CalSync, TokenFilesArePrivateAndNamedSafely) {
    connect_google();
    auto path = calsync::_token_path("google-home");
    // A token path is data/caltokens/<name>.tok under the root.
    EXPECT_EQ(path, root() / "data/caltokens/google-home.tok");
    // Neither the token file nor its folder may be open to other users.
    EXPECT_FALSE(core::open_to_others(path));
    EXPECT_FALSE(core::open_to_others(path.parent_path()));
    // The refresh token is not stored in plain text inside the file.
    EXPECT_EQ(core::read_file_text(path).find("refresh-google"), std::string::npos);
    // Names that are empty, are "..", or contain a path separator throw invalid_argument instead
    // of giving a path.
    for (const char* bad : {"../x", "google-a/b", "", ".."})
        EXPECT_THROW(calsync::_token_path(bad), std::invalid_argument) << bad;
    // Damaged, or protected by another user: no token.
    testsupport::write_file(root() / "data/caltokens/google-broken.tok", "\x01garbage");
    // An unreadable token file gives no token, and syncing that account then returns 0.
    EXPECT_FALSE(calsync::load_token("google-broken"));
    EXPECT_EQ(calsync::sync_google(conn, "google-broken"), 0);
}

}  // namespace
