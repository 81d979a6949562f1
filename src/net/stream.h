// A blocking byte stream to a server: TCP with connect and read time-outs,
// plain or TLS (OpenSSL), upgradable to TLS in place (STARTTLS).
// TLS always verifies the certificate chain and the host name (or IP address).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "net/result.h"

namespace ostrel::net {

struct StreamOptions {
    std::chrono::milliseconds connect_timeout{20000};
    std::chrono::milliseconds read_timeout{60000};  // also bounds each write and the TLS handshake
    // Extra trust anchors (PEM) used instead of the default verify paths; empty:
    // OpenSSL's default paths, which honour SSL_CERT_FILE / SSL_CERT_DIR.
    std::string ca_file;
};

class Stream {
  public:
    Stream();
    ~Stream();
    Stream(Stream&&) noexcept;
    Stream& operator=(Stream&&) noexcept;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Plain TCP connection to host:port.
    static Result<Stream> connect(std::string_view host, std::uint16_t port, const StreamOptions& options);

    // TLS handshake on the open connection, verifying against `host` (the name
    // or address the caller connected to). Used for implicit TLS and STARTTLS.
    Result<void> start_tls(std::string_view host);

    // Reads at least one byte (up to `size`); a closed connection or the read
    // time-out is an error.
    Result<std::size_t> read_some(char* buffer, std::size_t size);
    Result<void> write_all(std::string_view data);

    bool is_open() const;
    bool is_tls() const;
    void close();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::net
