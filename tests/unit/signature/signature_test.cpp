// Signatures: cleaning, storage slots and the size limit, the text rendering,
// and the MIME content of outgoing messages.
#include <gmock/gmock.h>

#include <set>

#include "../core/core_fixture.h"
#include "core/store.h"
#include "mail/message/gmime.h"
#include "mail/signature/signature.h"
#include "mime_shape.h"

namespace {
using namespace ostrel;
using signature::sanitize;
using signature::to_text;

// 1x1 PNG and GIF, as a browser editor embeds them.
const std::string kPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";
const std::string kGif = "R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7";

struct Case {
    std::string in, out;
};

// Whole script, style, iframe, object, embed and form elements go in any case and across lines, as
// do meta and link tags and on-event attributes. javascript: links, quoted or not and after
// blanks, become # in double quotes. https, mailto and data: images stay, the result is trimmed,
// and a tag put together by a removal, as in the last two cases, is removed too.
TEST(Sanitize, RemovesWhatCanRunAndKeepsTheRest) {
    const std::vector<Case> cases = {
        {"<p>Hi</p><script>alert(1)</script>", "<p>Hi</p>"},
        {"a<SCRIPT type=x>\nbad()\n</ScRiPt>b", "ab"},  // any case, across lines
        {"a<style>p{}</style><iframe src=x></iframe><object></object><embed></embed><form><input></form>b",
         "ab"},
        // No closing tag: only the opening tag goes (step two), the text stays.
        {"a<script src=x>text", "atext"},
        {"<meta http-equiv=refresh><link rel=x href=y>x", "x"},
        {"</script>left", "</script>left"},  // stray closing tags are not matched
        {"<a href=\"x\" onclick=\"go()\">x</a>", "<a href=\"x\">x</a>"},
        {"<img src=a.png onerror='x()' onload=y()>", "<img src=a.png>"},
        {"<a href=\"  javascript:alert(1)\">x</a>", "<a href=\"#\">x</a>"},
        {"<a HREF='JavaScript:void(0)'>x</a>", "<a HREF=\"#\">x</a>"},
        {"<a href=javascript:alert(1)>x</a>", "<a href=\"#\">x</a>"},  // unquoted too
        {"<img src=\"https://x.example/logo.png\" alt=\"Logo\">",
         "<img src=\"https://x.example/logo.png\" alt=\"Logo\">"},
        {"<img src=\"data:image/png;base64," + kPng + "\">",
         "<img src=\"data:image/png;base64," + kPng + "\">"},
        {"<b>Jane</b> <a href=\"mailto:j@x.example\">mail</a>",
         "<b>Jane</b> <a href=\"mailto:j@x.example\">mail</a>"},
        {"  \n<p>x</p>\n ", "<p>x</p>"},
        // The nearest closing tag ends the element; a later one of another name does not matter.
        {"<style><script></style>x</script>y", "x</script>y"},
        // Removing one tag must not leave another one put together.
        {"<scr<script></script>ipt>alert(1)</script>ok", "alert(1)</script>ok"},
        {"<a o<script></script>nclick=\"x()\">a</a>", "<a>a</a>"},
    };
    for (const Case& c : cases) EXPECT_EQ(sanitize(c.in), c.out) << c.in;
}

// Each of the twelve layers rebuilds <script once its inner pair is removed; the output must hold
// no <script and be left unchanged by a second sanitize.
TEST(Sanitize, NestedReassemblyBeyondAFewPassesLosesItsMarkup) {
    std::string evil = "alert(1)";
    for (int i = 0; i < 12; ++i)
        evil = "<scr" + std::string("<script></script>") + "ipt>" + evil + "</script>";
    std::string out = sanitize(evil);
    EXPECT_EQ(out.find("<script"), std::string::npos);
    EXPECT_EQ(sanitize(out), out);
}

TEST(Sanitize, ManyUnclosedOpenersStayFast) {
    std::string evil;
    // That is 1.5 million bytes with 200000 openers, so a rescan from each opener would be
    // quadratic.
    for (int i = 0; i < 100000; ++i) evil += "<script<style x";
    EXPECT_EQ(sanitize(evil), evil);  // no ">" anywhere: nothing to remove, and no rescan per opener
    EXPECT_EQ(sanitize(evil + "></style>"), "<script");  // the first <style> runs to the end
}

// Block ends and br become line breaks, an image becomes [alt], entities are decoded (&nbsp; to
// U+00A0, not a plain space), and runs of breaks shrink to one blank line.
TEST(ToText, RendersBlocksImagesAndReferences) {
    const std::vector<Case> cases = {
        {"<p>Jane</p><p>CEO</p>", "Jane\nCEO"},
        {"<div>A<br>B<br/>C<BR />D</div>", "A\nB\nC\nD"},
        {"<img src=\"cid:x\" alt=\"Logo\"> <img alt='Two words' src=x>", "[Logo] [Two words]"},
        {"<img src=\"x\" alt=\"\">x", "x"},  // an empty alt is just a tag
        {"<h2>T</h2><ul><li>a</li><li>b</li></ul>", "T\na\nb"},
        {"Tom &amp; Jerry &lt;3 &#233;&#x41;&nbsp;!", "Tom & Jerry <3 éA\u00a0!"},
        {"a<br><br><br><br>b", "a\n\nb"},
    };
    for (const Case& c : cases) EXPECT_EQ(to_text(c.in), c.out) << c.in;
}

// Whitespace is skipped anywhere. The rest must be a whole number of 4-character groups, with =
// only as the last one or two characters and nothing outside the alphabet. Empty input decodes to
// empty.
TEST(Base64, StrictAboutLengthAndPadding) {
    EXPECT_EQ(signature::decode_base64("QQ=="), "A");
    EXPECT_EQ(signature::decode_base64("QUI=\n"), "AB");
    EXPECT_EQ(signature::decode_base64("QU JD"), "ABC");
    EXPECT_EQ(signature::decode_base64(""), "");
    for (const char* bad : {"QQ", "QQ=", "Q", "QQ==QQ==", "Q===", "QU*D"})
        EXPECT_EQ(signature::decode_base64(bad), std::nullopt) << bad;
}

// Both quote styles, uppercase IMG, SRC, DATA and BASE64, and a newline inside the data are
// accepted; the https image is left as it is.
TEST(ExtractImages, EachDataUriBecomesAUniqueCid) {
    std::string html = "<img src=\"data:image/png;base64," + kPng + "\"><IMG SRC='DATA:image/gif;BASE64,\n" +
                       kGif + "'><img src=\"https://x.example/a.png\">";
    auto r = signature::extract_images(html);
    ASSERT_EQ(r.images.size(), 2u);
    EXPECT_NE(r.images[0].content_id, r.images[1].content_id);
    EXPECT_EQ(r.images[0].content_type, "image/png");
    EXPECT_EQ(r.images[1].content_type, "image/gif");
    EXPECT_EQ(r.images[0].data.substr(1, 3), "PNG");
    EXPECT_EQ(r.images[1].data.substr(0, 6), "GIF89a");
    for (const auto& img : r.images) {
        EXPECT_THAT(img.content_id, ::testing::MatchesRegex("<.+@ostrel\\.local>"));
        // The Content-ID has angle brackets, but the src must name it without them after cid:.
        std::string cid = img.content_id.substr(1, img.content_id.size() - 2);
        EXPECT_NE(r.html.find("src=\"cid:" + cid + "\""), std::string::npos);
    }
    // No inline data is left in the rewritten html.
    EXPECT_EQ(r.html.find("base64"), std::string::npos);
    EXPECT_NE(r.html.find("https://x.example/a.png"), std::string::npos);
}

TEST(ExtractImages, DamagedDataFails) {
    std::string cut = kPng.substr(0, kPng.size() - 3);  // cut off: wrong padding
    // An image that will not decode throws instead of being dropped or kept broken.
    EXPECT_THROW(signature::extract_images("<img src=\"data:image/png;base64," + cut + "\">"),
                 signature::SignatureError);
    // Mismatched quotes are not a data URI at all: left alone.
    auto r = signature::extract_images("<img src=\"data:image/png;base64," + kPng + "'>");
    EXPECT_TRUE(r.images.empty());
}

// set_enabled rewrites settings.yaml to switch signature.enabled; has_row tells whether the meta
// table holds exactly one row for a key.
class SignatureStore : public coretest::CoreTest {
  protected:
    sql::Db conn;
    void SetUp() override {
        CoreTest::SetUp();
        conn = core::db();
    }
    void set_enabled(bool on) {
        testsupport::write_file(root() / "config/settings.yaml",
                                std::string("signature:\n  enabled: ") + (on ? "true" : "false") + "\n");
    }
    bool has_row(const std::string& key) {
        return conn.query_int("SELECT COUNT(*) FROM meta WHERE key = ?", key).value_or(0) == 1;
    }
};

// Slots are meta keys made of sig: plus the account, or sig:default. for_account tries the
// account's slot, then the default, then returns empty, and save cleans the HTML first.
TEST_F(SignatureStore, SlotsKeysAndFallback) {
    EXPECT_EQ(signature::key(std::nullopt), "sig:default");
    EXPECT_EQ(signature::key("work_mail_com"), "sig:work_mail_com");
    EXPECT_EQ(signature::for_account(conn, "work"), "");
    ASSERT_TRUE(signature::save(conn, std::nullopt, "<p>Default</p>").ok);
    EXPECT_EQ(signature::for_account(conn, "work"), "<p>Default</p>");
    ASSERT_TRUE(signature::save(conn, "work", "<p>Work <script>x</script></p>").ok);
    EXPECT_EQ(signature::get(conn, "work"), "<p>Work </p>");
    EXPECT_EQ(signature::for_account(conn, "work"), "<p>Work </p>");
    EXPECT_EQ(signature::for_account(conn, "home"), "<p>Default</p>");
    // A blank override empties the slot: back to the default.
    ASSERT_TRUE(signature::save(conn, "work", "<p>&nbsp;</p>\n").ok);
    EXPECT_FALSE(has_row("sig:work"));
    EXPECT_EQ(signature::for_account(conn, "work"), "<p>Default</p>");
    // A single image is not blank.
    ASSERT_TRUE(signature::save(conn, "work", "<img src=\"data:image/gif;base64," + kGif + "\">").ok);
    EXPECT_TRUE(has_row("sig:work"));
    // Turning signatures off hides them from for_account but keeps the stored rows.
    set_enabled(false);
    EXPECT_EQ(signature::for_account(conn, "work"), "");
    EXPECT_TRUE(has_row("sig:work"));
}

TEST_F(SignatureStore, SizeLimitCountsUtf8BytesAfterCleaning) {
    ASSERT_TRUE(signature::save(conn, std::nullopt, "<p>old</p>").ok);
    // "é" is two bytes; the script is removed before counting.
    std::string exact = "<p>" + std::string(signature::MAX_SIG_BYTES - 9, 'x') + "é</p>";
    ASSERT_EQ(exact.size(), signature::MAX_SIG_BYTES);
    // The script adds bytes only before cleaning, so the stored text is exactly at the limit and
    // accepted.
    EXPECT_TRUE(signature::save(conn, std::nullopt, exact + "<script>padding</script>").ok);
    EXPECT_EQ(signature::get(conn, std::nullopt), exact);

    ASSERT_TRUE(signature::save(conn, std::nullopt, "<p>old</p>").ok);
    // <p>x plus exact from its fourth byte on is MAX_SIG_BYTES + 1 bytes; the save fails and the
    // old signature stays.
    auto r = signature::save(conn, std::nullopt, "<p>x" + exact.substr(3));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "signature too large — use a smaller image");
    EXPECT_EQ(signature::get(conn, std::nullopt), "<p>old</p>");
}

// Drops CR so bodies compare the same whether the wire used CRLF or LF.
std::string no_cr(std::string s) {
    std::erase(s, '\r');
    return s;
}

// set_body on a fresh message, sent through the wire form and parsed back.
class SetBody : public SignatureStore {
  protected:
    // account defaults to work, so the work slot applies when set, and the default otherwise.
    mail::GPtr<GMimeMessage> build(sql::Db* c, const std::string& body, const std::string& account = "work") {
        auto m = mail::new_message();
        signature::set_body(m.get(), c, account, body);
        return mail::parse_message(mail::to_wire(GMIME_OBJECT(m.get())));
    }
};

TEST_F(SetBody, PlainTextAloneWithoutASignature) {
    auto m = build(&conn, "Hello\nthere é");
    EXPECT_EQ(mimetest::shape(m.get()), "text/plain");
    EXPECT_EQ(no_cr(mimetest::leaf(m.get(), 0)), "Hello\nthere é");
    // The single part declares utf-8, which the é needs.
    EXPECT_EQ(mail::content_type_param(g_mime_message_get_mime_part(m.get()), "charset"), "utf-8");

    ASSERT_TRUE(signature::save(conn, std::nullopt, "<p>Jane</p>").ok);
    EXPECT_EQ(mimetest::shape(build(nullptr, "x").get()), "text/plain");  // no connection: no signature
    set_enabled(false);
    EXPECT_EQ(mimetest::shape(build(&conn, "x").get()), "text/plain");
}

// The plain part gets a blank line, then -- and the signature as text. The HTML part escapes the
// body, turns newlines into <br>, wraps it in a styled div and appends the stored signature
// unchanged in an ostrel-signature div.
TEST_F(SetBody, AlternativeWithTheSignatureInBothParts) {
    ASSERT_TRUE(signature::save(conn, "work", "<p>Jane</p><p>CEO &amp; founder</p>").ok);
    auto m = build(&conn, "Dear <Bob> & \"co\",\nthanks");
    EXPECT_EQ(mimetest::shape(m.get()), "multipart/alternative[text/plain,text/html]");
    EXPECT_EQ(no_cr(mimetest::leaf(m.get(), 0)), "Dear <Bob> & \"co\",\nthanks\n\n-- \nJane\nCEO & founder");
    EXPECT_EQ(no_cr(mimetest::leaf(m.get(), 1)),
              "<html><body><div style=\"font-family:Arial,Helvetica,sans-serif;font-size:14px\">"
              "Dear &lt;Bob&gt; &amp; &quot;co&quot;,<br>\nthanks</div><br>"
              "<div class=\"ostrel-signature\"><p>Jane</p><p>CEO &amp; founder</p></div></body></html>");
}

// Data-URI images move out of the HTML into a multipart/related beside it, each inline with its
// own Content-ID; the plain text shows [Logo] for the image with alt text and nothing for the
// other.
TEST_F(SetBody, DataUriImagesBecomeRelatedInlineParts) {
    ASSERT_TRUE(signature::save(conn, std::nullopt,
                                "<p>Jane</p><img alt=\"Logo\" src=\"data:image/png;base64," + kPng +
                                    "\"><img src='data:image/gif;base64," + kGif + "'>")
                    .ok);
    auto m = build(&conn, "Body");
    ASSERT_EQ(mimetest::shape(m.get()),
              "multipart/alternative[text/plain,multipart/related[text/html,image/png,image/gif]]");
    std::string plain = mimetest::leaf(m.get(), 0);
    EXPECT_EQ(no_cr(plain), "Body\n\n-- \nJane\n[Logo]");
    std::string html = mimetest::leaf(m.get(), 1);
    std::set<std::string> ids;
    // Leaves 2 and 3 are the images, after text/plain (0) and text/html (1) in depth-first order.
    for (int i : {2, 3}) {
        GMimePart* img = mimetest::leaf_part(m.get(), i);
        const char* cid = g_mime_object_get_content_id(GMIME_OBJECT(img));
        ASSERT_NE(cid, nullptr);
        ids.insert(cid);
        EXPECT_NE(html.find("src=\"cid:" + std::string(cid) + "\""), std::string::npos) << html;
        EXPECT_EQ(std::string(g_mime_object_get_disposition(GMIME_OBJECT(img))), "inline");
    }
    EXPECT_EQ(ids.size(), 2u);
    EXPECT_EQ(mimetest::leaf(m.get(), 3).substr(0, 6), "GIF89a");
    EXPECT_EQ(html.find("base64"), std::string::npos);
}

// The damaged image makes set_body throw while the message still has no MIME part, so the image is
// checked before anything is set.
TEST_F(SetBody, DamagedImageFailsBeforeTheMessageIsTouched) {
    ASSERT_TRUE(signature::save(conn, std::nullopt, "<img src=\"data:image/png;base64,iVBORw0KGgo=A\">").ok);
    auto m = mail::new_message();
    EXPECT_THROW(signature::set_body(m.get(), &conn, "work", "Body"), signature::SignatureError);
    EXPECT_EQ(g_mime_message_get_mime_part(m.get()), nullptr);
}

}  // namespace
