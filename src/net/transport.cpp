/*
 * Gives display names for error kinds and transports, and picks an account's transport from host
 * and port alone: port 993 always gets implicit TLS, and any other port gets STARTTLS unless the
 * host is loopback.
 */
#include "net/transport.h"

#include <arpa/inet.h>

#include <string>

#include "net/result.h"

namespace ostrel::net {

const char* to_string(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Network:
            return "network";
        case ErrorKind::Tls:
            return "tls";
        case ErrorKind::Auth:
            return "auth";
        case ErrorKind::Protocol:
            return "protocol";
        case ErrorKind::No:
            return "no";
        case ErrorKind::Bad:
            return "bad";
        case ErrorKind::Argument:
            return "argument";
    }
    // Reached only by a value outside the listed enumerators, such as one produced by a cast.
    return "?";
}

const char* to_string(Transport t) {
    switch (t) {
        case Transport::Plain:
            return "plain";
        case Transport::ImplicitTls:
            return "tls";
        case Transport::StartTls:
            return "starttls";
    }
    return "?";
}

bool is_loopback_host(std::string_view host) {
    // A bracketed literal such as "[::1]" is unwrapped, and the name lower-cased, before it is
    // compared or parsed.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::string h(host);
    for (char& c : h) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
    if (h == "localhost" || h == "localhost.") return true;
    in_addr v4{};
    if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
        // ::ffff:127.x.x.x
        if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
    }
    return false;
}

Transport choose_transport(std::string_view host, std::uint16_t port) {
    // Port wins over host: ("localhost", 993) is ImplicitTls, ("localhost", 143) is Plain, and a
    // non-loopback host on 143 is StartTls.
    if (port == 993) return Transport::ImplicitTls;
    return is_loopback_host(host) ? Transport::Plain : Transport::StartTls;
}

}  // namespace ostrel::net
