// The proxy's process: command line, logging, configuration, one listener per
// server section, the listeners' event loop on the thread "Lantrove-main", and
// the authorisation request loop on the main thread until a signal ends it.
//
// Built without the menu-bar interface: started without --no-gui it says so
// and exits. Signals (INT/TERM/QUIT stop, HUP reloads, USR1 toggles debug) are
// turned into flags by a watcher thread and acted on by the main thread.
#pragma once

#include <atomic>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lantrove/oauth2.h"
#include "lantrove/proxy.h"

namespace lantrove {

inline constexpr std::string_view PACKAGE_VERSION = "2026.7.3";
// The package version's parts, each with at least two digits, joined by "-".
std::string version_string();

class App {
  public:
    static constexpr std::string_view CONFIG_FILE_NAME = "lantrove.config";

    struct Arguments {
        std::string program = "lantrove";
        bool no_gui = false;
        bool external_auth = false;
        bool local_server_auth = false;
        bool debug = false;
        std::optional<std::string> config_file;
        std::optional<std::string> cache_store;
        std::optional<std::string> log_file;
    };

    // What parsing decided: run with the arguments, or end with an exit status
    // (after --version, --help or a usage error, whose text went to out / err).
    struct ParseResult {
        std::optional<Arguments> arguments;
        int exit_status = 0;
    };
    static ParseResult parse_arguments(const std::vector<std::string>& args, std::ostream& out,
                                       std::ostream& err);
    static std::string usage(std::string_view program);
    static std::string help(std::string_view program);

    // Runs the proxy until it is stopped; args[0] stands for the program name.
    // `proxy_folder` holds the default configuration file: the working folder
    // when the proxy is a mode of a larger program, else its own program's
    // folder. Returns the exit status: 0 after a signalled stop, 1 when
    // start-up failed, 2 for a usage error. Detached threads (client
    // connections, redirect receivers) may still run: end the process soon.
    static int main(std::vector<std::string> args,
                    std::optional<std::filesystem::path> proxy_folder = std::nullopt);

    App(const App&) = delete;
    App& operator=(const App&) = delete;
    ~App();

  private:
    explicit App(Arguments arguments);
    int run();
    int post_create();
    bool load_and_start_servers(bool reload = true);
    void stop_servers();
    void exit();
    void toggle_debug(bool log_change = true);
    void handle_signals();
    void handle_token_request(const TokenRequestPtr& request);
    void run_proxy();
    void notify(const std::string& text);

    Arguments arguments_;
    std::vector<std::unique_ptr<OAuth2Proxy>> proxies_;
    std::thread main_loop_;
    int exit_status_ = 0;
};

}  // namespace lantrove
