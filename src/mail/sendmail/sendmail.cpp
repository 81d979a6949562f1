/*
 * Builds outgoing mail with GMime, delivers it over SMTP through libcurl, then files a copy in the
 * account's Sent folder over IMAP. send_reply and send_new validate input, find the account and
 * build the message: headers, signature body, then attachments. They hand it to transport_send,
 * which picks target and security, takes envelope addresses from the headers and calls curl_send.
 * Settings and the proxy starter are process-wide, guarded by g_mutex and copied out before use. A
 * send error becomes a SendResult; a failed Sent-folder append is only logged, because the mail
 * has already left.
 */
#include "mail/sendmail/sendmail.h"

#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "core/ledger.h"
#include "core/log.h"
#include "core/store.h"
#include "core/text.h"
#include "core/time.h"
#include "mail/fetch/fetch.h"
#include "mail/signature/signature.h"
#include "net/transport.h"

namespace ostrel::sendmail {
namespace {

// Log lines.
constexpr std::string_view kLogSending = "sending to {to} via {host}:{port}";
constexpr std::string_view kLogSendFailed = "send FAILED: ";
constexpr std::string_view kLogReplySent = "reply sent + filed to Sent";
constexpr std::string_view kLogComposeFailed = "compose send FAILED: ";
constexpr std::string_view kLogNewSent = "new mail sent to ";
constexpr std::string_view kLogAppendFailed = "Sent-folder APPEND failed (mail WAS sent): ";

// Guards g_settings and g_proxy_starter. transport_send copies both under the lock, so a send in
// progress keeps the values it started with.
std::mutex g_mutex;
SendSettings g_settings;
std::function<void(const std::string&)> g_proxy_starter;

// True for any C0 control byte or DEL. Bytes 0x80 and above, as in UTF-8 text, pass.
bool has_control(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// Error texts from libcurl, servers or exceptions are made valid UTF-8 and cut to kErrorMax before
// they reach the JSON result.
SendResult failure(std::string_view text) {
    SendResult r;
    r.error = core::utf8_cut(core::valid_utf8(text), kErrorMax);
    return r;
}

// The header as a reader sees it: RFC 2047 words decoded.
std::string decoded_header(GMimeMessage* message, const char* name) {
    auto raw = mail::header(GMIME_OBJECT(message), name);
    return raw ? mail::decode_words(*raw) : std::string();
}

// Every value goes through header_safe, so a CR or LF cannot open a new header line. A To text
// that does not parse adds no recipient, which transport_send then rejects as "no recipient
// address".
void set_common_headers(GMimeMessage* message, const core::Account& account, std::string_view to,
                        std::string_view subject) {
    InternetAddressList* from = g_mime_message_get_addresses(message, GMIME_ADDRESS_TYPE_FROM);
    InternetAddress* mailbox = internet_address_mailbox_new(nullptr, header_safe(account.email).c_str());
    internet_address_list_add(from, mailbox);
    g_object_unref(mailbox);

    std::string to_text = header_safe(to);
    InternetAddressList* parsed = internet_address_list_parse(nullptr, to_text.c_str());
    if (parsed) {
        internet_address_list_append(g_mime_message_get_addresses(message, GMIME_ADDRESS_TYPE_TO), parsed);
        g_object_unref(parsed);
    }
    g_mime_message_set_subject(message, header_safe(subject).c_str(), "utf-8");
    GDateTime* now = g_date_time_new_now_local();
    g_mime_message_set_date(message, now);
    g_date_time_unref(now);
    std::string email = account.email;
    std::string domain = email.substr(email.rfind('@') == std::string::npos ? 0 : email.rfind('@') + 1);
    g_mime_message_set_message_id(message, mail::generate_message_id(header_safe(domain)).c_str());
}

// ---- libcurl ----

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Read cursor over the wire text for on_read. data points at curl_send's wire argument, which
// outlives the transfer.
struct Upload {
    const std::string* data = nullptr;
    std::size_t pos = 0;
};

// Copies at most size*count bytes from pos. Returning 0 once pos reaches the end tells libcurl the
// upload is complete.
size_t on_read(char* buffer, size_t size, size_t count, void* user) {
    auto* u = static_cast<Upload*>(user);
    std::size_t n = std::min(size * count, u->data->size() - u->pos);
    std::memcpy(buffer, u->data->data() + u->pos, n);
    u->pos += n;
    return n;
}

// Keeps the server's last error reply (4xx/5xx), for error texts; the reply
// to QUIT that follows a failure says nothing. Only lines from the server are
// looked at: what we send carries the credentials.
int on_debug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
    if (type != CURLINFO_HEADER_IN) return 0;
    // The line is cut to 300 bytes before trimming, so a huge reply cannot grow the error text.
    std::string line(data, std::min<size_t>(size, 300));
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    // Each later 4xx/5xx line overwrites the earlier one, so the last error reply is kept.
    if (line.size() >= 3 && (line[0] == '4' || line[0] == '5'))
        *static_cast<std::string*>(user) = core::valid_utf8(line);
    return 0;
}

// A host containing ':' is taken as an IPv6 literal and bracketed, so the port separator stays
// unambiguous: "::1" becomes "[::1]".
std::string url_host(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// `relayed`: the target is the local proxy, which passes the mail on to the
// provider, so it leaves the machine although the target is loopback.
void curl_send(const SmtpTarget& target, SmtpSecurity security, const std::string& ca_file,
               const std::string& login, const std::string& password, const std::string& mail_from,
               const std::vector<std::string>& rcpts, const std::string& wire, bool relayed) {
    static std::once_flag once;
    // curl_global_init must run before any easy handle and is not thread-safe; call_once runs it
    // on the first send only.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) throw SendError("cannot start an SMTP transfer");
    CURL* c = curl.get();
    // Implicit TLS uses smtps from the first byte; the other modes use smtp, and CURLOPT_USE_SSL
    // below decides whether to upgrade.
    std::string url = std::string(security == SmtpSecurity::ImplicitTls ? "smtps://" : "smtp://") +
                      url_host(target.host) + ":" + std::to_string(target.port);
    char errbuf[CURL_ERROR_SIZE] = {};
    std::string last_reply;
    Upload upload{&wire, 0};
    std::unique_ptr<curl_slist, SlistDeleter> rcpt_list;
    // curl_slist_append returns the list head, which is a new list when given null. Releasing
    // first stops reset from freeing the list that next still heads.
    for (const std::string& r : rcpts) {
        curl_slist* next = curl_slist_append(rcpt_list.get(), ("<" + r + ">").c_str());
        if (!next) throw SendError("out of memory");
        (void)rcpt_list.release();
        rcpt_list.reset(next);
    }
    std::string from = "<" + mail_from + ">";

    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    // 45 s to connect, and no 45 s without progress after that (per-step, like a socket time-out).
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kTimeoutSeconds);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, kTimeoutSeconds);
    // Both the peer certificate and the host name are checked.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // libcurl itself ignores SSL_CERT_FILE; honour it like OpenSSL does.
    const char* env_ca = std::getenv("SSL_CERT_FILE");
    if (!ca_file.empty())
        curl_easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str());
    else if (env_ca && *env_ca)
        curl_easy_setopt(c, CURLOPT_CAINFO, env_ca);
    // CURLUSESSL_ALL fails the transfer when STARTTLS cannot be set up, instead of going on in the
    // clear.
    curl_easy_setopt(c, CURLOPT_USE_SSL,
                     security == SmtpSecurity::StartTls ? static_cast<long>(CURLUSESSL_ALL)
                                                        : static_cast<long>(CURLUSESSL_NONE));
    curl_easy_setopt(c, CURLOPT_USERNAME, login.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, password.c_str());
    curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt_list.get());
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(c, CURLOPT_READDATA, &upload);
    // Verbose mode is what makes libcurl call on_debug at all.
    curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, on_debug);
    curl_easy_setopt(c, CURLOPT_DEBUGDATA, &last_reply);

    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
        // The text names host and port, then libcurl's message, then the last server error reply
        // if one was seen.
        std::string text = "SMTP " + target.host + ":" + std::to_string(target.port) + ": " +
                           (*errbuf ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
        if (!last_reply.empty()) text += " (" + last_reply + ")";
        throw SendError(text);
    }
    // Logged only after a successful transfer, with the wire size in bytes. The loopback flag is
    // set only when the target is loopback and not the relay proxy.
    core::ledger::record({core::ledger::kSmtp, target.host, !relayed && net::is_loopback_host(target.host),
                          static_cast<long long>(wire.size()), 0});
    // curl_easy_cleanup ends the session with QUIT.
}

// Hosts equal to GMAIL_IMAP_HOST get no APPEND. Without a Sent folder, appended keeps its default
// success value and nothing is filed. Every failure, connect included, is logged and not rethrown.
void append_wire(const core::Account& account, const std::string& wire) {
    if (account.host == GMAIL_IMAP_HOST) return;
    try {
        auto session = fetch::connect(account);
        if (!session.ok()) throw std::runtime_error(session.error().text);
        auto folder = fetch::find_sent_folder(*session);
        net::Result<imap::AppendResult> appended = imap::AppendResult{};
        if (folder) appended = session->append(*folder, wire, {"\\Seen"});
        (void)session->logout();
        if (!appended.ok()) throw std::runtime_error(appended.error().text);
    } catch (const std::exception& e) {
        core::log_account(account.name, std::string(kLogAppendFailed) + e.what());
    }
}

// Replaces only the first occurrence; a missing key leaves s unchanged.
std::string replace_once(std::string s, std::string_view key, std::string_view value) {
    auto pos = s.find(key);
    if (pos != std::string::npos) s.replace(pos, key.size(), value);
    return s;
}

}  // namespace

std::string account_not_configured(std::string_view name) {
    return "account " + std::string(name) + " not configured";
}

// "ok" is always present; "to" and "subject" are written only on success, "error" only on failure,
// in insertion order.
nlohmann::ordered_json SendResult::to_json() const {
    nlohmann::ordered_json j;
    j["ok"] = ok;
    if (ok) {
        j["to"] = to;
        j["subject"] = subject;
    } else {
        j["error"] = error;
    }
    return j;
}

// Proxy accounts use PROXY_SMTP, and hosts listed in SMTP_BY_IMAP use their provider's SMTP host.
// Otherwise a leading "imap." becomes "smtp." ("imap.x.org" gives "smtp.x.org") and any other host
// is used as is. Every non-proxy target is port 465 with TLS.
SmtpTarget smtp_target(const core::Account& account) {
    if (account.is_proxy()) return PROXY_SMTP;
    for (const ProviderSmtp& row : SMTP_BY_IMAP)
        if (account.host == row.imap_host) return {std::string(row.smtp_host), 465, true};
    std::string host = account.host;
    // rfind from position 0 tests only for a prefix.
    if (host.rfind("imap.", 0) == 0) host = "smtp." + host.substr(5);
    return {host, 465, true};
}

SmtpSecurity security_for(const core::Account& account, const SmtpTarget& target) {
    // Targets flagged tls use implicit TLS; other targets use STARTTLS, except the one case below.
    if (target.tls) return SmtpSecurity::ImplicitTls;
    // Credentials go in the clear only to the local proxy.
    if (account.is_proxy() && net::is_loopback_host(target.host)) return SmtpSecurity::Plain;
    return SmtpSecurity::StartTls;
}

void set_send_settings(const SendSettings& settings) {
    std::lock_guard lock(g_mutex);
    g_settings = settings;
}

void set_proxy_starter(std::function<void(const std::string& email)> starter) {
    std::lock_guard lock(g_mutex);
    g_proxy_starter = std::move(starter);
}

// Replaces the same bytes has_control detects with spaces, keeping the length: "a\r\nb" becomes "a
// b".
std::string header_safe(std::string_view value) {
    std::string out(value);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    return out;
}

// A subject already starting with "re:" in any case is kept: "RE: x" stays, "x" becomes "Re: x",
// and no subject gives "Re: ".
std::string reply_subject(const std::optional<std::string>& original) {
    std::string subject = header_safe(original.value_or(""));
    return core::starts_with_ci(subject, "re:") ? subject : "Re: " + subject;
}

mail::GPtr<GMimeMessage> build_reply(const core::Account& account, const ReplyTo& original,
                                     std::string_view body, std::optional<std::string_view> recipient,
                                     sql::Db* conn) {
    // A recipient that is absent or blank after trimming falls back to the original sender; one
    // with control bytes is rejected.
    std::string to(recipient ? core::trim(*recipient) : std::string_view());
    if (has_control(to)) throw std::invalid_argument(std::string(kRecipientRequired));
    if (to.empty()) to = original.from_addr.value_or("");
    std::string subject = reply_subject(original.subject);
    auto message = mail::new_message();
    set_common_headers(message.get(), account, to, subject);
    // Both threading headers carry only the original Message-ID, and are left out when it is
    // missing or empty.
    if (original.message_id && !original.message_id->empty()) {
        std::string id = header_safe(*original.message_id);
        g_mime_object_set_header(GMIME_OBJECT(message.get()), "In-Reply-To", id.c_str(), nullptr);
        g_mime_object_set_header(GMIME_OBJECT(message.get()), "References", id.c_str(), nullptr);
    }
    signature::set_body(message.get(), conn, account.name, body);
    return message;
}

// Takes the name after the last '/' or '\', then its lower-cased extension after the last '.':
// "dir/Report.PDF" looks up "pdf". A name with no dot or a trailing dot gives
// application/octet-stream.
std::string mime_type_for(std::string_view filename, const std::filesystem::path& table) {
    static constexpr std::string_view kDefault = "application/octet-stream";
    std::string name(filename);
    auto slash = name.find_last_of("/\\");
    if (slash != std::string::npos) name.erase(0, slash + 1);
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot + 1 == name.size()) return std::string(kDefault);
    std::string ext = core::to_lower(name.substr(dot + 1));

    // The system table, read once per process and file.
    static std::mutex mutex;
    // Parsed tables are cached per path for the whole process under mutex. Each line is a type
    // followed by extensions, and '#' starts a comment. A first word without '/' skips the line,
    // and a later line overwrites an extension. An unreadable file is cached as an empty table, so
    // its lookups return the default without rereading.
    static std::map<std::filesystem::path, std::map<std::string, std::string>> tables;
    std::lock_guard lock(mutex);
    auto it = tables.find(table);
    if (it == tables.end()) {
        std::map<std::string, std::string> types;
        std::ifstream in(table);
        std::string line;
        while (std::getline(in, line)) {
            if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
            std::istringstream words(line);
            std::string type, e;
            if (!(words >> type) || type.find('/') == std::string::npos) continue;
            while (words >> e) types[core::to_lower(e)] = type;
        }
        it = tables.emplace(table, std::move(types)).first;
    }
    auto found = it->second.find(ext);
    return found != it->second.end() ? found->second : std::string(kDefault);
}

// Without attachments the message is untouched. Otherwise the existing body becomes the first part
// of a new multipart/mixed, followed by each attachment in order. Each attachment gets an
// attachment disposition naming its filename, with control bytes blanked.
void attach(GMimeMessage* message, const std::vector<Attachment>& attachments) {
    if (attachments.empty()) return;
    auto mixed = mail::multipart("mixed");
    if (GMimeObject* content = g_mime_message_get_mime_part(message))
        mail::multipart_add(mixed.get(), content);
    for (const Attachment& a : attachments) {
        auto part = mail::data_part(mime_type_for(a.filename), a.data);
        mail::set_disposition(part.get(), "attachment", header_safe(a.filename));
        mail::multipart_add(mixed.get(), GMIME_OBJECT(part.get()));
    }
    g_mime_message_set_mime_part(message, GMIME_OBJECT(mixed.get()));
}

void transport_send(const core::Account& account, GMimeMessage* message) {
    SendSettings settings;
    std::function<void(const std::string&)> starter;
    {
        std::lock_guard lock(g_mutex);
        settings = g_settings;
        starter = g_proxy_starter;
    }
    // A configured target overrides the one derived from the account.
    SmtpTarget target = settings.target ? *settings.target : smtp_target(account);
    // An empty username falls back to the account's email as login.
    std::string login = account.username.empty() ? account.email : account.username;
    std::string password = core::account_password(account);
    // For proxy accounts the starter is called, with an empty text, before any connection is made.
    if (account.is_proxy() && starter) starter("");

    std::string to = decoded_header(message, "To");
    std::string line = replace_once(std::string(kLogSending), "{to}", to);
    line = replace_once(line, "{host}", target.host);
    line = replace_once(line, "{port}", std::to_string(target.port));
    core::log_account(account.name, line);

    // Envelope recipients come from the To header only, with empty addresses dropped; the sender
    // is the first non-empty From address.
    std::vector<std::string> rcpts;
    for (const mail::Address& a :
         mail::parse_addresses(mail::header(GMIME_OBJECT(message), "To").value_or("")))
        if (!a.addr.empty()) rcpts.push_back(a.addr);
    std::string from;
    for (const mail::Address& a :
         mail::parse_addresses(mail::header(GMIME_OBJECT(message), "From").value_or("")))
        if (from.empty()) from = a.addr;
    // The addresses go into SMTP commands: nothing may end a command early.
    for (const std::string& a : rcpts)
        if (has_control(a) || a.find_first_of("<>") != std::string::npos)
            throw SendError("recipient address not usable: " + header_safe(a));
    if (has_control(from) || from.find_first_of("<>") != std::string::npos)
        throw SendError("sender address not usable: " + header_safe(from));
    // Also reached when the To text failed to parse in set_common_headers.
    if (rcpts.empty()) throw SendError("no recipient address");

    // Proxy accounts count as relayed, so the ledger does not treat their loopback target as
    // local.
    curl_send(target, security_for(account, target), settings.ca_file, login, password, from, rcpts,
              mail::to_wire(GMIME_OBJECT(message)), account.is_proxy());
}

// Serialises the message again for APPEND; failures never reach the caller.
void append_to_sent(const core::Account& account, GMimeMessage* message) {
    append_wire(account, mail::to_wire(GMIME_OBJECT(message)));
}

// Steps run in order: check body and recipient, load the original row, find its account, build,
// attach and send. Filing to Sent and stamping replied_at and handled_at with one time follow only
// a successful send.
SendResult send_reply(sql::Db& conn, std::int64_t message_id, std::string_view body,
                      std::optional<std::string_view> recipient, const std::vector<Attachment>& attachments) {
    std::string text(core::trim(body));
    if (text.empty()) return failure(kEmptyReplyBody);
    // Checking here means build_reply's own control-byte check cannot throw out of this function.
    if (recipient && has_control(core::trim(*recipient))) return failure(kRecipientRequired);

    ReplyTo original;
    {
        auto st = conn.prepare("SELECT account, message_id, subject, from_addr FROM messages WHERE id = ?");
        st.bind(1, message_id);
        // An unknown id returns kMessageNotFound before any account lookup.
        if (!st.step()) return failure(kMessageNotFound);
        original.account = st.text(0);
        original.message_id = st.opt_text(1);
        original.subject = st.opt_text(2);
        original.from_addr = st.opt_text(3);
    }
    std::optional<core::Account> account;
    for (core::Account& a : core::accounts(false))
        if (a.name == original.account) {
            account = std::move(a);
            break;
        }
    if (!account) return failure(account_not_configured(original.account));

    auto message = build_reply(*account, original, text, recipient, &conn);
    attach(message.get(), attachments);
    try {
        transport_send(*account, message.get());
    } catch (const std::exception& e) {
        core::log_account(account->name, std::string(kLogSendFailed) + e.what());
        return failure(e.what());
    }
    append_to_sent(*account, message.get());
    std::string now = core::utcnow();
    conn.run("UPDATE messages SET replied_at = ?, handled_at = ? WHERE id = ?", now, now, message_id);
    core::log_account(account->name, kLogReplySent);

    SendResult r;
    r.ok = true;
    r.to = decoded_header(message.get(), "To");
    // What was set; GMime writes "Re: " without its trailing blank.
    r.subject = reply_subject(original.subject);
    return r;
}

// The recipient must be non-blank after trimming, contain '@' and have no control bytes. A blank
// subject becomes kNoSubject.
SendResult send_new(std::string_view account_name, std::string_view recipient, std::string_view subject,
                    std::string_view body, const std::vector<Attachment>& attachments) {
    std::string to(core::trim(recipient));
    std::string text(core::trim(body));
    if (to.empty() || to.find('@') == std::string::npos || has_control(to))
        return failure(kRecipientRequired);
    if (text.empty()) return failure(kEmptyBody);
    std::optional<core::Account> account;
    for (core::Account& a : core::accounts(true))
        if (a.name == account_name) {
            account = std::move(a);
            break;
        }
    if (!account) return failure(account_not_configured(account_name));

    std::string subj(core::trim(subject));
    if (subj.empty()) subj = kNoSubject;
    auto message = mail::new_message();
    set_common_headers(message.get(), *account, to, subj);
    {
        // This connection serves only the signature and is closed at the block end, before
        // sending.
        sql::Db conn = core::db();
        signature::set_body(message.get(), &conn, account->name, text);
    }
    attach(message.get(), attachments);
    try {
        transport_send(*account, message.get());
    } catch (const std::exception& e) {
        core::log_account(account->name, std::string(kLogComposeFailed) + e.what());
        return failure(e.what());
    }
    append_to_sent(*account, message.get());
    core::log_account(account->name, std::string(kLogNewSent) + to);

    SendResult r;
    r.ok = true;
    // Unlike send_reply, the result reports the trimmed input as given, not the decoded To header.
    r.to = to;
    r.subject = header_safe(subj);
    return r;
}

}  // namespace ostrel::sendmail
