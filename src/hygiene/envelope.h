// What the hygiene jobs read of a message without downloading it: the
// sender, subject and date of an IMAP ENVELOPE.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "mail/imap/value.h"

namespace ostrel::hygiene {

// (address, name) of the first From address: mailbox "@" host, lower-cased,
// when both parts are present (else ""); the display name as UTF-8.
std::pair<std::string, std::string> env_addr(const imap::Value& envelope);

// The envelope's subject with encoded words decoded, as valid UTF-8; nothing
// when the envelope has none.
std::optional<std::string> env_subject(const imap::Value& envelope);

// The envelope's date in the store's timestamp form, or nothing.
std::optional<std::string> env_date(const imap::Value& envelope);

}  // namespace ostrel::hygiene
