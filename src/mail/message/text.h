// Readable text out of mail: header decoding, HTML to text, the bounded text
// that is stored (encrypted) and read by the model, and the thread key.
#pragma once

#include <gmime/gmime.h>

#include <string>
#include <string_view>

namespace ostrel::mail {

// RFC 2047 words decoded; "" for ""; the value itself when decoding fails.
std::string decode_hdr(std::string_view value);

// Data URIs -> " [image] ", runs of 200+ Base64 characters -> " [data] ".
std::string scrub_blobs(std::string_view text);

// HTML to text: scripts and styles dropped, data URIs blanked, block ends as
// line breaks, tags blanked, a cut-off tag at the end dropped, character
// references decoded.
std::string html_to_text(std::string_view html);
std::string html_unescape(std::string_view text);

// Text of every text/plain and text/html part, depth first, normalised and
// cut to cap characters.
std::string extract_text(GMimeMessage* message, std::size_t cap);

// First token of References, else of In-Reply-To, else message_id.
std::string thread_id_of(GMimeMessage* message, const std::string& message_id);

}  // namespace ostrel::mail
