// ASCII case folding by table, not the locale: the same answer everywhere and
// a load instead of a call per byte, for scanners that run over whole texts.
#pragma once

#include <string_view>

namespace ostrel::core {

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

}  // namespace ostrel::core
