// Small text helpers shared by every module: case, trimming, UTF-8 aware
// cutting (lengths the product cuts are counted in characters).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ostrel::core {

std::string to_lower(std::string_view s);  // ASCII only
std::string to_upper(std::string_view s);  // ASCII only
std::string_view trim(std::string_view s);  // blanks, tabs, CR, LF
bool starts_with_ci(std::string_view s, std::string_view prefix);

// ASCII case folding by table, not the locale: the same answer everywhere
// and a load instead of a call per byte.
inline constexpr struct AsciiLowerTable {
    char map[256];
    constexpr AsciiLowerTable() : map() {
        for (int c = 0; c < 256; ++c) map[c] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    }
} kAsciiLower;
inline char ascii_lower(char c) { return kAsciiLower.map[static_cast<unsigned char>(c)]; }
bool equals_ci(std::string_view a, std::string_view b);  // ASCII letters only fold
// First position at or after `from` where needle occurs, ASCII case ignored; npos when none.
std::size_t find_ci(std::string_view haystack, std::string_view needle, std::size_t from = 0);

// Replaces every invalid UTF-8 sequence by U+FFFD, so whatever reaches a log,
// a JSON document or a terminal is valid text.
std::string valid_utf8(std::string_view s);

// Number of code points (invalid bytes count one each).
std::size_t utf8_length(std::string_view s);
// The first max_chars code points of s; never splits a character.
std::string utf8_cut(std::string_view s, std::size_t max_chars);

// HTML escaping of &, < and >, and of both quotes unless quotes is false.
std::string html_escape(std::string_view text, bool quotes = true);

// "" when there is no at sign; else the text after the last one, lower-cased.
std::string domain_of(std::string_view address);

}  // namespace ostrel::core
