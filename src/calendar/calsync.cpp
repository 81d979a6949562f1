/*
 * Connects Google and Microsoft calendars by OAuth and copies a window of their events into the
 * events table. Each connection keeps its token record as protected JSON in
 * data_dir/caltokens/<name>.tok, and its access token is reused until less than 60 s remain, then
 * refreshed with the stored refresh token. Google sign-in goes through a browser redirect to a
 * loopback server (google_auth_url, google_wait_for_code, google_exchange); Microsoft sign-in goes
 * through the device code flow (ms_device_start, then ms_device_poll, which saves the record).
 * sync_all walks the connected names, dispatches on the google- or ms- prefix, follows the result
 * pages and upserts one transaction of rows per connection; run_if_due adds the enable setting and
 * an interval kept in meta. Every request goes through calendar_request, which records it in the
 * privacy ledger.
 */
#include "calendar/calsync.h"

#include <httplib.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/config.h"
#include "core/fileio.h"
#include "core/ledger.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/store.h"
#include "core/text.h"
#include "core/time.h"
#include "net/http.h"
#include "platform/protect.h"

namespace ostrel::calsync {
namespace {

using core::Json;
namespace fs = std::filesystem;

// Limit applied to every calendar request, token calls included.
constexpr std::chrono::seconds kHttpTimeout{30};
// Seconds of validity a stored access token must still have to be reused; with less left it is
// refreshed.
constexpr double kTokenMargin = 60;
// Lifetime assumed when an answer has no usable expires_in.
constexpr double kDefaultLifetime = 3500;
constexpr int kPageSize = 250;
// Paging is followed, but a service that never stops handing out pages must
// not keep a sync running forever: 40 pages of 250 per calendar.
constexpr int kMaxPages = 40;
constexpr const char* kConnectedPage = "<h2>Ostrel connected. You can close this tab.</h2>";

std::string base_from_env(const char* var, const char* fallback) {
    std::string base = fallback;
    if (const char* v = std::getenv(var)) {
        std::string_view trimmed = core::trim(v);
        if (!trimmed.empty()) base = std::string(trimmed);
    }
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

std::string env_trimmed(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(core::trim(v)) : std::string();
}

double now_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// A text member of a JSON object, "" when absent or not text.
std::string text_at(const Json& obj, const char* key) {
    if (!obj.is_object()) return "";
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Returns a reference to a static null Json when the key or the object is missing, so lookups can
// be chained as member(member(x, a), b) without checks.
const Json& member(const Json& obj, const char* key) {
    static const Json empty;
    if (!obj.is_object()) return empty;
    auto it = obj.find(key);
    return it == obj.end() ? empty : *it;
}

// expires_in as a number of seconds; some endpoints send it as text.
double lifetime_of(const Json& answer) {
    // Anything else falls back to 3500 s: an absent member, another type, or text stod cannot
    // parse; "3599" gives 3599.
    const Json& v = member(answer, "expires_in");
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) {
        try {
            return std::stod(v.get<std::string>());
        } catch (const std::exception&) {
        }
    }
    return kDefaultLifetime;
}

// Parses without throwing: malformed text yields a discarded value, which callers test with
// is_discarded.
Json parse_json(const std::string& body) {
    return Json::parse(body, nullptr, false);
}

// The answer as JSON; a transport failure or a body that is not JSON ends the
// sync of this connection.
Json json_answer(net::Result<net::HttpResponse> r, const std::string& what) {
    if (!r) throw std::runtime_error(what + ": " + r.error().text);
    Json j = parse_json(r->body);
    if (j.is_discarded())
        throw std::runtime_error(what + ": answer is not JSON (HTTP " + std::to_string(r->status) + ")");
    return j;
}

// Every request of the calendar connections goes out here, the one place
// it is recorded in the privacy ledger. With `form`: a form POST; else a GET.
net::Result<net::HttpResponse> calendar_request(const std::string& url, const std::optional<net::ParamList>& form,
                                                const net::HeaderList& headers = {},
                                                const std::vector<std::string>& secrets = {}) {
    net::HttpRequest req;
    req.url = url;
    req.headers = headers;
    req.secrets = secrets;
    req.timeout = kHttpTimeout;
    if (form) {
        req.method = "POST";
        req.body = net::form_encode(*form);
        req.content_type = "application/x-www-form-urlencoded";
    }
    auto r = net::http_request(req);
    // Only a request that got an answer is recorded; the service is chosen by URL prefix
    // (Microsoft when the URL starts with the login or Graph base, Google otherwise), with the
    // host, whether the URL is local, and the bytes sent and received.
    if (r) {
        const Hosts h = hosts();
        bool microsoft = url.rfind(h.ms_login, 0) == 0 || url.rfind(h.ms_graph, 0) == 0;
        auto target = net::url_target(url);
        core::ledger::record({microsoft ? core::ledger::kMicrosoft : core::ledger::kGoogle,
                              target ? target->host : "", net::is_local_url(url),
                              static_cast<long long>(req.body.size()), static_cast<long long>(r->body.size())});
    }
    return r;
}

// Throws only when no answer arrives; an answer of any HTTP status comes back for the caller to
// judge by its members.
Json post_form(const std::string& url, const net::ParamList& fields) {
    auto r = calendar_request(url, fields);
    if (!r) throw std::runtime_error(r.error().text);
    Json j = parse_json(r->body);
    // The callers judge the answer by its members; keep the raw text for their messages.
    if (j.is_discarded() || !j.is_object()) return Json{{"_raw", r->body}};
    return j;
}

// Gives back the body post_form wrapped as _raw, or else the JSON dumped with invalid UTF-8
// replaced, for error and log messages.
std::string raw_text(const Json& answer) {
    if (answer.contains("_raw") && answer.size() == 1) return answer["_raw"].get<std::string>();
    return answer.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// RFC 3339 in UTC with six fraction digits and an explicit +00:00 offset, the form sent as timeMin
// and timeMax.
std::string rfc3339_micro(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    auto secs = time_point_cast<seconds>(t);
    auto micros = duration_cast<microseconds>(t - secs).count();
    std::time_t tt = system_clock::to_time_t(secs);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lld+00:00", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<long long>(micros));
    return buf;
}

// UTC date and time with no fraction or zone, the form sent as Graph's startDateTime and
// endDateTime.
std::string plain_utc(std::chrono::system_clock::time_point t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return buf;
}

// Keeps at most 16 characters: a date-time loses its seconds and offset, while a 10-character date
// stays whole.
std::string first16(const std::string& s) {
    return s.substr(0, std::min<std::size_t>(16, s.size()));
}

struct Row {
    std::string uid, summary, dtstart, dtend, location, organizer;
};

// All rows of one connection are written in one transaction; the count is the number of rows
// passed, updates included.
int write_rows(sql::Db& conn, const std::string& account, const std::vector<Row>& rows) {
    sql::Transaction tx(conn);
    for (const auto& r : rows)
        _upsert(conn, account, r.uid, r.summary, r.dtstart, r.dtend, r.location, r.organizer);
    tx.commit();
    return static_cast<int>(rows.size());
}

std::string title_or_default(const std::string& s) {
    return s.empty() ? std::string("(no title)") : s;
}

// The stored access token while it has more than the margin left.
std::optional<std::string> still_valid(const Json& record) {
    // _exp holds the absolute expiry in Unix seconds, set at each refresh as now plus the answer's
    // lifetime.
    const Json& exp = member(record, "_exp");
    std::string token = text_at(record, "access_token");
    if (exp.is_number() && exp.get<double>() - now_seconds() > kTokenMargin && !token.empty()) return token;
    return std::nullopt;
}

std::optional<Row> google_row(const Json& item) {
    std::string id = text_at(item, "id");
    // A cancelled instance carries no times or title; it is not an event to show.
    if (id.empty() || text_at(item, "status") == "cancelled") return std::nullopt;
    // Timed events carry dateTime, all-day events only date; whichever is present is cut to 16
    // characters.
    auto when = [&](const char* key) {
        const Json& t = member(item, key);
        std::string v = text_at(t, "dateTime");
        return first16(v.empty() ? text_at(t, "date") : v);
    };
    return Row{"gcal:" + id,
               title_or_default(text_at(item, "summary")),
               when("start"),
               when("end"),
               text_at(item, "location"),
               text_at(member(item, "organizer"), "email")};
}

// Prefers iCalUId over id, under the mscal: prefix; the times are taken as sent, which the Prefer
// header in sync_ms asks to be UTC.
std::optional<Row> ms_row(const Json& item) {
    std::string id = text_at(item, "iCalUId");
    if (id.empty()) id = text_at(item, "id");
    if (id.empty()) return std::nullopt;
    return Row{"mscal:" + id,
               title_or_default(text_at(item, "subject")),
               first16(text_at(member(item, "start"), "dateTime")),
               first16(text_at(member(item, "end"), "dateTime")),
               text_at(member(item, "location"), "displayName"),
               text_at(member(member(item, "organizer"), "emailAddress"), "address")};
}

// Every page of a Google list: `items` of each answer until there is no
// nextPageToken. An error answer (no `items`) ends the list where it is.
std::vector<Json> google_list(const std::string& url, net::ParamList query, const std::string& token,
                              const std::string& what) {
    std::vector<Json> items;
    const net::HeaderList headers = {{"Authorization", "Bearer " + token}};
    std::string page_token;
    // Each page repeats the base query plus pageToken; the loop ends after 40 pages, at an answer
    // without an items array, or at a page without nextPageToken. A transport failure or a
    // non-JSON answer throws from json_answer.
    for (int page = 0; page < kMaxPages; ++page) {
        auto q = query;
        if (!page_token.empty()) q.emplace_back("pageToken", page_token);
        Json answer = json_answer(calendar_request(net::with_query(url, q), std::nullopt, headers, {token}), what);
        const Json& list = member(answer, "items");
        if (!list.is_array()) break;
        for (const auto& item : list) items.push_back(item);
        page_token = text_at(answer, "nextPageToken");
        if (page_token.empty()) break;
    }
    return items;
}

}  // namespace

// A set variable replaces every base of its service with that one address; unset, the public
// endpoints are used.
Hosts hosts() {
    std::string google = base_from_env(kGoogleUrlEnv, "");
    std::string ms = base_from_env(kMicrosoftUrlEnv, "");
    Hosts h;
    h.google_auth = google.empty() ? "https://accounts.google.com" : google;
    h.google_token = google.empty() ? "https://oauth2.googleapis.com" : google;
    h.google_api = google.empty() ? "https://www.googleapis.com" : google;
    h.ms_login = ms.empty() ? "https://login.microsoftonline.com" : ms;
    h.ms_graph = ms.empty() ? "https://graph.microsoft.com" : ms;
    return h;
}

Keys _keys() {
    return Keys{env_trimmed("QUENBY_GCAL_CLIENT_ID"), env_trimmed("QUENBY_GCAL_CLIENT_SECRET"),
                env_trimmed("QUENBY_MSCAL_CLIENT_ID")};
}

fs::path _token_path(const std::string& name) {
    // The name comes from an account name: it must stay a file inside TOKEN_DIR.
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of(std::string("/\\\0", 3)) != std::string::npos)
        throw std::invalid_argument("invalid calendar connection name");
    // For example the name google-x maps to data_dir/caltokens/google-x.tok.
    return core::paths().data_dir / "caltokens" / (name + ".tok");
}

// The directory is set to 0700 and the file written atomically with mode 0600; the JSON goes
// through platform::protect first, which load_token undoes with unprotect.
void save_token(const std::string& name, const Json& record) {
    fs::path path = _token_path(name);
    fs::create_directories(path.parent_path());
    ::chmod(path.parent_path().c_str(), 0700);
    core::write_file_atomic(
        path, platform::protect(record.dump(-1, ' ', false, Json::error_handler_t::replace)), 0600);
}

// Every failure gives nullopt instead of throwing: an invalid name, a missing or non-regular file,
// a read or unprotect error, or text that is not a JSON object.
std::optional<Json> load_token(const std::string& name) {
    fs::path path;
    try {
        path = _token_path(name);
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    try {
        Json j = parse_json(platform::unprotect(core::read_file_text(path)));
        if (!j.is_object()) return std::nullopt;
        return j;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Names are the stems of the .tok files, sorted so the sync order is stable; a missing directory
// gives an empty list.
std::vector<std::string> connected() {
    std::vector<std::string> names;
    std::error_code ec;
    fs::path dir = core::paths().data_dir / "caltokens";
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() == ".tok") names.push_back(it->path().stem().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// state comes back on the redirect for google_wait_for_code to match; access_type offline with
// prompt consent asks Google to issue a refresh token.
std::string google_auth_url(const std::string&, const std::string& state) {
    return hosts().google_auth + "/o/oauth2/v2/auth?" +
           net::form_encode({{"client_id", _keys().google_id},
                             {"redirect_uri", GOOGLE_REDIRECT_URI},
                             {"response_type", "code"},
                             {"scope", GOOGLE_SCOPE},
                             {"access_type", "offline"},
                             {"prompt", "consent"},
                             {"state", state}});
}

std::optional<std::string> google_wait_for_code(const std::string& state, std::chrono::seconds timeout,
                                                int port) {
    httplib::Server server;
    // One request at a time.
    server.new_task_queue = [] { return new httplib::ThreadPool(1); };
    server.set_keep_alive_max_count(1);
    // No SO_REUSEPORT: when another program holds the port, the redirect must not be shared with it.
    server.set_socket_options([](int sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    std::mutex mu;
    std::condition_variable cv;
    bool accepted = false;
    std::optional<std::string> code;
    server.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mu);
        if (accepted || state.empty() || req.get_param_value("state") != state) {
            res.status = 400;
            res.set_content("This sign-in answer does not belong to the waiting connection.", "text/plain");
            return;
        }
        accepted = true;
        if (req.has_param("code")) code = req.get_param_value("code");
        res.set_content(kConnectedPage, "text/html");
        cv.notify_all();
    });
    // Binding before the thread starts makes a taken port throw here, in the caller.
    if (!server.bind_to_port("127.0.0.1", port))
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port));
    // Set when listen_after_bind returns, so the wait below also ends if the listen loop stops
    // early.
    std::atomic<bool> ended = false;
    std::thread listener([&] {
        server.listen_after_bind();
        ended = true;
    });
    // A stop() before the listen loop runs would be lost.
    while (!server.is_running() && !ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    {
        std::unique_lock lock(mu);
        // The flag is read under the same mutex the handler sets it under, so an answer arriving
        // before the wait begins is not missed.
        cv.wait_for(lock, timeout, [&] { return accepted; });
    }
    server.stop();
    listener.join();
    std::lock_guard lock(mu);
    return accepted ? code : std::nullopt;
}

// Either token member counts as success; otherwise the message is error_description, or else the
// raw answer cut with utf8_cut to 200.
Json google_exchange(const std::string& code) {
    Keys k = _keys();
    Json answer = post_form(hosts().google_token + "/token", {{"code", code},
                                                              {"client_id", k.google_id},
                                                              {"client_secret", k.google_secret},
                                                              {"redirect_uri", GOOGLE_REDIRECT_URI},
                                                              {"grant_type", "authorization_code"}});
    if (!answer.contains("refresh_token") && !answer.contains("access_token")) {
        std::string description = text_at(answer, "error_description");
        throw std::runtime_error(description.empty() ? core::utf8_cut(raw_text(answer), 200) : description);
    }
    return answer;
}

// Reuses the stored token while more than 60 s remain; otherwise refreshes with the stored
// refresh_token and saves the new access token and expiry into the same record, which keeps its
// refresh token. A refused refresh is logged and gives nullopt, so sync_google writes nothing for
// that connection.
std::optional<std::string> google_access_token(const std::string& name) {
    auto record = load_token(name);
    if (!record) return std::nullopt;
    if (auto token = still_valid(*record)) return token;
    Keys k = _keys();
    Json answer =
        post_form(hosts().google_token + "/token", {{"refresh_token", text_at(*record, "refresh_token")},
                                                    {"client_id", k.google_id},
                                                    {"client_secret", k.google_secret},
                                                    {"grant_type", "refresh_token"}});
    std::string token = text_at(answer, "access_token");
    if (token.empty()) {
        core::log("calsync: google refresh failed for " + name + ": " +
                  core::utf8_cut(raw_text(answer), 120));
        return std::nullopt;
    }
    (*record)["access_token"] = token;
    (*record)["_exp"] = now_seconds() + lifetime_of(answer);
    save_token(name, *record);
    return token;
}

// Unlike the Google path, the whole answer replaces the stored record, so the old refresh_token is
// copied in when the answer brings none.
std::optional<std::string> ms_access_token(const std::string& name) {
    auto record = load_token(name);
    if (!record) return std::nullopt;
    if (auto token = still_valid(*record)) return token;
    Json answer = post_form(hosts().ms_login + "/common/oauth2/v2.0/token",
                            {{"grant_type", "refresh_token"},
                             {"client_id", _keys().ms_id},
                             {"refresh_token", text_at(*record, "refresh_token")},
                             {"scope", MS_SCOPE}});
    std::string token = text_at(answer, "access_token");
    if (token.empty()) {
        core::log("calsync: ms refresh failed for " + name + ": " + core::utf8_cut(raw_text(answer), 120));
        return std::nullopt;
    }
    if (text_at(answer, "refresh_token").empty()) answer["refresh_token"] = member(*record, "refresh_token");
    answer["_exp"] = now_seconds() + lifetime_of(answer);
    save_token(name, answer);
    return token;
}

// The answer is returned whole to the caller; an answer without device_code throws with the
// service's description or the raw text.
Json ms_device_start() {
    Json answer = post_form(hosts().ms_login + "/common/oauth2/v2.0/devicecode",
                            {{"client_id", _keys().ms_id}, {"scope", MS_SCOPE}});
    if (text_at(answer, "device_code").empty()) {
        std::string description = text_at(answer, "error_description");
        throw std::runtime_error(description.empty() ? core::utf8_cut(raw_text(answer), 200) : description);
    }
    return answer;
}

// Polls until the deadline: authorization_pending waits another interval, slow_down adds 5 s to
// it, any other error returns false, and an access token is saved under name and returns true.
// Each sleep is capped at the time left: with 2 s left and a 5 s interval it sleeps 2 s, then the
// loop ends.
bool ms_device_poll(const std::string& device_code, const std::string& name, std::chrono::seconds timeout,
                    std::chrono::milliseconds interval) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const std::string url = hosts().ms_login + "/common/oauth2/v2.0/token";
    while (std::chrono::steady_clock::now() < deadline) {
        auto r = calendar_request(url, net::ParamList{{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                                              {"client_id", _keys().ms_id},
                                              {"device_code", device_code}});
        // A failed request is no answer: the code stays valid, so ask again.
        if (r) {
            Json answer = parse_json(r->body);
            if (answer.is_discarded() || !answer.is_object()) answer = Json::object();
            if (!text_at(answer, "access_token").empty()) {
                answer["_exp"] = now_seconds() + lifetime_of(answer);
                save_token(name, answer);
                core::log("calsync: microsoft calendar connected (" + name + ")");
                return true;
            }
            std::string error = text_at(answer, "error");
            if (error == "slow_down") {
                interval += std::chrono::seconds(5);
            } else if (error != "authorization_pending") {
                core::log("calsync: ms device flow failed: " +
                          core::utf8_cut(text_at(answer, "error_description"), 120));
                return false;
            }
        }
        auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) break;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(interval, left));
    }
    return false;
}

// The window runs PAST_DAYS back and FUTURE_DAYS ahead of now, and singleEvents makes each
// recurring instance its own item. Nothing is written until every calendar is read, so a throw
// from any list leaves this connection's stored events as they were.
int sync_google(sql::Db& conn, const std::string& name) {
    auto token = google_access_token(name);
    if (!token) return 0;
    const std::string api = hosts().google_api + "/calendar/v3";
    auto calendars = google_list(api + "/users/me/calendarList", {}, *token, "calendar list");
    auto now = std::chrono::system_clock::now();
    const net::ParamList window = {
        {"timeMin", rfc3339_micro(now - std::chrono::hours(24 * PAST_DAYS))},
        {"timeMax", rfc3339_micro(now + std::chrono::hours(24 * FUTURE_DAYS))},
        {"singleEvents", "true"},
        {"orderBy", "startTime"},
        {"maxResults", std::to_string(kPageSize)},
    };
    std::vector<Row> rows;
    for (const auto& cal : calendars) {
        std::string id = text_at(cal, "id");
        if (id.empty()) continue;
        for (const auto& item :
             google_list(api + "/calendars/" + net::url_encode(id) + "/events", window, *token, "events"))
            if (auto row = google_row(item)) rows.push_back(std::move(*row));
    }
    return write_rows(conn, name, rows);
}

// Graph gives the next page's address in @odata.nextLink; paging ends after 40 pages, at an answer
// without a value array, or when the link is absent.
int sync_ms(sql::Db& conn, const std::string& name) {
    auto token = ms_access_token(name);
    if (!token) return 0;
    const std::string graph = hosts().ms_graph;
    const net::HeaderList headers = {{"Authorization", "Bearer " + *token},
                                     {"Prefer", "outlook.timezone=\"UTC\""}};
    auto now = std::chrono::system_clock::now();
    std::string url = net::with_query(graph + "/v1.0/me/calendarview",
                                      {{"startDateTime", plain_utc(now - std::chrono::hours(24 * PAST_DAYS))},
                                       {"endDateTime", plain_utc(now + std::chrono::hours(24 * FUTURE_DAYS))},
                                       {"$top", std::to_string(kPageSize)},
                                       {"$select", "subject,start,end,location,organizer,iCalUId"}});
    std::vector<Row> rows;
    for (int page = 0; page < kMaxPages && !url.empty(); ++page) {
        Json answer = json_answer(calendar_request(url, std::nullopt, headers, {*token}), "calendar view");
        const Json& list = member(answer, "value");
        if (!list.is_array()) break;
        for (const auto& item : list)
            if (auto row = ms_row(item)) rows.push_back(std::move(*row));
        url = text_at(answer, "@odata.nextLink");
        // The bearer token goes to Graph only, whatever address an answer names.
        if (url.rfind(graph + "/", 0) != 0) url.clear();
    }
    return write_rows(conn, name, rows);
}

// source is the uid's prefix before ':', gcal or mscal. On a repeat of (account, ics_uid) only
// summary, times and location change; organizer, source and created_at keep their first values.
// Texts are cut with utf8_cut to 300 or 200.
void _upsert(sql::Db& conn, const std::string& account, const std::string& uid, const std::string& summary,
             const std::string& dtstart, const std::string& dtend, const std::string& location,
             const std::string& organizer) {
    conn.run(
        "INSERT INTO events(account, ics_uid, summary, dtstart, dtend, location, organizer, source, "
        "created_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(account, ics_uid) DO UPDATE SET summary = excluded.summary, dtstart = excluded.dtstart, "
        "dtend = excluded.dtend, location = excluded.location",
        account, uid, core::utf8_cut(summary, 300), dtstart, dtend, core::utf8_cut(location, 300),
        core::utf8_cut(organizer, 200), uid.substr(0, uid.find(':')), core::utcnow());
}

// Names without the google- or ms- prefix are skipped without a log line; a failure of one
// connection is logged and the others still sync. Returns the sum of rows written.
int sync_all(sql::Db& conn) {
    int total = 0;
    for (const auto& name : connected()) {
        try {
            int n = 0;
            if (name.rfind("google-", 0) == 0)
                n = sync_google(conn, name);
            else if (name.rfind("ms-", 0) == 0)
                n = sync_ms(conn, name);
            else
                continue;
            core::log("calsync: " + name + ": " + std::to_string(n) + " event(s)");
            total += n;
        } catch (const std::exception& e) {
            core::log("calsync: " + name + " failed: " + core::short_error(e.what(), 150));
        }
    }
    return total;
}

// Returns early when calendar.enabled is off, no connection exists, or last_calsync parses and is
// younger than every_minutes: with 30 a run needs 1800 s since the last. The time is stored after
// sync_all even when connections failed, so a failing one waits for the next interval.
void run_if_due(sql::Db& conn, int every_minutes) {
    if (!core::setting_bool(core::settings(), "calendar.enabled") || connected().empty()) return;
    if (auto last = conn.query_text("SELECT value FROM meta WHERE key = 'last_calsync'")) {
        if (auto t = core::parse_utc(*last); t && core::unix_now() - *t < every_minutes * 60LL) return;
    }
    sync_all(conn);
    sql::Transaction tx(conn);
    conn.run("INSERT OR REPLACE INTO meta(key, value) VALUES ('last_calsync', ?)", core::utcnow());
    tx.commit();
}

// Syncs every connection once on the database from core::db and prints the count; it returns 0
// even when connections failed, which sync_all only logs.
int main() {
    auto conn = core::db();
    int n = sync_all(conn);
    std::cout << "synced " << n << " event(s)" << std::endl;
    return 0;
}

}  // namespace ostrel::calsync
