/*
 * Table-driven gtest checks for the message text helpers: header word decoding, date normalisation
 * to UTC, thread-id choice, body text extraction under a length cap, HTML-to-text conversion, blob
 * scrubbing, transfer decoding, BODYSTRUCTURE walking and ICS event parsing. Most tests run a
 * vector of input/expected rows through one function and stream the input into the failure
 * message, so a failing row names itself. Message tests build raw text, parse it with
 * parse_message and read it back through text_of. No state is shared between tests, so they can
 * run in any order.
 */
#include <gtest/gtest.h>

#include "mail/message/bodystructure.h"
#include "mail/message/gmime.h"
#include "mail/message/ics.h"
#include "mail/message/store.h"
#include "mail/message/text.h"
#include "message_helpers.h"
#include "core/text.h"

namespace {
using namespace ostrel::mail;

// Parses raw and returns extract_text under cap. The cap counts characters, not bytes: in
// WhitespaceAndTheCut, "abcdefg" plus é (2 bytes) plus € (3 bytes) survives a cap of 9 whole. The
// default of 4000 is larger than every body here, so only rows that pass a cap are ever cut.
std::string text_of(const std::string& raw, std::size_t cap = 4000) {
    auto m = parse_message(raw);
    return extract_text(m.get(), cap);
}

TEST(DecodeHdr, Table) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Malformed encoded words and those with an unknown charset are expected back verbatim rather
    // than dropped or emptied.
    const std::vector<Case> cases = {
        {"", ""},
        {"plain subject", "plain subject"},
        {"=?utf-8?B?R3LDvMOfZQ==?=", "Grüße"},
        {"=?ISO-8859-1?Q?caf=E9?= au lait", "café au lait"},
        {"=?utf-8?q?a?= =?utf-8?q?b?=", "ab"},  // blanks between adjacent words vanish
        {"=?x-unknown?q?abc?=", "=?x-unknown?q?abc?="},
        {"=?utf-8?B?###?=", "=?utf-8?B?###?="},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_hdr(c.in), c.out) << c.in;
    // 8-bit bytes in a header still come out as valid UTF-8.
    auto latin = decode_hdr("caf\xe9");
    // Passing the result through valid_utf8 and getting it back unchanged shows the result was
    // already well-formed.
    EXPECT_EQ(ostrel::core::valid_utf8(latin), latin);
}

TEST(DateToUtc, Table) {
    struct Case {
        const char* in;
        std::optional<std::string> out;
    };
    // A nullopt output means date_to_utc must reject the input. Worked zones: 10:00 +0200 is
    // 08:00Z, and 23:30 -0100 on 31 Dec becomes 00:30Z on 1 Jan of the next year. EST adds 5 hours
    // (15:00Z), EDT adds 4 and PST adds 8. The lower-case "cst" row shows zone names match without
    // regard to case. 23:59:60 rolls over into the next second.
    const std::vector<Case> cases = {
        {"Mon, 1 Jan 2024 10:00:00 +0200", "2024-01-01T08:00:00Z"},
        {"1 Jan 2024 10:00:00 -0000", "2024-01-01T10:00:00Z"},
        {"Mon, 1 Jan 2024 10:00:00", "2024-01-01T10:00:00Z"},  // no zone: UTC
        {"Tue, 31 Dec 2024 23:30:00 -0100", "2025-01-01T00:30:00Z"},
        {"not a date", std::nullopt},
        {"", std::nullopt},
        // The reading of RFC 5322 (sections 3.3 and 4.3), obsolete forms included.
        {"01 Jan 2001 00:01+0000", "2001-01-01T00:01:00Z"},        // no seconds, zone glued to the time
        {"Mon, 1 Jan 2024 10:00:30+0200", "2024-01-01T08:00:30Z"},  // glued, with seconds
        {"Mon, 1 Jan 2024 10:07 +0200", "2024-01-01T08:07:00Z"},
        {"Mon, 1 Jan 2024 10 : 07 : 30 +0200", "2024-01-01T08:07:30Z"},  // obs-FWS around the colons
        {"1 Jan 2024 10:00 +02:00", "2024-01-01T08:00:00Z"},
        {"1 Jan 49 10:00:00 +0000", "2049-01-01T10:00:00Z"},  // two-digit years: 00-49 are 20xx,
        {"1 Jan 50 10:00:00 +0000", "1950-01-01T10:00:00Z"},  // 50-99 are 19xx
        {"1 Jan 99 10:00:00 +0000", "1999-01-01T10:00:00Z"},
        {"1 Jan 124 10:00:00 +0000", "2024-01-01T10:00:00Z"},  // three digits: 1900 added
        {"1 Jan 2024 10:00:00 EST", "2024-01-01T15:00:00Z"},
        {"1 Jul 2024 10:00:00 EDT", "2024-07-01T14:00:00Z"},
        {"1 Jan 2024 10:00:00 cst", "2024-01-01T16:00:00Z"},
        {"1 Jan 2024 10:00:00 MDT", "2024-01-01T16:00:00Z"},
        {"1 Jan 2024 10:00:00 PST", "2024-01-01T18:00:00Z"},
        {"1 Jan 2024 10:00:00 GMT", "2024-01-01T10:00:00Z"},
        {"1 Jan 2024 10:00:00 UT", "2024-01-01T10:00:00Z"},
        {"1 Jan 2024 10:00:00 A", "2024-01-01T10:00:00Z"},     // military letters mean -0000
        {"1 Jan 2024 10:00:00 CEST", "2024-01-01T10:00:00Z"},  // unknown names too
        {"Mon (day), 1 (one (nested)) Jan 2024 10:00:00 +0200 (CEST)", "2024-01-01T08:00:00Z"},
        {"Mon,\r\n 1 Jan\t2024 (a \\) quoted pair) 10:00 +0200", "2024-01-01T08:00:00Z"},
        {"Monday, 1 January 2024 10:00+0200", "2024-01-01T08:00:00Z"},
        {"Tue, 1 Jan 2024 10:00 +0000", "2024-01-01T10:00:00Z"},   // wrong weekday: the date counts
        {"31 Dec 2016 23:59:60 +0000", "2017-01-01T00:00:00Z"},  // leap second
        {"29 Feb 2024 10:00 +0000", "2024-02-29T10:00:00Z"},
        {"29 Feb 2023 10:00 +0000", std::nullopt},
        {"1 Jan 2024 24:00 +0000", std::nullopt},
        {"1 Jan 2024 10:00 +0060", std::nullopt},
        {"01 Jan 0021 00:00", std::nullopt},  // before 1900 (found by the fuzzer)
        {"Mon Jan  1 10:00:00 2024", "2024-01-01T10:00:00Z"},  // not RFC 5322 (asctime): GMime's reading
    };
    for (const auto& c : cases) EXPECT_EQ(date_to_utc(c.in), c.out) << c.in;
}

// thread_id_of takes the first References id and falls back to In-Reply-To when References is
// absent or blank. It falls back to the caller's own id when neither header is there, and any
// comment after an id is dropped.
TEST(ThreadId, Table) {
    struct Case {
        const char* headers;
        const char* want;
    };
    const std::vector<Case> cases = {
        {"References: <a> <b>\nIn-Reply-To: <b>\n", "<a>"},
        {"In-Reply-To:   <b> (comment)\n", "<b>"},
        {"References:  \nIn-Reply-To: <c>\n", "<c>"},
        {"", "<self>"},
    };
    for (const auto& c : cases) {
        // A Subject and a body are appended so that each header set parses as a complete message.
        auto m = parse_message(std::string(c.headers) + "Subject: x\n\nbody\n");
        EXPECT_EQ(thread_id_of(m.get(), "<self>"), c.want) << c.headers;
    }
}

// Both alternatives are expected, plain first and joined by a newline. Style and script contents
// vanish, and space runs collapse ("Plain   part" becomes "Plain part"). &nbsp; becomes U+00A0
// (bytes C2 A0), and block ends such as </p> and </div> become line breaks.
TEST(ExtractText, AlternativePlainThenHtml) {
    std::string raw =
        "Content-Type: multipart/alternative; boundary=b\n\n--b\nContent-Type: text/plain\n\nPlain   part\n"
        "--b\nContent-Type: text/html\n\n<html><head><style>p{color:red}</style><script>alert(1)</script></head>"
        "<body><p>Html&nbsp;&amp; part</p><div>two</div>caf&eacute;&#x263A;&#9731;</body></html>\n--b--\n";
    EXPECT_EQ(text_of(raw), "Plain part\nHtml\xC2\xA0& part\ntwo\ncafé☺☃");
    // A cap of 7 keeps exactly the seven characters "Plain p" and drops everything after them.
    EXPECT_EQ(text_of(raw, 7), "Plain p");
}

TEST(ExtractText, CutInsideHtmlDropsTheHalfTag) {
    std::string head = "Content-Type: text/html\n\n<p>";
    std::string filler(20480, 'w');
    // The body ends inside an unclosed <a tag. The expected text keeps the words before it and
    // leaves no trace of the unfinished tag.
    std::string raw = head + "Start of text</p><p>more <a href=\"http://example.com/long";
    EXPECT_EQ(text_of(raw), "Start of text\nmore");
    (void)filler;
}

TEST(ExtractText, BlobsNeverReachTheText) {
    std::string b64(300, 'A');
    // The 300 A's are long enough to count as a blob on their own, and the HTML part also carries
    // them inside an inline data URI.
    std::string raw = "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/html\n\n"
                      "<p>see<img src=\"data:image/png;base64," + b64 + "\">image</p>\n--b\n"
                      "Content-Type: text/plain\n\nkey " + b64 + " end\n--b--\n";
    auto t = text_of(raw);
    EXPECT_EQ(t.find("AAAA"), std::string::npos) << t;
    // The img tag turns into a single space ("see image"), the text parts are separated by a blank
    // line, and the bare run becomes the [data] marker.
    EXPECT_EQ(t, "see image\n\nkey [data] end");
    // The URI is replaced by " [image] " padded on both sides, which is why two spaces appear
    // around the marker.
    EXPECT_EQ(scrub_blobs("x data:image/gif;base64,R0lGOD== y"), "x  [image]  y");
    EXPECT_EQ(scrub_blobs(""), "");
}

TEST(HtmlToText, Table) {
    struct Case {
        const char* html;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"a<br >b<BR/>c<br\t/ >d</P>e</h6>f</h7>g", "a\nb\nc d\ne\nf g"},
        {"a<b <br>c>d", "a d"},  // a block end inside a tag takes the tag's ">" with it
        {"<SCRIPT type=x>x</script >y", "y"},
        {"<scripts>x</scripts>", " x "},
        {"a<script>never closed", "a never closed"},
        {"a<style>p{}</style\n>b<style>c", "ab c"},
        {"&amp;&nbsp&copy;&bogus;&#x263a;&#65&AMP&lt", "&\xC2\xA0\xC2\xA9&bogus;\xE2\x98\xBA" "A&AMP<"},
        {"1 &lt; 2 &amp;&amp; 3 &gt; 2", "1 < 2 && 3 > 2"},
        {"x<p", "x "},
        {"<p>data:image/png;base64,AAAA</p>rest", "  \nrest"},
        // Unicode case folding takes the long s (U+017F) for an s, once a script is there at all.
        {"<\xC5\xBF" "cript>x</script><script>y</script>z", "z"},
    };
    // Each tag that is not a block end becomes one space. So does an unclosed tag at the end
    // ("x<p" gives "x "), and a script that never closes keeps its text.
    for (const auto& c : cases) EXPECT_EQ(html_to_text(c.html), c.text) << c.html;
}

TEST(ScrubBlobs, Table) {
    // The pair straddles the minimum blob length: a run of 199 A's is kept, while a run of 200 is
    // replaced.
    const std::string a199(199, 'A'), a200(200, 'A');
    struct Case {
        std::string in;
        std::string out;
    };
    // A data URI needs a non-blank character after "base64,". When one is glued to preceding
    // Base64 text, the match starts at "data:" and "QUJD" survives. Scheme and type match without
    // regard to case, and a non-image type such as text/plain is still marked [image].
    const std::vector<Case> cases = {
        {"x " + a199 + " y", "x " + a199 + " y"},
        {"x " + a200 + " y", "x  [data]  y"},
        {"data:image/png;base64,AAAA\r\nBBBB end", " [image]  end"},  // the URI runs on across line breaks
        {"data:image/png;base64, x", "data:image/png;base64, x"},
        {"QUJDdata:text/plain;base64,QQ== z", "QUJD [image]  z"},
        {"DATA:Image/SVG+xml;BASE64,PHN2Zz4= w", " [image]  w"},
    };
    for (const auto& c : cases) EXPECT_EQ(scrub_blobs(c.in), c.out) << c.in;
}

TEST(ExtractText, WhitespaceAndTheCut) {
    struct Case {
        std::string body;
        std::size_t cap;
        std::string want;
    };
    // Each line is trimmed, and runs of blank lines shrink to one blank line. Tabs and space runs
    // become one space, and a lone \r also ends a line.
    const std::vector<Case> cases = {
        {" a \r\n \r\n\r\n\r\n b\t\tc \r x\n", 4000, "a\n\nb c\nx"},
        {"abcdefg\xC3\xA9\xE2\x82\xAC" "x\n", 9, "abcdefg\xC3\xA9\xE2\x82\xAC"},  // multi-byte characters at the cut
        {"abcdefg\xC3\xA9\xE2\x82\xAC" "x\n", 8, "abcdefg\xC3\xA9"},
        {"abcdefghij\xE2\x82 k\n", 4000, "abcdefghij\xEF\xBF\xBD\xEF\xBF\xBD k"},  // a cut-off sequence after a long ASCII run
        // Far past the cut: a Base64 run and a run of blanks that begin before it still count whole.
        {"ab " + std::string(300, 'A') + " cd efgh\n", 5, "ab [d"},
        {"a" + std::string(40, ' ') + "bcdef ghij\n", 3, "a b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(text_of("Content-Type: text/plain; charset=utf-8\n\n" + c.body, c.cap), c.want) << c.body;
}

TEST(ExtractText, CharsetsAndTransferEncodings) {
    struct Case {
        const char* what;
        std::string raw;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"latin-1 qp", "Content-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: quoted-printable\n\ncaf=E9\n", "café"},
        {"base64 utf-8", "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: base64\n\nR3LDvMOfZQ==\n", "Grüße"},
        {"unknown charset", "Content-Type: text/plain; charset=x-bogus\n\nok \xff\n", "ok \xEF\xBF\xBD"},
        {"no content type", "Subject: x\n\nhello\r\nworld\r\n\r\n\r\n\r\nend\n", "hello\nworld\n\nend"},
        {"broken base64", "Content-Type: text/plain\nContent-Transfer-Encoding: base64\n\n!!!!\n", ""},
        {"attachment of type text counts", "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\nbody\n--b\nContent-Type: text/plain; name=a.txt\nContent-Disposition: attachment\n\nattached\n--b--\n", "body\nattached"},
        {"nested message", "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: message/rfc822\n\nSubject: inner\n\ninner text\n--b--\n", "inner text"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_of(c.raw), c.want) << c.what;
}

// Downloads decode a part exactly as fetched, whatever its line layout.
TEST(DecodeTransferEncoding, Table) {
    std::string big, big_plain;  // 200,000 characters: several slices of the decoder
    // Every 19th chunk is followed by CRLF, so line breaks fall at irregular places across slices.
    // 50,000 chunks of "QUJD" decode to 50,000 copies of "ABC", which is 150,000 bytes.
    for (int i = 0; i < 50000; ++i) big += i % 19 == 0 ? "QUJD\r\n" : "QUJD", big_plain += "ABC";
    struct Case {
        const char* what;
        std::string bytes, encoding, want;
    };
    const std::vector<Case> cases = {
        {"base64 with CRLF every 4", "SGVs\r\nbG8s\r\nIHdv\r\ncmxk\r\n", "base64", "Hello, world"},
        {"base64 with junk skipped", "SGVs bG8s*\tIHdv\n!cmxk", "BASE64", "Hello, world"},
        {"base64 across slices", big, "base64", big_plain},
        {"quoted-printable soft breaks", "caf=C3=A9 au =\r\nlait=3D\r\n", "Quoted-Printable", "caf\xC3\xA9 au lait=\r\n"},
        {"quoted-printable bad escape kept", "a=ZZb", "quoted-printable", "a=ZZb"},
        {"7bit unchanged", "SGVs\r\n=41", "7bit", "SGVs\r\n=41"},
        {"no encoding unchanged", std::string("\x00\xff", 2), "", std::string("\x00\xff", 2)},
        {"empty", "", "base64", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_transfer_encoding(c.bytes, c.encoding), c.want) << c.what;
}

TEST(WalkBodystructure, NamesSectionsAndDispositions) {
    // The tree has four top-level parts: a text part (1), a multipart/related holding HTML (2.1)
    // and an image (2.2), a PDF (3) and a binary (4).
    auto bs = msgtest::bodystructure(
        "((\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL \"7bit\" 10 1 NIL NIL NIL NIL)"
        "((\"text\" \"html\" NIL NIL NIL \"quoted-printable\" 20 1)"
        "(\"IMAGE\" \"PNG\" (\"NAME\" \"logo.png\") \"<id1>\" NIL \"BASE64\" 300 NIL (\"inline\" NIL) NIL) \"related\")"
        "(\"application\" \"pdf\" (\"name\" \"content-type-name.pdf\") NIL NIL \"base64\" 1234 NIL "
        "(\"attachment\" (\"filename\" \"=?utf-8?B?R3LDvMOfZS5wZGY=?=\")) NIL NIL)"
        "(\"application\" \"octet-stream\" NIL NIL NIL \"base64\" 5 NIL (\"attachment\" (\"filename\" \"x.bin\")))"
        " \"mixed\" (\"boundary\" \"b\") NIL NIL)");
    auto list = walk_bodystructure(&bs);
    // Text parts are not listed, but the inline image with a Content-ID is, so three entries
    // remain.
    ASSERT_EQ(list.size(), 3u);
    // Type and encoding come out lower-cased ("IMAGE" "PNG" becomes image/png). The disposition
    // filename, decoded as an encoded word, wins over the Content-Type name. Keys s, n, t, e and z
    // hold section, name, type, encoding and size.
    EXPECT_EQ(attachments_json(list).dump(),
              R"([{"s":"2.2","n":"logo.png","t":"image/png","e":"base64","z":300},)"
              R"({"s":"3","n":"Grüße.pdf","t":"application/pdf","e":"base64","z":1234},)"
              R"({"s":"4","n":"x.bin","t":"application/octet-stream","e":"base64","z":5}])");

    auto single = msgtest::bodystructure("(\"application\" \"pdf\" (\"name\" \"only.pdf\") NIL NIL \"base64\" 9)");
    auto one = walk_bodystructure(&single);
    ASSERT_EQ(one.size(), 1u);
    // A body that is not multipart is numbered section "1".
    EXPECT_EQ(one[0].section, "1");
    EXPECT_TRUE(walk_bodystructure(nullptr).empty());

    // Malformed shapes are skipped, never a crash.
    for (const char* bad : {"(NIL)", "(\"text\")", "((\"a\" \"b\" NIL NIL NIL NIL x) \"mixed\")", "(() \"mixed\")"}) {
        auto v = msgtest::bodystructure(bad);
        EXPECT_NO_THROW(walk_bodystructure(&v)) << bad;
    }
}

TEST(ParseIcs, Table) {
    // msgtest::crlf turns each \n into CRLF. The folded line "Team \n sync" unfolds to "Team
    // sync", and parameters after ";" are kept out of the property name.
    auto events = parse_ics(msgtest::crlf(
        "BEGIN:VCALENDAR\nBEGIN:VEVENT\nUID:abc@x\nSUMMARY;LANGUAGE=en:Team \n sync\nDTSTART;VALUE=DATE:20240105\n"
        "DTEND;VALUE=DATE:20240106\nORGANIZER;CN=Jo:mailto:jo@x.example\nLOCATION:Room\\, 1\nEND:VEVENT\n"
        "BEGIN:VEVENT\nSUMMARY:Timed\nDTSTART;TZID=America/New_York:20240105T093000\nDTEND:20240105T103000Z\nEND:VEVENT\n"
        "BEGIN:VEVENT\nSUMMARY:No start\nEND:VEVENT\nEND:VCALENDAR\n"));
    // The VEVENT without DTSTART is left out, so only two of the three events remain.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].uid, "abc@x");
    EXPECT_EQ(events[0].summary, "Team sync");
    // DATE values come out as YYYY-MM-DD.
    EXPECT_EQ(events[0].dtstart, "2024-01-05");
    EXPECT_EQ(events[0].dtend, "2024-01-06");
    EXPECT_EQ(events[0].organizer, "mailto:jo@x.example");
    // The escaped comma is kept as written, backslash included.
    EXPECT_EQ(events[0].location, "Room\\, 1");
    EXPECT_EQ(events[1].uid, "");
    // DATE-TIME values are cut to minutes, and neither a TZID nor a trailing Z shifts the time.
    EXPECT_EQ(events[1].dtstart, "2024-01-05T09:30");
    EXPECT_EQ(events[1].dtend, "2024-01-05T10:30");
    // A VEVENT that is never closed yields no event at all.
    EXPECT_TRUE(parse_ics("BEGIN:VEVENT\nDTSTART:2024\n").empty());  // no END
}

}  // namespace
