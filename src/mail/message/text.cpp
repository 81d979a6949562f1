#include "mail/message/text.h"

#include <libxml/HTMLparser.h>
#include <iconv.h>
#include <re2/re2.h>

#include <vector>

#include "core/text.h"
#include "mail/message/gmime.h"

namespace ostrel::mail {
namespace {


struct Patterns {
    RE2 script{R"((?is)<script\b[^>]*>.*?</script\s*>)"};
    RE2 style{R"((?is)<style\b[^>]*>.*?</style\s*>)"};
    RE2 data_uri{R"((?i)data:[a-z0-9.+\-]+/[a-z0-9.+\-]+;base64,[A-Za-z0-9+/=\r\n]+)"};
    RE2 block_end{R"((?i)<br\s*/?>|</p>|</div>|</tr>|</li>|</h[1-6]>)"};
    RE2 tag{R"(<[^>]*>)"};
    RE2 open_tag_at_end{R"(<[^>]*$)"};
};

const Patterns& patterns() {
    static const Patterns p;
    return p;
}

void replace_all(std::string& s, const RE2& pattern, std::string_view with) {
    if (s.empty()) return;
    RE2::GlobalReplace(&s, pattern, re2::StringPiece(with.data(), with.size()));
}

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

bool is_b64(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
}

// Runs of 200 or more Base64 characters become " [data] ".
std::string replace_base64_runs(const std::string& s) {
    constexpr std::size_t kMinRun = 200;
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        if (!is_b64(s[i])) {
            out += s[i++];
            continue;
        }
        std::size_t j = i;
        while (j < s.size() && is_b64(s[j])) ++j;
        if (j - i >= kMinRun)
            out += " [data] ";
        else
            out.append(s, i, j - i);
        i = j;
    }
    return out;
}

bool contains_ci(std::string_view haystack, std::string_view needle) {
    if (needle.size() > haystack.size()) return false;
    for (std::size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
        std::size_t k = 0;
        while (k < needle.size() && std::tolower(static_cast<unsigned char>(haystack[i + k])) == needle[k]) ++k;
        if (k == needle.size()) return true;
    }
    return false;
}

// Line ends to "\n", runs of blanks and tabs to one blank, one blank dropped
// on each side of a line break, three or more line breaks to two.
std::string normalise_whitespace(const std::string& in) {
    std::string a;
    a.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '\r') {
            a += '\n';
            if (i + 1 < in.size() && in[i + 1] == '\n') ++i;
        } else if (c == ' ' || c == '\t') {
            if (a.empty() || a.back() != ' ') a += ' ';
        } else {
            a += c;
        }
    }
    std::string b;
    b.reserve(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] == '\n') {
            if (!b.empty() && b.back() == ' ') b.pop_back();
            b += '\n';
            if (i + 1 < a.size() && a[i + 1] == ' ') ++i;
        } else {
            b += a[i];
        }
    }
    std::string c;
    c.reserve(b.size());
    std::size_t newlines = 0;
    for (char ch : b) {
        newlines = ch == '\n' ? newlines + 1 : 0;
        if (newlines <= 2) c += ch;
    }
    return c;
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
        if (charset != "utf-8" && charset != "us-ascii") {
            iconv_t cd = ::iconv_open("UTF-8", g_mime_charset_iconv_name(charset.c_str()));
            if (cd == (iconv_t)-1) return false;
            ::iconv_close(cd);
        }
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
    std::string s(text);
    if (s.empty()) return s;
    if (contains_ci(s, "data:")) replace_all(s, patterns().data_uri, " [image] ");
    return replace_base64_runs(s);
}

std::string html_unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] != '&') {
            out += text[i++];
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
        const htmlEntityDesc* e = name.empty() ? nullptr : htmlEntityLookup(reinterpret_cast<const xmlChar*>(name.c_str()));
        if (!e && name == "apos") {
            static const htmlEntityDesc apos{39, nullptr, nullptr};
            e = &apos;
        }
        if (e && (semi || legacy_entity(name))) {
            append_utf8(out, e->value);
            i = j + (semi ? 1 : 0);
        } else {
            out += text[i++];
        }
    }
    return out;
}

std::string html_to_text(std::string_view html) {
    const auto& p = patterns();
    std::string s(html);
    // Each pass only where its pattern can match: most mail has no scripts or data URIs.
    if (contains_ci(s, "<script")) replace_all(s, p.script, "");
    if (contains_ci(s, "<style")) replace_all(s, p.style, "");
    if (contains_ci(s, "data:")) replace_all(s, p.data_uri, " ");
    replace_all(s, p.block_end, "\n");
    replace_all(s, p.tag, " ");
    if (s.find('<') != std::string::npos) replace_all(s, p.open_tag_at_end, " ");
    return html_unescape(s);
}

std::string extract_text(GMimeMessage* message, std::size_t cap) {
    std::vector<std::string> texts;
    std::size_t collected = 0;
    if (message) {
        walk_parts(g_mime_message_get_mime_part(message), [&](GMimePart* part) {
            std::string type = content_type_of(GMIME_OBJECT(part));
            if (type != "text/plain" && type != "text/html") return true;
            auto bytes = decoded_content(part);
            if (!bytes || bytes->empty()) return true;
            std::string text = to_utf8(*bytes, content_type_param(GMIME_OBJECT(part), "charset").value_or(""));
            if (type == "text/html") text = html_to_text(text);
            collected += core::utf8_length(text);
            texts.push_back(std::move(text));
            return collected <= 2 * cap;
        });
    }
    std::string joined;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i) joined += '\n';
        joined += texts[i];
    }
    std::string s = normalise_whitespace(scrub_blobs(joined));
    return core::utf8_cut(core::trim(s), cap);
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
