// User authorisation: sign-in address, PKCE, the request/response queues, the
// device authorisation grant and the one-shot local redirect receiver.
#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "http.h"
#include "jwt.h"
#include "lantrove/log.h"
#include "lantrove/oauth2.h"
#include "url.h"

namespace lantrove {

std::atomic<bool> EXITING{false};

namespace {

// Seconds allowed for a whole authorisation. It is atomic because the setter and the waiting
// threads may run on different threads, and it starts at OAuth2Helper::AUTHENTICATION_TIMEOUT.
std::atomic<int> authentication_timeout_seconds{OAuth2Helper::AUTHENTICATION_TIMEOUT};

// Guards only the current_response_queue pointer, not the queue's contents; BlockingQueue has its
// own lock.
std::mutex response_queue_mutex;
// Callers hold shared_ptr copies, so a queue that has been replaced stays alive until its last
// holder lets go.
std::shared_ptr<BlockingQueue> current_response_queue = std::make_shared<BlockingQueue>();

// Only the value is escaped; the name is used as given. For example, param("scope", "a b") gives
// "scope=a%20b".
std::string param(const std::string& name, const std::string& value) {
    return name + "=" + OAuth2Helper::oauth2_url_escape(value);
}

// Returns an empty string when the URL has no state parameter. get_oauth2_authorisation_code then
// rejects every redirect response, because it requires a non-empty sent state.
std::string state_of(const std::string& permission_url) {
    const auto query = url::parse_query(url::split(permission_url).query);
    const auto it = query.find("state");
    return it == query.end() ? std::string() : it->second;
}

// Replaces the five HTML-special characters and copies every other byte unchanged, so "a<b"
// becomes "a&lt;b".
std::string html_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#x27;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// The account name comes from the mail client, so it is escaped before it goes into the page.
std::string success_page(const std::string& username) {
    // The doubled braces in the CSS are fmt escapes for literal braces. {0} is the application
    // name and {1} the escaped user name.
    return fmt::format(
        "<html><head><title>{0} authentication complete ({1})</title><style "
        "type=\"text/css\">body{{margin:20px "
        "auto;line-height:1.3;font-family:sans-serif;font-size:16px;color:#444;padding:0 "
        "24px}}</style></head>"
        "<body><p>{0} successfully authenticated account {1}.</p><p>You can close this "
        "window.</p></body></html>",
        APP_NAME, html_escape(username));
}

// Every address a browser may try for the redirect's host: what the resolver gives, and for
// "localhost" both loopback addresses, as browsers resolve that name themselves. The receiver
// listens on all of them, so that no other local user can listen on one of them first and be
// handed the redirect.
std::vector<std::string> receiver_addresses(const std::string& host) {
    std::vector<std::string> out;
    // Adds an address only if it is not already present, keeping first-seen order. A resolver can
    // return the same address more than once, and the "localhost" rule below may repeat one it
    // already gave.
    const auto add = [&out](std::string address) {
        if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(std::move(address));
    };
    addrinfo hints{};
    // AF_UNSPEC asks for both IPv4 and IPv6 results, so a dual-stack name yields both families.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* results = nullptr;
    // An empty host or a failed lookup adds nothing here. The list then depends only on the
    // localhost rule, and an empty result is reported by the caller as unresolvable.
    if (!host.empty() && ::getaddrinfo(host.c_str(), nullptr, &hints, &results) == 0) {
        for (const addrinfo* ai = results; ai; ai = ai->ai_next) {
            char text[NI_MAXHOST] = "";
            // NI_NUMERICHOST turns each resolved address back into numeric text for bind_to_port;
            // entries that cannot be converted are skipped.
            if (::getnameinfo(ai->ai_addr, ai->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) ==
                0)
                add(text);
        }
        ::freeaddrinfo(results);
    }
    std::string lower_host = host;
    // The comparison ignores case, so "LocalHost" also gets both loopback addresses.
    for (char& c : lower_host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower_host == "localhost") {
        add("127.0.0.1");
        add("::1");
    }
    return out;
}

// False when this machine has no such address (no IPv6, say): nobody can listen there either.
bool address_exists(const std::string& address) {
    addrinfo hints{};
    // AI_NUMERICHOST prevents any DNS lookup, since the input is already numeric. Port "0" lets
    // bind pick any free port, so only the address itself is tested.
    hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* results = nullptr;
    if (::getaddrinfo(address.c_str(), "0", &hints, &results) != 0) return false;
    bool exists = true;
    // A socket failure other than EAFNOSUPPORT still counts as "exists". The later bind_to_port
    // then reports the real error instead of the address being skipped silently.
    const int fd = ::socket(results->ai_family, results->ai_socktype | SOCK_CLOEXEC, results->ai_protocol);
    if (fd < 0) {
        exists = errno != EAFNOSUPPORT;
    } else {
        // Only EADDRNOTAVAIL marks the address as absent. Other bind errors, such as EACCES, leave
        // it counted, and the probe socket is closed either way.
        if (::bind(fd, results->ai_addr, results->ai_addrlen) != 0) exists = errno != EADDRNOTAVAIL;
        ::close(fd);
    }
    ::freeaddrinfo(results);
    return exists;
}

// A receiver on one address; its socket is released even when it never comes to listen.
class ReceiverServer : public httplib::Server {
  public:
    void release_unused_socket() {
        // The exchange to INVALID_SOCKET makes a second call, or a later stop, find nothing to
        // close. This matters for a server that was bound but never reached listen_after_bind.
        const socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
        if (sock != INVALID_SOCKET) ::close(sock);
    }
};

}  // namespace

void BlockingQueue::put(QueueItem item) {
    {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(item));
    }
    // Notifying after the lock is released means the woken waiter does not immediately block on
    // the mutex. Only one waiter is woken per item.
    ready_.notify_one();
}

std::optional<QueueItem> BlockingQueue::get(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The predicate guards against spurious wake-ups. std::nullopt is returned only if the queue
    // is still empty when the timeout ends. Items come out in FIFO order.
    if (!ready_.wait_for(lock, timeout, [&] { return !items_.empty(); })) return std::nullopt;
    QueueItem item = std::move(items_.front());
    items_.pop_front();
    return item;
}

QueueItem BlockingQueue::get() {
    std::unique_lock lock(mutex_);
    // Blocks with no time limit until an item arrives.
    ready_.wait(lock, [&] { return !items_.empty(); });
    QueueItem item = std::move(items_.front());
    items_.pop_front();
    return item;
}

void BlockingQueue::clear() {
    std::lock_guard lock(mutex_);
    // Drops pending items without waking any waiter.
    items_.clear();
}

std::size_t BlockingQueue::size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

BlockingQueue& request_queue() {
    // A function-local static is initialised once and thread-safely on first use, and it is shared
    // by every caller for the life of the process.
    static BlockingQueue queue;
    return queue;
}

std::shared_ptr<BlockingQueue> response_queue() {
    std::lock_guard lock(response_queue_mutex);
    return current_response_queue;
}

std::shared_ptr<BlockingQueue> replace_response_queue() {
    std::lock_guard lock(response_queue_mutex);
    // Threads that already hold the old queue keep reading it, while later response_queue() calls
    // get the fresh, empty one. The old queue is handed back to the caller.
    auto old = current_response_queue;
    current_response_queue = std::make_shared<BlockingQueue>();
    return old;
}

int OAuth2Helper::authentication_timeout() {
    return authentication_timeout_seconds.load();
}

void OAuth2Helper::set_authentication_timeout(int seconds) {
    authentication_timeout_seconds = seconds;
}

std::string OAuth2Helper::oauth2_url_escape(std::string_view text) {
    std::string out;
    // Only the RFC 3986 unreserved characters pass through unchanged; every other byte becomes %XX
    // in upper-case hex. Iterating as unsigned char makes byte 0xC3 print as "%C3" rather than as
    // a negative value. For example, "a/b c" becomes "a%2Fb%20c".
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '~' ||
            c == '-' || c == '.' || c == '_')
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

std::string OAuth2Helper::oauth2_url_unescape(std::string_view text) {
    return url::unquote(text, false);
}

std::string OAuth2Helper::construct_oauth2_permission_url(
    const std::string& permission_url, const std::string& redirect_uri, const std::string& client_id,
    const std::string& scope, const std::string& username, const std::string& state,
    const std::string& code_challenge) {
    // client_id always comes first. redirect_uri is left out when empty, and the PKCE pair is
    // added only with a challenge. "S256" matches generate_code_challenge, which hashes the
    // verifier with SHA-256.
    std::vector<std::string> params{param("client_id", client_id)};
    if (!redirect_uri.empty()) params.push_back(param("redirect_uri", redirect_uri));
    params.push_back(param("scope", scope));
    params.push_back(param("response_type", "code"));
    params.push_back(param("access_type", "offline"));
    params.push_back(param("login_hint", username));
    params.push_back(param("state", state));
    if (!code_challenge.empty()) {
        params.push_back(param("code_challenge", code_challenge));
        params.push_back(param("code_challenge_method", "S256"));
    }
    std::string out = permission_url + "?";
    // "&" goes before every parameter except the first. With just client_id "abc" and scope "x",
    // the start is "?client_id=abc&scope=x".
    for (std::size_t i = 0; i < params.size(); ++i) out += (i ? "&" : "") + params[i];
    return out;
}

std::string OAuth2Helper::generate_state() {
    // 16 random bytes are 128 bits, which encode as 22 base64url characters without padding.
    return jwt::b64url_nopad(jwt::random_bytes(16));
}

std::string OAuth2Helper::generate_code_verifier() {
    // 64 random bytes encode as 86 characters, within the 43 to 128 characters PKCE allows for a
    // verifier.
    return jwt::b64url_nopad(jwt::random_bytes(64));
}

std::string OAuth2Helper::generate_code_challenge(std::string_view verifier) {
    // The 32-byte SHA-256 digest encodes as 43 characters.
    return jwt::b64url_nopad(jwt::sha256(verifier));
}

bool OAuth2Helper::match_redirect_uri(std::string_view config, std::string_view received) {
    const auto a = url::split(config);
    const auto b = url::split(received);
    auto trim = [](std::string path) {
        while (!path.empty() && path.back() == '/') path.pop_back();
        return path;
    };
    return a.netloc == b.netloc && trim(a.path) == trim(b.path);
}

DeviceGrantResult OAuth2Helper::start_device_authorisation_grant(const std::string& permission_url) {
    DeviceGrantResult result;
    http::Request request;
    request.url = permission_url;
    request.headers = {"User-Agent: " + std::string(APP_NAME)};
    // The fixed AUTHENTICATION_TIMEOUT is used here, not the adjustable authentication_timeout().
    request.timeout_seconds = AUTHENTICATION_TIMEOUT;
    http::Response response;
    try {
        response = http::perform(request);
    } catch (const http::NetworkError& e) {
        // On a network failure, answer holds the error text as a JSON string and success stays
        // false.
        result.answer = e.what();
        return result;
    }
    auto body = nlohmann::json::parse(response.body, nullptr, false);
    if (response.status >= 400) {
        // For an HTTP error, a JSON body is passed on as it is; otherwise the raw body is wrapped
        // as a JSON string.
        result.answer = body.is_discarded() ? nlohmann::json(response.body) : body;
        return result;
    }
    if (body.is_discarded() || !body.is_object()) {
        result.answer = response.body;
        return result;
    }
    auto text = [&](const char* key) {
        const auto it = body.find(key);
        return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    // verification_uri_complete is preferred over verification_uri. Missing keys give empty
    // strings, yet success is still set to true.
    result.verification_uri = text("verification_uri_complete");
    if (result.verification_uri.empty()) result.verification_uri = text("verification_uri");
    result.user_code = text("user_code");
    result.answer = std::move(body);
    result.success = true;
    return result;
}

AuthorisationResult OAuth2Helper::get_oauth2_authorisation_code(const std::string& permission_url,
                                                                const std::string& redirect_uri,
                                                                const std::string& redirect_listen_address,
                                                                const std::string& username,
                                                                const std::string& oauth2_flow) {
    // In the device flow, the verification address replaces permission_url on the request. Answers
    // are matched on that field, so the device address is the key they must carry.
    const bool device = oauth2_flow == "device";
    auto token_request = std::make_shared<TokenRequest>();
    token_request->permission_url = permission_url;
    token_request->redirect_uri = redirect_uri;
    token_request->redirect_listen_address = redirect_listen_address;
    token_request->username = username;
    nlohmann::json device_answer;
    if (device) {
        auto grant = start_device_authorisation_grant(permission_url);
        if (!grant.success)
            return {
                false, grant.answer.is_string() ? grant.answer.get<std::string>() : grant.answer.dump(), {}};
        token_request->permission_url = grant.verification_uri;
        token_request->user_code = grant.user_code;
        device_answer = std::move(grant.answer);
    }
    // The state is read from the original permission URL even in the device flow. In that flow the
    // device answer returns before the state is checked.
    const std::string sent_state = state_of(permission_url);

    // The queue is fetched once, so this wait keeps reading the same queue even if it is replaced
    // later.
    auto queue = response_queue();
    request_queue().put(token_request);
    // Each empty one-second poll adds one, so a limit of 300 means about 300 quiet seconds. No
    // counting happens once a receiver has started.
    const int limit = authentication_timeout();
    int waited = 0;
    bool receiver_started = false;
    while (true) {
        if (waited >= limit) {
            token_request->expired = true;
            // The same request object goes back with expired set, so whoever handles requests can
            // recognise and drop it.
            request_queue().put(token_request);  // lets the main thread forget it
            return {false, "Authorisation request timed out", {}};
        }
        auto item = queue->get(std::chrono::seconds(1));
        if (!item) {
            if (!receiver_started) ++waited;
            continue;
        }
        if (const auto* marker = std::get_if<QueueMarker>(&*item)) {
            if (*marker == QueueMarker::queue_sentinel) {
                // Putting the sentinel back lets every other waiter on this queue see it too.
                // Markers other than the sentinel are ignored.
                queue->put(QueueMarker::queue_sentinel);  // for the other waiters
                return {false, fmt::format("{} is shutting down", APP_NAME), {}};
            }
            continue;
        }
        auto answer = std::get<TokenRequestPtr>(*item);
        // Answers for other requests or accounts are put back for their own waiters. The
        // one-second pause keeps this thread from taking the same item again straight away.
        if (answer->permission_url != token_request->permission_url || answer->username != username) {
            queue->put(answer);
            std::this_thread::sleep_for(std::chrono::seconds(1));
            // The pause counts, so a stray answer that nobody claims cannot keep us waiting forever.
            if (!receiver_started) ++waited;
            continue;
        }
        // expired is set by the receiver when it fails or times out, or by whoever answers the
        // request.
        if (answer->expired)
            return {false,
                    fmt::format("No-GUI authorisation request failed or timed out for account {}", username),
                    {}};
        if (answer->local_server_auth) {
            // The thread name is cut to 15 characters because pthread names are limited to 16
            // bytes including the terminator. The receiver later clears local_server_auth and puts
            // this same request back on the response queue.
            std::thread receiver([answer] {
                const std::string name = "Lantrove-auth-" + answer->username;
                pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
                start_redirection_receiver_server(answer);
            });
            receiver.detach();
            // The receiver always answers within its own limit, so stop counting: its
            // time-out (and clearer message) must not race ours.
            receiver_started = true;
            continue;
        }
        // In the device flow, any matching answer that is neither expired nor a receiver request
        // counts as success, and the grant's JSON answer is returned.
        if (device) return {true, {}, std::move(device_answer)};

        // A response is accepted only if its redirect address matches, a state was sent, and the
        // returned state equals it. Otherwise control falls through to the mismatch error below.
        if (answer->response_url && match_redirect_uri(redirect_uri, *answer->response_url) &&
            !sent_state.empty()) {
            const auto query = url::parse_query(url::split(*answer->response_url).query);
            const auto state = query.find("state");
            if (state != query.end() && state->second == sent_state) {
                if (auto code = query.find("code"); code != query.end())
                    return {true, oauth2_url_unescape(code->second), {}};
                if (auto error = query.find("error"); error != query.end()) {
                    const auto description = query.find("error_description");
                    return {false,
                            fmt::format("OAuth 2.0 authorisation error for account {}: {}; {}", username,
                                        error->second,
                                        description == query.end() ? std::string() : description->second),
                            {}};
                }
                return {
                    false,
                    fmt::format(
                        "OAuth 2.0 authorisation response for account {} has neither code nor error message",
                        username),
                    {}};
            }
        }
        return {false,
                fmt::format("OAuth 2.0 authorisation response for account {} is missing or does not match"
                            "`redirect_uri`",
                            username),
                {}};
    }
}

void OAuth2Helper::start_redirection_receiver_server(const TokenRequestPtr& token_request) {
    const bool use_listen_address = !token_request->redirect_listen_address.empty();
    // A listen address, when set, decides where to bind; the returned URL is always rebuilt from
    // redirect_uri. A port missing from the address defaults to 80.
    const std::string address =
        use_listen_address ? token_request->redirect_listen_address : token_request->redirect_uri;
    const std::string key_name = use_listen_address ? "redirect_listen_address" : "redirect_uri";
    const auto location = url::host_port(url::split(address).netloc);
    const int port = location.port.value_or(80);
    const std::string host_port = Log::format_host_port(location.host, port);
    const std::string& username = token_request->username;

    // Scheme and host-and-port of the redirect address: its first three "/"-separated pieces.
    std::string base;
    {
        std::size_t slashes = 0, end = 0;
        const std::string& uri = token_request->redirect_uri;
        for (; end < uri.size(); ++end)
            if (uri[end] == '/' && ++slashes == 3) break;
        base = uri.substr(0, end);
    }

    std::mutex mutex;
    std::condition_variable served_cv;
    bool served = false;
    std::optional<std::string> response_url;
    // This runs as the pre-routing handler and always returns Handled, so a request on any path is
    // answered here. Only the first request is recorded; later ones get 503.
    const auto handle = [&](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard lock(mutex);
        if (served) {
            response.status = 503;
            return httplib::Server::HandlerResponse::Handled;
        }
        served = true;
        const std::string& target = request.target;
        const auto q = target.find('?');
        const std::string path = target.substr(0, q);
        const std::string query = q == std::string::npos ? std::string() : target.substr(q + 1);
        // The callback URL is rebuilt from base plus the request target, so match_redirect_uri and
        // the state and code checks in the waiting thread can parse it.
        response_url = base + path + "?" + query;
        Log::debug(fmt::format("Local server auth mode ({}): received authentication response", host_port));
        response.status = 200;
        response.set_content(success_page(username), "text/html; charset=utf-8");
        served_cv.notify_all();
        return httplib::Server::HandlerResponse::Handled;
    };

    std::vector<std::unique_ptr<ReceiverServer>> servers;
    // EINVAL is reported if no bind was tried, for example when the port is invalid or no resolved
    // address exists on this machine.
    int error_number = EINVAL;
    std::string failure;
    if (location.host.empty()) failure = "no host name in the address";
    if (failure.empty() && !location.port_invalid) {
        const auto addresses = receiver_addresses(location.host);
        if (addresses.empty()) failure = "unable to resolve " + location.host;
        for (const auto& address : addresses) {
            // Addresses this machine lacks are skipped. If every one is skipped, servers stays
            // empty and startup fails with the EINVAL message.
            if (!address_exists(address)) continue;
            auto server = std::make_unique<ReceiverServer>();
            // SO_REUSEADDR only (no SO_REUSEPORT): a second receiver on a port that is
            // still listening must fail, while a port left in TIME_WAIT can be reused.
            server->set_socket_options([](socket_t sock) {
                int yes = 1;
                setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
            });
            // Each connection is limited to one request.
            server->set_keep_alive_max_count(1);
            server->set_pre_routing_handler(handle);
            if (!server->bind_to_port(address, port)) {
                // errno is read straight after the failed bind so the reported error is the bind's
                // own.
                error_number = errno;
                // All addresses or none: one left to someone else could receive the redirect.
                for (auto& bound : servers) bound->release_unused_socket();
                servers.clear();
                break;
            }
            servers.push_back(std::move(server));
        }
    }
    // servers is empty whenever startup failed for any reason, including a failed bind, since a
    // bind failure clears the list.
    if (servers.empty()) {
        if (failure.empty())
            failure = fmt::format("[Errno {}] {}", error_number, std::strerror(error_number));
        Log::error(
            fmt::format("Local server auth mode ({}):", host_port),
            fmt::format("unable to start local server. Please check that `{}` for {} is unique across "
                        "accounts, specifies a port number, and is not already in use. See the documentation "
                        "in the proxy's sample configuration file.",
                        key_name, Log::escape_user_name(username)),
            failure);
        // Setting expired makes the waiting thread report the failure instead of looking for a
        // response URL.
        token_request->expired = true;
    } else {
        Log::debug(fmt::format(
            "Local server auth mode ({}): starting server to listen for authentication response", host_port));
        Log::info(fmt::format("Please visit the following URL to authenticate account {}: {}",
                              Log::escape_user_name(username), token_request->permission_url));
        std::vector<std::thread> listeners;
        // Each thread holds a reference to its slot in servers. The vector is not changed after
        // this point, so those references stay valid.
        for (auto& server : servers) listeners.emplace_back([&server] { server->listen_after_bind(); });
        {
            std::unique_lock lock(mutex);
            // The wait ends at the first served request or after authentication_timeout() seconds;
            // the predicate guards against spurious wake-ups.
            served_cv.wait_for(lock, std::chrono::seconds(authentication_timeout()), [&] { return served; });
        }
        // Every server is stopped before joining, because listen_after_bind blocks until stop is
        // called. The mutex is taken again afterwards so response_url is read safely.
        for (auto& server : servers) server->stop();
        for (auto& listener : listeners) listener.join();
        std::lock_guard lock(mutex);
        if (response_url) {
            Log::debug(fmt::format("Local server auth mode ({}): closing local server and returning response",
                                   host_port));
            token_request->response_url = response_url;
        } else {
            Log::info(fmt::format("Local server auth mode ({}):", host_port),
                      fmt::format("request failed - if this error reoccurs, please check `{}` for", key_name),
                      Log::escape_user_name(username),
                      "is not specified as `https` mistakenly. See the sample configuration file for "
                      "documentation");
            token_request->expired = true;
        }
    }
    // Clearing the flag before queuing keeps the waiting loop from starting a second receiver for
    // this request. The loop then acts on response_url or expired instead.
    token_request->local_server_auth = false;
    response_queue()->put(token_request);
}

}  // namespace lantrove
