// Settings, alert rules and accounts, read from CONFIG_DIR afresh on every
// call (never cached), so a change saved by the dashboard is seen by the
// next call in every process.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/yaml.h"

namespace ostrel::core {

// Loads the configuration layer once per process, before anything else:
// fixes the paths (QUENBY_DB included), loads .env and runs its protection
// pass. Safe to call more than once.
void bootstrap();

// settings.yaml merged over the defaults: every known key is present (except
// llm.model and llm.fallback_model, which have no default); unknown keys are kept.
Json settings();
// The built-in defaults alone.
const Json& default_settings();

// Typed reads of a key path such as "digest.times". A value of the wrong type
// that cannot be read as the right one gives the default (and one log line
// per key and process).
long long setting_int(const Json& s, std::string_view path);
// setting_int, except that a key written but left blank (no value, "" or
// blanks) reads as when_blank rather than the default.
long long setting_int_blank_as(const Json& s, std::string_view path, long long when_blank);
double setting_number(const Json& s, std::string_view path);
bool setting_bool(const Json& s, std::string_view path);
std::string setting_text(const Json& s, std::string_view path);
std::optional<std::string> setting_opt_text(const Json& s, std::string_view path);  // absent/empty -> nullopt
std::vector<std::string> setting_list(const Json& s, std::string_view path);

// alerts.yaml; the four rule keys are always present (empty when absent).
Json alert_rules();

struct Account {
    std::string name;
    std::string display;
    std::string email;
    std::string host;
    int port = 993;
    std::string username;   // falls back to email
    std::string auth = "password";
    bool enabled = true;
    bool is_proxy() const { return auth == "proxy"; }
    bool is_gmail() const;  // host contains "gmail" in any case
};

std::vector<Account> accounts(bool enabled_only = true);
std::optional<Account> find_account(std::string_view name);

// Friendly label of an account name; built once per process.
std::string account_label(std::string_view name);

// QUENBY_PW_<NAME>; throws ConfigError "missing QUENBY_PW_<NAME> in .env for account '<name>'".
std::string account_password(const Account& account);
std::string password_var(std::string_view account_name);
// The account name of an address: lower-cased, every run of characters other
// than a-z and 0-9 made one "_", "_" trimmed from both ends ("" when nothing is left).
std::string account_name_for(std::string_view email);

}  // namespace ostrel::core
