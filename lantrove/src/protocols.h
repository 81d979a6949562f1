// IMAP, POP and SMTP sides of a proxied session: they answer the client's
// plain login themselves, log in to the server with XOAUTH2 and then release
// the pair to raw relaying.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "connection.h"

namespace lantrove {

// Splits at every single space (empty pieces kept).
std::vector<std::string> split_spaces(const std::string& text);
std::string join_spaces(const std::vector<std::string>& pieces, std::size_t from, std::size_t to);

// ---------------------------------------------------------------------------------------------
// IMAP

struct LiteralAnnouncement {
    std::size_t length = 0;
    bool non_synchronising = false;  // {n+}: no continuation request
};
std::optional<LiteralAnnouncement> parse_literal_announcement(const std::string& token);
bool is_imap_capability_line(const std::string& text);
// The capability line as the client sees it: AUTH=PLAIN (with SASL-IR) instead of the server's mechanisms.
std::string rewrite_imap_capability(const std::string& text);

class IMAPOAuth2ClientConnection : public OAuth2ClientConnection {
  public:
    using OAuth2ClientConnection::OAuth2ClientConnection;
    void process_data(const std::string& data, bool censor_server_log = false) override;
    void authenticate_connection(const std::string& username, const std::string& password,
                                 const std::string& command = "login");
    void reset_login_state();

    std::string authentication_tag;
    std::string authentication_command;
    bool awaiting_credentials = false;
    std::size_t login_literal_length_awaited = 0;
    std::string login_literal_username;
};

class IMAPOAuth2ServerConnection : public OAuth2ServerConnection {
  public:
    using OAuth2ServerConnection::OAuth2ServerConnection;
    void process_data(const std::string& data) override;
};

// ---------------------------------------------------------------------------------------------
// POP

class POPOAuth2ClientConnection : public OAuth2ClientConnection {
  public:
    enum class STATE {
        PENDING = 1,
        CAPA_AWAITING_RESPONSE = 2,
        AUTH_PLAIN_AWAITING_CREDENTIALS = 3,
        USER_AWAITING_PASS = 4,
        XOAUTH2_AWAITING_CONFIRMATION = 5,
        XOAUTH2_CREDENTIALS_SENT = 6
    };
    using OAuth2ClientConnection::OAuth2ClientConnection;
    void process_data(const std::string& data, bool censor_server_log = false) override;
    void send_authentication_request();

    STATE connection_state = STATE::PENDING;
};

class POPOAuth2ServerConnection : public OAuth2ServerConnection {
  public:
    using OAuth2ServerConnection::OAuth2ServerConnection;
    void process_data(const std::string& data) override;

    std::vector<std::string> capa;
    std::string username;
    std::string password;
    std::string auth_error_result;
};

// ---------------------------------------------------------------------------------------------
// SMTP

// The EHLO reply line as the client sees it: any AUTH line offers PLAIN and LOGIN; a STARTTLS line
// becomes empty.
std::string rewrite_smtp_ehlo_line(const std::string& text);

class SMTPOAuth2ClientConnection : public OAuth2ClientConnection {
  public:
    enum class STATE {
        PENDING = 1,
        EHLO_AWAITING_RESPONSE = 2,
        LOCAL_STARTTLS_AWAITING_CONFIRMATION = 3,
        AUTH_PLAIN_AWAITING_CREDENTIALS = 4,
        AUTH_LOGIN_AWAITING_USERNAME = 5,
        AUTH_LOGIN_AWAITING_PASSWORD = 6,
        XOAUTH2_AWAITING_CONFIRMATION = 7,
        XOAUTH2_CREDENTIALS_SENT = 8
    };
    using OAuth2ClientConnection::OAuth2ClientConnection;
    void process_data(const std::string& data, bool censor_server_log = false) override;
    void decode_username_and_request_password(const std::string& encoded_username);
    void send_authentication_request();

    STATE connection_state = STATE::PENDING;
};

class SMTPOAuth2ServerConnection : public OAuth2ServerConnection {
  public:
    enum class STARTTLS { PENDING = 1, NEGOTIATING = 2, COMPLETE = 3 };
    SMTPOAuth2ServerConnection(SocketMap* map, PairSettings settings);
    void process_data(const std::string& data) override;

    std::string ehlo;
    std::string ehlo_response;
    STARTTLS starttls_state;
    std::string username;
    std::string password;
    std::string auth_error_result;
};

}  // namespace lantrove
