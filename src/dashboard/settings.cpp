// Settings pages: alert rules and general settings (read-modify-write of the
// YAML files), the model key and a live model test, the Telegram wiring and
// the assistant's start, calendar keys and connections.
#include <openssl/rand.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/config.h"
#include "core/env.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "dashboard/api.h"
#include "dashboard/common.h"
#include "dashboard/integrations.h"
#include "platform/process.h"
#include "platform/schedule.h"
#include "telegram/api/telegram_api.h"
#include "telegram/assistant/assistant.h"
#include "telegram/notify/notify.h"
#include "triage/brain/brain.h"

namespace ostrel::dashboard {

namespace {

// Failure text shared by every Telegram route that needs the notifier bot's token before it can
// call Telegram.
constexpr std::string_view kSaveTokenFirst = "save a bot token first";
// Fallback verification address for the Microsoft device sign-in, used when the device flow
// returns no usable verification_uri.
constexpr std::string_view kMsDeviceLogin = "https://microsoft.com/devicelogin";
// Failure text for a calendar route whose hook is absent, i.e. when calendar_hooks() supplies no
// function for it.
constexpr std::string_view kNotInBuild = "calendar sync is not part of this build";

// Settings fields: field, key path, type; reading defaults come from the settings layer.
struct SettingField {
    // Name of the field in the JSON body and in the GET answer; it can differ from the YAML key
    // (update_check is stored as updates.check).
    const char* field;
    // Top-level mapping of settings.yaml that holds the key; put_settings creates it when it is
    // missing or is not a mapping.
    const char* section;
    const char* key;
    // Selects the typed reader in get_settings and the body field type in add_settings_routes.
    FieldType type;
};
// Drives all three of get_settings, put_settings and the SettingsIn field list, so a row added
// here is read, saved and validated without other changes.
constexpr SettingField kSettingFields[] = {
    {"model", "llm", "model", FieldType::text},
    {"base_url", "llm", "base_url", FieldType::text},
    {"digest_times", "digest", "times", FieldType::list},
    {"followup_nudge_days", "digest", "followup_nudge_days", FieldType::integer},
    {"min_importance", "alerts", "min_importance", FieldType::integer},
    {"max_age_days", "alerts", "max_age_days", FieldType::integer},
    {"channel", "notify", "channel", FieldType::text},
    {"gmail_labels", "organize", "gmail_labels", FieldType::boolean},
    {"auto_mark_noise_read", "organize", "auto_mark_noise_read", FieldType::boolean},
    {"noise_body_days", "retention", "noise_body_days", FieldType::integer},
    {"digest_max_item_age_days", "digest", "max_item_age_days", FieldType::integer},
    {"enable_delete", "organize", "enable_delete", FieldType::boolean},
    {"enforce_unsubscribes", "organize", "enforce_unsubscribes", FieldType::boolean},
    {"update_check", "updates", "check", FieldType::boolean},
    {"auto_update", "updates", "auto_install", FieldType::boolean},
    {"local_only", "privacy", "local_only", FieldType::boolean},
};

// True whenever the variable exists, even with an empty value, so the *_set flags report presence,
// not validity.
bool env_set(const char* key) { return core::env_value(key).has_value(); }

// Answers only the four known rule keys, with an empty list or mapping for any that is missing or
// has the wrong type, so the page always gets all four.
Reply get_alerts(Request&) {
    const Json rules = core::alert_rules();
    Json out = Json::object();
    for (const char* key : {"vip_senders", "alert_categories", "my_business_addresses"})
        out[key] = rules.contains(key) && rules[key].is_array() ? rules[key] : Json::array();
    out["keyword_rules"] =
        rules.contains("keyword_rules") && rules["keyword_rules"].is_object() ? rules["keyword_rules"] : Json::object();
    return json_reply(out);
}

// Builds a fresh mapping rather than loading the old file, so alerts.yaml ends up holding exactly
// these four keys; the route gives each an empty default.
Reply put_alerts(Request& req) {
    Json file = Json::object();
    for (const char* key : {"vip_senders", "alert_categories", "my_business_addresses", "keyword_rules"})
        file[key] = req.body.at(key);
    core::save_yaml("alerts.yaml", file);
    return json_reply(ok());
}

// Reads each field through the settings layer, so unset keys come back with that layer's defaults
// rather than as absent.
Reply get_settings(Request&) {
    const Json s = core::settings();
    Json out = Json::object();
    for (const auto& f : kSettingFields) {
        // For example, the row {"followup_nudge_days", "digest", ...} is looked up as
        // "digest.followup_nudge_days".
        const std::string path = std::string(f.section) + "." + f.key;
        switch (f.type) {
            case FieldType::text: out[f.field] = core::setting_text(s, path); break;
            case FieldType::integer: out[f.field] = core::setting_int(s, path); break;
            case FieldType::boolean: out[f.field] = core::setting_bool(s, path); break;
            // Only FieldType::list reaches this branch from the current table.
            default: out[f.field] = core::setting_list(s, path); break;
        }
        // Overrides the text read for the model, so an unset model reads as an empty string rather
        // than whatever setting_text yields for it.
        if (f.type == FieldType::text && std::string_view(f.field) == "model")
            out[f.field] = core::setting_opt_text(s, path).value_or("");
    }
    // Only whether the key exists is reported; the key itself never leaves the server.
    out["key_set"] = env_set("QUENBY_LLM_KEY");
    return json_reply(out);
}

// Loads the current file first so keys outside kSettingFields, and sections the table does not
// touch, survive the save.
Reply put_settings(Request& req) {
    Json file = core::load_yaml("settings.yaml");
    // An empty or non-mapping file (for example a bare list) is replaced by a new mapping instead
    // of being indexed into.
    if (!file.is_object()) file = Json::object();
    for (const auto& f : kSettingFields) {
        Json value = req.body.value(f.field, Json());
        if (value.is_null()) continue;  // an optional field left out keeps its stored value
        // Clamped to zero or more: -5 is stored as 0.
        if (std::string_view(f.field) == "noise_body_days") value = std::max<long long>(0, value.get<long long>());
        // Clamped to at least one day: 0 or -3 is stored as 1.
        if (std::string_view(f.field) == "digest_max_item_age_days")
            value = std::max<long long>(1, value.get<long long>());
        // Replaces a section that holds a scalar or list, so the key can be assigned beneath it.
        if (!file.contains(f.section) || !file[f.section].is_object()) file[f.section] = Json::object();
        file[f.section][f.key] = value;
    }
    core::save_yaml("settings.yaml", file);
    return json_reply(ok());
}

// Surrounding whitespace is trimmed, so a key of only spaces counts as blank and removes the
// variable, and key_set reports false.
Reply set_llm_key(Request& req) {
    const std::string key(core::trim(req.text("key")));
    core::set_env_var("QUENBY_LLM_KEY", key.empty() ? std::nullopt : std::optional<std::string>(key));
    return json_reply(ok({{"key_set", !key.empty()}}));
}

// The timing covers both the model call and clean_result, so ms is the full round trip the user
// waits for.
Reply test_llm(Request&) {
    const auto start = std::chrono::steady_clock::now();
    const std::string sample =
        "From: Test Person <test.person@example.com>\n"
        "Subject: Quick question about your services\n"
        "\n"
        "Body: Hi, I found your website and would like a quote for a project. Can we talk this week?";
    // An empty result covers both a failed call and an answer that clean_result could not turn
    // into a category and summary.
    auto result = brain::clean_result(brain::llm_call(core::settings(), sample));
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    if (!result) return json_reply(fail("no usable response — check endpoint, model name, and API key"));
    return json_reply(ok({{"ms", ms},
                          {"result",
                           {{"category", result->category},
                            {"importance", result->importance},
                            {"needs_reply", result->needs_reply},
                            {"summary", result->summary}}}}));
}

// The answer of a Telegram call, or an exception (500) for a network failure or a non-JSON answer.
telegram::Reply checked(net::Result<telegram::Reply> r) {
    // Throwing rather than answering turns a transport failure into a 500, kept apart from
    // Telegram's own refusals, which callers check with ok().
    if (!r.ok()) throw std::runtime_error("Telegram unreachable: " + r.error().text);
    if (!r->json || !r->json->is_object()) throw std::runtime_error("Telegram answered something that is not JSON");
    return *r;
}

// The pid file sits under data_dir, which start_assistant creates before writing it.
std::filesystem::path pid_file() { return core::paths().data_dir / std::string(assistant::kPidFile); }

// Decides from the pid file alone whether a live process has that id; a missing, empty or
// unreadable file means not running.
bool assistant_running() {
    try {
        std::ifstream f(pid_file());
        if (!f) return false;
        std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        const std::string id(core::trim(text));
        // At most nine digits keeps stol within range even for a 32-bit long (999999999 fits), and
        // the digit check rejects signs and spaces inside the text.
        if (id.empty() || id.size() > 9 || id.find_first_not_of("0123456789") != std::string::npos) return false;
        const long pid = std::stol(id);
        // pid > 0 rejects a file holding 0.
        return pid > 0 && platform::pid_exists(static_cast<pid_t>(pid));
    } catch (const std::exception&) {
        return false;
    }
}

// Every flag is a presence check; no token or chat id is returned.
Reply telegram_status(Request&) {
    return json_reply({{"token_set", env_set("TELEGRAM_BOT_TOKEN")},
                       {"chat_set", env_set("TELEGRAM_CHAT_ID")},
                       {"assistant_set", env_set("TELEGRAM_ASSISTANT_TOKEN")},
                       {"assistant_running", assistant_running()}});
}

// Checks the token with getMe before storing it, so a token Telegram rejects is never saved under
// the variable.
Reply save_bot_token(Request& req, const char* variable) {
    const std::string token(core::trim(req.text("token")));
    const telegram::Reply r = checked(telegram::get_me(token));
    if (!r.ok()) return json_reply(fail("Telegram rejected that token"));
    core::set_env_var(variable, token);
    const Json& result = r.result();
    // Answers the bot's username, or an empty string when the result is not an object or has no
    // username.
    return json_reply(ok({{"bot", result.is_object() ? result.value("username", Json("")) : Json("")}}));
}

Reply detect_chat(Request&) {
    const auto token = core::env_value("TELEGRAM_BOT_TOKEN");
    if (!token) return json_reply(fail(std::string(kSaveTokenFirst)));
    // Reads pending updates with no offset and no limit, so it does not acknowledge anything and a
    // later call sees the same messages again.
    const telegram::Reply r = checked(telegram::get_updates(*token, std::nullopt, std::nullopt, telegram::kCheckTimeout));
    if (!r.ok()) {
        std::string error = r.description().empty() ? "unknown Telegram error" : r.description();
        // Telegram refuses getUpdates while a webhook is set; a 409 or a description mentioning a
        // webhook is replaced by guidance on entering the chat id by hand.
        if (core::to_lower(error).find("webhook") != std::string::npos || r.error_code() == 409)
            error =
                "This bot is already in use by another system (a webhook is set — n8n?). That's fine for sending, "
                "but auto-detect can't run. Enter your chat id manually below (it's in your other system's Telegram "
                "node), or create a separate bot with @BotFather.";
        return json_reply(fail(error));
    }
    Json chats = Json::array();
    const Json& updates = r.result();
    if (updates.is_array()) {
        for (const auto& u : updates) {
            if (!u.is_object()) continue;
            const Json* msg = nullptr;
            // A new message is preferred; an edited message is used only when the update has no
            // message object.
            if (u.contains("message") && u["message"].is_object()) msg = &u["message"];
            else if (u.contains("edited_message") && u["edited_message"].is_object()) msg = &u["edited_message"];
            if (!msg || !msg->contains("chat") || !(*msg)["chat"].is_object()) continue;
            const Json& chat = (*msg)["chat"];
            if (!chat.contains("id") || chat["id"].is_null()) continue;
            std::string name = "?";
            // The name is the chat's username when it is non-empty, else first_name, else "?".
            for (const char* k : {"username", "first_name"})
                if (chat.contains(k) && chat[k].is_string() && !chat[k].get<std::string>().empty()) {
                    name = chat[k].get<std::string>();
                    break;
                }
            // Deduplicates by chat id: a chat that wrote three times appears once, under the name
            // from its last update.
            bool seen = false;
            for (auto& c : chats)
                if (c["id"] == chat["id"]) {
                    c["name"] = name;
                    seen = true;
                }
            if (!seen) chats.push_back({{"id", chat["id"]}, {"name", name}});
        }
    }
    return json_reply(ok({{"chats", chats}}));
}

// A test message is sent before the id is stored, so only a chat that Telegram actually delivered
// to gets linked.
Reply link_chat(Request& req) {
    const auto token = core::env_value("TELEGRAM_BOT_TOKEN");
    if (!token) return json_reply(fail(std::string(kSaveTokenFirst)));
    const std::string chat(core::trim(req.text("chat_id")));
    const telegram::Reply r = checked(telegram::call_json(
        *token, "sendMessage", {{"chat_id", chat}, {"text", "✅ Ostrel linked to this chat"}}, telegram::kCheckTimeout));
    if (!r.ok())
        return json_reply(
            fail("Telegram rejected that chat id: " + (r.description().empty() ? std::string("?") : r.description())));
    core::set_env_var("TELEGRAM_CHAT_ID", chat);
    return json_reply(ok());
}

// The answer's ok is whatever notify::send returns, with no error text.
Reply test_telegram(Request&) { return json_reply({{"ok", notify::send(std::string(notify::kTestMessage))}}); }

// Serialises the running-check, spawn and pid-file write in start_assistant, so two simultaneous
// start requests cannot both launch a process.
std::mutex g_assistant_mutex;

Reply start_assistant(Request&) {
    if (!core::env_value("TELEGRAM_CHAT_ID")) return json_reply(fail("link your chat id first (above)"));
    // Without its own token the assistant listens on the notifier bot, which cannot receive
    // updates while a webhook is set.
    if (!core::env_value("TELEGRAM_ASSISTANT_TOKEN")) {
        const auto token = core::env_value("TELEGRAM_BOT_TOKEN");
        if (!token) return json_reply(fail(std::string(kSaveTokenFirst)));
        try {
            auto r = telegram::get_webhook_info(*token);
            // Refuses only when Telegram confirms a non-empty webhook url; a failed or unclear
            // check lets the start go ahead.
            if (r.ok() && r->ok() && r->result().is_object() && r->result().value("url", Json("")).is_string() &&
                !r->result().value("url", std::string()).empty())
                return json_reply(
                    fail("your main bot's messages are claimed by another system (a webhook is set — n8n?), so the "
                         "assistant can't listen on it. Add a separate assistant bot token below."));
        } catch (const std::exception&) {
            // the check is advisory
        }
    }
    std::lock_guard lock(g_assistant_mutex);
    // Checked under the lock so a start that finished between two requests is seen here and not
    // repeated.
    if (assistant_running()) return json_reply(ok({{"already", true}}));
    const auto& paths = core::paths();
    const std::vector<std::string> argv = {program().string(), "--assistant"};
    std::string error;
    // The assistant runs detached from the dashboard, with its output going to assistant.out in
    // the log folder and its working folder set to the root.
    auto pid = platform::spawn_detached(argv, paths.log_dir / "assistant.out", paths.root, &error);
    // A failed spawn becomes a 500 carrying the platform's error text.
    if (!pid) throw std::runtime_error(error);
    std::filesystem::create_directories(paths.data_dir);
    {
        // Truncated and rewritten so the file holds only the new id, which assistant_running reads
        // back.
        std::ofstream f(pid_file(), std::ios::trunc);
        f << *pid;
    }
    try {
        // Registers the same command line to start at log-on; its failure is ignored because the
        // process already runs.
        platform::write_autostart("ostrel-assistant", "Ostrel assistant", argv, paths.root);
    } catch (const std::exception&) {
        // log-on start is a convenience; the assistant runs now
    }
    return json_reply(ok());
}

// Calendar ------------------------------------------------------------------------------------

Json calendar_state() {
    // Each hook may be absent, so connected is only called when present and otherwise reported as
    // an empty list.
    const auto hooks = calendar_hooks();
    Json google = Json::array(), ms = Json::array();
    // Gmail accounts are listed for Google calendar and proxy accounts for Microsoft; an account
    // may appear in neither list.
    for (const auto& a : core::accounts(true)) {
        if (a.is_gmail()) google.push_back(a.name);
        if (a.is_proxy()) ms.push_back(a.name);
    }
    return {{"enabled", core::setting_bool(core::settings(), "calendar.enabled")},
            {"google_keys_set", env_set("QUENBY_GCAL_CLIENT_ID") && env_set("QUENBY_GCAL_CLIENT_SECRET")},
            {"ms_key_set", env_set("QUENBY_MSCAL_CLIENT_ID")},
            {"connected", hooks.connected ? Json(hooks.connected()) : Json::array()},
            {"google_accounts", google},
            {"ms_accounts", ms}};
}

Reply calendar_config(Request&) { return json_reply(calendar_state()); }

// A blank field keeps the stored key, so keys can never be cleared through this route; enabled is
// always saved.
Reply calendar_keys(Request& req) {
    const std::pair<const char*, const char*> fields[] = {{"google_id", "QUENBY_GCAL_CLIENT_ID"},
                                                          {"google_secret", "QUENBY_GCAL_CLIENT_SECRET"},
                                                          {"ms_id", "QUENBY_MSCAL_CLIENT_ID"}};
    for (const auto& [field, variable] : fields) {
        const std::string value(core::trim(req.text(field)));
        if (!value.empty()) core::set_env_var(variable, value);
    }
    // The route's field list gives enabled the default true, so a body without it turns calendar
    // sync on.
    save_setting("calendar", "enabled", req.body.at("enabled").get<bool>());
    return json_reply(calendar_state());
}

// A calendar connection name becomes a file name: the account part must be a plain name.
bool plain_name(const std::string& s) {
    // Accepts only letters, digits and _ - . @, so no path separator can appear in the connection
    // name built from it.
    if (s.empty() || s.size() > 200) return false;
    for (char c : s)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == '@')) return false;
    return s.find("..") == std::string::npos && s.front() != '.';
}

// Makes the sign-in state that ties the browser callback to this request: 12 random bytes give 16
// characters.
std::string random_state() {
    unsigned char bytes[12];
    // Failing to get random bytes throws rather than falling back to a guessable state.
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes");
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    // Each group of three bytes forms 24 bits that are cut into four 6-bit indexes; bytes 0x00
    // 0x00 0x01 give v = 1 and the characters "AAAB".
    for (int i = 0; i < 12; i += 3) {
        const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(v >> shift) & 63];
    }
    return out;
}

// Returns the sign-in address at once; the code exchange finishes on a background thread after the
// user signs in.
Reply connect_google(Request& req) {
    if (!env_set("QUENBY_GCAL_CLIENT_ID") || !env_set("QUENBY_GCAL_CLIENT_SECRET"))
        return json_reply(fail("enter your Google client id and secret first"));
    const std::string account = req.path.at("account").get<std::string>();
    if (!plain_name(account)) return json_reply(fail("not a valid account name"));
    const auto hooks = calendar_hooks();
    // Only the auth-url hook is checked; the thread below also relies on the wait, exchange and
    // save hooks.
    if (!hooks.google_auth_url) return json_reply(fail(std::string(kNotInBuild)));
    const std::string name = "google-" + account;
    const std::string state = random_state();
    const std::string url = hooks.google_auth_url(account, state);
    // Captures hooks, state and name by value because the thread outlives this request; nothing
    // joins it and its errors go only to the log.
    std::thread([hooks, state, name] {
        try {
            auto code = hooks.google_wait_for_code(state);
            // An empty code ends the thread quietly with nothing saved.
            if (!code) return;
            Json record = hooks.google_exchange(*code);
            // An expiry of zero marks the access token as stale, so the first use refreshes it.
            record["_exp"] = 0;  // the first use refreshes the access token
            hooks.save_token(name, record);
            core::log("calsync: google calendar connected (" + name + ")");
        } catch (const std::exception& e) {
            // The error text is made valid UTF-8 and cut to 150 characters before logging.
            core::log("calsync: google connect failed: " + core::utf8_cut(core::valid_utf8(e.what()), 150));
        }
    }).detach();
    return json_reply(ok({{"auth_url", url}, {"message", "Sign in with this Google account and allow calendar access."}}));
}

// Starts the Microsoft device flow: the user types a short code on Microsoft's page while a
// background thread polls for the token.
Reply connect_ms(Request& req) {
    if (!env_set("QUENBY_MSCAL_CLIENT_ID")) return json_reply(fail("enter your Microsoft app client id first"));
    const std::string account = req.path.at("account").get<std::string>();
    if (!plain_name(account)) return json_reply(fail("not a valid account name"));
    const auto hooks = calendar_hooks();
    if (!hooks.ms_device_start) return json_reply(fail(std::string(kNotInBuild)));
    const std::string name = "ms-" + account;
    Json flow;
    try {
        // A failure to start the flow is answered as a normal failure with up to 200 characters of
        // its text, not as a 500.
        flow = hooks.ms_device_start();
    } catch (const std::exception& e) {
        return json_reply(fail(core::utf8_cut(core::valid_utf8(e.what()), 200)));
    }
    const std::string device_code = flow.value("device_code", std::string());
    // Polling runs detached with copies of hooks, the device code and the name; the poll hook is
    // given the name to save the token under.
    std::thread([hooks, device_code, name] {
        try {
            hooks.ms_device_poll(device_code, name);
        } catch (const std::exception& e) {
            core::log("calsync: microsoft connect failed: " + core::utf8_cut(core::valid_utf8(e.what()), 150));
        }
    }).detach();
    // Returns the flow's string value, or the fallback when the key is missing, not a string or
    // empty.
    const auto text = [&](const char* key, std::string_view fallback) {
        return flow.contains(key) && flow[key].is_string() && !flow[key].get<std::string>().empty()
                   ? flow[key].get<std::string>()
                   : std::string(fallback);
    };
    return json_reply(ok({{"user_code", text("user_code", "")}, {"verification_uri", text("verification_uri", kMsDeviceLogin)}}));
}

// Removes the token file only when the name is one of the listed connections, so a name that is
// not a connection never reaches the file system.
Reply disconnect(Request& req) {
    const std::string name = req.path.at("name").get<std::string>();
    const auto hooks = calendar_hooks();
    try {
        if (hooks.connected && hooks.token_path) {
            // Both hooks are needed: connected to match the name and token_path to find the file
            // to delete.
            for (const auto& c : hooks.connected())
                if (c == name) std::filesystem::remove(hooks.token_path(name));
        }
    } catch (const std::exception&) {
        // nothing to undo: the answer is the same
    }
    // Answers ok whether or not anything was removed, including after a swallowed error.
    return json_reply(ok());
}

}  // namespace

// Adds the settings, Telegram, assistant and calendar routes to the table; each entry gives the
// method, path, description, path fields, body kind, body schema name, body fields and handler.
void add_settings_routes(std::vector<Route>& r) {
    std::vector<Field> settings_in;
    for (const auto& f : kSettingFields) {
        // Each settings field starts out required; only those listed below become optional.
        Field field{f.field, f.type, true};
        // Fields added after the first interfaces were written have defaults.
        static const std::map<std::string_view, Json> defaults = {
            {"max_age_days", 7},          {"gmail_labels", false},           {"auto_mark_noise_read", false},
            {"noise_body_days", 90},      {"digest_max_item_age_days", 30},  {"enable_delete", false},
            {"enforce_unsubscribes", false}, {"update_check", true},         {"auto_update", false}};
        // A listed field becomes optional with its default, so an older page that omits it still
        // passes validation.
        if (auto d = defaults.find(f.field); d != defaults.end()) {
            // For example, a body without noise_body_days is accepted and given 90.
            field.required = false;
            field.default_value = d->second;
        }
        // Never switched off by a client that does not know the switch.
        if (std::string_view(f.field) == "local_only") field.required = false;
        settings_in.push_back(field);
    }
    // Both bot-token routes share this one required field.
    const std::vector<Field> token_in = {{"token", FieldType::text, true}};
    r.push_back({"GET", "/api/config/alerts", "The four alert rule lists", {}, {}, BodyKind::none, {}, {}, get_alerts});
    // Every list defaults to empty, so leaving one out of the body clears it in alerts.yaml.
    r.push_back({"PUT", "/api/config/alerts", "Replaces alerts.yaml with the four rule lists", {}, {}, BodyKind::json,
                 "AlertsIn",
                 {{"vip_senders", FieldType::list, false, Json::array()},
                  {"alert_categories", FieldType::list, false, Json::array()},
                  {"my_business_addresses", FieldType::list, false, Json::array()},
                  {"keyword_rules", FieldType::mapping, false, Json::object()}},
                 put_alerts});
    r.push_back({"GET", "/api/config/settings", "The general settings", {}, {}, BodyKind::none, {}, {}, get_settings});
    // Uses the settings_in list built above.
    r.push_back({"PUT", "/api/config/settings", "Saves the general settings; other keys of settings.yaml stay", {}, {},
                 BodyKind::json, "SettingsIn", settings_in, put_settings});
    r.push_back({"POST", "/api/llm/key", "Stores the model key (protected); blank removes it", {}, {},
                 BodyKind::json, "KeyIn", {{"key", FieldType::text, true}}, set_llm_key});
    r.push_back({"POST", "/api/llm/test", "Classifies a sample message with the current settings", {}, {},
                 BodyKind::none, {}, {}, test_llm});
    r.push_back({"GET", "/api/telegram/status", "Which Telegram settings are present; whether the assistant runs", {},
                 {}, BodyKind::none, {}, {}, telegram_status});
    r.push_back({"POST", "/api/telegram/token", "Checks and stores the notifier bot's token", {}, {}, BodyKind::json,
                 "TokenIn", token_in, [](Request& q) { return save_bot_token(q, "TELEGRAM_BOT_TOKEN"); }});
    r.push_back({"POST", "/api/telegram/assistant_token", "Checks and stores the assistant bot's own token", {}, {},
                 BodyKind::json, "AssistantTokenIn", token_in,
                 [](Request& q) { return save_bot_token(q, "TELEGRAM_ASSISTANT_TOKEN"); }});
    // A POST although it changes nothing, since it calls Telegram on each use.
    r.push_back({"POST", "/api/telegram/detect", "Chats that wrote to the bot", {}, {}, BodyKind::none, {}, {},
                 detect_chat});
    r.push_back({"POST", "/api/telegram/chat", "Links a chat after a delivered message", {}, {}, BodyKind::json,
                 "ChatIn", {{"chat_id", FieldType::text, true}}, link_chat});
    r.push_back({"POST", "/api/telegram/test", "Sends a test message", {}, {}, BodyKind::none, {}, {}, test_telegram});
    r.push_back({"POST", "/api/assistant/start", "Starts the Telegram assistant unless it runs", {}, {},
                 BodyKind::none, {}, {}, start_assistant});
    r.push_back({"GET", "/api/calendar/config", "Calendar keys, connections and the accounts that can connect", {},
                 {}, BodyKind::none, {}, {}, calendar_config});
    // The defaults pair with calendar_keys: an empty key leaves the stored key in place, and
    // enabled defaults to true.
    r.push_back({"POST", "/api/calendar/keys", "Stores calendar keys (blank keeps a key) and calendar.enabled", {},
                 {}, BodyKind::json, "CalKeysIn",
                 {{"google_id", FieldType::text, false, ""},
                  {"google_secret", FieldType::text, false, ""},
                  {"ms_id", FieldType::text, false, ""},
                  {"enabled", FieldType::boolean, false, true}},
                 calendar_keys});
    // The account path field is checked again by plain_name inside the handler.
    r.push_back({"POST", "/api/calendar/connect/google/{account}", "Starts the Google calendar sign-in",
                 {{"account", FieldType::text, true}}, {}, BodyKind::none, {}, {}, connect_google});
    r.push_back({"POST", "/api/calendar/connect/ms/{account}", "Starts the Microsoft calendar device sign-in",
                 {{"account", FieldType::text, true}}, {}, BodyKind::none, {}, {}, connect_ms});
    // The name is the full connection name, such as "google-" followed by the account.
    r.push_back({"DELETE", "/api/calendar/connect/{name}", "Removes a calendar connection",
                 {{"name", FieldType::text, true}}, {}, BodyKind::none, {}, {}, disconnect});
}

}  // namespace ostrel::dashboard
