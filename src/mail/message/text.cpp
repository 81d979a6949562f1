#include "mail/message/text.h"

#include <libxml/HTMLparser.h>

#include <unordered_map>
#include <vector>

#include "core/ascii.h"
#include "core/text.h"
#include "mail/message/gmime.h"

namespace ostrel::mail {
namespace {


void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Entities that browsers accept without the closing semicolon.
bool legacy_entity(std::string_view name) {
    return name == "amp" || name == "lt" || name == "gt" || name == "quot" || name == "nbsp" || name == "copy" ||
           name == "reg" || name == "AMP" || name == "LT" || name == "GT" || name == "QUOT";
}

// The code point of a named character reference, 0 for none. libxml2 looks
// names up one by one through its table, so answers are kept per thread
// (bounded: a hostile text can make up any number of names).
std::uint32_t entity_value(const std::string& name) {
    if (name.empty()) return 0;
    thread_local std::unordered_map<std::string, std::uint32_t> known;
    if (auto it = known.find(name); it != known.end()) return it->second;
    const htmlEntityDesc* e = htmlEntityLookup(reinterpret_cast<const xmlChar*>(name.c_str()));
    std::uint32_t value = e ? e->value : name == "apos" ? 39 : 0;
    if (known.size() < 1024) known.emplace(name, value);
    return value;
}

enum : std::uint8_t { kB64 = 1, kMime = 2, kSpace = 4, kBlank = 8 };

// Character classes of the scanners, by table.
constexpr struct ClassTable {
    std::uint8_t map[256];
    constexpr ClassTable() : map() {
        for (int c = 0; c < 256; ++c) {
            bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
            if (alnum || c == '+' || c == '/' || c == '=') map[c] |= kB64;
            if (alnum || c == '.' || c == '+' || c == '-') map[c] |= kMime;
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') map[c] |= kSpace;  // RE2's \s
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') map[c] |= kBlank;  // what normalising folds
        }
    }
    bool has(char c, std::uint8_t cls) const { return map[static_cast<unsigned char>(c)] & cls; }
} kClass;

// Case-insensitive letter classes also take the two non-ASCII letters whose
// case folds onto ASCII ones: U+017F (long s) and U+212A (Kelvin sign). Their
// UTF-8 length at s[i], or 0.
std::size_t folded_letter_at(std::string_view s, std::size_t i) {
    if (s.size() - i >= 2 && s[i] == '\xC5' && s[i + 1] == '\xBF') return 2;
    if (s.size() - i >= 3 && s[i] == '\xE2' && s[i + 1] == '\x84' && s[i + 2] == '\xAA') return 3;
    return 0;
}

// End of the run of class characters (folded letters included) from i.
std::size_t class_run_end(std::string_view s, std::size_t i, std::uint8_t cls) {
    for (;;) {
        if (i < s.size() && kClass.has(s[i], cls)) {
            ++i;
        } else if (std::size_t n = i < s.size() && static_cast<unsigned char>(s[i]) >= 0x80 ? folded_letter_at(s, i) : 0) {
            i += n;
        } else {
            return i;
        }
    }
}

// Length of the data URI ("data:type/subtype;base64," and its Base64 with line
// breaks, letters in any case) starting at p, or 0 when none starts there.
std::size_t data_uri_at(std::string_view s, std::size_t p) {
    if (!core::equals_ci(s.substr(p, 5), "data:")) return 0;
    std::size_t i = p + 5;
    std::size_t e = class_run_end(s, i, kMime);
    if (e == i || e >= s.size() || s[e] != '/') return 0;
    i = e + 1;
    e = class_run_end(s, i, kMime);
    if (e == i) return 0;
    i = e;
    // ";base64," with its s possibly the long s.
    if (!core::equals_ci(s.substr(i, 3), ";ba")) return 0;
    i += 3;
    if (i < s.size() && core::ascii_lower(s[i]) == 's')
        ++i;
    else if (std::size_t n = i < s.size() ? folded_letter_at(s, i) : 0; n == 2)
        i += n;
    else
        return 0;
    if (!core::equals_ci(s.substr(i, 4), "e64,")) return 0;
    i += 4;
    e = i;
    for (;;) {
        if (e < s.size() && (kClass.has(s[e], kB64) || s[e] == '\r' || s[e] == '\n'))
            ++e;
        else if (std::size_t n = e < s.size() && static_cast<unsigned char>(s[e]) >= 0x80 ? folded_letter_at(s, e) : 0)
            e += n;
        else
            break;
    }
    return e == i ? 0 : e - p;
}

// Every data URI replaced by `with`, leftmost first.
std::string replace_data_uris(std::string s, std::string_view with) {
    // Found by their colon, far rarer in text than the letter d.
    std::string out;
    std::size_t copied = 0;
    for (std::size_t colon = s.find(':', 4); colon != std::string::npos; colon = s.find(':', colon + 1)) {
        std::size_t at = colon - 4;
        if (at < copied || !core::equals_ci(std::string_view(s).substr(at, 4), "data")) continue;
        if (std::size_t n = data_uri_at(s, at)) {
            out.append(s, copied, at - copied);
            out += with;
            copied = at + n;
            colon = copied - 1;
        }
    }
    if (copied == 0) return s;
    out.append(s, copied, std::string::npos);
    return out;
}

// Runs of 200 or more Base64 characters become " [data] ".
std::string replace_base64_runs(std::string s) {
    constexpr std::size_t kMinRun = 200;
    std::string out;
    std::size_t copied = 0;  // s[copied, i) is still to be copied as it is
    for (std::size_t i = 0; i < s.size();) {
        if (!kClass.has(s[i], kB64)) {
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        while (j < s.size() && kClass.has(s[j], kB64)) ++j;
        if (j - i >= kMinRun) {
            if (copied == 0) out.reserve(s.size());
            out.append(s, copied, i - copied);
            out += " [data] ";
            copied = j;
        }
        i = j;
    }
    if (copied == 0) return s;
    out.append(s, copied, std::string::npos);
    return out;
}

// "<br>" (blanks and a slash allowed before ">"), "</p>", "</div>", "</tr>",
// "</li>", "</h1>" to "</h6>", any letter case: its length at p, or 0.
std::size_t block_end_at(std::string_view s, std::size_t p) {
    auto lower = [&](std::size_t i) { return i < s.size() ? core::ascii_lower(s[i]) : '\0'; };
    if (lower(p + 1) == 'b') {
        if (lower(p + 2) != 'r') return 0;
        std::size_t i = p + 3;
        while (i < s.size() && kClass.has(s[i], kSpace)) ++i;
        if (lower(i) == '/') ++i;
        return lower(i) == '>' ? i + 1 - p : 0;
    }
    if (lower(p + 1) != '/') return 0;
    for (std::string_view name : {"p>", "div>", "tr>", "li>"})
        if (core::equals_ci(s.substr(p + 2, name.size()), name)) return 2 + name.size();
    if (lower(p + 2) == 'h' && lower(p + 3) >= '1' && lower(p + 3) <= '6' && lower(p + 4) == '>') return 5;
    return 0;
}

// `word` (lower case) at s[i], ASCII case ignored and a long s or a Kelvin
// sign standing for s or k: the length matched, or 0.
std::size_t word_at(std::string_view s, std::size_t i, std::string_view word) {
    std::size_t start = i;
    for (char w : word) {
        if (i < s.size() && core::ascii_lower(s[i]) == w) {
            ++i;
        } else if (std::size_t n = i < s.size() ? folded_letter_at(s, i) : 0;
                   (n == 2 && w == 's') || (n == 3 && w == 'k')) {
            i += n;
        } else {
            return 0;
        }
    }
    return i - start;
}

bool is_word_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Every <name ...>...</name> element removed with its content: the element
// starts at "<name" followed by a non-word character, ends at the first
// "</name" after its opening tag's ">" (blanks allowed before the closing ">").
// An element that is never closed stays, and so does every one after it.
std::string remove_elements(const std::string& s, std::string_view name) {
    std::string out;
    std::size_t copied = 0;
    for (std::size_t lt = s.find('<'); lt != std::string::npos; lt = s.find('<', lt + 1)) {
        std::size_t n = word_at(s, lt + 1, name);
        if (!n) continue;
        std::size_t after = lt + 1 + n;
        if (after < s.size() && is_word_char(s[after])) continue;
        std::size_t gt = s.find('>', after);
        if (gt == std::string::npos) break;
        std::size_t end = 0;
        for (std::size_t c = s.find("</", gt + 1); c != std::string::npos && !end; c = s.find("</", c + 1)) {
            std::size_t m = word_at(s, c + 2, name);
            if (!m) continue;
            std::size_t k = c + 2 + m;
            while (k < s.size() && kClass.has(s[k], kSpace)) ++k;
            if (k < s.size() && s[k] == '>') end = k + 1;
        }
        if (!end) break;
        out.append(s, copied, lt - copied);
        copied = end;
        lt = end - 1;
    }
    if (copied == 0) return s;
    out.append(s, copied, std::string::npos);
    return out;
}

// Block ends to line breaks, then every other tag to a blank, and a tag left
// open at the end (everything from its "<") to a blank.
std::string replace_tags(const std::string& s) {
    std::string a;
    a.reserve(s.size());
    std::size_t copied = 0;
    for (std::size_t lt = s.find('<'); lt != std::string::npos; lt = s.find('<', lt + 1)) {
        if (std::size_t n = block_end_at(s, lt)) {
            a.append(s, copied, lt - copied);
            a += '\n';
            copied = lt + n;
            lt = copied - 1;
        }
    }
    a.append(s, copied, std::string::npos);

    std::string out;
    out.reserve(a.size());
    copied = 0;
    for (std::size_t lt = a.find('<'); lt != std::string::npos; lt = a.find('<', copied)) {
        out.append(a, copied, lt - copied);
        out += ' ';
        std::size_t gt = a.find('>', lt + 1);
        if (gt == std::string::npos) return out;
        copied = gt + 1;
    }
    out.append(a, copied, std::string::npos);
    return out;
}

bool find_ci_in(std::string_view haystack, std::string_view needle) {
    return core::find_ci(haystack, needle) != std::string_view::npos;
}

// Characters of valid UTF-8 (every text here is): each byte but a
// continuation byte starts one.
std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

// The first cap characters of valid UTF-8.
std::string cut_chars(std::string_view s, std::size_t cap) {
    if (s.size() <= cap) return std::string(s);  // never more characters than bytes
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++i)
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && n++ == cap) return std::string(s.substr(0, i));
    return std::string(s);
}

// Line ends to "\n", runs of blanks and tabs to one blank, one blank dropped
// on each side of a line break, three or more line breaks to two. In one
// pass: a run of blanks, tabs and line ends becomes one blank when it holds
// no line end, else its line ends (CRLF and lone CR counting one) up to two.
std::string normalise_whitespace(const std::string& in) {
    std::string out;
    out.reserve(in.size());
    std::size_t copied = 0;  // in[copied, i) goes out as it is
    for (std::size_t i = 0; i < in.size();) {
        if (!kClass.has(in[i], kBlank)) {
            ++i;
            continue;
        }
        std::size_t end = i, breaks = 0;
        for (; end < in.size() && kClass.has(in[end], kBlank); ++end) {
            if (in[end] == '\r') {
                ++breaks;
                if (end + 1 < in.size() && in[end + 1] == '\n') ++end;
            } else if (in[end] == '\n') {
                ++breaks;
            }
        }
        if (end - i == 1 && in[i] == ' ') {  // the common case: stays as it is
            i = end;
            continue;
        }
        out.append(in, copied, i - copied);
        if (breaks == 0)
            out += ' ';
        else
            out.append(std::min<std::size_t>(breaks, 2), '\n');
        copied = i = end;
    }
    out.append(in, copied, std::string::npos);
    return out;
}

std::string_view first_token(std::string_view s) {
    s = core::trim(s);
    auto end = s.find_first_of(" \t\r\n");
    return s.substr(0, end);
}

// True when every encoded word names a charset we can convert and carries a
// payload that decodes; otherwise the header is kept as it came.
bool encoded_words_decodable(std::string_view v) {
    std::size_t pos = 0;
    while ((pos = v.find("=?", pos)) != std::string_view::npos) {
        auto q1 = v.find('?', pos + 2);
        if (q1 == std::string_view::npos) return true;
        auto q2 = q1 + 2 < v.size() && v[q1 + 2] == '?' ? q1 + 2 : std::string_view::npos;
        if (q2 == std::string_view::npos) {
            pos += 2;
            continue;
        }
        auto end = v.find("?=", q2 + 1);
        if (end == std::string_view::npos) return true;  // not an encoded word: left as text
        std::string charset = core::to_lower(v.substr(pos + 2, q1 - pos - 2));
        if (auto star = charset.find('*'); star != std::string::npos) charset.resize(star);  // RFC 2231 language
        char enc = static_cast<char>(std::tolower(static_cast<unsigned char>(v[q1 + 1])));
        std::string_view payload = v.substr(q2 + 1, end - q2 - 1);
        if (enc != 'b' && enc != 'q') return false;
        if (enc == 'b') {
            std::size_t n = 0;
            for (char c : payload) {
                if (c == '=') continue;
                if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/')) return false;
                ++n;
            }
            if (n % 4 == 1) return false;
        }
        if (charset != "utf-8" && charset != "us-ascii" && !charset_known(charset)) return false;
        pos = end + 2;
    }
    return true;
}

}  // namespace

std::string decode_hdr(std::string_view value) {
    if (value.empty()) return "";
    gmime_init();
    if (!encoded_words_decodable(value)) return core::valid_utf8(value);
    return decode_words(value);
}



std::string scrub_blobs(std::string_view text) {
    if (text.empty()) return std::string();
    return replace_base64_runs(replace_data_uris(std::string(text), " [image] "));
}

std::string html_unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] != '&') {
            std::size_t amp = text.find('&', i);
            if (amp == std::string_view::npos) amp = text.size();
            out.append(text.data() + i, amp - i);
            i = amp;
            continue;
        }
        std::size_t j = i + 1;
        if (j < text.size() && text[j] == '#') {
            ++j;
            bool hex = j < text.size() && (text[j] == 'x' || text[j] == 'X');
            if (hex) ++j;
            std::size_t start = j;
            std::uint64_t cp = 0;
            while (j < text.size() && j - start < 10 &&
                   (hex ? std::isxdigit(static_cast<unsigned char>(text[j])) : std::isdigit(static_cast<unsigned char>(text[j])))) {
                cp = cp * (hex ? 16 : 10) + static_cast<std::uint64_t>(std::isdigit(static_cast<unsigned char>(text[j]))
                                                                           ? text[j] - '0'
                                                                           : (std::tolower(text[j]) - 'a' + 10));
                ++j;
            }
            if (j == start) {
                out += text[i++];
                continue;
            }
            if (j < text.size() && text[j] == ';') ++j;
            append_utf8(out, cp > 0x10FFFF ? 0xFFFD : static_cast<std::uint32_t>(cp));
            i = j;
            continue;
        }
        std::size_t start = j;
        while (j < text.size() && j - start < 32 && is_alnum(text[j])) ++j;
        std::string name(text.substr(start, j - start));
        bool semi = j < text.size() && text[j] == ';';
        std::uint32_t value = entity_value(name);
        if (value && (semi || legacy_entity(name))) {
            append_utf8(out, value);
            i = j + (semi ? 1 : 0);
        } else {
            out += text[i++];
        }
    }
    return out;
}

std::string html_to_text(std::string_view html) {
    std::string s(html);
    if (find_ci_in(s, "<script")) s = remove_elements(s, "script");
    if (find_ci_in(s, "<style")) s = remove_elements(s, "style");
    return html_unescape(replace_tags(replace_data_uris(std::move(s), " ")));
}

std::string extract_text(GMimeMessage* message, std::size_t cap) {
    std::vector<std::string> texts;
    std::size_t collected = 0, bytes_total = 0;
    if (message) {
        walk_parts(g_mime_message_get_mime_part(message), [&](GMimePart* part) {
            std::string type = content_type_of(GMIME_OBJECT(part));
            if (type != "text/plain" && type != "text/html") return true;
            auto bytes = decoded_content(part);
            if (!bytes || bytes->empty()) return true;
            std::string text = to_utf8(*bytes, content_type_param(GMIME_OBJECT(part), "charset").value_or(""));
            if (type == "text/html") text = html_to_text(text);
            collected += char_count(text);
            bytes_total += text.size() + 1;
            texts.push_back(std::move(text));
            return collected <= 2 * cap;
        });
    }
    std::string joined;
    joined.reserve(bytes_total);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i) joined += '\n';
        joined += texts[i];
    }
    // Scrubbing and normalising go left to right and carry nothing across a
    // blank or tab that ends a run of blanks (no data URI, Base64 run or run
    // of blanks goes on past it). So when the text up to such a place already
    // yields cap characters, what follows cannot change them.
    for (std::size_t x = std::max<std::size_t>(2 * cap, 1); x < joined.size(); ++x) {
        char before = joined[x - 1], at = joined[x];
        if ((before != ' ' && before != '\t') || kClass.has(at, kBlank)) continue;
        std::string head = normalise_whitespace(scrub_blobs(std::string_view(joined).substr(0, x)));
        std::string_view trimmed = core::trim(head);
        if (char_count(trimmed) >= cap) return cut_chars(trimmed, cap);
        break;
    }
    std::string s = normalise_whitespace(scrub_blobs(joined));
    return cut_chars(core::trim(s), cap);
}

std::string thread_id_of(GMimeMessage* message, const std::string& message_id) {
    GMimeObject* obj = GMIME_OBJECT(message);
    if (auto refs = header(obj, "References")) {
        auto t = first_token(*refs);
        if (!t.empty()) return std::string(t);
    }
    if (auto irt = header(obj, "In-Reply-To")) {
        auto t = first_token(*irt);
        if (!t.empty()) return std::string(t);
    }
    return message_id;
}

}  // namespace ostrel::mail
