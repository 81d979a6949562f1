// The environment file ROOT/.env: KEY=VALUE lines holding secrets and
// integration settings. Secret values are kept protected on disk
// ("dpapi:" + Base64 of the per-user protected blob) and plain only in the
// memory of the running process.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::core {

inline constexpr std::string_view kProtectedPrefix = "dpapi:";

struct EnvEntry {
    std::string key;
    std::string value;
};

// Parses .env text the way common environment-file readers do: "#" comment
// lines, an optional "export " prefix, single quotes (literal), double quotes
// (with \n \t \r \" \\ escapes), an unquoted value ending at " #". A BOM and
// CRLF line ends are accepted. Lines without "=" are ignored.
std::vector<EnvEntry> parse_env_text(std::string_view text);
// The value part of one line as the reader above sees it.
std::string parse_env_value(std::string_view raw);

bool is_secret_key(std::string_view key);

// Loads ROOT/.env into the process environment (existing variables win),
// then runs the protection pass: protected values are unprotected into the
// environment, plain secrets are protected in the file. Silent on every
// failure of a single value. From then on, processes started through the
// platform layer never inherit a secret variable: each mode that needs one
// reads .env itself.
void load_env();

// Removes every secret variable from this process's environment (a mode that
// needs none, such as the OAuth proxy, which may start a browser).
void unset_secret_env();

// Sets (value given) or removes (nullopt) one variable in .env and in this
// process. Throws platform::ProtectError when a secret cannot be protected
// (the file is then unchanged) and std::invalid_argument for a key or a plain
// value that would break the line format.
void set_env_var(std::string_view key, const std::optional<std::string>& value);

// The variable's value, or nullopt when unset or empty.
std::optional<std::string> env_value(const std::string& key);

}  // namespace ostrel::core
