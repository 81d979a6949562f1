/*
 * Stores, cleans and renders e-mail signatures and builds each outgoing message's content from
 * them. save passes input through sanitize, which repeats clean_once (remove_elements, then RE2
 * rules) until nothing changes, and writes the result to the meta table under key(). for_account
 * reads it back, falling back to the default slot and honouring the enabled setting. set_body is
 * the sending side: when a signature applies, it turns the signature's data-URI images into inline
 * parts through extract_images and decode_base64, renders a plain copy with to_text, and assembles
 * the MIME tree; a damaged image throws before the message's content is set.
 */
#include "mail/signature/signature.h"

#include <re2/re2.h>

#include <array>

#include "core/config.h"
#include "core/text.h"
#include "mail/message/gmime.h"
#include "mail/message/text.h"

namespace ostrel::signature {
namespace {

// Python-like white space and word characters: signatures arrive from a
// browser editor, where non-breaking and other Unicode blanks are common.
#define OSTREL_WS "[\\t\\n\\v\\f\\r \\x{85}\\p{Z}]"

// Elements removed with their content: from "<name" through the next ">"
// through the nearest "</name>". RE2 has no back-references, so this one is a
// scanner; every search position only moves forward, so it stays linear.
std::string remove_elements(const std::string& s) {
    // A name only has to be a prefix of what follows "<", so "<styles" or "<scriptx" opens an
    // element as well.
    static constexpr std::array<std::string_view, 6> kNames = {"script", "style", "iframe",
                                                               "object", "embed", "form"};
    const std::string lower = core::to_lower(s);
    constexpr auto npos = std::string::npos;
    // Cached search results: next_gt and next_closer[n] are searched again only when they lie
    // before the new start; a cached npos stays final, because nothing is found beyond it.
    std::array<std::size_t, kNames.size()> next_closer;
    next_closer.fill(0);
    std::array<bool, kNames.size()> closer_known{};
    std::size_t next_gt = 0;
    bool gt_known = false;

    std::string out;
    std::size_t copied = 0;
    std::size_t i = 0;
    // Trace for "a<script x>b</script>c": '<' at 1, '>' at 10, closer at 12; "a" is copied, copied
    // jumps to 21, and the result is "ac".
    while ((i = lower.find('<', i)) != npos) {
        std::size_t resume = i + 1;
        for (std::size_t n = 0; n < kNames.size(); ++n) {
            std::string_view name = kNames[n];
            if (lower.compare(i + 1, name.size(), name) != 0) continue;
            std::size_t from = i + 1 + name.size();
            if (!gt_known || (next_gt != npos && next_gt < from)) {
                next_gt = lower.find('>', from);
                gt_known = true;
            }
            // With no '>' or no closer, the element stays as text and scanning resumes just after
            // this '<'.
            if (next_gt == npos) break;
            std::string closer = "</" + std::string(name) + ">";
            if (!closer_known[n] || (next_closer[n] != npos && next_closer[n] < next_gt + 1)) {
                next_closer[n] = lower.find(closer, next_gt + 1);
                closer_known[n] = true;
            }
            if (next_closer[n] == npos) break;
            // Keeps the text from the last copied position up to this '<' and skips everything
            // through the closer.
            out.append(s, copied, i - copied);
            copied = resume = next_closer[n] + closer.size();
            break;
        }
        i = resume;
    }
    out.append(s, copied, npos);
    return out;
}

std::string html_escape(std::string_view text) { return core::html_escape(text); }

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    // The search resumes after the inserted text, so a replacement that contains `from`
    // (set_body's "\n" to "<br>\n") is not replaced again and the loop ends.
    for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
        s.replace(pos, from.size(), to);
    return s;
}

}  // namespace

std::string key(std::optional<std::string_view> account) {
    return account ? "sig:" + std::string(*account) : std::string("sig:default");
}

bool enabled() {
    return core::setting_bool(core::settings(), "signature.enabled");
}

std::string get(sql::Db& conn, std::optional<std::string_view> account) {
    return conn.query_text("SELECT value FROM meta WHERE key = ?", key(account)).value_or("");
}

std::string for_account(sql::Db& conn, std::string_view account) {
    if (!enabled()) return "";
    std::string own = get(conn, account);
    // A blank override falls through to the default, because get answers "" for it and save
    // deletes blank slots.
    if (!own.empty()) return own;
    return get(conn, std::nullopt);
}

namespace {
std::string clean_once(const std::string& html) {
    // Catches opening tags that remove_elements left because they had no closer, and meta and link
    // tags, which have no content.
    static const RE2 kBareTags("(?i)<(?:script|iframe|object|embed|form|meta|link)[^>]*>");
    // The blank before "on" is required and removed with the attribute; the value is
    // double-quoted, single-quoted, or runs to the next blank or '>'.
    static const RE2 kEvents("(?i)" OSTREL_WS "on[\\w\\pL\\pN]+" OSTREL_WS "*=" OSTREL_WS
                             "*(?:\"[^\"]*\"|'[^']*'|[^\\t\\n\\v\\f\\r >]+)");
    static const RE2 kJsQuoted("(?i)(href|src)" OSTREL_WS "*=" OSTREL_WS "*(?:\"" OSTREL_WS
                               "*javascript:[^\"]*\"|'" OSTREL_WS "*javascript:[^']*')");
    // Unquoted javascript: values are just as executable as quoted ones.
    static const RE2 kJsBare("(?i)(href|src)" OSTREL_WS "*=" OSTREL_WS "*javascript:[^\\t\\n\\v\\f\\r >]*");
    std::string s = remove_elements(html);
    RE2::GlobalReplace(&s, kBareTags, "");
    RE2::GlobalReplace(&s, kEvents, "");
    // Both javascript: rules keep the attribute name through \1 and set its value to "#".
    RE2::GlobalReplace(&s, kJsQuoted, "\\1=\"#\"");
    RE2::GlobalReplace(&s, kJsBare, "\\1=\"#\"");
    return std::string(core::trim(s));
}
}  // namespace

std::string sanitize(std::string_view html) {
    // One pass can put a tag back together ("<scr<script></script>ipt>"), so
    // clean until nothing changes. Every changing pass shortens the text; a
    // text still changing after a few passes is hostile and loses its markup.
    constexpr int kMaxPasses = 8;
    std::string s = core::valid_utf8(html);
    for (int pass = 0; pass < kMaxPasses; ++pass) {
        std::string next = clean_once(s);
        if (next == s) return s;
        s = std::move(next);
    }
    // Still changing after kMaxPasses: every "<" becomes "&lt;", so no tag survives and the markup
    // shows as text.
    return replace_all(s, "<", "&lt;");
}

SaveResult save(sql::Db& conn, std::optional<std::string_view> account, std::string_view html) {
    static const RE2 kTag("<[^>]*>");
    static const RE2 kNbsp("(?i)&nbsp;");
    static const RE2 kBlank(OSTREL_WS "+");
    std::string clean = sanitize(html);
    // The limit applies to the cleaned text; when it is exceeded, nothing is written and the
    // stored slot stays as it was.
    if (clean.size() > MAX_SIG_BYTES) return {false, std::string(kTooLarge)};
    // The probe decides emptiness: "<p>&nbsp; </p>" strips to "" and has no "<img", so its slot is
    // deleted; an image alone counts as content.
    std::string probe = clean;
    RE2::GlobalReplace(&probe, kTag, "");
    RE2::GlobalReplace(&probe, kNbsp, "");
    RE2::GlobalReplace(&probe, kBlank, "");
    bool has_image = core::to_lower(clean).find("<img") != std::string::npos;
    if (probe.empty() && !has_image)
        conn.run("DELETE FROM meta WHERE key = ?", key(account));
    else
        conn.run("INSERT OR REPLACE INTO meta(key, value) VALUES (?, ?)", key(account), clean);
    return {};
}

std::string to_text(std::string_view html) {
    // Breaks are turned into newlines before kTag strips all tags, which would otherwise lose
    // them.
    static const RE2 kBreak("(?i)<br" OSTREL_WS "*/?>|</(?:p|div|li|h[1-6])>");
    static const RE2 kAltImage("(?i)<img\\b[^>]*?\\balt" OSTREL_WS "*=" OSTREL_WS
                               "*(?:\"([^\"]+)\"|'([^']+)')[^>]*>");
    static const RE2 kTag("<[^>]+>");
    static const RE2 kManyBreaks("\\n{3,}");
    std::string s = core::valid_utf8(html);
    RE2::GlobalReplace(&s, kBreak, "\n");
    // Only one of the two groups matches (double or single quote), and the other substitutes as
    // empty, so alt="Logo" becomes "[Logo]"; images without alt vanish with kTag.
    RE2::GlobalReplace(&s, kAltImage, "[\\1\\2]");
    RE2::GlobalReplace(&s, kTag, "");
    // Unescaping after tag removal keeps an escaped "&lt;b&gt;" as the literal text "<b>" instead
    // of stripping it.
    s = mail::html_unescape(s);
    RE2::GlobalReplace(&s, kManyBreaks, "\n\n");
    return std::string(core::trim(s));
}

std::optional<std::string> decode_base64(std::string_view text) {
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s;
    s.reserve(text.size());
    for (char c : text)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\v' && c != '\f') s += c;
    // The length check counts only what remains after white space is removed; an empty input
    // passes and decodes to "".
    if (s.size() % 4 != 0) return std::nullopt;
    std::size_t pad = 0;
    while (pad < s.size() && pad < 2 && s[s.size() - 1 - pad] == '=') ++pad;
    std::string out;
    out.reserve(s.size() / 4 * 3);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < s.size() - pad; ++i) {
        auto v = kAlphabet.find(s[i]);
        if (v == std::string_view::npos) return std::nullopt;  // "=" inside, or a stray character
        // Each symbol adds 6 bits, and a byte is emitted once 8 are pending; with one '=' of
        // padding, three symbols give 18 bits: two bytes, with 2 leftover bits dropped unchecked.
        // Unsigned wrap of acc is harmless, since only its low bits are read.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

HtmlWithImages extract_images(std::string_view html) {
    // src=, a quote, data:image/<type>;base64,<data>, the same quote.
    static const RE2 kDataUri(
        "(?i)src=(?:\"data:(image/[a-z0-9.+\\-]+);base64,([a-z0-9+/=\\t\\n\\v\\f\\r ]+)\""
        "|'data:(image/[a-z0-9.+\\-]+);base64,([a-z0-9+/=\\t\\n\\v\\f\\r ]+)')");
    HtmlWithImages out;
    re2::StringPiece input(html.data(), html.size());
    re2::StringPiece m[5];
    std::size_t pos = 0;
    while (pos <= html.size() && kDataUri.Match(input, pos, html.size(), RE2::UNANCHORED, m, 5)) {
        auto start = static_cast<std::size_t>(m[0].data() - html.data());
        out.html.append(html.substr(pos, start - pos));
        // m[1] is set only by the double-quoted branch; otherwise groups 3 and 4 hold the type and
        // the data.
        bool dq = m[1].data() != nullptr;
        std::string type(dq ? m[1] : m[3]);
        auto data = decode_base64(std::string_view(dq ? m[2] : m[4]));
        if (!data)
            throw SignatureError("signature image " + type + " is damaged: its Base64 data does not decode");
        // The stored content id keeps angle brackets, in header form; the HTML reference uses the
        // bare id.
        std::string id = mail::generate_message_id(std::string(kContentIdDomain));
        out.images.push_back({"<" + id + ">", type, std::move(*data)});
        out.html += "src=\"cid:" + id + "\"";
        pos = start + m[0].size();
    }
    out.html.append(html.substr(std::min(pos, html.size())));
    return out;
}

void set_body(GMimeMessage* message, sql::Db* conn, std::string_view account, std::string_view body) {
    // CRLF becomes LF first, so that the "<br>" conversion and the plain copy see a single
    // line-ending form.
    std::string text = replace_all(std::string(body), "\r\n", "\n");
    std::string sig = conn ? for_account(*conn, account) : std::string();
    if (sig.empty()) {
        auto plain = mail::text_part("plain", text);
        g_mime_message_set_mime_part(message, GMIME_OBJECT(plain.get()));
        return;
    }
    // Images first: a damaged one fails before the message is touched.
    HtmlWithImages images = extract_images(sig);
    // "-- " with its trailing space is the conventional line that separates a signature in plain
    // text.
    std::string plain_text = text + "\n\n-- \n" + to_text(sig);
    std::string html = "<html><body><div style=\"" + std::string(kHtmlBodyStyle) + "\">" +
                       replace_all(html_escape(text), "\n", "<br>\n") + "</div><br><div class=\"" +
                       std::string(kSignatureClass) + "\">" + images.html + "</div></body></html>";

    // The plain part goes first: in multipart/alternative the last part is the preferred one, so
    // HTML-capable clients show the HTML.
    auto alternative = mail::multipart("alternative");
    auto plain = mail::text_part("plain", plain_text);
    mail::multipart_add(alternative.get(), GMIME_OBJECT(plain.get()));
    auto html_part = mail::text_part("html", html);
    if (images.images.empty()) {
        mail::multipart_add(alternative.get(), GMIME_OBJECT(html_part.get()));
    } else {
        // multipart/related keeps the HTML together with the images that its cid: references point
        // to.
        auto related = mail::multipart("related");
        mail::multipart_add(related.get(), GMIME_OBJECT(html_part.get()));
        for (const InlineImage& image : images.images) {
            auto part = mail::data_part(image.content_type, image.data);
            // Strips the angle brackets that extract_images put around the id.
            mail::set_content_id(part.get(), image.content_id.substr(1, image.content_id.size() - 2));
            mail::set_disposition(part.get(), "inline");
            mail::multipart_add(related.get(), GMIME_OBJECT(part.get()));
        }
        mail::multipart_add(alternative.get(), GMIME_OBJECT(related.get()));
    }
    g_mime_message_set_mime_part(message, GMIME_OBJECT(alternative.get()));
}

}  // namespace ostrel::signature
