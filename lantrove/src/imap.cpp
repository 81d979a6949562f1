/*
 * Rewrites IMAP logins in both directions of a proxied connection. On the client side,
 * process_data recognises LOGIN in its plain, quoted and literal forms (including the
 * non-synchronising "{N+}"), and AUTHENTICATE PLAIN with or without an initial response.
 * authenticate_connection exchanges those credentials through OAuth2Helper and sends the server an
 * AUTHENTICATE XOAUTH2 line, or answers the client NO itself. Per-command state (the awaited
 * literal length, the literal user name and the continuation flag) is cleared by
 * reset_login_state. authentication_tag lives longer: it stays set until
 * IMAPOAuth2ServerConnection sees the tagged OK or NO. The server side also rewrites capability
 * lines so the client sees AUTH=PLAIN and SASL-IR, without LOGINDISABLED.
 */
#include <cctype>

#include "lantrove/log.h"
#include "lantrove/oauth2.h"
#include "protocols.h"

namespace lantrove {

namespace {

// Accepts the characters an IMAP atom may hold: printable ASCII from 0x21 to 0x7e, minus the
// atom-specials listed below. A space, ']' or '{' therefore ends a capability token.
bool is_capability_atom_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x21 || u > 0x7e) return false;
    switch (c) {
        case '"':
        case '%':
        case '(':
        case ')':
        case '*':
        case '\\':
        case ']':
        case '{': return false;
        default: return true;
    }
}

// Length of " <prefix><atom>" at `pos` (prefix compared without case), or 0.
std::size_t token_at(const std::string& text, std::size_t pos, std::string_view prefix) {
    // Requires a space, the prefix and at least one atom character after it. Example: for "
    // IMAP4rev1]" at pos 0 with prefix "IMAP", head is 5 and the scan stops at ']', so end is 10
    // and 10 is returned. A bare " IMAP" or " AUTH=" gives 0.
    const std::size_t head = 1 + prefix.size();
    if (pos + head > text.size() || text[pos] != ' ' || !starts_with_ci(std::string_view(text).substr(pos + 1), prefix))
        return 0;
    std::size_t end = pos + head;
    while (end < text.size() && is_capability_atom_char(text[end])) ++end;
    return end > pos + head ? end - pos : 0;
}

// Searches without regard to case by lowercasing both the text and the needle before the ordinary
// find; rfind_ci does the same from the end.
std::size_t find_ci(const std::string& text, std::string_view needle, std::size_t from = 0) {
    return lower(text).find(lower(needle), from);
}

std::size_t rfind_ci(const std::string& text, std::string_view needle) { return lower(text).rfind(lower(needle)); }

// A line whose first word fails this test is passed through untouched by process_data.
bool is_login_tag(std::string_view tag) {
    if (tag.empty()) return false;
    for (char c : tag)
        if (!is_imap_tag_char(c)) return false;
    return true;
}

}  // namespace

// Accepts "{N}" and the non-synchronising "{N+}" with 1 to 18 decimal digits, so the running
// length cannot overflow. For example, "{12+}" gives length 12 with non_synchronising set, while
// "{}", "{+}" and "{1a}" give nullopt.
std::optional<LiteralAnnouncement> parse_literal_announcement(const std::string& token) {
    if (token.size() < 3 || token.front() != '{' || token.back() != '}') return std::nullopt;
    std::string_view inner(token.data() + 1, token.size() - 2);
    LiteralAnnouncement literal;
    if (!inner.empty() && inner.back() == '+') {
        literal.non_synchronising = true;
        inner.remove_suffix(1);
    }
    if (inner.empty() || inner.size() > 18) return std::nullopt;
    for (char c : inner) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
        literal.length = literal.length * 10 + static_cast<std::size_t>(c - '0');
    }
    return literal;
}

// Matches an untagged CAPABILITY response or an OK line carrying a CAPABILITY response code,
// ignoring case.
bool is_imap_capability_line(const std::string& text) {
    return starts_with_ci(text, "* CAPABILITY ") || starts_with_ci(text, "* OK [CAPABILITY ");
}

// Example: "* CAPABILITY IMAP4rev1 AUTH=XOAUTH2 AUTH=OAUTHBEARER IDLE" becomes "* CAPABILITY
// IMAP4rev1 AUTH=PLAIN SASL-IR IDLE".
std::string rewrite_imap_capability(const std::string& text) {
    // Every run of AUTH=<mechanism> tokens becomes one AUTH=PLAIN.
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = token_at(text, i, "AUTH=");
        if (length) {
            while (length) {
                i += length;
                length = token_at(text, i, "AUTH=");
            }
            out += " AUTH=PLAIN";
        } else {
            out.push_back(text[i++]);
        }
    }
    // None at all: offer it right after CAPABILITY and its IMAP<version> tokens.
    if (find_ci(out, " AUTH=PLAIN") == std::string::npos) {
        // With no AUTH token, "* OK [CAPABILITY IMAP4rev1 LOGINDISABLED] ready" gets the insert
        // after "IMAP4rev1", where ']' ends the atom. The later steps then produce "* OK
        // [CAPABILITY IMAP4rev1 AUTH=PLAIN SASL-IR] ready".
        std::size_t pos = find_ci(out, "CAPABILITY");
        if (pos != std::string::npos) {
            pos += std::string_view("CAPABILITY").size();
            while (std::size_t length = token_at(out, pos, "IMAP")) pos += length;
            out.insert(pos, " AUTH=PLAIN");
        }
    }
    // Only the last AUTH=PLAIN stays.
    for (std::size_t first = find_ci(out, " AUTH=PLAIN"), last = rfind_ci(out, " AUTH=PLAIN"); first != last;
         first = find_ci(out, " AUTH=PLAIN"), last = rfind_ci(out, " AUTH=PLAIN"))
        out.erase(first, std::string_view(" AUTH=PLAIN").size());
    // SASL-IR lets the client put its PLAIN response on the AUTHENTICATE line itself, which
    // process_data accepts.
    if (find_ci(out, " SASL-IR") == std::string::npos) {
        const std::size_t pos = find_ci(out, " AUTH=PLAIN");
        if (pos != std::string::npos) out.insert(pos + std::string_view(" AUTH=PLAIN").size(), " SASL-IR");
    }
    // Only the first LOGINDISABLED occurrence is removed. Because the proxy handles LOGIN itself,
    // the client must not be told that LOGIN is refused.
    if (const std::size_t pos = find_ci(out, " LOGINDISABLED"); pos != std::string::npos)
        out.erase(pos, std::string_view(" LOGINDISABLED").size());
    return out;
}

// Leaves authentication_tag alone, because the server side still needs it to match the tagged
// reply.
void IMAPOAuth2ClientConnection::reset_login_state() {
    authentication_command.clear();
    awaiting_credentials = false;
    login_literal_length_awaited = 0;
    login_literal_username.clear();
}

// Each call handles one client line. Pending literal or continuation state is served first.
// Otherwise the line is tested for "<tag> LOGIN" or "<tag> AUTHENTICATE PLAIN", and anything else
// goes to the base class unchanged.
void IMAPOAuth2ClientConnection::process_data(const std::string& data, bool censor_server_log) {
    const std::string text = inspect_text(data);

    // Literal flow, e.g. "a1 LOGIN {4}", then "user {8}", then "password". The first line sets the
    // awaited length to 4 and answers "+ ". The second yields the user name and the new length 8.
    // The third line is the password.
    if (login_literal_length_awaited > 0) {
        if (login_literal_username.empty()) {
            const auto pieces = split_spaces(text);
            const auto literal = parse_literal_announcement(pieces.back());
            // The length test separates an announcement from literal content. With 3 awaited, a
            // user name literal "{8}" arrives as 5 bytes with its line end; 5 is not above 3 + 2,
            // so it is not taken as an announcement.
            if (literal && data.size() > login_literal_length_awaited + 2) {
                // The user name literal, then the password announced as a literal of its own.
                login_literal_username = join_spaces(pieces, 0, pieces.size() - 1);
                login_literal_length_awaited = literal->length;
                censor_next_log = true;
                if (!literal->non_synchronising) send("+ \r\n");
            } else if (pieces.size() >= 2) {
                login_literal_length_awaited = 0;
                authenticate_connection(pieces[0], join_spaces(pieces, 1, pieces.size()));
            } else {
                OAuth2ClientConnection::process_data(data, censor_server_log);
            }
        } else {
            login_literal_length_awaited = 0;
            authenticate_connection(login_literal_username, text);
        }
        return;
    }

    // This line answers the empty continuation sent for AUTHENTICATE PLAIN without an initial
    // response.
    if (awaiting_credentials) {
        awaiting_credentials = false;
        const auto [username, password] = OAuth2Helper::decode_credentials(text);
        authenticate_connection(username, password, "authenticate");
        return;
    }

    // <tag> LOGIN|AUTHENTICATE <arguments>
    const std::size_t tag_end = text.find(' ');
    // Both spaces are required, so a one-word line or a bare "a1 LOGIN" reaches the server as
    // sent.
    const std::size_t command_end = tag_end == std::string::npos ? tag_end : text.find(' ', tag_end + 1);
    if (tag_end == std::string::npos || command_end == std::string::npos ||
        !is_login_tag(std::string_view(text).substr(0, tag_end))) {
        OAuth2ClientConnection::process_data(data, censor_server_log);
        return;
    }
    const std::string tag = text.substr(0, tag_end);
    const std::string command = lower(text.substr(tag_end + 1, command_end - tag_end - 1));
    if (command != "login" && command != "authenticate") {
        OAuth2ClientConnection::process_data(data, censor_server_log);
        return;
    }
    authentication_command = command;
    const auto pieces = split_spaces(text.substr(command_end + 1));

    if (command == "login") {
        // "a1 LOGIN user {8}" keeps "user" and awaits the password literal, while "a1 LOGIN {4}"
        // keeps no name and awaits the user name literal.
        if (const auto literal = parse_literal_announcement(pieces.back())) {
            authentication_tag = tag;
            if (pieces.size() >= 2) login_literal_username = join_spaces(pieces, 0, pieces.size() - 1);
            login_literal_length_awaited = literal->length;
            censor_next_log = true;
            if (!literal->non_synchronising) send("+ \r\n");
        } else if (pieces.size() >= 2) {
            // Quotes are stripped from the user name and the password; the pieces after the first
            // are joined back into the password.
            authentication_tag = tag;
            authenticate_connection(OAuth2Helper::strip_quotes(pieces[0]),
                                    OAuth2Helper::strip_quotes(join_spaces(pieces, 1, pieces.size())));
        } else {
            OAuth2ClientConnection::process_data(data, censor_server_log);
        }
        return;
    }

    // Only the PLAIN mechanism is intercepted; any other mechanism goes to the server as sent.
    if (lower(pieces[0]) == "plain") {
        authentication_tag = tag;
        if (pieces.size() > 1) {
            const auto [username, password] =
                OAuth2Helper::decode_credentials(join_spaces(pieces, 1, pieces.size()));
            authenticate_connection(username, password, "authenticate");
        } else {
            awaiting_credentials = true;
            censor_next_log = true;
            send("+ \r\n");
        }
        return;
    }
    OAuth2ClientConnection::process_data(data, censor_server_log);
}

// On success, the server receives "<tag> AUTHENTICATE XOAUTH2 <encoded>" and the tag stays set for
// the server's reply. On failure, the client receives "<tag> NO LOGIN <message>" (or the
// AUTHENTICATE form) and the tag is dropped.
void IMAPOAuth2ClientConnection::authenticate_connection(const std::string& username, const std::string& password,
                                                         const std::string& command) {
    const auto result = OAuth2Helper::get_oauth2_credentials(username, password);
    if (result.success) {
        // One line for the server; the token part is censored in the debug log.
        OAuth2ClientConnection::process_data(authentication_tag + " AUTHENTICATE XOAUTH2 ");
        OAuth2ClientConnection::process_data(OAuth2Helper::encode_oauth2_string(result.text) + "\r\n", true);
        // Set as soon as the token is obtained, before the server has answered.
        if (server_connection) server_connection->authenticated_username = username;
    } else {
        std::string upper_command = command;
        for (char& c : upper_command) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        send(authentication_tag + " NO " + upper_command + " " + result.text + "\r\n");
        authentication_tag.clear();
    }
    reset_login_state();
}

// While a login is pending, a line made of the stored tag plus " OK" marks the client
// authenticated. A line with " NO" is forwarded and the pair is closed. With tag "a1", the line
// "a10 OK" shares the prefix but reads "0 O", so it passes through.
void IMAPOAuth2ServerConnection::process_data(const std::string& data) {
    const std::string text = inspect_text(data);
    auto* client = static_cast<IMAPOAuth2ClientConnection*>(client_connection.get());
    if (client && !client->authentication_tag.empty()) {
        const std::string& tag = client->authentication_tag;
        if (text.compare(0, tag.size(), tag) == 0) {
            const std::string status = text.substr(tag.size(), 3);
            if (lower(status) == " ok") {
                Log::info(info_string(), "[ Successfully authenticated IMAP connection - releasing session ]");
                client->authenticated = true;
                client->authentication_tag.clear();
            } else if (lower(status) == " no") {
                OAuth2ServerConnection::process_data(data);
                close();
                return;
            }
        }
    }
    // Only untagged capability lines are rewritten; "\r\n" is appended to the rewritten text
    // before forwarding.
    if (is_imap_capability_line(text)) {
        OAuth2ServerConnection::process_data(rewrite_imap_capability(text) + "\r\n");
        return;
    }
    OAuth2ServerConnection::process_data(data);
}

}  // namespace lantrove
