/*
 * Intercepts an SMTP client's own AUTH PLAIN or AUTH LOGIN, keeps the decoded username and
 * password on the paired server connection, and logs in to the real server with AUTH XOAUTH2
 * instead. Both sides share one state, the client's connection_state: the client side sets it when
 * a command goes on, and the server side reads it to decide how to treat each reply. With server
 * STARTTLS, the server side upgrades after the client's first EHLO and repeats that EHLO, so the
 * client only sees the later, rewritten reply. Until then, credentials are refused with 503.
 */
#include <algorithm>
#include <cctype>

#include "lantrove/log.h"
#include "lantrove/oauth2.h"
#include "protocols.h"

namespace lantrove {

namespace {

// Checks only position 0, since rfind starting at 0 can match nowhere else.
bool starts_with(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

// Credentials wait for a server connection that is encrypted, which with STARTTLS towards the
// server takes the client's EHLO (or HELO) first.
constexpr std::string_view EHLO_FIRST = "503 5.5.1 Send HELO/EHLO first\r\n";

// Characters accepted in a SASL mechanism name while scanning an AUTH line.
bool is_mechanism_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; }

// A reply line is the last of its reply when its fourth character is a space.
bool is_final_reply_line(const std::string& text) { return text.size() < 4 || text[3] == ' '; }

// Splits gathered text at CRLF and drops empty pieces, so "a\r\n\r\nb\r\n" gives "a" and "b".
std::vector<std::string> reply_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find("\r\n", start);
        if (end == std::string::npos) end = text.size();
        if (end > start) lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

}  // namespace

// Matching uses a lower-cased copy, but the returned line keeps the original characters.
std::string rewrite_smtp_ehlo_line(const std::string& text) {
    const std::string low = lower(text);
    // Only an exact STARTTLS line is removed. The caller leaves the empty result out of the
    // gathered reply.
    if (low == "250 starttls" || low == "250-starttls") return {};
    if (low.size() >= 8 && low.compare(0, 3, "250") == 0 && (low[3] == ' ' || low[3] == '-') &&
        low.compare(4, 4, "auth") == 0) {
        // Position 8 follows "250-AUTH", and each pass takes one space plus one mechanism name.
        // For "250-AUTH XOAUTH2 OAUTHBEARER" the names end at 16 and 28, giving "250-AUTH PLAIN
        // LOGIN". "250-AUTH=LOGIN" has no space at 8 and comes back unchanged.
        std::size_t pos = 8;
        bool any = false;
        while (pos + 1 < text.size() && text[pos] == ' ' && is_mechanism_char(text[pos + 1])) {
            std::size_t end = pos + 1;
            while (end < text.size() && end - pos - 1 < 20 && is_mechanism_char(text[end])) ++end;
            pos = end;
            any = true;
        }
        if (any) return text.substr(0, 4) + "AUTH PLAIN LOGIN" + text.substr(pos);
    }
    return text;
}

void SMTPOAuth2ClientConnection::process_data(const std::string& data, bool censor_server_log) {
    // The cast relies on the paired server connection being the SMTP class. Without a pair, the
    // base handler takes the data.
    auto* server = static_cast<SMTPOAuth2ServerConnection*>(server_connection.get());
    if (!server) {
        OAuth2ClientConnection::process_data(data, censor_server_log);
        return;
    }
    const std::string text = inspect_text(data);
    const std::string command = lower(text);
    const auto& config = custom_configuration();

    // The first data after the local handshake answers nothing, so the state falls back to PENDING
    // and the data is handled below as a new command.
    if (connection_state == STATE::LOCAL_STARTTLS_AWAITING_CONFIRMATION) {
        Log::debug(info_string(), "[ Successfully negotiated SMTP client STARTTLS connection ]");
        connection_state = STATE::PENDING;
    }

    switch (connection_state) {
        case STATE::PENDING:
            if (starts_with(command, "ehlo") || starts_with(command, "helo")) {
                connection_state = STATE::EHLO_AWAITING_RESPONSE;
                // The raw EHLO or HELO is kept on the server side. It is repeated after server
                // STARTTLS and decides whether the reply gets renumbered.
                server->ehlo = data;
                OAuth2ClientConnection::process_data(data, censor_server_log);
            } else if (starts_with(command, "starttls")) {
                // Local STARTTLS works once per connection. A repeat, or any STARTTLS without
                // local_starttls, gets 454 and the connection is closed.
                if (config.local_starttls && !ssl_connection()) {
                    // The answer goes out in plain text; the handshake follows on the next events.
                    connection_state = STATE::LOCAL_STARTTLS_AWAITING_CONFIRMATION;
                    send("220 Ready to start TLS\r\n");
                    set_ssl_connection(true);
                    wrap_server(make_server_context(
                        config.local_certificate_path, config.local_key_path,
                        "Local STARTTLS failed - unable to open `local_certificate_path` and/or `local_key_path`"));
                } else {
                    Log::error(info_string(), "Client attempted to begin STARTTLS",
                               config.local_starttls
                                   ? "again after already completing the STARTTLS process"
                                   : "- please either disable STARTTLS in your client when using the proxy, or set "
                                     "`local_starttls`and provide a `local_certificate_path` and `local_key_path`");
                    send("454 STARTTLS not available\r\n");
                    close();
                }
            } else if (starts_with(command, "auth plain")) {
                // "AUTH PLAIN " is 11 characters, so anything longer carries the initial response
                // inline. Otherwise an empty 334 challenge asks for it.
                if (text.size() > 11) {
                    std::tie(server->username, server->password) = OAuth2Helper::decode_credentials(text.substr(11));
                    send_authentication_request();
                } else {
                    connection_state = STATE::AUTH_PLAIN_AWAITING_CREDENTIALS;
                    // Flags the next client line, which holds the credentials, for censoring.
                    censor_next_log = true;
                    send("334 \r\n");
                }
            } else if (starts_with(command, "auth login")) {
                // The same 11-character split finds an inline username. Without one, the fixed
                // username prompt is sent.
                if (text.size() > 11) {
                    decode_username_and_request_password(text.substr(11));
                } else {
                    connection_state = STATE::AUTH_LOGIN_AWAITING_USERNAME;
                    send("334 VXNlcm5hbWU6\r\n");
                }
            } else {
                OAuth2ClientConnection::process_data(data, censor_server_log);
            }
            break;
        case STATE::AUTH_PLAIN_AWAITING_CREDENTIALS:
            std::tie(server->username, server->password) = OAuth2Helper::decode_credentials(text);
            send_authentication_request();
            break;
        case STATE::EHLO_AWAITING_RESPONSE:
            // An AUTH pipelined behind EHLO would reach the server before its STARTTLS.
            if (starts_with(command, "auth")) {
                // The AUTH is answered locally and not forwarded, so the client must retry after
                // the EHLO reply arrives.
                send(EHLO_FIRST);
            } else {
                OAuth2ClientConnection::process_data(data, censor_server_log);
            }
            break;
        case STATE::AUTH_LOGIN_AWAITING_USERNAME: decode_username_and_request_password(text); break;
        case STATE::AUTH_LOGIN_AWAITING_PASSWORD:
            server->password = decode_base64_text(text);
            send_authentication_request();
            break;
        // Other states, including both XOAUTH2 ones, pass client data on unchanged.
        default: OAuth2ClientConnection::process_data(data, censor_server_log);
    }
}

// Second step of AUTH LOGIN: stores the decoded username, then sends the fixed password prompt and
// censors the next line, which carries the password.
void SMTPOAuth2ClientConnection::decode_username_and_request_password(const std::string& encoded_username) {
    auto* server = static_cast<SMTPOAuth2ServerConnection*>(server_connection.get());
    server->username = decode_base64_text(encoded_username);
    connection_state = STATE::AUTH_LOGIN_AWAITING_PASSWORD;
    censor_next_log = true;
    send("334 UGFzc3dvcmQ6\r\n");
}

void SMTPOAuth2ClientConnection::send_authentication_request() {
    auto* server = static_cast<SMTPOAuth2ServerConnection*>(server_connection.get());
    // While server STARTTLS is pending or negotiating, the credentials are discarded and the
    // client is told to send EHLO first, which starts the upgrade.
    if (server->starttls_state != SMTPOAuth2ServerConnection::STARTTLS::COMPLETE) {
        server->username.clear();
        server->password.clear();
        connection_state = STATE::PENDING;
        send(EHLO_FIRST);
        return;
    }
    // Both parts must be non-empty. Otherwise both are cleared and the client gets 535 without the
    // server being contacted.
    if (!server->username.empty() && !server->password.empty()) {
        connection_state = STATE::XOAUTH2_AWAITING_CONFIRMATION;
        // Passes "AUTH XOAUTH2" on as if the client had sent it. The server's 334 then triggers
        // the token lookup in SMTPOAuth2ServerConnection::process_data.
        OAuth2ClientConnection::process_data("AUTH XOAUTH2\r\n");
    } else {
        server->username.clear();
        server->password.clear();
        connection_state = STATE::PENDING;
        send("535 5.7.8  Authentication credentials invalid.\r\n");
    }
}

// Without server_starttls the link counts as already upgraded, so credentials are accepted
// straight after EHLO. settings_ is read here because settings has already been moved into the
// base.
SMTPOAuth2ServerConnection::SMTPOAuth2ServerConnection(SocketMap* map, PairSettings settings)
    : OAuth2ServerConnection(map, std::move(settings)),
      starttls_state(settings_.custom_configuration.server_starttls ? STARTTLS::PENDING : STARTTLS::COMPLETE) {}

void SMTPOAuth2ServerConnection::process_data(const std::string& data) {
    auto* client = static_cast<SMTPOAuth2ClientConnection*>(client_connection.get());
    if (!client) {
        OAuth2ServerConnection::process_data(data);
        return;
    }
    using STATE = SMTPOAuth2ClientConnection::STATE;
    const std::string text = inspect_text(data);

    // While an EHLO reply is awaited, 250 lines are rewritten and gathered until the final one
    // arrives. Any other reply passes through unchanged.
    if (client->connection_state == STATE::EHLO_AWAITING_RESPONSE) {
        if (!starts_with(text, "250")) {
            OAuth2ServerConnection::process_data(data);
            return;
        }
        const std::string rewritten = rewrite_smtp_ehlo_line(text);
        // Gathered lines are counted by their newlines. The connection is closed as overlong once
        // this line plus its CRLF would pass either the line cap or the byte cap.
        const auto lines =
            static_cast<std::size_t>(std::count(ehlo_response.begin(), ehlo_response.end(), '\n'));
        if (lines >= MAX_GATHERED_ANSWER_LINES ||
            ehlo_response.size() + rewritten.size() + 2 > MAX_GATHERED_ANSWER_BYTES) {
            close_for_overlong_answer("EHLO");
            return;
        }
        if (!rewritten.empty()) ehlo_response += rewritten + "\r\n";
        if (!is_final_reply_line(text)) return;

        // The final line lets the client send commands again. The gathered reply is cleared below
        // in every case.
        client->connection_state = STATE::PENDING;
        // The first EHLO reply only tells the server side what to do next. Its lines are discarded
        // and the server is asked for STARTTLS.
        if (starttls_state == STARTTLS::PENDING) {
            // The client sees only the reply to the EHLO repeated after the upgrade.
            send("STARTTLS\r\n");
            starttls_state = STARTTLS::NEGOTIATING;
        } else if (starttls_state == STARTTLS::COMPLETE) {
            auto lines = reply_lines(ehlo_response);
            // Only an EHLO reply is extended and renumbered; a HELO reply is forwarded as
            // gathered.
            if (starts_with(lower(inspect_text(ehlo)), "ehlo")) {
                if (lower(ehlo_response).find("auth plain login") == std::string::npos)
                    lines.push_back("250-AUTH PLAIN LOGIN");
                if (client->custom_configuration().local_starttls && !client->ssl_connection())
                    lines.push_back("250-STARTTLS");
                // Each line keeps its text after the first four characters, and only the last line
                // gets "250 ". For example, "250-mx" and "250 SIZE 10" plus an added "250-AUTH
                // PLAIN LOGIN" become "250-mx", "250-SIZE 10", "250 AUTH PLAIN LOGIN".
                for (std::size_t i = 0; i < lines.size(); ++i)
                    lines[i] = (i + 1 < lines.size() ? "250-" : "250 ") + lines[i].substr(std::min<std::size_t>(4, lines[i].size()));
            }
            std::string reply;
            for (std::size_t i = 0; i < lines.size(); ++i) reply += (i ? "\r\n" : "") + lines[i];
            OAuth2ServerConnection::process_data(reply + "\r\n");
            // The stored EHLO is no longer needed once its post-upgrade reply has gone out.
            ehlo.clear();
        }
        ehlo_response.clear();
        return;
    }

    if (starttls_state == STARTTLS::NEGOTIATING) {
        // A 220 starts TLS towards the server and repeats the stored EHLO. Any other reply is
        // passed to the client and the pair is closed.
        if (starts_with(text, "220")) {
            start_client_tls();
            starttls_state = STARTTLS::COMPLETE;
            Log::debug(info_string(), "[ Successfully negotiated SMTP server STARTTLS connection -",
                       "re-sending greeting ]");
            client->connection_state = STATE::EHLO_AWAITING_RESPONSE;
            send(ehlo);
        } else {
            OAuth2ServerConnection::process_data(data);
            close();
        }
        return;
    }

    if (client->connection_state == STATE::XOAUTH2_AWAITING_CONFIRMATION) {
        // The server's 334, with credentials stored, triggers the token lookup. Credentials are
        // cleared whether or not the lookup succeeds.
        if (starts_with(text, "334") && !username.empty() && !password.empty()) {
            const auto result = OAuth2Helper::get_oauth2_credentials(username, password);
            if (result.success) {
                client->connection_state = STATE::XOAUTH2_CREDENTIALS_SENT;
                authenticated_username = username;
                send(OAuth2Helper::encode_oauth2_string(result.text) + "\r\n", true);
            } else {
                // "*" cancels the exchange, and the error text is kept for the client's 535
                // message.
                send("*\r\n");
                auth_error_result = result.text;
            }
            username.clear();
            password.clear();
        } else if (starts_with(text, "5") && username.empty() && password.empty()) {
            if (is_final_reply_line(text)) {
                client->connection_state = STATE::PENDING;
                client->send("535 5.7.8  Authentication credentials invalid. " + auth_error_result + "\r\n");
                auth_error_result.clear();
            }
        } else {
            // Any other reply in this state is passed on and ends the session.
            OAuth2ServerConnection::process_data(data);
            close();
        }
        return;
    }

    if (client->connection_state == STATE::XOAUTH2_CREDENTIALS_SENT) {
        // A 235 marks the client authenticated. A 334 reaches the client unchanged, and other
        // replies close the pair after their final line.
        if (starts_with(text, "235")) {
            Log::info(info_string(), "[ Successfully authenticated SMTP connection - releasing session ]");
            client->authenticated = true;
            OAuth2ServerConnection::process_data(data);
        } else if (starts_with(text, "334")) {
            OAuth2ServerConnection::process_data(data);
        } else {
            OAuth2ServerConnection::process_data(data);
            if (is_final_reply_line(text)) close();
        }
        return;
    }

    // Outside these states, server replies pass straight through.
    OAuth2ServerConnection::process_data(data);
}

}  // namespace lantrove
