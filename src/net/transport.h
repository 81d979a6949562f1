// Which transport an account connection uses, decided from host and port only.
#pragma once

#include <cstdint>
#include <string_view>

namespace ostrel::net {

enum class Transport {
    Plain,        // no TLS at all (loopback only)
    ImplicitTls,  // TLS from the first byte
    StartTls,     // plain first, upgraded with STARTTLS before any credential is sent
};

const char* to_string(Transport t);

// 127.0.0.0/8, ::1 and "localhost".
bool is_loopback_host(std::string_view host);

// Port 993: implicit TLS. Any other port: STARTTLS, except to a loopback host
// (the local OAuth proxy), which stays plain.
Transport choose_transport(std::string_view host, std::uint16_t port);

}  // namespace ostrel::net
