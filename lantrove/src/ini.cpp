// INI dialect reader/writer (see ini.h) and the lock-guarded parser.
#include "lantrove/ini.h"

#include <charconv>
#include <fstream>
#include <limits>
#include <ostream>
#include <set>
#include <sstream>

#include <fmt/format.h>

namespace lantrove {
namespace {

// Shared by strip, rstrip and the indentation measure in read_string.
constexpr std::string_view WHITESPACE = " \t\r\n\v\f";
// Configuration and cache files are small; refuse anything absurd rather than read it whole.
constexpr std::uintmax_t MAX_FILE_SIZE = 64u * 1024u * 1024u;

// Returns a view into the input, so it lives only as long as the input does. An all-whitespace
// input gives an empty view.
std::string_view strip(std::string_view s) {
    const auto first = s.find_first_not_of(WHITESPACE);
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(WHITESPACE);
    return s.substr(first, last - first + 1);
}

// An all-whitespace string becomes empty through erase(0).
std::string rstrip(std::string s) {
    const auto last = s.find_last_not_of(WHITESPACE);
    s.erase(last == std::string::npos ? 0 : last + 1);
    return s;
}

}  // namespace

// Linear search with exact comparison; callers pass keys that are already lowercased. The pointer
// is valid only until items_ changes.
const std::string* IniSection::find(std::string_view key) const {
    for (const auto& [k, v] : items_)
        if (k == key) return &v;
    return nullptr;
}

// An existing key keeps its position and only its value changes; new keys are appended, so
// to_string writes keys in first-seen order.
void IniSection::set(std::string key, std::string value) {
    for (auto& [k, v] : items_) {
        if (k == key) {
            v = std::move(value);
            return;
        }
    }
    items_.emplace_back(std::move(key), std::move(value));
}

// Removes the first match only; set keeps keys unique, so there is at most one.
bool IniSection::remove(std::string_view key) {
    for (auto it = items_.begin(); it != items_.end(); ++it) {
        if (it->first == key) {
            items_.erase(it);
            return true;
        }
    }
    return false;
}

// ASCII-only and independent of locale; bytes outside 'A'..'Z' are left unchanged.
std::string IniParser::lower(std::string_view key) {
    std::string out(key);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Case-insensitive and without stripping, so "Yes" gives true but "yes " gives nullopt.
std::optional<bool> IniParser::parse_boolean(std::string_view word) {
    const std::string w = lower(word);
    if (w == "1" || w == "yes" || w == "true" || w == "on") return true;
    if (w == "0" || w == "no" || w == "false" || w == "off") return false;
    return std::nullopt;
}

// Strips whitespace, drops one leading '+', and then requires from_chars to consume the whole
// text. " +42 " gives 42, while "12abc" and values outside the int64 range give nullopt.
std::optional<std::int64_t> IniParser::parse_integer(std::string_view text) {
    auto t = strip(text);
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    std::int64_t value = 0;
    const auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    if (ec != std::errc() || ptr != t.data() + t.size()) return std::nullopt;
    return value;
}

// index_ maps a section name to its position in sections_. defaults_ is kept outside both, so a
// lookup of the default section's name finds nothing.
IniSection* IniParser::find_section(std::string_view name) {
    const auto it = index_.find(name);
    return it == index_.end() ? nullptr : &sections_[it->second].second;
}

const IniSection* IniParser::find_section(std::string_view name) const {
    const auto it = index_.find(name);
    return it == index_.end() ? nullptr : &sections_[it->second].second;
}

void IniParser::read_string(std::string_view text, std::string_view source) {
    // Parse into a copy so that a failed read leaves the parser unchanged.
    IniParser result = *this;
    IniSection* current = nullptr;
    std::string current_name;
    std::string option;  // key whose value may still continue
    std::vector<std::string> value_lines;
    std::size_t indent_level = 0;
    std::set<std::pair<std::string, std::string>> added;  // (section, "") for sections
    std::vector<std::size_t> bad_lines;

    // Commits the open option: its lines are joined with '\n' and trailing whitespace is cut.
    // Blank lines at the end of a continued value therefore disappear, while inner ones remain.
    auto flush = [&]() {
        if (current && !option.empty()) {
            std::string joined;
            for (std::size_t i = 0; i < value_lines.size(); ++i) {
                if (i) joined += '\n';
                joined += value_lines[i];
            }
            current->set(option, rstrip(std::move(joined)));
        }
        option.clear();
        value_lines.clear();
    };

    std::size_t line_no = 0;
    std::size_t pos = 0;
    // Using <= lets a last line without '\n' still be read.
    while (pos <= text.size()) {
        auto end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        ++line_no;
        // A text ending in '\n' leaves one empty piece after it, which is skipped here.
        if (end == text.size() && line.empty()) break;

        const auto value = strip(line);
        // Comment lines are skipped even inside a continued value; they neither end the value nor
        // add a line to it.
        const bool is_comment = !value.empty() && (value.front() == '#' || value.front() == ';');
        if (value.empty() || is_comment) {
            // Blank lines may sit inside a continued value; trailing ones are stripped on join.
            if (!is_comment && current && !option.empty()) value_lines.emplace_back();
            continue;
        }
        const std::size_t indent = line.find_first_not_of(WHITESPACE);
        // Continuation rule: a line indented deeper than the line that opened the option extends
        // its value. "key = a" followed by "    b" gives "a\nb".
        if (current && !option.empty() && indent > indent_level) {
            value_lines.emplace_back(value);
            continue;
        }
        indent_level = indent;
        // The last ']' must lie past index 1, so "[]" is not a header. The name runs from '[' to
        // the last ']': "[a]b]" gives "a]b", and text after it is ignored.
        if (value.front() == '[' && value.rfind(']') != std::string_view::npos && value.rfind(']') > 1) {
            flush();
            const std::string name(value.substr(1, value.rfind(']') - 1));
            // The default section may appear several times and always fills defaults_.
            if (name == DEFAULT_SECTION) {
                current = &result.defaults_;
            } else {
                // `added` only holds this read's names. A repeated header within one text throws,
                // but a section known from an earlier read is reused, so its options merge.
                if (added.count({name, ""}))
                    throw ParseError(
                        fmt::format("While reading from '{}' [line {:2}]: section '{}' already exists",
                                    source, line_no, name));
                added.insert({name, ""});
                if (!result.find_section(name)) {
                    result.index_.emplace(name, result.sections_.size());
                    result.sections_.emplace_back(name, IniSection{});
                }
                current = result.find_section(name);
            }
            current_name = name;
            continue;
        }
        // An option line before any header aborts the read at once.
        if (!current)
            throw ParseError(
                fmt::format("File contains no section headers.\nfile: '{}', line: {}", source, line_no));
        // The first '=' or ':' splits the line, so "a:b=c" gives key "a" and value "b=c".
        const auto delimiter = value.find_first_of("=:");
        const auto key_part =
            delimiter == std::string_view::npos ? std::string_view{} : strip(value.substr(0, delimiter));
        // A line without a delimiter or key is recorded and also closes any open value. Parsing
        // continues so that every bad line is listed in one error.
        if (delimiter == std::string_view::npos || key_part.empty()) {
            flush();
            bad_lines.push_back(line_no);
            continue;
        }
        flush();
        std::string key = lower(key_part);
        // Option names are compared after lowercasing, so "Key" and "key" in one section of one
        // text are duplicates.
        if (added.count({current_name, key}))
            throw ParseError(
                fmt::format("While reading from '{}' [line {:2}]: option '{}' in section '{}' already exists",
                            source, line_no, key, current_name));
        added.insert({current_name, key});
        option = std::move(key);
        value_lines.emplace_back(strip(value.substr(delimiter + 1)));
    }
    flush();
    // Any bad line discards the whole result; *this keeps its state from before the call.
    if (!bad_lines.empty()) {
        std::string lines;
        for (auto n : bad_lines) lines += fmt::format(" [line {:2}]", n);
        throw ParseError(fmt::format("Source contains parsing errors: '{}'{}", source, lines));
    }
    *this = std::move(result);
}

// A missing path, or one whose existence cannot be checked, returns false without throwing. An
// unreadable file or one over MAX_FILE_SIZE throws ParseError.
bool IniParser::read_file(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return false;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec || size > MAX_FILE_SIZE) throw ParseError(fmt::format("Unable to read '{}'", path.string()));
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ParseError(fmt::format("Unable to read '{}'", path.string()));
    std::ostringstream content;
    content << in.rdbuf();
    read_string(content.str(), path.string());
    return true;
}

// Returns names in creation order, without the default section.
std::vector<std::string> IniParser::sections() const {
    std::vector<std::string> names;
    names.reserve(sections_.size());
    for (const auto& [name, section] : sections_) names.push_back(name);
    return names;
}

bool IniParser::has_section(std::string_view name) const {
    return find_section(name) != nullptr;
}

// The default section is refused with ValueError and a duplicate name with ParseError.
void IniParser::add_section(const std::string& name) {
    if (name == DEFAULT_SECTION) throw ValueError("Invalid section name: 'DEFAULT'");
    if (has_section(name)) throw ParseError(fmt::format("Section '{}' already exists", name));
    index_.emplace(name, sections_.size());
    sections_.emplace_back(name, IniSection{});
}

// Erasing shifts every later position in sections_, so index_ is rebuilt from scratch.
bool IniParser::remove_section(std::string_view name) {
    const auto it = index_.find(name);
    if (it == index_.end()) return false;
    sections_.erase(sections_.begin() + static_cast<std::ptrdiff_t>(it->second));
    index_.clear();
    for (std::size_t i = 0; i < sections_.size(); ++i) index_.emplace(sections_[i].first, i);
    return true;
}

// The section must exist; the option is lowercased and looked up there first, then in defaults_.
std::optional<std::string> IniParser::get(std::string_view section, std::string_view option) const {
    const auto* s = find_section(section);
    if (!s) return std::nullopt;
    const std::string key = lower(option);
    if (const auto* v = s->find(key)) return *v;
    if (const auto* v = defaults_.find(key)) return *v;
    return std::nullopt;
}

// The default section's name writes to defaults_; any other section must already exist.
void IniParser::set(std::string_view section, std::string_view option, std::string value) {
    IniSection* s = section == DEFAULT_SECTION ? &defaults_ : find_section(section);
    if (!s) throw NoSectionError(fmt::format("No section: '{}'", section));
    s->set(lower(option), std::move(value));
}

bool IniParser::remove_option(std::string_view section, std::string_view option) {
    IniSection* s = section == DEFAULT_SECTION ? &defaults_ : find_section(section);
    if (!s) throw NoSectionError(fmt::format("No section: '{}'", section));
    return s->remove(lower(option));
}

// Returns the section's own items in order, followed by the defaults it does not override.
IniItems IniParser::items(std::string_view section) const {
    const auto* s = find_section(section);
    if (!s) throw NoSectionError(fmt::format("No section: '{}'", section));
    IniItems out = s->items();
    for (const auto& [k, v] : defaults_.items())
        if (!s->find(k)) out.emplace_back(k, v);
    return out;
}

// Returns a reference into the parser that a later change to that section can invalidate.
const IniItems& IniParser::own_items(std::string_view section) const {
    const auto* s = find_section(section);
    if (!s) throw NoSectionError(fmt::format("No section: '{}'", section));
    return s->items();
}

// Writes the default section first and only when it is non-empty. Each '\n' in a value becomes
// "\n\t", which read_string treats as continuation: "a\nb" is written as "k = a" then "\tb" and
// reads back as "a\nb".
std::string IniParser::to_string() const {
    std::string out;
    auto write_section = [&out](std::string_view name, const IniSection& section) {
        out += fmt::format("[{}]\n", name);
        for (const auto& [k, v] : section.items()) {
            std::string value;
            // A line break inside a value is written as a continuation line.
            for (char c : v) value += c == '\n' ? std::string("\n\t") : std::string(1, c);
            out += fmt::format("{} = {}\n", k, value);
        }
        out += '\n';
    };
    if (!defaults_.empty()) write_section(DEFAULT_SECTION, defaults_);
    for (const auto& [name, section] : sections_) write_section(name, section);
    return out;
}

// Each wrapper takes mutex_ for one call on parser_. read ignores read_file's result, so a missing
// file leaves the configuration unchanged.
void ConcurrentConfigParser::read(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    parser_.read_file(path);
}

void ConcurrentConfigParser::read_string(std::string_view text) {
    std::lock_guard lock(mutex_);
    parser_.read_string(text);
}

std::vector<std::string> ConcurrentConfigParser::sections() const {
    std::lock_guard lock(mutex_);
    return parser_.sections();
}

bool ConcurrentConfigParser::has_section(std::string_view name) const {
    std::lock_guard lock(mutex_);
    return parser_.has_section(name);
}

void ConcurrentConfigParser::add_section(const std::string& name) {
    std::lock_guard lock(mutex_);
    parser_.add_section(name);
}

bool ConcurrentConfigParser::remove_section(std::string_view name) {
    std::lock_guard lock(mutex_);
    return parser_.remove_section(name);
}

// The fallback is used only when the option is absent from both the section and the defaults.
std::optional<std::string> ConcurrentConfigParser::get(std::string_view section, std::string_view option,
                                                       std::optional<std::string> fallback) const {
    std::lock_guard lock(mutex_);
    auto v = parser_.get(section, option);
    return v ? v : fallback;
}

// Locks through get and parses outside the lock. An absent option gives the fallback, but a
// present value that is not an integer throws ValueError rather than falling back.
std::optional<std::int64_t> ConcurrentConfigParser::getint(std::string_view section, std::string_view option,
                                                           std::optional<std::int64_t> fallback) const {
    const auto text = get(section, option);
    if (!text) return fallback;
    const auto value = IniParser::parse_integer(*text);
    if (!value) throw ValueError(fmt::format("invalid literal for int() with base 10: '{}'", *text));
    return value;
}

std::optional<bool> ConcurrentConfigParser::getboolean(std::string_view section, std::string_view option,
                                                       std::optional<bool> fallback) const {
    const auto text = get(section, option);
    if (!text) return fallback;
    const auto value = IniParser::parse_boolean(*text);
    if (!value) throw ValueError(fmt::format("Not a boolean: {}", *text));
    return value;
}

void ConcurrentConfigParser::set(std::string_view section, std::string_view option, std::string value) {
    std::lock_guard lock(mutex_);
    parser_.set(section, option, std::move(value));
}

bool ConcurrentConfigParser::remove_option(std::string_view section, std::string_view option) {
    std::lock_guard lock(mutex_);
    return parser_.remove_option(section, option);
}

// Takes no lock itself; to_string holds mutex_ while rendering.
void ConcurrentConfigParser::write(std::ostream& out) const {
    out << to_string();
}

std::string ConcurrentConfigParser::to_string() const {
    std::lock_guard lock(mutex_);
    return parser_.to_string();
}

// All sections are read under one lock, so the result reflects a single state of the parser.
std::vector<std::pair<std::string, IniItems>> ConcurrentConfigParser::items() const {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, IniItems>> out;
    for (const auto& name : parser_.sections()) out.emplace_back(name, parser_.items(name));
    return out;
}

// Returns a copy that later changes to this object do not affect.
IniParser ConcurrentConfigParser::snapshot() const {
    std::lock_guard lock(mutex_);
    return parser_;
}

}  // namespace lantrove
