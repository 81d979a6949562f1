// libFuzzer target for the login state machines: one pair of IMAP, POP or SMTP
// connections without sockets (output stays in their buffers) fed lines from
// the client and the server in any order, plus the line rewriters.
//
// Input: the first byte picks the protocol and the STARTTLS settings; the
// rest is split at '\n', and each line's first byte says which side sent it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lantrove/config.h"
#include "lantrove/log.h"
#include "protocols.h"

namespace {

bool quiet_logging() {
    // Errors only, to a sink; no configuration, so every login fails fast without the network.
    lantrove::Log::initialise(std::filesystem::path("/dev/null"));
    lantrove::Log::set_level(lantrove::LogLevel::error);
    lantrove::AppConfig::set_paths("/nonexistent/lantrove.config");
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = quiet_logging();
    (void)ready;
    if (size == 0) return 0;
    using namespace lantrove;
    PairSettings settings;
    settings.proxy_type = static_cast<ProxyType>(data[0] % 3);
    settings.server_address = {"127.0.0.1", 993};
    settings.local_address = {"127.0.0.1", 1993};
    settings.custom_configuration.server_starttls = (data[0] & 4) != 0;
    settings.custom_configuration.local_starttls = (data[0] & 8) != 0;

    auto server = make_server_connection(nullptr, settings);
    auto client = make_client_connection(nullptr, settings, nullptr);
    client->server_connection = server;
    server->client_connection = client;

    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::size_t start = 0;
    while (start < rest.size()) {
        std::size_t end = rest.find('\n', start);
        if (end == std::string_view::npos) end = rest.size();
        std::string_view piece = rest.substr(start, end - start);
        start = end + 1;
        if (piece.empty()) continue;
        const bool from_server = (piece[0] & 1) != 0;
        const std::string line = std::string(piece.substr(1)) + "\r\n";
        (void)rewrite_imap_capability(line);
        (void)rewrite_smtp_ehlo_line(line);
        (void)parse_literal_announcement(std::string(piece.substr(1)));
        if (!client->server_connection || !server->client_connection) break;  // the pair was closed
        if (client->authenticated) break;  // raw relay from here on: nothing left to parse
        // As in the event loop: a handler's exception goes to that side's error handling.
        SSLAsyncDispatcher& side = from_server ? static_cast<SSLAsyncDispatcher&>(*server) : *client;
        try {
            if (from_server)
                server->process_data(line);
            else
                client->process_data(line);
        } catch (...) {
            side.handle_error(std::current_exception());
        }
    }
    // Break the pair's reference cycle.
    client->close();
    server->close();
    return 0;
}
