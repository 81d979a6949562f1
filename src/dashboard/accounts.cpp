// Account configuration: the accounts of accounts.yaml with their health, a
// live login test, adding (only after a working login), CSV import, switching
// on and off, deleting, re-testing, and the Microsoft set-up through the local
// OAuth proxy. Passwords go to .env (protected), never to accounts.yaml.
#include <algorithm>
#include <future>
#include <mutex>
#include <thread>

#include "core/config.h"
#include "core/csv.h"
#include "core/env.h"
#include "core/store.h"
#include "core/text.h"
#include "dashboard/api.h"
#include "dashboard/common.h"
#include "mail/fetch/fetch.h"
#ifdef OSTREL_HAVE_MSPROXY
#include "msproxy/msproxy.h"
#endif

namespace ostrel::dashboard {

namespace {

// Error texts sent to the dashboard are repaired as UTF-8 and then cut to this many code points.
constexpr std::size_t kErrorChars = 300;
// Upper bound on the login tests one CSV import runs at the same time.
constexpr std::size_t kParallelTests = 6;
// Prefix that imap_test strips from an authentication error, leaving the server's own words.
constexpr std::string_view kLoginFailed = "LOGIN failed: ";

// Server settings for an import row without a host. auth is "password" or "proxy".
struct KnownImap {
    std::string_view host;
    int port;
    std::string_view auth;
};

// Servers of the providers an import row may leave out, by the address's domain.
std::optional<KnownImap> known_imap(const std::string& domain) {
    static const std::vector<std::pair<std::string_view, KnownImap>> table = {
        {"gmail.com", {"imap.gmail.com", 993, "password"}},
        {"googlemail.com", {"imap.gmail.com", 993, "password"}},
        {"yahoo.com", {"imap.mail.yahoo.com", 993, "password"}},
        {"aol.com", {"imap.aol.com", 993, "password"}},
        {"purelymail.com", {"imap.purelymail.com", 993, "password"}},
        {"outlook.com", {"127.0.0.1", 1993, "proxy"}},
        {"hotmail.com", {"127.0.0.1", 1993, "proxy"}},
        {"live.com", {"127.0.0.1", 1993, "proxy"}},
        {"msn.com", {"127.0.0.1", 1993, "proxy"}},
    };
    for (const auto& [d, k] : table)
        if (d == domain) return k;
    return std::nullopt;
}

// The mapping of accounts.yaml; absent or empty (or `accounts:` left blank): no
// accounts. A file whose `accounts` is something else is refused (500) rather
// than rewritten.
Json load_accounts_file() {
    Json file = core::load_yaml("accounts.yaml");
    // A non-mapping or empty file means no accounts. Other top-level keys survive, because the
    // whole mapping is returned and later saved back.
    if (!file.is_object() || file.empty()) return Json{{"accounts", Json::array()}};
    if (file.contains("accounts") && file["accounts"].is_null()) file["accounts"] = Json::array();
    if (!file.contains("accounts") || !file["accounts"].is_array())
        throw std::runtime_error("accounts.yaml has no accounts list");
    return file;
}

// A port column: a whole number (blanks and a sign allowed, as int() reads it).
std::optional<long long> convert_port(const std::string& text) {
    std::string_view t = core::trim(text);
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) t.remove_prefix(1);
    // Nine digits at most keeps stoll far from overflow. The sign is set aside for the digit test
    // and reapplied from the trimmed text: " +993 " gives 993, and "-5" gives -5, which imap_test
    // then refuses. "99a" and "+" give nothing.
    if (t.empty() || t.size() > 9) return std::nullopt;
    for (char c : t)
        if (c < '0' || c > '9') return std::nullopt;
    const long long v = std::stoll(std::string(t));
    return core::trim(text).front() == '-' ? -v : v;
}

std::string record_name(const Json& rec) {
    // Records that are not mappings, or that lack a text name, give "".
    return rec.is_object() && rec.contains("name") && rec["name"].is_string() ? rec["name"].get<std::string>() : "";
}

Json imap_test(const std::string& host, long long port, const std::string& login, const std::string& password) {
    // Loopback hosts, such as the local proxy, get 60 s; other hosts get 20 s.
    const auto timeout = std::chrono::seconds(host.rfind("127.", 0) == 0 ? 60 : 20);
    core::Account a;
    a.host = host;
    a.port = static_cast<int>(port);
    a.username = login;
    auto fail_with = [](std::string text) { return fail(core::utf8_cut(core::valid_utf8(text), kErrorChars)); };
    // Ports outside 1..65535 fail here, before any connection is tried.
    if (port < 1 || port > 65535) return fail_with("bad port '" + std::to_string(port) + "'");
    auto session = fetch::connect_with_password(a, password, timeout);
    if (!session.ok()) {
        // A refused login is shown in the server's own words.
        std::string text = session.error().text;
        if (session.error().kind == net::ErrorKind::Auth && text.rfind(kLoginFailed, 0) == 0)
            text.erase(0, kLoginFailed.size());
        return fail_with(text);
    }
    // Examining INBOX confirms that the session works and supplies the message count returned as
    // inbox.
    auto box = session->examine("INBOX");
    if (!box.ok()) return fail_with(box.error().text);
    (void)session->logout();
    return ok({{"inbox", box->exists}});
}

struct NewAccount {
    std::string email, host;
    long long port = 993;
    std::string login, auth, display, password;
};

// Appends the record and stores the password; the caller has tested the login.
Json save_account(const NewAccount& n) {
    // account_name_for turns the address into the record name, and duplicates are detected by that
    // name, not by address.
    const std::string name = core::account_name_for(n.email);
    if (name.empty()) return fail("missing/invalid email");
    Json file = load_accounts_file();
    for (const auto& rec : file["accounts"])
        if (record_name(rec) == name) return fail("account '" + name + "' already exists");
    Json rec = Json::object();
    rec["name"] = name;
    // display and username fall back to the address when left empty.
    rec["display"] = n.display.empty() ? n.email : n.display;
    rec["email"] = n.email;
    rec["host"] = n.host;
    rec["port"] = n.port;
    rec["username"] = n.login.empty() ? n.email : n.login;
    rec["auth"] = n.auth;
    rec["enabled"] = true;
    // The password first: a record without its password would fail at every poll.
    core::set_env_var(core::password_var(name), n.password);
    file["accounts"].push_back(rec);
    core::save_yaml("accounts.yaml", file);
    return ok({{"name", name}});
}

NewAccount from_body(const Request& req) {
    NewAccount n;
    // Every field but password is trimmed, so spaces inside a password survive; any auth other
    // than "proxy" becomes "password".
    n.email = std::string(core::trim(req.text("email")));
    n.host = std::string(core::trim(req.text("host")));
    n.port = req.body.at("port").get<long long>();
    n.login = std::string(core::trim(req.text("username")));
    n.password = req.text("password");
    n.display = std::string(core::trim(req.text("display")));
    n.auth = req.text("auth");
    if (n.auth != "proxy") n.auth = "password";
    return n;
}

Reply list_accounts(Request&) {
    Json file = load_accounts_file();
    std::map<std::string, Json> health;
    // Health rows are keyed by account name. A record without a health row shows null times and a
    // fail_streak of 0.
    for (auto& row : q("SELECT account, last_ok, error_msg, fail_streak FROM account_health"))
        health[row["account"].get<std::string>()] = row;
    Json out = Json::array();
    for (const auto& rec : file["accounts"]) {
        if (!rec.is_object()) continue;
        Json row = rec;
        // A hand-written record may leave the login out; the poll logs in with the address then.
        if (!row.contains("username") || row["username"].is_null()) row["username"] = rec.value("email", Json(""));
        row.erase("password");  // never echo a password someone typed into the file
        const std::string name = record_name(rec);
        // Only whether the password variable exists is reported, never its value.
        row["has_password"] = !name.empty() && core::env_value(core::password_var(name)).has_value();
        auto h = health.find(name);
        row["last_ok"] = h == health.end() ? Json(nullptr) : h->second["last_ok"];
        row["fail_streak"] = h == health.end() || h->second["fail_streak"].is_null() ? Json(0) : h->second["fail_streak"];
        row["error_msg"] = h == health.end() ? Json(nullptr) : h->second["error_msg"];
        out.push_back(row);
    }
    return json_reply(out);
}

Reply test_account(Request& req) {
    const NewAccount n = from_body(req);
    // The login defaults to the address when username is empty, as in add_account and
    // save_account.
    return json_reply(imap_test(n.host, n.port, n.login.empty() ? n.email : n.login, n.password));
}

Reply add_account(Request& req) {
    const NewAccount n = from_body(req);
    // Besides yielding a record name, the address must contain '@' before any network test runs.
    if (core::account_name_for(n.email).empty() || n.email.find('@') == std::string::npos)
        return json_reply(fail("missing/invalid email"));
    // Nothing is saved unless the live login succeeds; a failure from imap_test is returned
    // unchanged.
    Json tested = imap_test(n.host, n.port, n.login.empty() ? n.email : n.login, n.password);
    if (!tested["ok"].get<bool>()) return json_reply(tested);
    Json saved = save_account(n);
    if (!saved["ok"].get<bool>()) return json_reply(saved);
    return json_reply(ok({{"name", saved["name"]}, {"inbox", tested["inbox"]}}));
}

struct ImportRow {
    long long line = 0;
    std::string email;
    std::string error;  // a fault found before testing
    NewAccount account;
    Json tested;
};

Reply import_accounts(Request& req) {
    auto parsed = core::parse_csv(req.text("csv_text"));
    if (auto* e = std::get_if<core::CsvError>(&parsed)) return json_reply(fail("could not parse CSV: " + e->text));
    const auto& records = std::get<std::vector<core::CsvRecord>>(parsed);
    if (records.size() < 2) return json_reply(fail("no data rows found (header row required: email,password,...)"));
    std::vector<std::string> header;
    // Header names are trimmed and lower-cased, so " Email " matches email.
    for (const auto& h : records[0]) header.push_back(core::to_lower(core::trim(h)));
    std::vector<ImportRow> rows;
    rows.reserve(records.size() - 1);
    for (std::size_t r = 1; r < records.size(); ++r) {
        std::map<std::string, std::string> v;
        for (std::size_t c = 0; c < header.size(); ++c)
            if (!v.count(header[c])) v[header[c]] = c < records[r].size() ? std::string(core::trim(records[r][c])) : "";
        ImportRow row;
        row.line = static_cast<long long>(r) + 1;
        row.email = v["email"];
        NewAccount& n = row.account;
        n.email = v["email"];
        n.password = v["password"];
        if (n.email.empty() || n.email.find('@') == std::string::npos || core::account_name_for(n.email).empty()) {
            row.error = "missing/invalid email";
        } else if (n.password.empty()) {
            row.error = "missing password";
        } else {
            std::string port_text = v["port"];
            std::string auth = "password";
            // Without a host, the provider table supplies host, port and auth, replacing any port
            // column. With a host, an empty port means 993, and an address at an unlisted domain
            // with no host is refused.
            if (v["host"].empty()) {
                auto known = known_imap(core::domain_of(n.email));
                if (!known) {
                    row.error = "unknown provider — add a host column for this row";
                } else {
                    n.host = std::string(known->host);
                    port_text = std::to_string(known->port);
                    auth = std::string(known->auth);
                }
            } else {
                n.host = v["host"];
            }
            if (row.error.empty()) {
                if (port_text.empty()) {
                    n.port = 993;
                } else {
                    auto p = convert_port(port_text);
                    if (!p) row.error = "bad port '" + port_text + "'";
                    else n.port = *p;
                }
            }
            // Auth is proxy when the provider table says so or the host is exactly 127.0.0.1.
            n.auth = auth == "proxy" || n.host == "127.0.0.1" ? "proxy" : "password";
            n.login = v["username"].empty() ? n.email : v["username"];
            n.display = v["display"].empty() ? n.email : v["display"];
        }
        rows.push_back(std::move(row));
    }
    // Logins on a few worker threads; saving afterwards on this thread, in line order.
    std::vector<std::size_t> to_test;
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (rows[i].error.empty()) to_test.push_back(i);
    // Workers take the next index under next_mutex. Each row is written by exactly one worker, so
    // rows need no lock, and join() makes their results visible to this thread.
    std::mutex next_mutex;
    std::size_t next = 0;
    auto worker = [&] {
        for (;;) {
            std::size_t at;
            {
                std::lock_guard lock(next_mutex);
                if (next >= to_test.size()) return;
                at = to_test[next++];
            }
            NewAccount& n = rows[at].account;
            try {
                rows[at].tested = imap_test(n.host, n.port, n.login, n.password);
            } catch (const std::exception& e) {
                rows[at].tested = fail(core::utf8_cut(core::valid_utf8(e.what()), kErrorChars));
            }
        }
    };
    std::vector<std::thread> workers;
    // min(6, rows to test) threads are started, and none when every row already has an error.
    for (std::size_t t = 0; t < std::min(kParallelTests, to_test.size()); ++t) workers.emplace_back(worker);
    for (auto& w : workers) w.join();
    Json out = Json::array();
    long long added = 0;
    // Saving stays on this thread in line order because save_account reloads and rewrites
    // accounts.yaml each time. A CSV that lists one address twice tests both rows, and the second
    // fails at saving with "already exists".
    for (auto& row : rows) {
        Json result = {{"line", row.line}, {"email", row.email}};
        if (!row.error.empty()) {
            result["error"] = row.error;
        } else if (!row.tested["ok"].get<bool>()) {
            result["error"] = row.tested["error"];
        } else {
            Json saved = save_account(row.account);
            if (saved["ok"].get<bool>()) {
                result["added"] = true;
                result["inbox"] = row.tested["inbox"];
                ++added;
            } else {
                result["error"] = saved["error"];
            }
        }
        out.push_back(result);
    }
    // failed counts every row not added, including rows refused before testing.
    return json_reply(ok({{"added", added}, {"failed", static_cast<long long>(rows.size()) - added}, {"rows", out}}));
}

Reply set_enabled(Request& req) {
    const std::string name = req.path.at("name").get<std::string>();
    Json file = load_accounts_file();
    bool found = false;
    // Every record with that name is switched, not only the first.
    for (auto& rec : file["accounts"])
        if (record_name(rec) == name) {
            rec["enabled"] = req.body.at("enabled").get<bool>();
            found = true;
        }
    if (!found) return json_reply(fail("not found"));
    core::save_yaml("accounts.yaml", file);
    return json_reply(ok());
}

Reply delete_account(Request& req) {
    const std::string name = req.path.at("name").get<std::string>();
    Json file = load_accounts_file();
    Json kept = Json::array();
    for (auto& rec : file["accounts"])
        if (record_name(rec) != name) kept.push_back(rec);
    // If no record was removed, the name was unknown. The password variable is cleared only after
    // the file is saved.
    if (kept.size() == file["accounts"].size()) return json_reply(fail("not found"));
    file["accounts"] = kept;
    core::save_yaml("accounts.yaml", file);
    core::set_env_var(core::password_var(name), std::nullopt);
    return json_reply(ok());
}

Reply recheck(Request& req) {
    const std::string name = req.path.at("name").get<std::string>();
    auto account = core::find_account(name);
    if (!account) return json_reply(fail("not found"));
    std::string password;
    try {
        // account_password may throw ConfigError, which is reported as an ordinary failure.
        password = core::account_password(*account);
    } catch (const core::ConfigError& e) {
        return json_reply(fail(e.what()));
    }
    return json_reply(imap_test(account->host, account->port, account->username, password));
}

Reply proxy_status(Request&) {
#ifdef OSTREL_HAVE_MSPROXY
    return json_reply({{"installed", msproxy::installed()},
                       {"running", msproxy::is_running()},
                       {"accounts", msproxy::config_accounts()}});
#else
    return json_reply({{"installed", false}, {"running", false}, {"accounts", Json::array()}});
#endif
}

Reply proxy_setup(Request& req) {
    // The address is trimmed and lower-cased; the passphrase is passed on untouched.
    const std::string email = core::to_lower(core::trim(req.text("email")));
    if (email.find('@') == std::string::npos) return json_reply(fail("enter your Microsoft email address first"));
    const std::string passphrase = req.text("password");
    if (passphrase.empty())
        return json_reply(
            fail("enter a password first (invent one — it is NOT your Microsoft password, Ostrel uses it locally)"));
#ifdef OSTREL_HAVE_MSPROXY
    try {
        // Both a false return and a thrown exception become failures; thrown text is cut like
        // other error texts.
        if (!msproxy::ensure_running(email))
            return json_reply(fail("proxy failed to start — try again, or check the live log on the Settings tab"));
    } catch (const std::exception& e) {
        return json_reply(fail(core::utf8_cut(core::valid_utf8(e.what()), kErrorChars)));
    }
    auto url = msproxy::request_auth_url(email, passphrase);
    if (!url) return json_reply(fail("no sign-in link appeared — click again, or check the live log on the Settings tab"));
    return json_reply(ok({{"auth_url", *url}, {"message", "Sign in on the Microsoft page, then click 'Test & add'."}}));
#else
    // Without the proxy module, setup always fails with the start-failure message.
    return json_reply(fail("proxy failed to start — try again, or check the live log on the Settings tab"));
#endif
}

}  // namespace

void add_account_routes(std::vector<Route>& r) {
    // Body fields shared by the test and add routes: email and host are required, port defaults to
    // 993 and auth to "password".
    const std::vector<Field> account_in = {
        {"email", FieldType::text, true},      {"host", FieldType::text, true},
        {"port", FieldType::integer, false, 993}, {"username", FieldType::text, false, ""},
        {"password", FieldType::text, false, ""}, {"display", FieldType::text, false, ""},
        {"auth", FieldType::text, false, "password"}};
    const std::vector<Field> name = {{"name", FieldType::text, true}};
    // Routes on {name} pass the name field fourth. Routes that take a body give BodyKind::json, a
    // schema name and its fields; the others give BodyKind::none with both left empty.
    r.push_back({"GET", "/api/config/accounts", "Accounts of accounts.yaml with their health (never passwords)", {},
                 {}, BodyKind::none, {}, {}, list_accounts});
    r.push_back({"POST", "/api/config/accounts/test", "Logs in to INBOX and counts its messages; stores nothing", {},
                 {}, BodyKind::json, "AccountIn", account_in, test_account});
    r.push_back({"POST", "/api/config/accounts", "Adds an account after a working login (password into .env)", {},
                 {}, BodyKind::json, "AccountIn", account_in, add_account});
    r.push_back({"POST", "/api/config/accounts/import",
                 "Imports CSV rows (email,password[,host,port,username,display]); only working logins are saved",
                 {}, {}, BodyKind::json, "CSVIn", {{"csv_text", FieldType::text, true}}, import_accounts});
    r.push_back({"PATCH", "/api/config/accounts/{name}", "Switches an account on or off", name, {}, BodyKind::json,
                 "AccountPatch", {{"enabled", FieldType::boolean, true}}, set_enabled});
    r.push_back({"DELETE", "/api/config/accounts/{name}", "Removes an account and its password (stored mail stays)",
                 name, {}, BodyKind::none, {}, {}, delete_account});
    r.push_back({"POST", "/api/config/accounts/{name}/recheck", "Tests the login of a stored account", name, {},
                 BodyKind::none, {}, {}, recheck});
    r.push_back({"GET", "/api/msproxy/status", "The Microsoft proxy: installed, running, its accounts", {}, {},
                 BodyKind::none, {}, {}, proxy_status});
    r.push_back({"POST", "/api/msproxy/setup", "Starts the proxy for a Microsoft address and returns its sign-in link",
                 {}, {}, BodyKind::json, "MsSetupIn",
                 {{"email", FieldType::text, true}, {"password", FieldType::text, false, ""}}, proxy_setup});
}

}  // namespace ostrel::dashboard
