/*
 * Builds synthetic but repeatable mail messages as raw CRLF text for the fetch benchmarks. Each of
 * the three generators (message, mixed_message, realworld_message) seeds its own mt19937 from the
 * index i, so the same i always yields the same bytes, and uses i modulo a small number to choose
 * the message's shape. The helpers in the anonymous namespace supply the pieces: word text and
 * paragraphs, random Base64-looking blocks, a real Base64 and quoted-printable encoder, random
 * binary, HTML newsletters, and one header block that every message starts with.
 */
#include "corpus.h"

#include <fmt/format.h>

#include <random>

namespace benchcorpus {
namespace {

// Includes accented words, so bodies carry multibyte UTF-8 text.
const char* kWords[] = {"meeting", "invoice", "project", "update", "weekly", "report", "budget", "team",
                        "review", "schedule", "client", "delivery", "thanks", "please", "attached", "question",
                        "Grüße", "café", "déjà", "naïve", "résumé", "offer", "sale", "newsletter"};

// Joins n words with spaces, putting ".\r\n" before every 14th word: with n = 30, lines break
// before words 14 and 28.
std::string words(std::mt19937& rng, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
        if (i) s += (i % 14 == 0) ? ".\r\n" : " ";
        s += kWords[rng() % std::size(kWords)];
    }
    return s;
}

// Random characters from the Base64 alphabet, not an encoding of any data: bytes * 4 / 3
// characters with CRLF after every 76th and one at the end. bytes = 3000 gives 4000 characters in
// 52 full lines plus 48.
std::string b64_block(std::mt19937& rng, std::size_t bytes) {
    static const char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s;
    for (std::size_t i = 0; i < bytes * 4 / 3; ++i) {
        s += a[rng() % 64];
        if (i % 76 == 75) s += "\r\n";
    }
    return s + "\r\n";
}

// The generator argument is unused; every field comes from i. Day 1 + i % 28, hour i % 24, minute
// i % 60 and the last address octet i % 250 vary per message, every fifth message gets a
// List-Unsubscribe header, and the trailing CRLF after content_type ends the header block.
std::string headers(int i, std::mt19937&, const std::string& subject, const std::string& from,
                    const std::string& content_type) {
    return fmt::format(
        "Return-Path: <{1}>\r\nReceived: from mx{0}.example.net (mx{0}.example.net [192.0.2.{2}])\r\n\tby mail.example.test"
        " with ESMTPS id {0}; Mon, 1 Jan 2024 10:00:00 +0000\r\nMessage-ID: <bench-{0}@example.net>\r\n"
        "Date: Mon, {3} Jan 2024 {4:02}:{5:02}:00 +0100\r\nFrom: {1}\r\nTo: Me <me@example.test>\r\nSubject: {6}\r\n"
        "MIME-Version: 1.0\r\n{7}{8}\r\n",
        i, from, i % 250, 1 + i % 28, i % 24, i % 60, subject,
        i % 5 == 0 ? "List-Unsubscribe: <https://news.example.net/u/" + std::to_string(i) + ">\r\n" : "",
        content_type);
}


// Quoted-printable of UTF-8 or 8-bit text, soft line breaks at 76.
std::string qp(const std::string& text) {
    // Count of characters on the current output line, used to place soft breaks.
    std::string out;
    std::size_t line = 0;
    for (unsigned char c : text) {
        std::string piece;
        // CR is dropped and LF becomes CRLF, so LF and CRLF input give the same output.
        if (c == '\r' || c == '\n') {
            if (c == '\n') {
                out += "\r\n";
                line = 0;
            }
            continue;
        }
        // Escapes '=', every byte at or above 0x80 and control characters other than tab as =XX.
        if (c == '=' || c >= 0x80 || (c < 0x20 && c != '\t'))
            piece = fmt::format("={:02X}", c);
        else
            piece = std::string(1, static_cast<char>(c));
        // If the next piece would take the line past 75 characters, a soft break "=\r\n" goes
        // first: at column 74 a three-character escape starts a new line, so no line exceeds 76
        // characters counting the '='.
        if (line + piece.size() > 75) {
            out += "=\r\n";
            line = 0;
        }
        out += piece;
        line += piece.size();
    }
    return out;
}

// A real Base64 encoder: each 3 input bytes become 4 characters, a short final group is padded
// with '=' (two bytes give three characters and one '='), and the output always ends with CRLF.
std::string b64(const std::string& bytes) {
    static const char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s;
    std::size_t col = 0;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
        s += a[(v >> 18) & 63];
        s += a[(v >> 12) & 63];
        s += i + 1 < bytes.size() ? a[(v >> 6) & 63] : '=';
        s += i + 2 < bytes.size() ? a[v & 63] : '=';
        // Four characters per group, so a line break follows every 19 groups, that is every 57
        // input bytes.
        if ((col += 4) >= 76) {
            s += "\r\n";
            col = 0;
        }
    }
    return s + "\r\n";
}

// One line of Base64 (no breaks), as pasted tokens and inline images come.
std::string binary_b64_line(std::mt19937& rng, std::size_t chars) {
    static const char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s;
    for (std::size_t i = 0; i < chars; ++i) s += a[rng() % 64];
    return s;
}

// n paragraphs of 20 to 79 words each, every one followed by sep.
std::string paragraphs(std::mt19937& rng, int n, const char* sep) {
    std::string s;
    for (int k = 0; k < n; ++k) s += words(rng, 20 + rng() % 60) + sep;
    return s;
}

// The HTML mixes tag case, puts '<' and quotes inside a script, and uses entities including one
// without its semicolon, so parsers meet untidy markup.
std::string newsletter_html(std::mt19937& rng, int rows, bool image) {
    std::string html =
        "<!DOCTYPE html><HTML><head><meta charset=\"utf-8\"><STYLE type=\"text/css\">\r\nbody{margin:0}"
        ".x{color:#333}\r\n</STYLE><script>var t = 1 < 2 && \"<b>\";</script></head><body>"
        "<!-- preheader --><table width=\"100%\">";
    for (int k = 0; k < rows; ++k)
        html += "<tr><td class=\"x\"><a href=\"https://example.net/t/" + std::to_string(k) + "?u=1&amp;v=2\">" +
                words(rng, 8 + rng() % 10) + "</a> &nbsp;&mdash; caf&eacute; &#8364;" + std::to_string(k) +
                " &copy<br/>" + words(rng, 6) + "</td></tr>\r\n";
    // The optional image is a data URI of 1200 random Base64 characters, with CRLF line breaks
    // inside the attribute.
    if (image) html += "<tr><td><img alt=\"\" src=\"data:image/gif;base64," + b64_block(rng, 900) + "\"></td></tr>";
    return html + "</table><p>Unsubscribe &lt;here&gt;</p></body></HTML>\r\n";
}

// n random bytes, zero bytes included.
std::string binary(std::mt19937& rng, std::size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

}  // namespace

// Six shapes chosen by i % 6; the sender cycles over 400 names on 37 domains.
std::string message(int i) {
    std::mt19937 rng(static_cast<unsigned>(i) * 2654435761u);
    std::string from = fmt::format("\"Sender {0}\" <sender{0}@domain{1}.example.net>", i % 400, i % 37);
    switch (i % 6) {
        case 0:  // short personal mail
            return headers(i, rng, "Re: " + words(rng, 5), from, "Content-Type: text/plain; charset=utf-8\r\n") +
                   words(rng, 80 + rng() % 200) + "\r\n";
        case 1: {  // HTML newsletter with styles and an inline image
            std::string html = "<html><head><style>body{font-family:Arial}td{padding:4px}</style></head><body><table>";
            // 40 table rows of links, then an inline image of 4000 Base64-looking characters.
            for (int k = 0; k < 40; ++k) html += "<tr><td><a href=\"https://example.net/p/" + std::to_string(k) + "\">" + words(rng, 12) + "</a></td></tr>\r\n";
            html += "<img src=\"data:image/png;base64," + b64_block(rng, 3000) + "\"></table></body></html>";
            return headers(i, rng, "=?utf-8?B?V2Vla2x5IG5ld3NsZXR0ZXIg4pyT?= " + std::to_string(i), from,
                           "Content-Type: text/html; charset=utf-8\r\n") + html + "\r\n";
        }
        case 2: {  // multipart/alternative notification
            std::string text = words(rng, 60);
            return headers(i, rng, "Your order " + std::to_string(i) + " has shipped", from,
                           "Content-Type: multipart/alternative; boundary=alt\r\n") +
                   "--alt\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + text + "\r\n--alt\r\n"
                   "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n<p>" +
                   text + "</p>\r\n--alt--\r\n";
        }
        // The attachment block is 20000 to 59999 nominal bytes, giving roughly 26,700 to 80,000
        // characters.
        case 3:  // mail with a PDF attachment (larger than the partial fetch)
            return headers(i, rng, "Invoice " + std::to_string(i), from, "Content-Type: multipart/mixed; boundary=mix\r\n") +
                   "--mix\r\nContent-Type: text/plain\r\n\r\n" + words(rng, 40) + "\r\n--mix\r\n"
                   "Content-Type: application/pdf; name=\"invoice-" + std::to_string(i) + ".pdf\"\r\n"
                   "Content-Disposition: attachment; filename=\"invoice-" + std::to_string(i) + ".pdf\"\r\n"
                   "Content-Transfer-Encoding: base64\r\n\r\n" + b64_block(rng, 20000 + rng() % 40000) + "--mix--\r\n";
        case 4:  // latin-1 quoted-printable
            return headers(i, rng, "=?ISO-8859-1?Q?R=E9union_d=E9j=E0?= " + std::to_string(i), from,
                           "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n") +
                   "Bonjour,=0D=0Ala r=E9union est d=E9plac=E9e. " + words(rng, 50) + "\r\n";
        default:  // calendar invitation
            return headers(i, rng, "Invitation: " + words(rng, 3), from, "Content-Type: multipart/mixed; boundary=cal\r\n") +
                   "--cal\r\nContent-Type: text/plain\r\n\r\nYou are invited.\r\n--cal\r\nContent-Type: text/calendar; method=REQUEST\r\n\r\n"
                   "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:ev-" + std::to_string(i) + "@example.net\r\nSUMMARY:" + words(rng, 4) +
                   "\r\nDTSTART:20240105T093000Z\r\nDTEND:20240105T103000Z\r\nLOCATION:Room " + std::to_string(i % 9) +
                   "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n--cal--\r\n";
    }
}

}  // namespace benchcorpus

namespace benchcorpus {

// Seeded differently from message() so the same i gives other content. i % 5 of 0 is a
// quoted-printable HTML newsletter, 1 a multipart mail with a binary attachment, and 2 to 4 plain
// text.
std::string mixed_message(int i) {
    std::mt19937 rng(static_cast<unsigned>(i) * 2246822519u + 7);
    std::string from = fmt::format("\"Person {0}\" <p{0}@host{1}.example.org>", i % 700, i % 53);
    // The newsletter has 30 to 89 rows, with an image only when i % 10 == 0.
    if (i % 5 == 0)  // HTML newsletter
        return headers(i, rng, "Digest " + words(rng, 4), from,
                       "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n") +
               qp(newsletter_html(rng, 30 + static_cast<int>(rng() % 60), i % 10 == 0));
    if (i % 5 == 1) {  // attachment well past the partial fetch
        // Odd i gets a PDF name and type, even i a JPEG, so the Content-Type always matches the
        // file name.
        std::string name = fmt::format("scan-{}.{}", i, i % 2 ? "pdf" : "jpg");
        return headers(i, rng, "Document " + std::to_string(i), from,
                       "Content-Type: multipart/mixed; boundary=\"=_m" + std::to_string(i) + "\"\r\n") +
               "--=_m" + std::to_string(i) + "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
               paragraphs(rng, 2, "\r\n\r\n") + "--=_m" + std::to_string(i) + "\r\nContent-Type: " +
               (i % 2 ? "application/pdf" : "image/jpeg") + "; name=\"" + name +
               "\"\r\nContent-Disposition: attachment; filename=\"" + name +
               "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + b64(binary(rng, 20000 + rng() % 60000)) + "--=_m" +
               std::to_string(i) + "--\r\n";
    }
    // plain text of every length, some of it quoted replies
    std::string body = paragraphs(rng, 1 + static_cast<int>(rng() % 12), "\r\n\r\n");
    // Every third plain-text message also gets two quoted lines starting with "> ".
    if (i % 3 == 0) body += "\r\n> " + words(rng, 30) + "\r\n> " + words(rng, 30) + "\r\n";
    return headers(i, rng, "Re: " + words(rng, 6), from, "Content-Type: text/plain; charset=utf-8\r\n") + body;
}

// i % 9 selects one of nine shapes; every fourth sender has an encoded-word display name, the rest
// look like list senders. The result is the shared header block followed by the chosen body.
std::string realworld_message(int i) {
    std::mt19937 rng(static_cast<unsigned>(i) * 3266489917u + 11);
    std::string from = i % 4 == 0 ? fmt::format("=?UTF-8?Q?J=C3=B6rg_M=C3=BCller_{}?= <jorg{}@example.de>", i % 90, i % 90)
                                  : fmt::format("\"News {0}\" <news@list{0}.example.com>", i % 120);
    // The boundary combines i with a random number, so it differs between messages.
    std::string b = "b" + std::to_string(i) + "_" + std::to_string(rng() % 100000);
    // Opening delimiter line of a part for the given boundary.
    auto part_start = [&](const std::string& boundary) { return "--" + boundary + "\r\n"; };
    std::string subject;
    std::string ct, body;
    switch (i % 9) {
        case 0:  // 8-bit UTF-8 plain text with a signature and a Base64 wall pasted in
            subject = "=?UTF-8?B?UsOpdW5pb24g4oCUIA==?= " + words(rng, 3);
            ct = "Content-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: 8bit\r\n";
            // Plain paragraphs, then a signature block of Base64-looking lines and a single
            // unbroken token line of 150 to 349 characters.
            body = paragraphs(rng, 3, "\r\n\r\n") + "-----BEGIN PGP SIGNATURE-----\r\n" + b64_block(rng, 400) +
                   "-----END PGP SIGNATURE-----\r\ntoken=" + binary_b64_line(rng, 150 + rng() % 200) + "\r\n";
            break;
        case 1:  // windows-1252 quoted-printable
            subject = "=?windows-1252?Q?Caf=E9_=96_" + std::to_string(i) + "?=";
            ct = "Content-Type: text/plain; charset=\"windows-1252\"\r\nContent-Transfer-Encoding: quoted-printable\r\n";
            // Raw 8-bit bytes are written directly, then qp() escapes every byte at or above 0x80.
            body = "Gr\xfc\xdf" "e \x96 \x93quoted\x94 \x80" "5\r\n" + paragraphs(rng, 4, "\r\n\r\n");
            body = qp(body);
            break;
        case 2:  // HTML only, Base64
            subject = "Your weekly summary " + std::to_string(i);
            ct = "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n";
            // The whole newsletter is Base64-encoded; even i includes the image.
            body = b64(newsletter_html(rng, 20 + static_cast<int>(rng() % 40), i % 2 == 0));
            break;
        case 3: {  // alternative: plain QP + HTML QP
            subject = "Order #" + std::to_string(100000 + i) + " confirmed";
            ct = "Content-Type: multipart/alternative; boundary=\"" + b + "\"\r\n";
            // Text before the first delimiter is a preamble; the plain part's "\n\n" separators
            // become CRLF pairs through qp().
            body = "This is a multi-part message in MIME format.\r\n" + part_start(b) +
                   "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" +
                   qp(paragraphs(rng, 3, "\n\n")) + "\r\n" + part_start(b) +
                   "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" +
                   qp(newsletter_html(rng, 15, false)) + "\r\n--" + b + "--\r\n";
            break;
        }
        case 4: {  // related: alternative inside, inline image
            subject = "Invitation to our launch " + std::to_string(i);
            std::string alt = b + "alt";
            ct = "Content-Type: multipart/related; boundary=\"" + b + "\"; type=\"multipart/alternative\"\r\n";
            // A related part wraps an alternative pair, and the HTML refers to the image part
            // through its Content-ID.
            body = part_start(b) + "Content-Type: multipart/alternative; boundary=\"" + alt + "\"\r\n\r\n" +
                   part_start(alt) + "Content-Type: text/plain; charset=us-ascii\r\n\r\n" + words(rng, 50) + "\r\n" +
                   part_start(alt) + "Content-Type: text/html; charset=utf-8\r\n\r\n" +
                   newsletter_html(rng, 10, false) + "<img src=\"cid:logo@x\">\r\n--" + alt + "--\r\n" + part_start(b) +
                   "Content-Type: image/png\r\nContent-ID: <logo@x>\r\nContent-Disposition: inline; filename=\"logo.png\"\r\n"
                   "Content-Transfer-Encoding: base64\r\n\r\n" + b64(binary(rng, 6000)) + "--" + b + "--\r\n";
            break;
        }
        case 5: {  // mixed: alternative + PDF
            subject = "=?ISO-8859-1?Q?Facture_n=B0_" + std::to_string(i) + "?=";
            std::string alt = b + "alt";
            ct = "Content-Type: multipart/mixed; boundary=\"" + b + "\"\r\n";
            // The Latin-1 text goes through qp() in the plain part but is sent raw in the HTML
            // part.
            body = part_start(b) + "Content-Type: multipart/alternative; boundary=\"" + alt + "\"\r\n\r\n" +
                   part_start(alt) +
                   "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" +
                   qp("Ci-joint la facture n\xb0 " + std::to_string(i) + ".\n" + words(rng, 40)) + "\r\n" +
                   part_start(alt) + "Content-Type: text/html; charset=iso-8859-1\r\n\r\n<div>Ci-joint la facture n\xb0 " +
                   std::to_string(i) + ".</div><div>" + words(rng, 40) + "</div>\r\n--" + alt + "--\r\n" +
                   part_start(b) + "Content-Type: application/pdf; name=\"facture.pdf\"\r\n"
                   "Content-Disposition: attachment; filename=\"facture.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                   b64(binary(rng, 15000 + rng() % 30000)) + "--" + b + "--\r\n";
            break;
        }
        case 6: {  // forwarded message inside
            subject = "Fwd: " + words(rng, 4);
            ct = "Content-Type: multipart/mixed; boundary=\"" + b + "\"\r\n";
            // The first part carries an unbroken data: string inline in its text; the second is a
            // whole message with its own headers and HTML body.
            body = part_start(b) + "Content-Type: text/plain; charset=utf-8\r\n\r\nSee below. <data:image/png;base64," +
                   binary_b64_line(rng, 60 + rng() % 300) + ">\r\n" + part_start(b) +
                   "Content-Type: message/rfc822\r\n\r\nFrom: inner@example.net\r\nSubject: inner " + std::to_string(i) +
                   "\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<P>" + paragraphs(rng, 2, "</P><P>") +
                   "</P>\r\n--" + b + "--\r\n";
            break;
        }
        case 7:  // Japanese in ISO-2022-JP, 7-bit
            subject = "=?ISO-2022-JP?B?GyRCJDMkcyRLJEEkTxsoQg==?= " + std::to_string(i);
            ct = "Content-Type: text/plain; charset=ISO-2022-JP\r\nContent-Transfer-Encoding: 7bit\r\n";
            // The body holds raw escape sequences as 7-bit text, matching the declared 7bit
            // encoding.
            body = "\x1b$B$3$s$K$A$O\x1b(B " + words(rng, 30) + "\r\n\x1b$B$3$s$K$A$O\x1b(B\r\n" + paragraphs(rng, 2, "\r\n");
            break;
        default:  // long HTML that the partial fetch cuts, invalid UTF-8 and an odd charset name
            subject = "Big " + words(rng, 3);
            ct = "Content-Type: text/html; charset=x-unknown-8bit\r\n";
            // A 200-row newsletter with an image, followed by bytes that are not valid UTF-8.
            body = newsletter_html(rng, 200, true) + "\xff\xfe tail";
            break;
    }
    return headers(i, rng, subject, from, ct) + body;
}

}  // namespace benchcorpus
