// Everything store_message does with the raw bytes of a message, minus the
// database: MIME parsing, header decoding, addresses, dates, text extraction,
// the thread key, invitations.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/text.h"
#include "mail/message/gmime.h"
#include "mail/message/ics.h"
#include "mail/message/store.h"
#include "mail/message/text.h"

using namespace ostrel::mail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view raw(reinterpret_cast<const char*>(data), size);
    // A null result leaves obj null, and every call below is still exercised with it.
    auto message = parse_message(raw);
    GMimeObject* obj = message ? GMIME_OBJECT(message.get()) : nullptr;
    for (const char* h : {"From", "To", "Subject", "Date", "Message-ID"}) {
        auto v = header(obj, h);
        if (!v) continue;
        auto decoded = decode_hdr(*v);
        // Decoded headers must already be valid UTF-8; valid_utf8 must return them unchanged.
        if (ostrel::core::valid_utf8(decoded) != decoded) __builtin_trap();
        parse_addresses(decoded);
        date_to_utc(*v);
    }
    // The cap counts UTF-8 characters, checked with utf8_length.
    auto text = extract_text(message.get(), 4000);
    if (ostrel::core::utf8_length(text) > 4000) __builtin_trap();
    if (message) thread_id_of(message.get(), "<id>");
    // Only text/calendar parts with decodable content reach parse_ics.
    walk_parts(obj ? g_mime_message_get_mime_part(message.get()) : nullptr, [](GMimePart* part) {
        if (content_type_of(GMIME_OBJECT(part)) == "text/calendar")
            if (auto bytes = decoded_content(part)) parse_ics(*bytes);
        return true;
    });
    // The raw bytes also go straight to these readers, bypassing MIME parsing.
    parse_ics(raw);
    scrub_blobs(raw);
    html_to_text(raw);
    return 0;
}
