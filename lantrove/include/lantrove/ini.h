// Lantrove's INI dialect and the lock-guarded parser shared by every thread.
//
// Dialect: "[name]" opens a section (names are case-sensitive); "key = value"
// or "key: value" lines belong to it; keys are case-insensitive and held in
// lower case; whole-line "#" / ";" comments; indented lines continue the
// previous value; "[DEFAULT]" supplies fallbacks to every section; values are
// literal (no interpolation); a repeated section or key is a parse error.
// Writing emits "[section]", "key = value" lines in insertion order and a blank
// line per section; comments and the original layout are not kept.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lantrove {

class IniError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};
// The file cannot be parsed (also duplicates and a missing section header).
class ParseError : public IniError {
  public:
    using IniError::IniError;
};
class NoSectionError : public IniError {
  public:
    using IniError::IniError;
};
// A value that is no integer or no boolean word, or an invalid section name.
class ValueError : public IniError {
  public:
    using IniError::IniError;
};

using IniItems = std::vector<std::pair<std::string, std::string>>;

class IniSection {
  public:
    const std::string* find(std::string_view key) const;
    void set(std::string key, std::string value);
    bool remove(std::string_view key);
    const IniItems& items() const { return items_; }
    bool empty() const { return items_.empty(); }

  private:
    IniItems items_;
};

class IniParser {
  public:
    static constexpr std::string_view DEFAULT_SECTION = "DEFAULT";

    // Throws ParseError; on error nothing of the text is kept.
    void read_string(std::string_view text, std::string_view source = "<string>");
    // A missing file reads as empty (returns false); an unreadable one throws ParseError.
    bool read_file(const std::filesystem::path& path);

    std::vector<std::string> sections() const;
    bool has_section(std::string_view name) const;
    void add_section(const std::string& name);
    bool remove_section(std::string_view name);
    std::optional<std::string> get(std::string_view section, std::string_view option) const;
    void set(std::string_view section, std::string_view option, std::string value);
    bool remove_option(std::string_view section, std::string_view option);
    // Own keys followed by [DEFAULT] keys the section lacks.
    IniItems items(std::string_view section) const;
    // Own keys only, as written.
    const IniItems& own_items(std::string_view section) const;
    std::string to_string() const;

    static std::string lower(std::string_view key);
    static std::optional<bool> parse_boolean(std::string_view word);
    static std::optional<std::int64_t> parse_integer(std::string_view text);

  private:
    IniSection* find_section(std::string_view name);
    const IniSection* find_section(std::string_view name) const;
    IniSection defaults_;
    std::vector<std::pair<std::string, IniSection>> sections_;
    std::map<std::string, std::size_t, std::less<>> index_;
};

// One parsed configuration plus one non-reentrant lock held for each operation.
class ConcurrentConfigParser {
  public:
    void read(const std::filesystem::path& path);
    void read_string(std::string_view text);
    std::vector<std::string> sections() const;
    bool has_section(std::string_view name) const;
    void add_section(const std::string& name);
    bool remove_section(std::string_view name);
    std::optional<std::string> get(std::string_view section, std::string_view option,
                                   std::optional<std::string> fallback = std::nullopt) const;
    // Throw ValueError when the stored text is no integer / boolean word.
    std::optional<std::int64_t> getint(std::string_view section, std::string_view option,
                                       std::optional<std::int64_t> fallback = std::nullopt) const;
    std::optional<bool> getboolean(std::string_view section, std::string_view option,
                                   std::optional<bool> fallback = std::nullopt) const;
    void set(std::string_view section, std::string_view option, std::string value);
    bool remove_option(std::string_view section, std::string_view option);
    void write(std::ostream& out) const;
    std::string to_string() const;
    std::vector<std::pair<std::string, IniItems>> items() const;
    IniParser snapshot() const;

  private:
    mutable std::mutex mutex_;
    IniParser parser_;
};

}  // namespace lantrove
