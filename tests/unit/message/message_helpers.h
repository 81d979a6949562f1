// Building test messages and body structures.
#pragma once

#include <string>

#include "mail/imap/reader.h"
#include "mail/imap/value.h"

namespace msgtest {

// A BODYSTRUCTURE as the server writes it, parsed by the IMAP client.
inline ostrel::imap::Value bodystructure(const std::string& text) {
    ostrel::imap::ResponseReader reader;
    reader.feed("* 1 FETCH (UID 1 BODYSTRUCTURE " + text + ")\r\n");
    auto raw = reader.next();
    if (!raw.ok() || !raw.value()) throw std::runtime_error("bad test structure");
    auto resp = ostrel::imap::parse_response(std::move(*raw.value()));
    if (!resp.ok()) throw std::runtime_error("bad test structure: " + resp.error().text);
    const auto& items = resp.value().values.at(0).items;
    for (std::size_t i = 0; i + 1 < items.size(); i += 2)
        if (items[i].is_atom("BODYSTRUCTURE")) return items[i + 1];
    throw std::runtime_error("no BODYSTRUCTURE");
}

inline std::string crlf(const std::string& lf) {
    std::string out;
    for (char c : lf) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

}  // namespace msgtest
