/*
 * Reads ROOT/.env line by line, parses each assignment as common environment-file readers do, and
 * puts the values into the process environment, then rewrites plain secret values in the file into
 * protected form. split_lines and split_line serve the loader, the protection pass and set_env_var
 * alike, so all three agree on what counts as an assignment. Rewrites keep the raw lines, comments
 * and order included, and go through write_file_atomic with mode 0600. load_env and set_env_var
 * both install is_secret_key as the filter for child environments.
 */
#include "core/env.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/fileio.h"
#include "core/paths.h"
#include "core/text.h"
#include "fernet.h"
#include "platform/process.h"
#include "platform/protect.h"

namespace ostrel::core {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// A leading BOM is dropped and a final line break adds no empty line: "a\r\nb\n" gives "a" and
// "b".
std::vector<std::string> split_lines(std::string_view text) {
    if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return lines;
}

// "export KEY" names KEY.
std::string_view strip_export(std::string_view key) {
    if (key.size() > 7 && key.substr(0, 7) == "export " ) return trim(key.substr(7));
    return key;
}

struct SplitLine {
    bool assignment = false;
    std::string key;        // trimmed, without "export "
    std::string key_text;   // the text before "=", as written
    std::string value;      // everything after the first "="
};

// Blank and "#" lines are not assignments, nor is "=x", whose key is empty. key_text keeps the
// left side as written so a rewritten line starts the same way; value is raw and left to
// parse_env_value.
SplitLine split_line(std::string_view line) {
    SplitLine s;
    std::string_view t = trim(line);
    if (t.empty() || t.front() == '#') return s;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) return s;
    s.key_text = std::string(line.substr(0, eq));
    s.key = std::string(strip_export(trim(line.substr(0, eq))));
    s.value = std::string(line.substr(eq + 1));
    s.assignment = !s.key.empty();
    return s;
}

std::string read_env_file() {
    std::ifstream in(paths().env_file, std::ios::binary);
    if (!in) return {};
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_env_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) {
        out += l;
        out += '\n';
    }
    // Secrets live here, protected or not: keep the file private.
    write_file_atomic(paths().env_file, out, 0600);
}

std::string protect_value(std::string_view plain) {
    return std::string(kProtectedPrefix) + fernet::b64_encode(platform::protect(plain));
}

// stored still carries the prefix, which is skipped here; bad Base64 or a blob that does not open
// gives nullopt, so callers skip the value silently.
std::optional<std::string> unprotect_value(std::string_view stored) {
    auto blob = fernet::b64_decode(stored.substr(kProtectedPrefix.size()));
    if (!blob) return std::nullopt;
    try {
        return platform::unprotect(*blob);
    } catch (const platform::ProtectError&) {
        return std::nullopt;
    }
}

}  // namespace

// Double quotes take escapes ("a\tb" # note gives a, tab, b), single quotes keep everything
// literal, and an unquoted "a #b" gives "a" while "a#b" stays whole. When no closing quote is
// found, the value is read as unquoted with its quote kept.
std::string parse_env_value(std::string_view raw) {
    std::string_view v = raw;
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    if (!v.empty() && (v.front() == '"' || v.front() == '\'')) {
        char q = v.front();
        // The closing quote is the last one on the line that only blanks or a comment follow.
        for (std::size_t end = v.size() - 1; end > 0; --end) {
            if (v[end] != q) continue;
            std::string_view rest = trim(v.substr(end + 1));
            if (!rest.empty() && rest.front() != '#') continue;
            std::string_view inner = v.substr(1, end - 1);
            if (q == '\'') return std::string(inner);
            std::string out;
            for (std::size_t i = 0; i < inner.size(); ++i) {
                if (inner[i] == '\\' && i + 1 < inner.size()) {
                    char n = inner[++i];
                    switch (n) {
                        case 'n': out += '\n'; break;
                        case 't': out += '\t'; break;
                        case 'r': out += '\r'; break;
                        case '"': out += '"'; break;
                        case '\\': out += '\\'; break;
                        // An unknown escape keeps its backslash, so \x stays \x; a lone backslash
                        // at the end is kept by the bound check above.
                        default: out += '\\'; out += n;
                    }
                } else {
                    out += inner[i];
                }
            }
            return out;
        }
    }
    // Unquoted: an inline comment starts at a "#" after a blank.
    for (std::size_t i = 1; i < v.size(); ++i) {
        if (v[i] == '#' && (v[i - 1] == ' ' || v[i - 1] == '\t')) {
            v = v.substr(0, i);
            break;
        }
    }
    return std::string(trim(v));
}

// No duplicates are removed: a key written twice gives two entries in file order.
std::vector<EnvEntry> parse_env_text(std::string_view text) {
    std::vector<EnvEntry> out;
    for (const auto& line : split_lines(text)) {
        auto s = split_line(line);
        if (s.assignment) out.push_back({s.key, parse_env_value(s.value)});
    }
    return out;
}

// Case-insensitive: a prefix match for account passwords, substring matches for FTP_PASSWORD and
// CLIENT_SECRET (so "my_client_secret" counts), exact names for the rest.
bool is_secret_key(std::string_view key) {
    std::string k = to_upper(key);
    return k.rfind("QUENBY_PW_", 0) == 0 || k.find("FTP_PASSWORD") != std::string::npos ||
           k.find("CLIENT_SECRET") != std::string::npos || k == "TELEGRAM_BOT_TOKEN" ||
           k == "TELEGRAM_ASSISTANT_TOKEN" || k == "QUENBY_LLM_KEY";
}

void load_env() {
    platform::set_child_env_filter(is_secret_key);
    std::string text = read_env_file();
    if (text.empty()) return;
    for (const auto& e : parse_env_text(text)) {
        // A variable already present, even set to "", is left alone; getenv returns non-null for
        // it.
        if (!std::getenv(e.key.c_str())) ::setenv(e.key.c_str(), e.value.c_str(), 0);
    }

    // Protection pass over the raw lines, so comments and order survive a rewrite.
    auto lines = split_lines(text);
    bool changed = false;
    for (auto& line : lines) {
        auto s = split_line(line);
        if (!s.assignment) continue;
        std::string value = parse_env_value(s.value);
        if (value.rfind(kProtectedPrefix, 0) == 0) {
            // Overwrite is on, so the opened plain value replaces the encoded text that the first
            // loop may have set.
            if (auto plain = unprotect_value(value)) ::setenv(s.key.c_str(), plain->c_str(), 1);
            continue;
        }
        if (value.empty() || !is_secret_key(s.key)) continue;
        try {
            // The parsed value is protected and written unquoted after the original left side; an
            // inline comment on that line does not survive.
            line = s.key_text + "=" + protect_value(value);
        } catch (const platform::ProtectError&) {
            continue;  // no usable user key: leave the line, try again next start
        }
        ::setenv(s.key.c_str(), value.c_str(), 1);
        changed = true;
    }
    // The file is rewritten only when at least one secret was newly protected.
    if (changed) write_env_lines(lines);
}

// Validation and protection both happen before the file is read, so a throw leaves .env unchanged.
// Lines starting exactly "KEY=" are dropped and the new line goes at the end; lines written "KEY
// =" or "export KEY=" do not match that prefix. An empty secret is written plain as "KEY=".
void set_env_var(std::string_view key, const std::optional<std::string>& value) {
    platform::set_child_env_filter(is_secret_key);
    std::string k(trim(key));
    if (k.empty() || k.find_first_of("=\r\n#") != std::string::npos || k.find('\0') != std::string::npos)
        throw std::invalid_argument("invalid environment variable name");
    std::optional<std::string> stored;
    if (value) {
        if (is_secret_key(k) && !value->empty()) {
            stored = protect_value(*value);  // throws ProtectError before the file is touched
        } else {
            if (value->find_first_of("\r\n") != std::string::npos || value->find('\0') != std::string::npos)
                throw std::invalid_argument("the value of " + k + " must be a single line");
            stored = *value;
        }
    }
    std::vector<std::string> kept;
    std::string prefix = k + "=";
    for (auto& line : split_lines(read_env_file()))
        if (line.rfind(prefix, 0) != 0) kept.push_back(std::move(line));
    if (stored) kept.push_back(prefix + *stored);
    write_env_lines(kept);
    // The process gets the plain value, never the protected text; nullopt removes the variable.
    if (value)
        ::setenv(k.c_str(), value->c_str(), 1);
    else
        ::unsetenv(k.c_str());
}

// Names are collected first and removed afterwards, because unsetenv changes environ while it is
// being walked.
void unset_secret_env() {
    std::vector<std::string> names;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        std::string_view name = entry.substr(0, entry.find('='));
        if (is_secret_key(name)) names.emplace_back(name);
    }
    for (const auto& name : names) ::unsetenv(name.c_str());
}

// An empty value counts as unset.
std::optional<std::string> env_value(const std::string& key) {
    const char* v = std::getenv(key.c_str());
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

}  // namespace ostrel::core
