/*
 * Converts mailbox names between UTF-8 and the modified UTF-7 wire form. Encoding reads the UTF-8
 * input one code point at a time. Printable ASCII goes out as itself, with '&' written as "&-".
 * Every other code point is gathered as UTF-16 units, and each run is flushed as '&', base64 over
 * kAlphabet, then '-'. Decoding rebuilds UTF-16 units from each base64 run, joins surrogate pairs
 * and appends UTF-8. It returns nullopt for non-printable bytes, unterminated or too-short runs,
 * bad digits, unpaired surrogates, base64-encoded printable ASCII and non-zero padding bits.
 */
#include "mail/imap/mutf7.h"

#include <cstdint>
#include <vector>

namespace ostrel::imap {

namespace {

// Base64 digits with ',' in place of '/', indexed by 6-bit value; b64_value is the inverse mapping
// and gives -1 for any other byte.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

int b64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == ',') return 63;
    return -1;
}

// Next code point of UTF-8 text; malformed sequences give U+FFFD and skip one byte.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Sequence length comes from the lead byte: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives
    // 3 and 11110xxx gives 4. A continuation byte or 0xF8..0xFF gives 0 and is replaced, and so is
    // a sequence cut off by the end of the input.
    int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (len == 0 || i + static_cast<std::size_t>(len) > s.size()) {
        ++i;
        return 0xfffd;
    }
    // Only the payload bits of the lead byte are kept, and each continuation byte adds six more;
    // for example, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
    for (int k = 1; k < len; ++k) {
        unsigned char cc = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
        if ((cc & 0xc0) != 0x80) {
            ++i;
            return 0xfffd;
        }
        cp = (cp << 6) | (cc & 0x3f);
    }
    // Rejects overlong forms (kMin[2] = 0x80, so C1 BF fails), values above U+10FFFF and
    // surrogates. Each rejection skips only one byte, so the next call resynchronises on the byte
    // that follows.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
        ++i;
        return 0xfffd;
    }
    i += static_cast<std::size_t>(len);
    return cp;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

// The units are treated as one bit stream and cut into 6-bit digits, high bits first, with the
// last partial digit padded with zeros. For example, the single unit 0x00E9 has 16 bits: two full
// digits plus 4 leftover bits padded to 6, which gives "&AOk-".
void flush_utf16(std::string& out, const std::vector<std::uint16_t>& units) {
    out += '&';
    std::uint32_t bits = 0;
    int nbits = 0;
    for (std::uint16_t u : units) {
        bits = (bits << 16) | u;
        nbits += 16;
        while (nbits >= 6) {
            nbits -= 6;
            out += kAlphabet[(bits >> nbits) & 0x3f];
        }
        // Masking off the emitted bits keeps at most 5 pending bits, so the next 16-bit shift fits
        // in 32 bits.
        bits &= (1u << nbits) - 1;
    }
    if (nbits > 0) out += kAlphabet[(bits << (6 - nbits)) & 0x3f];
    out += '-';
}

}  // namespace

std::string mutf7_encode(std::string_view utf8) {
    std::string out;
    std::vector<std::uint16_t> pending;
    std::size_t i = 0;
    while (i < utf8.size()) {
        char32_t cp = next_code_point(utf8, i);
        // Printable ASCII closes any open run first. Control characters, including 0x7F, fall
        // outside this range and are base64-encoded instead.
        if (cp >= 0x20 && cp <= 0x7e) {
            if (!pending.empty()) {
                flush_utf16(out, pending);
                pending.clear();
            }
            if (cp == '&')
                out += "&-";
            else
                out += static_cast<char>(cp);
            continue;
        }
        // A supplementary code point becomes a surrogate pair. For example, U+1F600 gives v =
        // 0xF600, which yields 0xD83D and 0xDE00.
        if (cp >= 0x10000) {
            char32_t v = cp - 0x10000;
            pending.push_back(static_cast<std::uint16_t>(0xd800 | (v >> 10)));
            pending.push_back(static_cast<std::uint16_t>(0xdc00 | (v & 0x3ff)));
        } else {
            pending.push_back(static_cast<std::uint16_t>(cp));
        }
    }
    if (!pending.empty()) flush_utf16(out, pending);
    return out;
}

std::optional<std::string> mutf7_decode(std::string_view wire) {
    std::string out;
    std::size_t i = 0;
    while (i < wire.size()) {
        char c = wire[i];
        unsigned char u = static_cast<unsigned char>(c);
        // Only printable ASCII may appear on the wire, so a raw 8-bit byte rejects the whole name.
        if (u < 0x20 || u > 0x7e) return std::nullopt;
        if (c != '&') {
            out += c;
            ++i;
            continue;
        }
        std::size_t end = wire.find('-', i + 1);
        if (end == std::string_view::npos) return std::nullopt;
        // An empty run is the escaped ampersand; any other span up to '-' is decoded as base64.
        if (end == i + 1) {
            out += '&';
            i = end + 1;
            continue;
        }
        std::uint32_t bits = 0;
        int nbits = 0;
        char32_t high = 0;
        bool any = false;
        for (std::size_t k = i + 1; k < end; ++k) {
            int v = b64_value(wire[k]);
            if (v < 0) return std::nullopt;
            bits = (bits << 6) | static_cast<std::uint32_t>(v);
            nbits += 6;
            // Every 16 accumulated bits form one UTF-16 unit, and masking leaves at most 15 bits
            // pending.
            if (nbits >= 16) {
                nbits -= 16;
                char32_t unit = (bits >> nbits) & 0xffff;
                bits &= (1u << nbits) - 1;
                // A high surrogate must be followed at once by a low one within the same run; a
                // low surrogate on its own is rejected.
                if (high) {
                    if (unit < 0xdc00 || unit > 0xdfff) return std::nullopt;
                    append_utf8(out, 0x10000 + ((high - 0xd800) << 10) + (unit - 0xdc00));
                    high = 0;
                } else if (unit >= 0xd800 && unit <= 0xdbff) {
                    high = unit;
                } else if (unit >= 0xdc00 && unit <= 0xdfff) {
                    return std::nullopt;
                } else {
                    // Printable ASCII must not be base64-encoded.
                    if (unit >= 0x20 && unit <= 0x7e) return std::nullopt;
                    append_utf8(out, unit);
                }
                any = true;
            }
        }
        // Leftover bits must be fewer than 6 and zero; a dangling surrogate is invalid.
        if (!any || high || nbits >= 6 || bits != 0) return std::nullopt;
        i = end + 1;
    }
    return out;
}

}  // namespace ostrel::imap
