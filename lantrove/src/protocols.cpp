/*
 * Small text helpers that split and rejoin space-separated protocol commands, plus two factories
 * that pick the IMAP, POP or SMTP client or server connection class from the pair's proxy type.
 */
#include "protocols.h"

namespace lantrove {

// Empty pieces are kept: "a  b" gives "a", "", "b". A trailing space gives a final empty piece,
// and an empty text gives one empty piece.
std::vector<std::string> split_spaces(const std::string& text) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find(' ', start)) != std::string::npos; start = end + 1)
        pieces.push_back(text.substr(start, end - start));
    pieces.push_back(text.substr(start));
    return pieces;
}

// Joins the half-open range [from, to), clamped to the vector's size, with single spaces. From 1
// to 3 over "a","b","c","d" gives "b c".
std::string join_spaces(const std::vector<std::string>& pieces, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to && i < pieces.size(); ++i) {
        if (i > from) out.push_back(' ');
        out += pieces[i];
    }
    return out;
}

std::shared_ptr<OAuth2ClientConnection> make_client_connection(SocketMap* map, const PairSettings& settings,
                                                               std::shared_ptr<ListenerLink> parent) {
    switch (settings.proxy_type) {
        case ProxyType::IMAP: return std::make_shared<IMAPOAuth2ClientConnection>(map, settings, std::move(parent));
        case ProxyType::POP: return std::make_shared<POPOAuth2ClientConnection>(map, settings, std::move(parent));
        case ProxyType::SMTP: return std::make_shared<SMTPOAuth2ClientConnection>(map, settings, std::move(parent));
    }
    // Reached only for a proxy type outside the three cases, and callers then get null.
    return nullptr;
}

std::shared_ptr<OAuth2ServerConnection> make_server_connection(SocketMap* map, const PairSettings& settings) {
    switch (settings.proxy_type) {
        case ProxyType::IMAP: return std::make_shared<IMAPOAuth2ServerConnection>(map, settings);
        case ProxyType::POP: return std::make_shared<POPOAuth2ServerConnection>(map, settings);
        case ProxyType::SMTP: return std::make_shared<SMTPOAuth2ServerConnection>(map, settings);
    }
    return nullptr;
}

}  // namespace lantrove
