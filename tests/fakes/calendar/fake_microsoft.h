// The Microsoft identity platform (tenant "common": device code and token
// endpoints) and Microsoft Graph's calendar view on 127.0.0.1, for tests of
// the calendar sync (point OSTREL_MICROSOFT_URL at base_url()):
//   POST /common/oauth2/v2.0/devicecode
//   POST /common/oauth2/v2.0/token       device_code and refresh_token grants
//   GET  /v1.0/me/calendarview           $top pages with @odata.nextLink ($skip)
// Times are answered in UTC only when the request says Prefer:
// outlook.timezone="UTC"; otherwise in the mailbox's zone (UTC+2 here), as
// the service does. Errors have the service's shapes (AADSTS codes, Graph's
// {"error":{"code":...}}).
#pragma once

#include <deque>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fakes/calendar/http_fake.h"

namespace testfakes {

class FakeMicrosoft : public HttpFake {
  public:
    using Json = nlohmann::ordered_json;
    FakeMicrosoft();

    // What the token endpoint answers to the device-code grant, one entry per
    // poll: "authorization_pending", "slow_down", "expired_token",
    // "authorization_declined", or "ok" (tokens issued). Empty: pending.
    void script_device_answers(std::deque<std::string> answers);
    void set_refresh_token(std::string token) { refresh_token_ = std::move(token); }
    void revoke();
    void expire_access_tokens();

    struct Event {
        std::string id;
        std::string ical_uid;            // "" leaves iCalUId out
        std::string subject;             // "" leaves subject out
        std::string start_utc, end_utc;  // "YYYY-MM-DDTHH:MM:SS"
        std::string location;
        std::string organizer;
        bool all_day = false;
    };
    void add_event(Event event);

  private:
    std::deque<std::string> device_answers_;
    std::string refresh_token_ = "M.R3_refresh-ms";
    bool revoked_ = false;
    std::vector<std::string> access_tokens_;
    std::vector<Event> events_;
    int next_ = 0;
};

}  // namespace testfakes
