// OAuth 2.0 token engine and the user authorisation channel.
//
// A connection thread that must have the user authorise posts a TokenRequest
// on REQUEST_QUEUE; the main thread answers on RESPONSE_QUEUE (directly, or by
// asking the requester to start a one-shot local redirect receiver). Tokens are
// stored only encrypted (Cryptographer) and never logged.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "lantrove/ini.h"

namespace lantrove {

// Shared by reference between the requester, the main thread and a receiver.
// Each side touches it only after taking it from a queue (the queue's lock
// orders the accesses).
struct TokenRequest {
    std::string permission_url;
    std::string user_code;
    std::string redirect_uri;
    std::string redirect_listen_address;
    std::string username;
    bool expired = false;
    bool local_server_auth = false;
    std::optional<std::string> response_url;
};
using TokenRequestPtr = std::shared_ptr<TokenRequest>;

enum class QueueMarker { menu_update, queue_sentinel };
using QueueItem = std::variant<TokenRequestPtr, QueueMarker>;

// Unbounded thread-safe FIFO.
class BlockingQueue {
  public:
    void put(QueueItem item);
    std::optional<QueueItem> get(std::chrono::milliseconds timeout);
    QueueItem get();
    void clear();
    std::size_t size() const;

  private:
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<QueueItem> items_;
};

BlockingQueue& request_queue();
std::shared_ptr<BlockingQueue> response_queue();
// Installs a fresh RESPONSE_QUEUE and returns the one it replaces.
std::shared_ptr<BlockingQueue> replace_response_queue();
// Set once when the proxy shuts down.
extern std::atomic<bool> EXITING;

// Rejected refresh (HTTP 400 from the token endpoint).
class TokenRefreshError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The token request ran out of time (device flow) or the proxy is exiting.
class TokenTimeoutError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// An answer that is not JSON; the text is kept for the debug log.
class JsonResponseError : public std::runtime_error {
  public:
    JsonResponseError(std::string message, std::string text)
        : std::runtime_error(std::move(message)), text(std::move(text)) {}
    std::string text;
};

struct LoginResult {
    bool success = false;
    std::string text;  // XOAUTH2 string (not yet Base64) or the message for the client
};

struct AuthorisationResult {
    bool success = false;
    std::string value;             // authorisation code or error text
    nlohmann::json device_answer;  // device flow only
};

struct DeviceGrantResult {
    bool success = false;
    nlohmann::json answer;  // on failure: the error body
    std::string verification_uri;
    std::string user_code;
};

class OAuth2Helper {
  public:
    static constexpr int AUTHENTICATION_TIMEOUT = 600;
    static constexpr int TOKEN_EXPIRY_MARGIN = 600;
    static constexpr int TOKEN_LIFETIME = 3600;
    static constexpr int JWT_LIFETIME = 300;

    // Seconds an authorisation may wait (AUTHENTICATION_TIMEOUT unless a test shortens it).
    static int authentication_timeout();
    static void set_authentication_timeout(int seconds);

    // --- token engine ---
    static LoginResult get_oauth2_credentials(const std::string& username, const std::string& password,
                                              bool reload_remote_accounts = true);
    static nlohmann::json get_oauth2_authorisation_tokens(
        const std::string& token_url, const std::string& redirect_uri, const std::string& client_id,
        const std::optional<std::string>& client_secret,
        const std::optional<std::string>& jwt_client_assertion,
        const AuthorisationResult& authorisation_result, const std::string& oauth2_scope,
        const std::string& oauth2_resource, const std::string& oauth2_flow, const std::string& username,
        const std::string& password, const std::string& code_verifier);
    static nlohmann::json get_service_account_authorisation_token(const std::string& key_type,
                                                                  const std::string& key_path_or_contents,
                                                                  const std::string& oauth2_scope,
                                                                  const std::string& username);
    static nlohmann::json refresh_oauth2_access_token(const std::string& token_url,
                                                      const std::string& client_id,
                                                      const std::optional<std::string>& client_secret,
                                                      const std::optional<std::string>& jwt_client_assertion,
                                                      const std::string& username,
                                                      const std::string& refresh_token);
    // RS256 client assertion with "x5t#S256"; throws when a file cannot be used.
    static std::string create_client_assertion(const std::string& token_url, const std::string& client_id,
                                               const std::string& certificate_path,
                                               const std::string& key_path);

    static std::string construct_oauth2_string(std::string_view username, std::string_view access_token);
    static std::string encode_oauth2_string(std::string_view text);
    static std::pair<std::string, std::string> decode_credentials(std::string_view b64_text);
    static std::string strip_quotes(std::string_view text);

    // --- user authorisation ---
    static std::string construct_oauth2_permission_url(const std::string& permission_url,
                                                       const std::string& redirect_uri,
                                                       const std::string& client_id, const std::string& scope,
                                                       const std::string& username, const std::string& state,
                                                       const std::string& code_challenge);
    static std::string generate_state();
    static std::string generate_code_verifier();
    static std::string generate_code_challenge(std::string_view verifier);
    static AuthorisationResult get_oauth2_authorisation_code(const std::string& permission_url,
                                                             const std::string& redirect_uri,
                                                             const std::string& redirect_listen_address,
                                                             const std::string& username,
                                                             const std::string& oauth2_flow);
    static DeviceGrantResult start_device_authorisation_grant(const std::string& permission_url);
    static void start_redirection_receiver_server(const TokenRequestPtr& token_request);
    static bool match_redirect_uri(std::string_view config, std::string_view received);
    static std::string oauth2_url_escape(std::string_view text);
    static std::string oauth2_url_unescape(std::string_view text);
};

}  // namespace lantrove
