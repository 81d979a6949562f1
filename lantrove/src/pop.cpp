/*
 * Runs a POP3 proxy that accepts USER/PASS or AUTH PLAIN from the mail client and signs in
 * upstream with AUTH XOAUTH2. The client-side connection reads client commands, stores the
 * username and password on its paired server-side connection, and moves through a STATE value. The
 * server-side connection reads that same STATE to decide how to treat upstream replies. It
 * rewrites CAPA replies and performs the XOAUTH2 exchange. With no paired connection, each side
 * passes data through its base class unchanged.
 */
#include "lantrove/log.h"
#include "lantrove/oauth2.h"
#include "protocols.h"

namespace lantrove {

namespace {

// Matches only at position 0 and is case-sensitive, so callers compare against lowercased or exact
// text.
bool starts_with(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

void POPOAuth2ClientConnection::process_data(const std::string& data, bool censor_server_log) {
    auto* server = static_cast<POPOAuth2ServerConnection*>(server_connection.get());
    if (!server) {
        OAuth2ClientConnection::process_data(data, censor_server_log);
        return;
    }
    const std::string text = inspect_text(data);
    // Commands are matched on the lowercased copy, but credentials are cut from the original text
    // so their case is kept.
    const std::string command = lower(text);

    switch (connection_state) {
        case STATE::PENDING:
            if (command == "capa") {
                // The previous CAPA lines are cleared before forwarding, so the server side
                // gathers only this reply's lines.
                server->capa.clear();
                connection_state = STATE::CAPA_AWAITING_RESPONSE;
                OAuth2ClientConnection::process_data(data, censor_server_log);
            } else if (command == "auth") {
                send("+OK\r\nPLAIN\r\n.\r\n");
            } else if (starts_with(command, "auth plain")) {
                // "auth plain " is 11 characters, so "AUTH PLAIN abc" (14) yields "abc". A shorter
                // line makes the proxy ask for the credentials on the next line instead.
                if (text.size() > 11) {
                    std::tie(server->username, server->password) = OAuth2Helper::decode_credentials(text.substr(11));
                    send_authentication_request();
                } else {
                    connection_state = STATE::AUTH_PLAIN_AWAITING_CREDENTIALS;
                    // The next line carries credentials, so it is marked to be kept out of the
                    // log.
                    censor_next_log = true;
                    send("+ \r\n");
                }
            } else if (starts_with(command, "user")) {
                // "user " is 5 characters, so "USER bob" stores "bob". A bare "USER" stores an
                // empty name, which send_authentication_request later rejects.
                server->username = text.size() > 5 ? text.substr(5) : "";
                connection_state = STATE::USER_AWAITING_PASS;
                send("+OK\r\n");
            } else {
                OAuth2ClientConnection::process_data(data, censor_server_log);
            }
            break;
        case STATE::AUTH_PLAIN_AWAITING_CREDENTIALS:
            // A lone "*" cancels the PLAIN exchange, and the proxy returns to PENDING.
            if (text == "*") {
                connection_state = STATE::PENDING;
                send("-ERR\r\n");
            } else {
                std::tie(server->username, server->password) = OAuth2Helper::decode_credentials(text);
                send_authentication_request();
            }
            break;
        case STATE::USER_AWAITING_PASS:
            if (starts_with(command, "pass")) {
                server->password = text.size() > 5 ? text.substr(5) : "";
                send_authentication_request();
            } else {
                // Any command other than PASS after USER ends the session.
                send("+OK Bye\r\n");
                close();
            }
            break;
        default: OAuth2ClientConnection::process_data(data, censor_server_log);
    }
}

// Upstream XOAUTH2 starts only when both fields are non-empty. Otherwise the fields are wiped and
// the client gets -ERR while still in PENDING, so it can try again.
void POPOAuth2ClientConnection::send_authentication_request() {
    auto* server = static_cast<POPOAuth2ServerConnection*>(server_connection.get());
    if (!server->username.empty() && !server->password.empty()) {
        connection_state = STATE::XOAUTH2_AWAITING_CONFIRMATION;
        OAuth2ClientConnection::process_data("AUTH XOAUTH2\r\n");
    } else {
        server->username.clear();
        server->password.clear();
        connection_state = STATE::PENDING;
        send("-ERR Authentication failed.\r\n");
    }
}

void POPOAuth2ServerConnection::process_data(const std::string& data) {
    auto* client = static_cast<POPOAuth2ClientConnection*>(client_connection.get());
    if (!client) {
        OAuth2ServerConnection::process_data(data);
        return;
    }
    using STATE = POPOAuth2ClientConnection::STATE;
    const std::string text = inspect_text(data);

    switch (client->connection_state) {
        case STATE::CAPA_AWAITING_RESPONSE:
            // An error reply to CAPA is passed through unchanged and ends the capture.
            if (starts_with(text, "-")) {
                client->connection_state = STATE::PENDING;
                OAuth2ServerConnection::process_data(data);
            } else if (text == ".") {
                bool has_sasl = false;
                bool has_user = false;
                std::string reply;
                for (const auto& line : capa) {
                    if (starts_with_ci(line, "sasl")) {
                        has_sasl = true;
                        reply += "SASL PLAIN\r\n";
                    } else {
                        if (lower(line) == "user") has_user = true;
                        reply += line + "\r\n";
                    }
                }
                capa.clear();
                if (!has_sasl) reply += "SASL PLAIN\r\n";
                if (!has_user) reply += "USER\r\n";
                client->connection_state = STATE::PENDING;
                OAuth2ServerConnection::process_data(reply + data);
            } else {
                // The size check counts the bytes of the stored lines plus the new one, without
                // line endings.
                std::size_t gathered = text.size();
                for (const auto& line : capa) gathered += line.size();
                if (capa.size() >= MAX_GATHERED_ANSWER_LINES || gathered > MAX_GATHERED_ANSWER_BYTES) {
                    close_for_overlong_answer("CAPA");
                    return;
                }
                capa.push_back(text);
            }
            break;
        case STATE::XOAUTH2_AWAITING_CONFIRMATION:
            // A "+" continuation with credentials present gets the OAuth2 token. The credentials
            // are then cleared, which makes the -ERR branch below recognise the upstream reply to
            // a cancel.
            if (starts_with(text, "+") && !username.empty() && !password.empty()) {
                const auto result = OAuth2Helper::get_oauth2_credentials(username, password);
                if (result.success) {
                    client->connection_state = STATE::XOAUTH2_CREDENTIALS_SENT;
                    send(OAuth2Helper::encode_oauth2_string(result.text) + "\r\n", true);
                    authenticated_username = username;
                } else {
                    // "*" cancels the exchange upstream. The saved error text is relayed once the
                    // server answers -ERR.
                    send("*\r\n");
                    auth_error_result = result.text;
                }
                username.clear();
                password.clear();
            } else if (starts_with(text, "-ERR") && username.empty() && password.empty()) {
                client->connection_state = STATE::PENDING;
                client->send("-ERR Authentication failed. " + auth_error_result + "\r\n");
                auth_error_result.clear();
            } else {
                // Any other reply is relayed to the client and the connection is closed.
                OAuth2ServerConnection::process_data(data);
                close();
            }
            break;
        case STATE::XOAUTH2_CREDENTIALS_SENT:
            if (starts_with(text, "+OK")) {
                Log::info(info_string(), "[ Successfully authenticated POP connection - releasing session ]");
                // Only a +OK here marks the client as authenticated.
                client->authenticated = true;
                OAuth2ServerConnection::process_data(data);
            } else if (starts_with(text, "+")) {
                OAuth2ServerConnection::process_data(data);
            } else {
                OAuth2ServerConnection::process_data(data);
                close();
            }
            break;
        default: OAuth2ServerConnection::process_data(data);
    }
}

}  // namespace lantrove
