/*
 * Reads the YAML configuration files afresh on each call, merges settings.yaml over a fixed JSON
 * tree of defaults, and offers typed readers that fall back to that tree when a value is missing
 * or unreadable. Every typed reader resolves a dotted path with lookup, converts leniently
 * (numbers from text, booleans from words), and on a bad value logs once per path through
 * warn_type_once before returning the default. bootstrap runs its steps once per process: locale,
 * umask, paths, tightening of existing folders and the store, then .env. Accounts come from
 * accounts.yaml on each call, except account_label, whose table is built on its first call and
 * kept.
 */
#include "core/config.h"

#include <sys/stat.h>

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <set>
#include <unordered_map>

#include "core/env.h"
#include "core/fileio.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"

namespace ostrel::core {
namespace {

// The tree every typed reader falls back to; settings() copies it and lays the file over it, so a
// path missing here has no default and reads as 0, "", false or an empty list.
Json make_defaults() {
    return Json::parse(R"({
      "dashboard": {"host": "127.0.0.1", "port": 3737},
      "llm": {"base_url": "http://localhost:11434/v1", "timeout_s": 120, "max_body_chars": 4000},
      "alerts": {"min_importance": 4, "max_age_days": 7},
      "poll": {"batch_limit": 200},
      "notify": {"channel": "telegram"},
      "digest": {"times": ["08:00", "18:00"], "followup_nudge_days": 3, "waiting_on_them_days": 3,
                 "max_item_age_days": 30, "needs_attention_min_importance": 3},
      "organize": {"gmail_labels": false, "auto_mark_noise_read": false, "enable_delete": false,
                   "enforce_unsubscribes": false},
      "retention": {"noise_body_days": 90},
      "attention": {"max_age_days": 60},
      "signature": {"enabled": true},
      "calendar": {"enabled": true},
      "updates": {"check": true, "auto_install": false},
      "privacy": {"local_only": false},
      "backlog": {"top_senders_per_account": 50, "summarize_unread_days": 30},
      "msproxy": {"imap_host": "outlook.office365.com", "smtp_host": "smtp-mail.outlook.com",
                  "identity_url": "https://login.microsoftonline.com",
                  "outlook_resource": "https://outlook.office.com",
                  "client_id": "9e5f94bc-e8a4-4e73-b8be-63364c29d753"}
    })");
}

// Serializes warn_type_once so concurrent readers cannot race on g_warned_keys, which keeps every
// path already warned about for the life of the process.
std::mutex g_warn_mutex;
std::set<std::string> g_warned_keys;

void warn_type_once(std::string_view path, std::string_view want) {
    std::lock_guard lock(g_warn_mutex);
    // insert reports false for a path already present, so a second bad read of the same path, e.g.
    // "poll.batch_limit", stays silent.
    if (!g_warned_keys.insert(std::string(path)).second) return;
    log("settings: " + std::string(path) + " should be " + std::string(want) + "; using the default");
}

// Walks the path one segment at a time: "digest.times" finds "digest", then "times";
// "digest.times.x" fails at the array because only objects are searched. An empty path returns s
// itself, and any missing step gives nullptr.
const Json* lookup(const Json& s, std::string_view path) {
    const Json* cur = &s;
    while (!path.empty()) {
        auto dot = path.find('.');
        std::string part(path.substr(0, dot));
        if (!cur->is_object()) return nullptr;
        auto it = cur->find(part);
        if (it == cur->end()) return nullptr;
        cur = &*it;
        // With no dot left the path becomes empty, so the loop ends on the segment just found.
        path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
    }
    return cur;
}

// A static null stands for "no default", so callers handle it like any other value instead of
// checking a pointer.
const Json& default_of(std::string_view path) {
    static const Json null_value;
    const Json* d = lookup(default_settings(), path);
    return d ? *d : null_value;
}

std::optional<long long> as_int(const Json& v) {
    if (v.is_number_integer() || v.is_number_unsigned()) return v.get<long long>();
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (std::isfinite(d) && d > -9e18 && d < 9e18) return static_cast<long long>(d);
        return std::nullopt;
    }
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_string()) {
        std::string t(trim(v.get<std::string>()));
        if (t.empty()) return std::nullopt;
        // errno is cleared so that only this call's ERANGE counts: "99999999999999999999" sets it
        // and yields nullopt.
        errno = 0;
        char* end = nullptr;
        long long n = std::strtoll(t.c_str(), &end, 10);
        if (errno == 0 && *end == '\0') return n;
    }
    return std::nullopt;
}

// An empty YAML file parses to null and is treated as an empty mapping; a list or a scalar at the
// top level throws ConfigError naming the file.
Json to_mapping(Json j, const std::string& file) {
    if (j.is_object()) return j;
    if (j.is_null()) return Json::object();
    throw ConfigError("config/" + file + ": expected a mapping at the top level");
}

// The map is written only inside call_once in account_label, so lookups after that need no lock.
struct LabelTable {
    std::once_flag once;
    std::unordered_map<std::string, std::string> labels;
};
LabelTable g_labels;

// Text as is, integers through to_string, other numbers through dump (2.5 gives "2.5"); null,
// booleans, lists and objects all give "".
std::string json_text(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_integer()) return std::to_string(v.get<long long>());
    if (v.is_number()) return v.dump();
    return "";
}

// An install from before the umask left its folders and the store open to
// other users: close them once (a private folder is not walked again).
void close_private_places() {
    const Paths& p = paths();
    for (const fs::path& dir : {p.data_dir, p.root / "msproxy"})
        if (open_to_others(dir)) make_private(dir);
    // The store may live outside DATA_DIR (QUENBY_DB); SQLite gives its WAL
    // and shared-memory files the store's own mode.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        // Each suffix is appended to the store path to reach the store and its side files; a file
        // that does not exist fails stat and is left alone.
        fs::path file = p.db_path;
        file += suffix;
        if (open_to_others(file)) make_private(file);
    }
}

}  // namespace

// call_once makes repeated or concurrent calls run the steps once. umask comes before the other
// steps so anything they create carries no group or other bits, and close_private_places needs the
// paths that init_paths fixes.
void bootstrap() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Only the character-type category changes; number formatting stays in the C locale, so
        // strtod and strtoll keep reading "." as the decimal point.
        std::setlocale(LC_CTYPE, "C.UTF-8");
        // The store, its WAL, the backups, logs and the proxy's files hold mail
        // and tokens in clear: everything a mode creates is the user's alone.
        ::umask(077);
        init_paths();
        close_private_places();
        load_env();
    });
}

// Built on the first call; a function-local static is initialized once even under concurrent first
// calls.
const Json& default_settings() {
    static const Json d = make_defaults();
    return d;
}

// The merge is one level deep: when a section is an object in both, the file's keys replace the
// defaults' keys one by one, so "llm: {timeout_s: 30}" keeps base_url and max_body_chars. A null
// section keeps its defaults; a new section, or a scalar or list in place of a section, replaces
// the whole entry. Objects below the section level are replaced whole.
Json settings() {
    Json file = to_mapping(load_yaml("settings.yaml"), "settings.yaml");
    Json merged = default_settings();
    for (auto it = file.begin(); it != file.end(); ++it) {
        auto dit = merged.find(it.key());
        if (it.value().is_object() && dit != merged.end() && dit->is_object()) {
            for (auto kv = it.value().begin(); kv != it.value().end(); ++kv) (*dit)[kv.key()] = kv.value();
        } else if (it.value().is_null() && dit != merged.end()) {
            // An empty section means its defaults.
        } else {
            merged[it.key()] = it.value();
        }
    }
    return merged;
}

// Absent or null gives the default silently; present but unreadable warns once, then gives the
// default; e.g. "alerts.min_importance: high" logs and returns 4. A path with no integer default
// returns 0.
long long setting_int(const Json& s, std::string_view path) {
    const Json* v = lookup(s, path);
    if (v && !v->is_null()) {
        if (auto n = as_int(*v)) return *n;
        warn_type_once(path, "a whole number");
    }
    auto d = as_int(default_of(path));
    return d ? *d : 0;
}

// when_blank applies only when the key exists; an absent key still reaches the default through
// setting_int. A key written as "x:" with nothing after it reads as when_blank.
long long setting_int_blank_as(const Json& s, std::string_view path, long long when_blank) {
    const Json* v = lookup(s, path);
    if (v && (v->is_null() || (v->is_string() && trim(v->get<std::string>()).empty()))) return when_blank;
    return setting_int(s, path);
}

// Booleans are not numbers here, so true warns and gives the default, unlike setting_int. Text
// goes through strtod after trimming: "1.5" gives 1.5, while "inf" is read but then rejected by
// isfinite.
double setting_number(const Json& s, std::string_view path) {
    const Json* v = lookup(s, path);
    if (v && v->is_number()) return v->get<double>();
    if (v && v->is_string()) {
        std::string t(trim(v->get<std::string>()));
        char* end = nullptr;
        double d = std::strtod(t.c_str(), &end);
        if (!t.empty() && *end == '\0' && std::isfinite(d)) return d;
    }
    if (v && !v->is_null()) warn_type_once(path, "a number");
    const Json& d = default_of(path);
    return d.is_number() ? d.get<double>() : 0.0;
}

// Numbers are true when nonzero (0.0 false, 2 true); text is trimmed and lower-cased, so " Yes "
// is true and blank text is false without a warning. Any other word, such as "maybe", warns and
// gives the default, which is false when the default is missing or not boolean.
bool setting_bool(const Json& s, std::string_view path) {
    const Json* v = lookup(s, path);
    if (v && v->is_boolean()) return v->get<bool>();
    if (v && v->is_number()) return v->get<double>() != 0;
    if (v && v->is_string()) {
        std::string t = to_lower(trim(v->get<std::string>()));
        if (t == "true" || t == "yes" || t == "on" || t == "1") return true;
        if (t == "false" || t == "no" || t == "off" || t == "0" || t.empty()) return false;
    }
    if (v && !v->is_null()) warn_type_once(path, "true or false");
    const Json& d = default_of(path);
    return d.is_boolean() && d.get<bool>();
}

// Numbers are accepted and turned into text (3737 gives "3737"); booleans, lists and objects warn
// and fall back.
std::string setting_text(const Json& s, std::string_view path) {
    const Json* v = lookup(s, path);
    if (v && (v->is_string() || v->is_number())) return json_text(*v);
    if (v && !v->is_null()) warn_type_once(path, "a text");
    return json_text(default_of(path));
}

// Text of only blanks also gives nullopt, but any other text is returned untrimmed.
std::optional<std::string> setting_opt_text(const Json& s, std::string_view path) {
    std::string t = setting_text(s, path);
    if (trim(t).empty()) return std::nullopt;
    return t;
}

// A non-list, even a single string, warns and uses the default list; an absent key uses it
// silently. Inside a list only strings and numbers are kept: ["08:00", 9, null] gives "08:00" and
// "9".
std::vector<std::string> setting_list(const Json& s, std::string_view path) {
    const Json* v = lookup(s, path);
    const Json* src = v;
    if (!v || !v->is_array()) {
        if (v && !v->is_null()) warn_type_once(path, "a list");
        src = &default_of(path);
    }
    std::vector<std::string> out;
    if (src->is_array())
        for (const auto& item : *src)
            if (item.is_string() || item.is_number()) out.push_back(json_text(item));
    return out;
}

// Replaces a missing or wrongly typed rule key with an empty list or object, so callers can
// iterate without type checks; other keys pass through untouched.
Json alert_rules() {
    Json rules = to_mapping(load_yaml("alerts.yaml"), "alerts.yaml");
    for (const char* key : {"vip_senders", "alert_categories", "my_business_addresses"})
        if (!rules.contains(key) || !rules[key].is_array()) rules[key] = Json::array();
    if (!rules.contains("keyword_rules") || !rules["keyword_rules"].is_object())
        rules["keyword_rules"] = Json::object();
    return rules;
}

// Case-insensitive substring test on the host.
bool Account::is_gmail() const { return to_lower(host).find("gmail") != std::string::npos; }

// A missing or non-list "accounts" key gives an empty vector; entries that are not objects or have
// a blank name are skipped.
std::vector<Account> accounts(bool enabled_only) {
    Json file = to_mapping(load_yaml("accounts.yaml"), "accounts.yaml");
    std::vector<Account> out;
    auto it = file.find("accounts");
    if (it == file.end() || !it->is_array()) return out;
    for (const auto& rec : *it) {
        if (!rec.is_object()) continue;
        Account a;
        a.name = json_text(rec.value("name", Json()));
        if (trim(a.name).empty()) continue;  // a record without its key cannot be stored or logged in
        a.email = json_text(rec.value("email", Json()));
        // A display key that exists but is empty or null gives ""; only an absent key falls back
        // to the email.
        a.display = rec.contains("display") ? json_text(rec["display"]) : a.email;
        a.host = json_text(rec.value("host", Json()));
        if (rec.contains("port")) {
            auto p = as_int(rec["port"]);
            // A port outside 1 to 65535 or unreadable keeps the 993 that Account starts with.
            if (p && *p > 0 && *p < 65536) a.port = static_cast<int>(*p);
        }
        a.username = json_text(rec.value("username", Json()));
        if (a.username.empty()) a.username = a.email;
        std::string auth = json_text(rec.value("auth", Json()));
        // A missing or empty auth keeps "password".
        if (!auth.empty()) a.auth = auth;
        if (rec.contains("enabled") && !rec["enabled"].is_null()) {
            const Json& e = rec["enabled"];
            // Booleans as they are; anything else goes through as_int with unreadable values
            // counting as enabled, so 0 or "0" disables while "no" leaves the account enabled.
            a.enabled = e.is_boolean() ? e.get<bool>() : (as_int(e).value_or(1) != 0);
        }
        if (enabled_only && !a.enabled) continue;
        out.push_back(std::move(a));
    }
    return out;
}

// Scans every account, disabled ones included, for an exact, case-sensitive name, rereading the
// file on each call.
std::optional<Account> find_account(std::string_view name) {
    for (auto& a : accounts(false))
        if (a.name == name) return a;
    return std::nullopt;
}

// The table reflects the file as read on the first call, so later edits are not seen by this
// process; a name not in the table is returned unchanged.
std::string account_label(std::string_view name) {
    std::call_once(g_labels.once, [] {
        std::vector<Account> all;
        try {
            all = accounts(false);
        } catch (const std::exception&) {
            // An unreadable accounts file labels every account by its name.
        }
        for (const auto& a : all) {
            std::string short_form = a.name;
            auto at = a.email.find('@');
            if (at != std::string::npos) {
                std::string domain = a.email.substr(a.email.rfind('@') + 1);
                short_form = a.email.substr(0, at) + "@" + domain.substr(0, domain.find('.'));
            }
            std::string display(trim(a.display));
            // The display text wins unless it is blank or equals the email ignoring case; then the
            // short form is used.
            g_labels.labels[a.name] =
                (!display.empty() && to_lower(display) != to_lower(a.email)) ? display : short_form;
        }
    });
    auto it = g_labels.labels.find(std::string(name));
    return it == g_labels.labels.end() ? std::string(name) : it->second;
}

// "work" gives "QUENBY_PW_WORK"; characters other than letters are kept as they are.
std::string password_var(std::string_view account_name) { return "QUENBY_PW_" + to_upper(account_name); }

std::string account_name_for(std::string_view email) {
    std::string out;
    for (char c : to_lower(email)) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            out += c;
        else if (!out.empty() && out.back() != '_')
            out += '_';
    }
    while (!out.empty() && out.back() == '_') out.pop_back();
    return out;
}

// env_value treats an empty variable as unset, so an empty password also throws.
std::string account_password(const Account& account) {
    std::string var = password_var(account.name);
    auto v = env_value(var);
    if (!v) throw ConfigError("missing " + var + " in .env for account '" + account.name + "'");
    return *v;
}

}  // namespace ostrel::core
