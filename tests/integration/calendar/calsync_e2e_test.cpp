// `ostrel --job calsync` as a process, from an installed copy, against the
// Google and Microsoft fakes.
#include <gmock/gmock.h>

#include "calendar/calsync.h"
#include "core/fileio.h"
#include "core/paths.h"
#include "core/store.h"
#include "fakes/calendar/fake_google.h"
#include "fakes/calendar/fake_microsoft.h"
#include "support.h"

namespace {
using namespace ostrel;
using ::testing::HasSubstr;
using Json = core::Json;
namespace fs = std::filesystem;

TEST(CalsyncJob, FillsEventsFromBothServicesBeyondOnePage) {
    testsupport::TempDir tmp{"ostrel-calsync"};
    const fs::path root = tmp.path() / "install";
    const fs::path exe = testsupport::install_copy(root);
    testsupport::EnvGuard xdg{"XDG_DATA_HOME", (tmp.path() / "user").string()};
    testsupport::EnvGuard no_db{"QUENBY_DB", std::nullopt};
    core::init_paths_at(root);

    testfakes::FakeGoogle google;
    testfakes::FakeMicrosoft ms;
    google.add_calendar("primary@example.com");
    // 300 Google and 260 Microsoft events, more than one page each, so the totals show the job
    // followed every page.
    for (int i = 0; i < 300; ++i)
        google.add_event("primary@example.com",
                         Json{{"id", "g" + std::to_string(i)},
                              {"status", "confirmed"},
                              {"summary", "Review"},
                              {"start", Json{{"dateTime", "2025-03-10T10:00:00+02:00"}}},
                              {"end", Json{{"dateTime", "2025-03-10T11:00:00+02:00"}}}});
    for (int i = 0; i < 260; ++i)
        ms.add_event({"AAMk" + std::to_string(i), "UID" + std::to_string(i), "Review", "2025-03-10T08:00:00",
                      "2025-03-10T09:00:00", "Room", "lead@contoso.example"});
    // _exp 0 marks the access token as expired, so each run begins with a refresh against the
    // fake.
    calsync::save_token("google-home", Json{{"refresh_token", "1//refresh-google"}, {"_exp", 0}});
    calsync::save_token("ms-work", Json{{"refresh_token", "M.R3_refresh-ms"}, {"_exp", 0}});
    {
        // An invitation harvested from mail under the same account name stays beside the synced rows.
        auto conn = core::db();
        conn.run(
            "INSERT INTO events(account, ics_uid, summary, dtstart) VALUES ('google-home', 'invite-1', "
            "'Invite', "
            "'20250310T100000Z')");
    }
    // The fake URLs and client ids reach the job only through this environment; QUENBY_DB is set
    // empty.
    const std::map<std::string, std::string> env = {
        {"XDG_DATA_HOME", (tmp.path() / "user").string()},
        {"QUENBY_DB", ""},
        {calsync::kGoogleUrlEnv, google.base_url()},
        {calsync::kMicrosoftUrlEnv, ms.base_url()},
        {"QUENBY_GCAL_CLIENT_ID", "gid"},
        {"QUENBY_GCAL_CLIENT_SECRET", "gsecret"},
        {"QUENBY_MSCAL_CLIENT_ID", "msid"},
    };
    auto count = [&](const std::string& where) {
        auto conn = core::db();
        return conn.query_int("SELECT COUNT(*) FROM events WHERE " + where).value_or(-1);
    };

    auto r = testsupport::run_process({exe.string(), "--job", "calsync"}, env, tmp.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("synced 560 event(s)\n"));
    // Start times are stored without seconds or offset: Google's 10:00+02:00 becomes
    // 2025-03-10T10:00.
    EXPECT_EQ(count("source = 'gcal' AND dtstart = '2025-03-10T10:00'"), 300);
    EXPECT_EQ(count("source = 'mscal' AND dtstart = '2025-03-10T08:00'"), 260);
    // The harvested invitation has no source and survives the sync.
    EXPECT_EQ(count("ics_uid = 'invite-1' AND source IS NULL"), 1);

    // Access revoked at the provider: reported in the log, the old events stay.
    google.revoke();
    // After revoke the refresh fails; resetting _exp makes the job try it again.
    auto record = *calsync::load_token("google-home");
    record["_exp"] = 0;
    calsync::save_token("google-home", record);
    r = testsupport::run_process({exe.string(), "--job", "calsync"}, env, tmp.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out,
                HasSubstr("calsync: google refresh failed for google-home: {\"error\":\"invalid_grant\""));
    // Only the 260 Microsoft events are synced this time, while the 300 Google rows remain.
    EXPECT_THAT(r.out, HasSubstr("synced 260 event(s)\n"));
    EXPECT_EQ(count("source = 'gcal'"), 300);
}

TEST(CalsyncJob, NothingConnected) {
    testsupport::TempDir tmp{"ostrel-calsync"};
    const fs::path exe = testsupport::install_copy(tmp.path() / "install");
    // With no tokens saved, the job still exits 0 and reports zero events.
    auto r = testsupport::run_process({exe.string(), "--job", "calsync"},
                                      {{"XDG_DATA_HOME", (tmp.path() / "user").string()}, {"QUENBY_DB", ""}},
                                      tmp.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "synced 0 event(s)\n");
}

}  // namespace
