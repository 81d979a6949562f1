// The proxy application: start-up, server (re)loading, the request loop, the
// terminal prompt for --external-auth, signals and exit. See app.h.
#include "lantrove/app.h"

#include <fcntl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "dispatcher.h"
#include "lantrove/config.h"
#include "lantrove/log.h"

extern char** environ;

namespace lantrove {
namespace fs = std::filesystem;

namespace {

// Format string with one placeholder, filled with APP_NAME in help(); it is a runtime value, so it
// must go through fmt::runtime there.
constexpr std::string_view kDescription =
    "{}: transparently add OAuth 2.0 support to IMAP/POP/SMTP client applications, scripts or any other "
    "email "
    "use-cases that don't support this authentication method.";

// One row of the help table. help() prints a group heading each time the group changes from the
// previous row, so rows of one group must stay adjacent.
struct Option {
    std::string_view group;
    std::string_view names;  // as shown in the help, e.g. "-h, --help"
    std::string_view metavar;
    std::string_view help;
};

// Built once on first call as a function-local static; the row order is the order help() prints
// them in.
const std::vector<Option>& options() {
    static const std::vector<Option> table = {
        {"appearance", "--no-gui", "",
         "start the proxy without a menu bar icon (note: account authorisation requests will fail unless a "
         "pre-authorised `--config-file` is used, or you use `--external-auth` or `--local-server-auth` and "
         "monitor "
         "log/terminal output)"},
        {"authentication methods", "--external-auth", "",
         "handle authorisation externally: rather than intercepting the redirect, wait for the user to paste "
         "the "
         "resulting address into the authorisation window or, in `--no-gui` mode, into the terminal"},
        {"authentication methods", "--local-server-auth", "",
         "handle authorisation by printing request URLs to the log and starting a local web server on demand "
         "to "
         "receive responses"},
        {"server, account and runtime configuration", "--config-file", "CONFIG_FILE",
         "the full path to the proxy's configuration file (optional; default: `lantrove.config` in the same "
         "directory as the proxy script)"},
        {"server, account and runtime configuration", "--cache-store", "CACHE_STORE",
         "the full path to a local file to use for credential caching (optional; default: save to "
         "`--config-file`); alternatively, an external store such as a secrets manager can be used - see "
         "readme "
         "for instructions and requirements"},
        {"logging, debugging and help", "--log-file", "LOG_FILE",
         "the full path to a file where log output should be sent (optional; default log behaviour varies by "
         "platform - see readme for details)"},
        {"logging, debugging and help", "--debug", "",
         "enable debug mode, sending all client<->proxy<->server communication to the proxy's log"},
        {"logging, debugging and help", "--version", "", "show the proxy's version string and exit"},
        {"logging, debugging and help", "-h, --help", "", "show this help message and exit"},
    };
    return table;
}

// --- signals: the handler only writes the signal number to a pipe ---

int g_signal_pipe[2] = {-1, -1};
// Set by the watcher thread and consumed by handle_signals() on the main thread through
// exchange(), so each request is acted on once.
std::atomic<bool> g_exit_requested{false};
std::atomic<bool> g_reload_requested{false};
// A count rather than a flag, so every SIGUSR1 flips debug mode once; two signals before the main
// thread looks cancel each other out.
std::atomic<int> g_debug_toggles{0};

// Runs in signal context, so it does only a write() to the pipe; errno is saved and restored
// because write() may change it under the interrupted code.
extern "C" void on_signal(int signal_number) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal_number);
    (void)!::write(g_signal_pipe[1], &byte, 1);
    errno = saved;
}

// Turns signals into flags and wakes the main thread, which does the work.
void watch_signals() {
    // One byte per signal. EINTR is retried; end of file or any other read error ends the watcher
    // for good.
    for (;;) {
        unsigned char byte = 0;
        const ssize_t n = ::read(g_signal_pipe[0], &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        switch (byte) {
            case SIGHUP:
                g_reload_requested = true;
                break;
            case SIGUSR1:
                ++g_debug_toggles;
                break;
            default:
                g_exit_requested = true;
        }
        // Wakes post_create(), which is blocked in request_queue().get(); it then calls
        // handle_signals() to act on the flags set above.
        request_queue().put(QueueMarker::menu_update);
    }
}

// call_once creates the pipe and watcher before the first sigaction, so on_signal always has a
// write end. The handlers themselves are installed again on every call. SA_RESTART restarts system
// calls the signal interrupts.
void install_signal_handlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0)
            throw std::system_error(errno, std::generic_category(), "pipe");
        std::thread watcher(watch_signals);
        pthread_setname_np(watcher.native_handle(), "Lantrove-signal");
        // Detached: the watcher lives as long as the process and is never joined.
        watcher.detach();
    });
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal_number : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGUSR1})
        ::sigaction(signal_number, &action, nullptr);
}

// --- terminal prompt (--external-auth without the interface) ---

struct Prompt {
    // Set by prompt_input() once it has posted its answer; ends prompt_timeout() and keeps a later
    // prompt from cancelling this finished one.
    std::atomic<bool> stop{false};    // the prompt has ended
    // Set by prompt_timeout() or by a newer prompt; read_line() notices it within one 200 ms poll.
    std::atomic<bool> cancel{false};  // end it as if the input ended
};
std::mutex g_prompt_mutex;
// The most recent prompt, read and replaced only under g_prompt_mutex.
std::shared_ptr<Prompt> g_prompt;

// Starts xdg-open without a shell; the address is one argument.
void open_in_browser(const std::string& address) {
    pid_t pid = 0;
    // posix_spawnp takes non-const pointers; the strings are not changed, and the array ends with
    // nullptr as exec requires.
    std::vector<char*> argv = {const_cast<char*>("xdg-open"), const_cast<char*>(address.c_str()), nullptr};
    // Searches PATH for xdg-open. With no shell involved, characters in the address are not
    // interpreted.
    if (::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv.data(), environ) != 0) {
        Log::error("Unable to open the browser; please visit the address manually");
        return;
    }
    // Reaps the child on a detached thread so it does not linger as a zombie and the prompt is not
    // blocked.
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
}

// One line from standard input; nothing on end of input or cancel.
std::optional<std::string> read_line(const Prompt& prompt) {
    // Reads one byte at a time, so nothing past the newline is taken from standard input.
    // Characters beyond 65536 are dropped, but reading continues to the newline.
    std::string line;
    for (;;) {
        if (prompt.cancel) return std::nullopt;
        pollfd p{STDIN_FILENO, POLLIN, 0};
        // A 200 ms timeout lets the loop recheck cancel even when no input arrives; a timeout or
        // EINTR just loops.
        const int ready = ::poll(&p, 1, 200);
        if (ready < 0 && errno != EINTR) return std::nullopt;
        if (ready <= 0) continue;
        char c = 0;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        // Zero bytes means end of input; it ends the prompt like a cancel.
        if (n <= 0) return std::nullopt;
        if (c == '\n') {
            // Drops a trailing carriage return so lines ending in CRLF compare the same as LF.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        if (line.size() < 65536) line += c;
    }
}

// Runs on its own detached thread. The shared_ptr copies keep the Prompt and the request alive for
// as long as it runs.
void prompt_input(std::shared_ptr<Prompt> prompt, TokenRequestPtr request) {
    std::this_thread::sleep_for(std::chrono::seconds(1));  // lets an ended prompt leave the screen
    Log::info("Please visit the following URL to authenticate account",
              Log::escape_user_name(request->username) + ":", request->permission_url);
    std::cout << "\nCopy+paste or press [\u21b5 Return] to visit the following URL and authenticate account "
              << request->username << ": \033[4m" << request->permission_url << "\033[0m"
              << " then paste here the full post-authentication URL from the browser's address bar (it "
                 "should start "
                 "with "
              << request->redirect_uri << "): " << std::flush;
    std::optional<std::string> answer;
    // Starts at the clock's epoch so the first empty line opens the browser at once; later empty
    // lines open it at most once a second.
    auto last_open = std::chrono::steady_clock::time_point{};
    for (;;) {
        auto line = read_line(*prompt);
        if (!line) break;
        if (line->empty()) {
            const auto now = std::chrono::steady_clock::now();
            if (now - last_open >= std::chrono::seconds(1)) {
                last_open = now;
                AppConfig::save();
                open_in_browser(request->permission_url);
            }
            continue;
        }
        answer = std::move(line);
        break;
    }
    // Set before posting, so prompt_timeout() stops counting and a new start_terminal_prompt()
    // leaves this prompt alone.
    prompt->stop = true;
    // The answer is a new TokenRequest carrying the request's permission_url and username, plus
    // either the pasted response_url or expired = true.
    auto response = std::make_shared<TokenRequest>();
    response->permission_url = request->permission_url;
    response->username = request->username;
    if (answer) {
        response->response_url = *answer;
        Log::debug("No-GUI external auth mode: returning response");
    } else {
        response->expired = true;
        Log::debug("No-GUI external auth mode: no response provided; cancelling authorisation request");
    }
    // response_queue() is read at posting time, so after a reload the answer goes to the queue
    // that replaced the old one.
    response_queue()->put(response);
}

// Checks once a second. After authentication_timeout() seconds (600 by default) it sets cancel;
// read_line() then returns nothing and prompt_input() posts an expired answer.
void prompt_timeout(std::shared_ptr<Prompt> prompt) {
    for (int waited = 0; !prompt->stop; ++waited) {
        if (waited >= OAuth2Helper::authentication_timeout()) {
            prompt->cancel = true;
            return;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

void start_terminal_prompt(const TokenRequestPtr& request) {
    auto prompt = std::make_shared<Prompt>();
    {
        std::lock_guard lock(g_prompt_mutex);
        // Only one prompt reads standard input at a time: an earlier unfinished prompt is
        // cancelled, and its request gets an expired answer.
        if (g_prompt && !g_prompt->stop) g_prompt->cancel = true;
        g_prompt = prompt;
    }
    std::thread(prompt_input, prompt, request).detach();
    std::thread(prompt_timeout, prompt).detach();
}

// --- configuration values of one server section ---

std::optional<ProxyType> proxy_type_of(std::string_view section) {
    // Only the section name's prefix chooses the type, e.g. "SMTP-1587" gives SMTP; any other name
    // gives nothing.
    if (section.starts_with("IMAP-")) return ProxyType::IMAP;
    if (section.starts_with("POP-")) return ProxyType::POP;
    if (section.starts_with("SMTP-")) return ProxyType::SMTP;
    return std::nullopt;
}

// Port text as an integer in 1..65535, else nothing.
std::optional<int> valid_port(std::string_view text) {
    // For example "143" gives 143, while "0", "70000", "-1" and non-numeric text give nothing.
    auto value = IniParser::parse_integer(text);
    if (!value || *value < 1 || *value > 65535) return std::nullopt;
    return static_cast<int>(*value);
}

// A listener stopped by a reload keeps its port until the event loop's current
// wait returns (the wait still holds the closed socket), so a reload retries a
// port in use for a moment before giving up.
void start_listener(OAuth2Proxy& proxy, bool reload) {
    // Only a reload retries, and only an OS error EADDRINUSE; every other error, or any error on
    // first start, is rethrown at once. Attempts 0..30 with 100 ms between them give up after
    // about 3 s.
    for (int attempt = 0;; ++attempt) {
        try {
            proxy.start();
            return;
        } catch (const ProxyError& e) {
            if (!reload || attempt >= 30 || e.category() != ProxyError::Category::os ||
                e.number() != EADDRINUSE)
                throw;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Only warns. A non-empty SSL_CERT_FILE skips the check; otherwise OpenSSL's default file or
// directory must exist. The error_code overload keeps fs::exists from throwing.
void check_certificate_bundle() {
    const char* env = std::getenv("SSL_CERT_FILE");
    if (env && *env) return;
    std::error_code ec;
    if (fs::exists(X509_get_default_cert_file(), ec) || fs::exists(X509_get_default_cert_dir(), ec)) return;
    Log::info(
        "Warning: no default certificate bundle was found and `SSL_CERT_FILE` is not set; secure connections "
        "to remote servers may fail");
}

}  // namespace

// Each dot-separated part of PACKAGE_VERSION is left-padded with zeros to two digits and the parts
// are joined by '-'. For example "3.10.2" gives "03-10-02"; longer parts are kept whole, and an
// empty version gives an empty string.
std::string version_string() {
    std::string out;
    std::string_view rest = PACKAGE_VERSION;
    while (!rest.empty()) {
        auto dot = rest.find('.');
        std::string part(rest.substr(0, dot));
        if (part.size() < 2) part.insert(0, 2 - part.size(), '0');
        if (!out.empty()) out += '-';
        out += part;
        rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    }
    return out;
}

std::string App::usage(std::string_view program) {
    return fmt::format(
        "usage: {} [-h] [--no-gui] [--external-auth] [--local-server-auth] [--config-file CONFIG_FILE] "
        "[--cache-store CACHE_STORE] [--log-file LOG_FILE] [--debug] [--version]\n",
        program);
}

// An invocation of up to 20 characters is padded to 22 and followed by its help. A longer one,
// e.g. "--config-file CONFIG_FILE" (25), takes a line of its own, with the help on the next line
// indented by 24.
std::string App::help(std::string_view program) {
    std::string out = usage(program) + "\n" + fmt::format(fmt::runtime(kDescription), APP_NAME) + "\n";
    std::string_view group;
    for (const auto& option : options()) {
        // group starts empty, so the first row always prints a heading.
        if (option.group != group) {
            group = option.group;
            out += fmt::format("\n{}:\n", group);
        }
        std::string invocation(option.names);
        if (!option.metavar.empty()) invocation += " " + std::string(option.metavar);
        if (invocation.size() <= 20)
            out += fmt::format("  {:<22}{}\n", invocation, option.help);
        else
            out += fmt::format("  {}\n  {:<22}{}\n", invocation, "", option.help);
    }
    return out;
}

// Returns arguments with status 0, or no arguments with status 0 (help or version was printed to
// out) or status 2 (an error was printed to err).
App::ParseResult App::parse_arguments(const std::vector<std::string>& args, std::ostream& out,
                                      std::ostream& err) {
    Arguments parsed;
    if (!args.empty() && !args[0].empty()) parsed.program = fs::path(args[0]).filename().string();
    auto fail = [&](const std::string& message) {
        err << usage(parsed.program) << parsed.program << ": error: " << message << "\n";
        return ParseResult{std::nullopt, 2};
    };
    std::vector<std::string> unrecognised;
    for (std::size_t i = 1; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> inline_value;
        // "--name=value" is split only for long options; short options such as "-h" are matched
        // whole.
        if (name.starts_with("--")) {
            if (auto eq = name.find('='); eq != std::string::npos) {
                inline_value = name.substr(eq + 1);
                name.resize(eq);
            }
        }
        // A flag given with "=value" fails and is reported as an ignored explicit argument.
        auto flag = [&](bool& target) {
            if (inline_value) return false;
            target = true;
            return true;
        };
        // An inline value is taken as given, even when empty ("--log-file=" gives ""). Otherwise
        // the next argument is used, unless it is absent or starts with '-' and is longer than one
        // character, so a lone "-" is accepted.
        auto value = [&](std::optional<std::string>& target) {
            if (inline_value) {
                target = *inline_value;
                return true;
            }
            if (i + 1 >= args.size() || (args[i + 1].starts_with("-") && args[i + 1].size() > 1))
                return false;
            target = args[++i];
            return true;
        };
        // Arguments are handled in order: a missing value before -h or --version is reported
        // instead, while unrecognised arguments before them are not.
        if (name == "-h" || name == "--help") {
            out << help(parsed.program);
            return ParseResult{std::nullopt, 0};
        }
        if (name == "--version") {
            out << APP_NAME << " " << version_string() << "\n";
            return ParseResult{std::nullopt, 0};
        }
        bool ok = true;
        if (name == "--no-gui")
            ok = flag(parsed.no_gui);
        else if (name == "--external-auth")
            ok = flag(parsed.external_auth);
        else if (name == "--local-server-auth")
            ok = flag(parsed.local_server_auth);
        else if (name == "--debug")
            ok = flag(parsed.debug);
        else if (name == "--config-file")
            ok = value(parsed.config_file);
        else if (name == "--cache-store")
            ok = value(parsed.cache_store);
        else if (name == "--log-file")
            ok = value(parsed.log_file);
        else {
            // Unknown arguments are collected and reported together after the loop, and only when
            // no other error or exit came first.
            unrecognised.push_back(args[i]);
            continue;
        }
        if (!ok)
            return fail(inline_value
                            ? fmt::format("argument {}: ignored explicit argument '{}'", name, *inline_value)
                            : fmt::format("argument {}: expected one argument", name));
    }
    if (!unrecognised.empty()) {
        std::string list;
        for (const auto& a : unrecognised) list += (list.empty() ? "" : " ") + a;
        return fail("unrecognized arguments: " + list);
    }
    // A repeated option keeps its last value.
    return ParseResult{std::move(parsed), 0};
}

int App::main(std::vector<std::string> args, std::optional<fs::path> proxy_folder) {
    // Reset because exit() and ~App() set it, which lets main() run again in the same process.
    EXITING = false;
    auto parsed = parse_arguments(args, std::cout, std::cerr);
    if (!parsed.arguments) return parsed.exit_status;
    Arguments arguments = std::move(*parsed.arguments);

    std::optional<fs::path> log_file;
    if (arguments.log_file) log_file = fs::path(*arguments.log_file);
    // Logging is set up before anything else can log, including the configuration path lookup
    // below.
    Log::initialise(log_file);
    Log::set_program_name(arguments.program);
    Log::set_level(arguments.debug ? LogLevel::debug : LogLevel::info);

    std::error_code ec;
    // If current_path fails, ec is set and folder is empty, so the default configuration path is
    // just the file name.
    const fs::path folder = proxy_folder ? *proxy_folder : fs::current_path(ec);
    if (arguments.config_file)
        AppConfig::set_paths(fs::path(*arguments.config_file), arguments.cache_store);
    else
        AppConfig::set_paths(folder / CONFIG_FILE_NAME, arguments.cache_store);

    App app(std::move(arguments));
    return app.run();
}

App::App(Arguments arguments) : arguments_(std::move(arguments)) {}

// Setting EXITING makes loop_until() in run_proxy() return within about a second, so the join
// below can finish.
App::~App() {
    EXITING = true;
    if (main_loop_.joinable()) main_loop_.join();
}

// Signal handling comes first so that a signal during start-up is queued as flags; without
// --no-gui it returns 1 before any server is loaded.
int App::run() {
    install_signal_handlers();
    check_certificate_bundle();
    // The terminal prompt is built in, so --external-auth always has it.
    if (!arguments_.no_gui) {
        Log::error(
            "Unable to start the menu bar interface: its components are not part of this build. Did you mean "
            "to run in `--no-gui` mode?");
        return 1;
    }
    return post_create();
}

// With no interface, a notification is only an info log line.
void App::notify(const std::string& text) {
    Log::info(text);
}

// The loop ends only on queue_sentinel, which exit() posts; any other marker is only a wake-up.
// When setup fails, load_and_start_servers() has already called exit(), and this returns its
// status.
int App::post_create() {
    if (EXITING) return exit_status_;
    if (!load_and_start_servers(false)) return exit_status_;
    handle_signals();  // a signal during start-up lost its wake-up with the queue
    for (;;) {
        QueueItem item = request_queue().get();
        if (const auto* marker = std::get_if<QueueMarker>(&item)) {
            if (*marker == QueueMarker::queue_sentinel) break;
            handle_signals();  // MENU_UPDATE is only a wake-up without the interface
            continue;
        }
        handle_token_request(std::get<TokenRequestPtr>(item));
        handle_signals();
    }
    if (main_loop_.joinable()) main_loop_.join();
    return exit_status_;
}

// Acts on every signal flag set so far. A reload empties REQUEST_QUEUE, so
// flags raised meanwhile are looked at again here rather than waiting for a
// wake-up that is gone.
void App::handle_signals() {
    // Exit takes priority over everything else. After a reload or toggles, the flags are checked
    // again, because more signals may have arrived; the loop returns after a pass that finds
    // nothing. A failed reload calls exit(), which sets EXITING and ends the loop.
    while (!EXITING) {
        if (g_exit_requested.exchange(false)) {
            exit();
            return;
        }
        const int toggles = g_debug_toggles.exchange(0);
        for (int i = 0; i < toggles; ++i) toggle_debug();
        const bool reload = g_reload_requested.exchange(false);
        if (reload) load_and_start_servers(true);
        if (!reload && toggles == 0) return;
    }
}

void App::handle_token_request(const TokenRequestPtr& request) {
    if (request->expired) return;  // only the interface keeps a pending list
    const char* mode = arguments_.local_server_auth ? "(local server auth mode)"
                       : arguments_.external_auth   ? "(external auth mode)"
                                                    : "(interactive mode)";
    Log::info("Authorisation request received for", Log::escape_user_name(request->username), mode);
    // A device-flow request is recognised by a non-empty user_code.
    const bool device = !request->user_code.empty();
    const std::string device_notice =
        device ? fmt::format("Visit {} and use code {}", request->permission_url, request->user_code) : "";
    // Device-flow requests are posted straight back in every mode, including when neither option
    // is set; the user is only told the address and code.
    if (device) response_queue()->put(request);

    if (arguments_.local_server_auth) {
        notify(fmt::format("Local server auth mode: please authorise a request for account {}",
                           Log::escape_user_name(request->username)));
        if (device) {
            notify(device_notice);
        } else {
            // Without a device code, local server mode marks the request and sends it back, so the
            // requester starts the one-shot redirect receiver.
            request->local_server_auth = true;
            response_queue()->put(request);
        }
    } else if (arguments_.external_auth) {
        // The terminal prompt needs standard input to be a terminal; otherwise only the error
        // below is logged.
        const bool interactive = ::isatty(STDIN_FILENO) != 0;
        if (interactive)
            notify(fmt::format("No-GUI external auth mode: please authorise a request for account {}",
                               Log::escape_user_name(request->username)));
        if (device)
            notify(device_notice);
        else if (interactive)
            start_terminal_prompt(request);
        if (!interactive)
            Log::error("Not running interactively; unable to handle no-GUI external auth request");
    }
    // With neither option the request goes unanswered and its requester times out.
}

// Stops and discards every current listener first. On any configuration or start error, or when no
// listener starts, it unloads the configuration, sets exit status 1, calls exit() and returns
// false.
bool App::load_and_start_servers(bool reload) {
    stop_servers();
    Log::info("Initialising", APP_NAME,
              fmt::format("(version {}){}", version_string(),
                          Log::get_level() == LogLevel::debug ? " in debug mode" : ""),
              "from config file", AppConfig::config_file_path().string());
    // Unloading makes AppConfig::get() read the file again on reload.
    if (reload) AppConfig::unload();

    bool parse_error = false;
    bool load_error = false;
    bool start_error = false;
    std::shared_ptr<ConcurrentConfigParser> config;
    std::vector<std::string> servers;
    try {
        // Any exception while loading counts as a parse error; servers stays empty, so the loop
        // below does nothing and config is never used.
        config = AppConfig::get();
        servers = AppConfig::servers();
    } catch (const std::exception& e) {
        Log::error("Unable to load configuration file:", Log::error_string(e));
        parse_error = true;
        servers.clear();
    }

    for (const auto& section : servers) {
        const auto type = proxy_type_of(section);
        // Text after the first '-', e.g. "IMAP-1993" gives "1993".
        const std::string port_text = section.substr(section.find('-') + 1);
        const auto local_port = valid_port(port_text);
        if (!type || !local_port) {
            Log::error("Error: invalid value", port_text, "for local server port in section", section);
            load_error = true;
        }
        // A missing local_address defaults to "::", the IPv6 wildcard.
        const std::string local_address = config->get(section, "local_address").value_or("::");
        const auto server_address = config->get(section, "server_address");
        // A missing server_port defaults to "-1", which valid_port() rejects, so it is reported as
        // invalid value -1.
        const std::string server_port_text = config->get(section, "server_port").value_or("-1");
        const auto server_port = valid_port(server_port_text);
        if (!server_port) {
            Log::error("Error: invalid value", server_port_text, "for remote server port in section",
                       section);
            load_error = true;
        }

        CustomConfiguration custom;
        custom.local_certificate_path = config->get(section, "local_certificate_path").value_or("");
        custom.local_key_path = config->get(section, "local_key_path").value_or("");
        if (type == ProxyType::SMTP) {
            try {
                // server_starttls falls back to the "starttls" key and then to false, so the
                // fallback always holds a value; a value that is not a boolean word throws
                // ValueError.
                custom.server_starttls = *config->getboolean(section, "server_starttls",
                                                             config->getboolean(section, "starttls", false));
                custom.local_starttls = *config->getboolean(section, "local_starttls", false);
            } catch (const ValueError& e) {
                Log::error("Error: invalid value", Log::error_string(e), "in section", section);
                load_error = true;
            }
            if (custom.local_starttls &&
                (custom.local_certificate_path.empty() || custom.local_key_path.empty())) {
                Log::error(
                    "Error: you have set `local_starttls` but did not provide both "
                    "`local_certificate_path` and `local_key_path` values in section",
                    section);
                load_error = true;
            }
        }
        if (!server_address || server_address->empty()) {
            Log::error("Error: remote server address is missing in section", section);
            load_error = true;
        }
        // load_error is not reset for each section. After one faulty section, every later section
        // is still checked and logged but none is started, and the setup is abandoned below.
        if (load_error) continue;

        try {
            auto proxy = std::make_unique<OAuth2Proxy>(*type, HostPort{local_address, *local_port},
                                                       HostPort{*server_address, *server_port}, custom);
            // start_listener() retries a busy port only when reload is true.
            start_listener(*proxy, reload);
            proxies_.push_back(std::move(proxy));
        } catch (const std::exception& e) {
            Log::error("Error: unable to start", section, "server:", Log::error_string(e));
            start_error = true;
        }
    }

    if (parse_error || load_error || start_error || proxies_.empty()) {
        if (start_error) {
            Log::error(
                "Abandoning setup as one or more servers failed to start - is the proxy already running?");
        } else {
            const auto path = AppConfig::config_file_path().string();
            std::error_code ec;
            if (!fs::exists(AppConfig::config_file_path(), ec))
                Log::error(APP_NAME, "config file not found - see",
                           "the Lantrove README (lantrove/README.md)",
                           "for full documentation and example configurations to help get started");
            // "Invalid" when server sections existed, "Unparsable" when loading threw, and "No"
            // when the file has no server sections.
            const char* word = !servers.empty() ? "Invalid" : parse_error ? "Unparsable" : "No";
            Log::error(word, "server configuration(s) found in", path, "- exiting");
            notify(std::string(word) + " server configuration(s) found. " +
                   fmt::format("Please verify your account and server details in {}", path));
        }
        AppConfig::unload();
        exit_status_ = 1;
        exit();
        return false;
    }

    // The main loop thread starts only once; after a reload it keeps serving default_socket_map(),
    // where the new listeners register.
    if (!main_loop_.joinable()) {
        main_loop_ = std::thread([this] { run_proxy(); });
        pthread_setname_np(main_loop_.native_handle(), "Lantrove-main");
    }
    Log::info("Initialised", APP_NAME,
              "- listening for authentication requests. Connect your email client to begin");
    return true;
}

// Restarts loop_until() after each failure. EBADF is retried at once; any other failure waits n
// seconds after the n-th failure, e.g. 3 s after the third. The count is never reset, and the wait
// is checked every 100 ms so exit cuts it short.
void App::run_proxy() {
    int failures = 0;
    while (!EXITING) {
        try {
            loop_until(default_socket_map(), EXITING);
        } catch (const std::exception& e) {
            if (EXITING) break;
            const auto* system = dynamic_cast<const std::system_error*>(&e);
            if (system && system->code().value() == EBADF) continue;  // a socket closed under the loop
            Log::error("Main event loop failed; attempting to continue:", Log::error_string(e));
            ++failures;
            // n seconds after the n-th failure, cut short by exit.
            for (int tenth = 0; tenth < failures * 10 && !EXITING; ++tenth)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
}

void App::stop_servers() {
    // Posts a sentinel on the replaced response queue, so anything waiting on it returns; later
    // answers go to the fresh queue.
    replace_response_queue()->put(QueueMarker::queue_sentinel);
    // Pending requests are dropped, because they belong to the listeners being stopped.
    request_queue().clear();
    for (auto& proxy : proxies_) {
        try {
            // Errors are ignored so that every proxy is stopped; clear() then destroys them.
            proxy->stop();
        } catch (...) {
        }
    }
    proxies_.clear();
}

// Sets EXITING before stopping anything, so the loops stop. A save failure is only logged. The
// sentinels end post_create()'s loop and wake any response waiter. The proxies are stopped but
// stay in proxies_ until the App is destroyed.
void App::exit() {
    Log::info("Stopping", APP_NAME);
    EXITING = true;
    try {
        AppConfig::save();
    } catch (const std::exception& e) {
        Log::error("Unable to save the configuration:", Log::error_string(e));
    }
    request_queue().put(QueueMarker::queue_sentinel);
    response_queue()->put(QueueMarker::queue_sentinel);
    for (auto& proxy : proxies_) {
        try {
            proxy->stop();
        } catch (...) {
        }
    }
}

void App::toggle_debug(bool log_change) {
    // Flips between debug and info. The change is logged at info level, so it shows in both modes,
    // with the new state printed as true or false.
    const bool debug = Log::get_level() != LogLevel::debug;
    Log::set_level(debug ? LogLevel::debug : LogLevel::info);
    if (log_change) Log::info("Setting debug mode:", debug);
}

}  // namespace lantrove
