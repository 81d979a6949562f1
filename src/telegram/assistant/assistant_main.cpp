// ostrel-assistant [--error-pause-ms N] [--smtp 127.0.0.1:PORT]: the assistant
// loop from the command line. The options exist for tests: a short pause
// after an error, and replies delivered to a local SMTP server (implicit TLS,
// trusted through SSL_CERT_FILE) instead of each account's own.
#include <iostream>
#include <string>
#include <vector>

#include "core/config.h"
#include "mail/fetch/fetch.h"
#include "mail/sendmail/sendmail.h"
#ifdef OSTREL_HAVE_MSPROXY
#include "msproxy/msproxy.h"
#include "platform/process.h"
#endif
#include "net/transport.h"
#include "telegram/assistant/assistant.h"

namespace {

int usage() {
    std::cerr << "usage: ostrel-assistant [--error-pause-ms N] [--smtp 127.0.0.1:PORT]" << std::endl;
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace ostrel;
    std::vector<std::string> args(argv, argv + argc);
    try {
        core::bootstrap();
#ifdef OSTREL_HAVE_MSPROXY
        // Proxy accounts: the proxy is the `ostrel` beside this tool, run as `ostrel --msproxy`.
        msproxy::set_executable(platform::self_exe().parent_path() / "ostrel");
        msproxy::wire_sync_and_sending();
#endif
        assistant::RunOptions options;
        for (std::size_t i = 1; i < args.size(); ++i) {
            if (args[i] == "--error-pause-ms" && i + 1 < args.size()) {
                options.error_pause = std::chrono::milliseconds(std::stoll(args[++i]));
            } else if (args[i] == "--smtp" && i + 1 < args.size()) {
                std::string target = args[++i];
                auto colon = target.rfind(':');
                if (colon == std::string::npos) return usage();
                std::string host = target.substr(0, colon);
                // Only a test server on this machine: account passwords go there.
                if (!net::is_loopback_host(host)) return usage();
                sendmail::SendSettings s;
                s.target = sendmail::SmtpTarget{
                    host, static_cast<std::uint16_t>(std::stoi(target.substr(colon + 1))), true};
                sendmail::set_send_settings(s);
            } else {
                return usage();
            }
        }
        return assistant::run(options);
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return 1;
    }
}
