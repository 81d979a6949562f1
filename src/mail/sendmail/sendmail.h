// Outgoing mail: replies and new messages through the SMTP server of the
// account they belong to (libcurl: implicit TLS, or STARTTLS required, or
// plain only to the local OAuth proxy on loopback), then a copy filed in the
// account's Sent folder over IMAP.
//
// send_reply / send_new answer a SendResult: bad input and every delivery
// failure are values; only a failure while building the message (a damaged
// signature image: signature::SignatureError) is thrown, before anything is
// sent. Each call opens and closes its own connections; no state is shared.
#pragma once

#include <gmime/gmime.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/sqlite.h"
#include "mail/message/gmime.h"

namespace ostrel::sendmail {

struct SmtpTarget {
    std::string host;
    std::uint16_t port = 465;
    bool tls = true;  // implicit TLS from the first byte; else plain (+ STARTTLS unless proxy)
    bool operator==(const SmtpTarget&) const = default;
};

struct ProviderSmtp {
    std::string_view imap_host;
    std::string_view smtp_host;
};
// Known providers by IMAP host; each sends on port 465 with implicit TLS.
inline constexpr std::array<ProviderSmtp, 5> SMTP_BY_IMAP = {{
    {"imap.gmail.com", "smtp.gmail.com"},
    {"imap.mail.yahoo.com", "smtp.mail.yahoo.com"},
    {"imap.aol.com", "smtp.aol.com"},
    {"imap.purelymail.com", "smtp.purelymail.com"},
    {"imap.titan.email", "smtp.titan.email"},
}};
// Gmail files sent mail by itself: no Sent copy for this host.
inline constexpr std::string_view GMAIL_IMAP_HOST = "imap.gmail.com";
// The local OAuth proxy's SMTP port.
inline const SmtpTarget PROXY_SMTP{"127.0.0.1", 1587, false};
inline constexpr long kTimeoutSeconds = 45;
inline constexpr std::size_t kErrorMax = 300;

// Result texts.
inline constexpr std::string_view kEmptyReplyBody = "empty reply body";
inline constexpr std::string_view kMessageNotFound = "message not found";
inline constexpr std::string_view kRecipientRequired = "recipient email required";
inline constexpr std::string_view kEmptyBody = "empty body";
inline constexpr std::string_view kNoSubject = "(no subject)";
std::string account_not_configured(std::string_view name);  // "account {name} not configured"

// The result record of send_reply / send_new: ok with the To and Subject as
// sent, or not ok with `error` (at most kErrorMax characters).
struct SendResult {
    bool ok = false;
    std::string error;
    std::string to;
    std::string subject;
    // {"ok": true, "to": ..., "subject": ...} or {"ok": false, "error": ...}
    nlohmann::ordered_json to_json() const;
};

struct Attachment {
    std::string filename;
    std::string data;
};

// The message replied to, as loaded from the store.
struct ReplyTo {
    std::string account;
    std::optional<std::string> message_id;
    std::optional<std::string> subject;
    std::optional<std::string> from_addr;
};

// A failure of delivery; its text goes into SendResult::error and the log.
class SendError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Proxy account: PROXY_SMTP; a known provider: its row; else the host with a
// leading "imap." turned into "smtp.", port 465, TLS.
SmtpTarget smtp_target(const core::Account& account);

enum class SmtpSecurity {
    ImplicitTls,
    StartTls,  // required: a server without it fails
    Plain,     // only a proxy account to a loopback host
};
SmtpSecurity security_for(const core::Account& account, const SmtpTarget& target);

// Where delivery goes and what it trusts, beyond the account record.
struct SendSettings {
    // When set, every account sends here instead of smtp_target() (tests
    // point this at a local server); the security rule still applies.
    std::optional<SmtpTarget> target;
    // PEM trust anchors instead of the default ones (SSL_CERT_FILE honoured).
    std::string ca_file;
};
void set_send_settings(const SendSettings& settings);

// Called (with no address) before sending from an account behind the local
// OAuth proxy, to make sure the proxy runs; may throw. Unset: not called.
void set_proxy_starter(std::function<void(const std::string& email)> starter);

// Control characters (CR and LF above all) become blanks, so a value from
// user input can never start a header or a recipient of its own.
std::string header_safe(std::string_view value);

// The subject of a reply: "Re: " in front unless it begins with "re:" in
// any case ("Re: " alone for none). Control characters become blanks.
std::string reply_subject(const std::optional<std::string>& original);

// From, To (recipient, else the sender replied to), Subject with "Re: ",
// Date, Message-ID, In-Reply-To and References, and the content with the
// signature. Throws signature::SignatureError, and std::invalid_argument for
// a recipient holding control characters.
mail::GPtr<GMimeMessage> build_reply(const core::Account& account, const ReplyTo& original,
                                     std::string_view body, std::optional<std::string_view> recipient,
                                     sql::Db* conn);

// Wraps the content as the first part of multipart/mixed, then one part per
// attachment in order (type by file extension). No attachments: no change.
void attach(GMimeMessage* message, const std::vector<Attachment>& attachments);

// The MIME type of a file name by its extension, from the system's table;
// application/octet-stream when unknown.
std::string mime_type_for(std::string_view filename, const std::filesystem::path& table = "/etc/mime.types");

// Delivers one message; throws SendError (or core::ConfigError for a missing
// password) on any failure.
void transport_send(const core::Account& account, GMimeMessage* message);

// Best effort: append to the Sent folder with \Seen; failures are logged only.
void append_to_sent(const core::Account& account, GMimeMessage* message);

SendResult send_reply(sql::Db& conn, std::int64_t message_id, std::string_view body,
                      std::optional<std::string_view> recipient = std::nullopt,
                      const std::vector<Attachment>& attachments = {});
SendResult send_new(std::string_view account_name, std::string_view recipient, std::string_view subject,
                    std::string_view body, const std::vector<Attachment>& attachments = {});

}  // namespace ostrel::sendmail
