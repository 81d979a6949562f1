/*
 * Reads fields from an IMAP ENVELOPE list by position: date at 0, subject at 1 and the From
 * address list at 2. env_addr builds a lowercased mailbox@host and a display name from the first
 * From address. env_subject decodes encoded words, and env_date turns the date into UTC text.
 */
#include "hygiene/envelope.h"

#include "core/text.h"
#include "mail/message/gmime.h"
#include "mail/message/store.h"

namespace ostrel::hygiene {
namespace {

// envelope = (date subject from sender reply-to to cc bcc in-reply-to message-id)
enum EnvelopeField { kDate = 0, kSubject = 1, kFrom = 2 };

// nullopt when the position is absent or holds no string value.
std::optional<std::string> text_at(const imap::Value& envelope, std::size_t index) {
    const imap::Value* v = envelope.at(index);
    if (!v) return std::nullopt;
    auto s = v->str();
    if (!s) return std::nullopt;
    return std::string(*s);
}

}  // namespace

std::pair<std::string, std::string> env_addr(const imap::Value& envelope) {
    const imap::Value* from = envelope.at(kFrom);
    if (!from || !from->is_list() || from->items.empty()) return {};
    // address = (name adl mailbox host)
    const imap::Value& first = from->items.front();
    auto part = [&](std::size_t i) -> std::string {
        const imap::Value* v = first.at(i);
        auto s = v ? v->str() : std::nullopt;
        return s ? core::valid_utf8(*s) : std::string();
    };
    std::string name = part(0), mailbox = part(2), host = part(3);
    // The address stays empty unless both mailbox and host are present, but the name is returned
    // even then.
    std::string addr = (!mailbox.empty() && !host.empty()) ? core::to_lower(mailbox + "@" + host) : std::string();
    return {addr, name};
}

std::optional<std::string> env_subject(const imap::Value& envelope) {
    auto s = text_at(envelope, kSubject);
    if (!s) return std::nullopt;
    return core::valid_utf8(mail::decode_words(*s));
}

std::optional<std::string> env_date(const imap::Value& envelope) {
    auto s = text_at(envelope, kDate);
    if (!s) return std::nullopt;
    return mail::date_to_utc(*s);
}

}  // namespace ostrel::hygiene
