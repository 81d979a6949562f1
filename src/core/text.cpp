/*
 * Byte-level text helpers: ASCII case mapping and comparison, trimming, a case-insensitive search,
 * and UTF-8 repair, counting and cutting. The three UTF-8 functions share one walk. ascii_run
 * skips plain ASCII in bulk, and utf8_seq_len measures one multi-byte character or reports an
 * invalid byte, which each caller then treats as a single character.
 */
#include "core/text.h"

#include "core/ascii.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace ostrel::core {
namespace {

// Length of the run of ASCII bytes starting at s[i] (at most `limit`), eight
// bytes at a time: most mail text is ASCII, and the path for the rest goes
// character by character.
std::size_t ascii_run(std::string_view s, std::size_t i, std::size_t limit = std::string_view::npos) {
    // Comparing the remaining size with limit, instead of adding i + limit, keeps the default npos
    // limit from overflowing; i must not exceed s.size().
    std::size_t end = s.size() - i < limit ? s.size() : i + limit;
    std::size_t start = i;
    while (i + 8 <= end) {
        std::uint64_t w;
        // memcpy reads the eight bytes without an unaligned load, and the mask tests the top bit
        // of every byte. Any non-ASCII byte ends the fast loop, and the byte loop below then stops
        // on it.
        std::memcpy(&w, s.data() + i, 8);
        if (w & 0x8080808080808080ULL) break;
        i += 8;
    }
    while (i < end && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    return i - start;
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 when invalid.
std::size_t utf8_seq_len(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) return 1;
    std::size_t n;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
        n = 2;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4;
        cp = c & 0x07;
    } else {
        // A continuation byte (0x80..0xBF), or 0xF8 and above, cannot start a sequence.
        return 0;
    }
    // A sequence cut off by the end of s is invalid too.
    if (i + n > s.size()) return 0;
    // Each continuation byte adds six bits: E2 82 AC gives 0x2 << 12 | 0x2 << 6 | 0x2C = U+20AC
    // with n = 3.
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

}  // namespace

// Only A..Z change; bytes of 0x80 and above pass through, so multi-byte UTF-8 characters stay
// intact.
std::string to_lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c); });
    return out;
}

std::string to_upper(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : static_cast<char>(c); });
    return out;
}

// Returns a view into s, so the caller's text must outlive the result; an all-blank input gives an
// empty view.
std::string_view trim(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && equals_ci(s.substr(0, prefix.size()), prefix);
}

bool equals_ci(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

std::size_t find_ci(std::string_view haystack, std::string_view needle, std::size_t from) {
    // An empty needle matches at from itself, provided from is inside haystack or at its end.
    if (needle.empty()) return from <= haystack.size() ? from : std::string_view::npos;
    // The first test makes haystack.size() - from safe, so the length check cannot underflow.
    if (from > haystack.size() || needle.size() > haystack.size() - from) return std::string_view::npos;
    const char first_lower = ascii_lower(needle[0]);
    const char first_upper = first_lower >= 'a' && first_lower <= 'z' ? static_cast<char>(first_lower - 32) : first_lower;
    const std::size_t last = haystack.size() - needle.size();
    for (std::size_t i = from; i <= last; ++i) {
        // memchr for the rarer of the two cases would miss the other; both are scanned at once.
        const char* p = static_cast<const char*>(std::memchr(haystack.data() + i, first_lower, last - i + 1));
        std::size_t at = p ? static_cast<std::size_t>(p - haystack.data()) : last + 1;
        // The upper-case form is searched only before the lower-case hit, so at ends up as the
        // earlier of the two. Example: haystack "xAbab", needle "ab": 'a' is found at 3, 'A'
        // before it at 1, and "b" matches "b", so 1 is returned.
        if (first_upper != first_lower) {
            const char* q = static_cast<const char*>(std::memchr(haystack.data() + i, first_upper, at - i));
            if (q) at = static_cast<std::size_t>(q - haystack.data());
        }
        if (at > last) return std::string_view::npos;
        if (equals_ci(haystack.substr(at + 1, needle.size() - 1), needle.substr(1))) return at;
        // On a mismatch, the loop's ++i resumes the scan just after this candidate.
        i = at;
    }
    return std::string_view::npos;
}

std::string valid_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        if (std::size_t run = ascii_run(s, i)) {
            out.append(s.data() + i, run);
            i += run;
            continue;
        }
        std::size_t n = utf8_seq_len(s, i);
        // Each invalid byte becomes one U+FFFD, and the walk moves on by a single byte: a
        // truncated E2 82 at the end yields two replacement characters.
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s.data() + i, n);
            i += n;
        }
    }
    return out;
}

std::size_t utf8_length(std::string_view s) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size(); ++count) {
        if (std::size_t run = ascii_run(s, i)) {
            i += run;
            // The loop's own ++count adds one more, so a run of n bytes counts n. For "héllo" that
            // is 1 + 1 + 3 = 5.
            count += run - 1;
            continue;
        }
        std::size_t n = utf8_seq_len(s, i);
        i += n ? n : 1;
    }
    return count;
}

std::string utf8_cut(std::string_view s, std::size_t max_chars) {
    std::size_t i = 0, count = 0;
    while (i < s.size() && count < max_chars) {
        // The limit keeps an ASCII run from going past max_chars. Invalid bytes count one
        // character each, matching utf8_length, and max_chars 0 gives an empty string.
        if (std::size_t run = ascii_run(s, i, max_chars - count)) {
            i += run;
            count += run;
            continue;
        }
        std::size_t n = utf8_seq_len(s, i);
        i += n ? n : 1;
        ++count;
    }
    return std::string(s.substr(0, i));
}

std::string html_escape(std::string_view text, bool quotes) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            // With quotes false, both quote characters pass through unchanged.
            case '"': quotes ? out += "&quot;" : out += c; break;
            case '\'': quotes ? out += "&#x27;" : out += c; break;
            default: out += c;
        }
    }
    return out;
}

std::string domain_of(std::string_view address) {
    auto at = address.rfind('@');
    if (address.empty() || at == std::string_view::npos) return "";
    return to_lower(address.substr(at + 1));
}

}  // namespace ostrel::core
