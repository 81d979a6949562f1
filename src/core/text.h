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
