/*
 * Splits an address into scheme, netloc, path, query and fragment by scanning characters. It then
 * takes host and port out of a netloc and percent-decodes text and query strings. split's netloc
 * feeds host_port, and its query feeds parse_query, which runs unquote on each name and value.
 */
#include "url.h"

#include <charconv>

namespace lantrove::url {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

Parts split(std::string_view address) {
    Parts parts;
    std::string_view rest = address;
    const auto colon = rest.find(':');
    // A scheme needs at least one character before the colon: a letter first, then letters,
    // digits, '+', '-' or '.'. Otherwise nothing is taken and the colon stays in the path, so
    // "Mailto:x" gives "mailto" while "1a:x" gives no scheme.
    if (colon != std::string_view::npos && colon > 0) {
        bool valid = true;
        for (std::size_t i = 0; i < colon; ++i) {
            const char c = rest[i];
            const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            if (!(alpha || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))))
                valid = false;
        }
        if (valid) {
            for (std::size_t i = 0; i < colon; ++i) {
                char c = rest[i];
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
                parts.scheme += c;
            }
            rest.remove_prefix(colon + 1);
        }
    }
    // The netloc runs up to the first '/', '?' or '#'; with none of them, nothing is left after
    // it.
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const auto end = rest.find_first_of("/?#");
        parts.netloc = std::string(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    }
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        parts.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    if (const auto q = rest.find('?'); q != std::string_view::npos) {
        parts.query = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    parts.path = std::string(rest);
    return parts;
}

HostPort host_port(std::string_view netloc) {
    HostPort out;
    // User information up to the last '@' is dropped.
    if (const auto at = netloc.rfind('@'); at != std::string_view::npos) netloc.remove_prefix(at + 1);
    std::string_view port_text;
    bool has_port = false;
    // A bracketed host without ']' takes the whole rest as host. A port is read only when ':'
    // directly follows ']'.
    if (netloc.starts_with('[')) {
        const auto close = netloc.find(']');
        if (close == std::string_view::npos) {
            out.host = std::string(netloc.substr(1));
        } else {
            out.host = std::string(netloc.substr(1, close - 1));
            if (close + 1 < netloc.size() && netloc[close + 1] == ':') {
                has_port = true;
                port_text = netloc.substr(close + 2);
            }
        }
    } else {
        const auto colon = netloc.find(':');
        out.host = std::string(netloc.substr(0, colon));
        if (colon != std::string_view::npos) {
            has_port = true;
            port_text = netloc.substr(colon + 1);
        }
    }
    for (auto& c : out.host)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // "h:" has no port but is not invalid. "h:70000", "h:1x" and "h:+1" are marked invalid,
    // because from_chars must consume every character and the value must fit 0..65535.
    if (has_port && !port_text.empty()) {
        int port = 0;
        const auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
        if (ec != std::errc() || ptr != port_text.data() + port_text.size() || port < 0 || port > 65535)
            out.port_invalid = true;
        else
            out.port = port;
    }
    return out;
}

std::string unquote(std::string_view text, bool plus_as_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Only '%' followed by two hex digits is decoded ("%41" gives 'A'). A lone or malformed
        // '%', as in "%4g", is copied as is.
        if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else if (c == '+' && plus_as_space) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

std::map<std::string, std::string> parse_query(std::string_view query) {
    std::map<std::string, std::string> out;
    std::size_t pos = 0;
    // Runs up to pos == size so the piece after the last '&' is read. An empty query yields one
    // empty piece without '=' and so an empty map. "a=1&b=&c&a=x+y" gives only a = "x y".
    while (pos <= query.size()) {
        auto end = query.find('&', pos);
        if (end == std::string_view::npos) end = query.size();
        const auto pair = query.substr(pos, end - pos);
        pos = end + 1;
        const auto eq = pair.find('=');
        if (eq == std::string_view::npos) continue;
        std::string value = unquote(pair.substr(eq + 1), true);
        if (value.empty()) continue;
        out[unquote(pair.substr(0, eq), true)] = std::move(value);
    }
    return out;
}

}  // namespace lantrove::url
