// E-mail signatures: one default and optional per-account overrides, kept as
// cleaned HTML in the store's meta table ("sig:default", "sig:<account>"),
// and the content of every outgoing message: plain text alone, or plain text
// plus an HTML alternative carrying the signature, its data-URI images turned
// into inline parts (mail clients refuse to show data-URI images).
#pragma once

#include <gmime/gmime.h>

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite.h"

namespace ostrel::signature {

// The largest cleaned signature, in UTF-8 bytes (images included as data URIs).
inline constexpr std::size_t MAX_SIG_BYTES = 1'500'000;
inline constexpr std::string_view kTooLarge = "signature too large — use a smaller image";
inline constexpr std::string_view kHtmlBodyStyle = "font-family:Arial,Helvetica,sans-serif;font-size:14px";
inline constexpr std::string_view kSignatureClass = "ostrel-signature";
// Right-hand side of the content ids of inline images.
inline constexpr std::string_view kContentIdDomain = "ostrel.local";

// A signature image whose Base64 data does not decode. Raised by set_body
// before anything is sent; the caller reports it (it is not a result value).
class SignatureError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Answer of save(): ok, or not ok with `error` (kTooLarge).
struct SaveResult {
    bool ok = true;
    std::string error;
};

// "sig:<name>", or "sig:default" without a name.
std::string key(std::optional<std::string_view> account);
// signature.enabled, read afresh.
bool enabled();
// Exactly that slot's HTML, or "".
std::string get(sql::Db& conn, std::optional<std::string_view> account);
// What sending uses: "" when disabled; else the account's override when not
// empty; else the default (possibly "").
std::string for_account(sql::Db& conn, std::string_view account);

// Drops scripts, styles, frames, objects, embeds, forms, meta and link tags,
// event-handler attributes and javascript: addresses; keeps all else.
std::string sanitize(std::string_view html);
// Cleans and stores; a blank signature empties the slot.
SaveResult save(sql::Db& conn, std::optional<std::string_view> account, std::string_view html);
// A plain-text rendering: block ends as line breaks, images as "[alt]".
std::string to_text(std::string_view html);

struct InlineImage {
    std::string content_id;    // "<unique@ostrel.local>"
    std::string content_type;  // as written in the data URI, e.g. "image/png"
    std::string data;          // decoded bytes
};
struct HtmlWithImages {
    std::string html;  // every data URI replaced by src="cid:..."
    std::vector<InlineImage> images;
};
// Replaces each data-URI image by a cid: reference. Throws SignatureError
// when an image's Base64 does not decode.
HtmlWithImages extract_images(std::string_view html);

// Strict Base64 (standard alphabet, white space ignored, padding required).
std::optional<std::string> decode_base64(std::string_view text);

// Fills the content of a message that has none yet (before attachments):
// text/plain alone without a signature; else multipart/alternative of
// text/plain and text/html (multipart/related when the signature has
// images). No connection: no signature. Throws SignatureError.
void set_body(GMimeMessage* message, sql::Db* conn, std::string_view account, std::string_view body);

}  // namespace ostrel::signature
