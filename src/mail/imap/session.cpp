/*
 * Drives an IMAP session over a blocking stream. execute tags a Command and send_command writes
 * it, pausing at synchronising literals for the server's "+". read_response feeds the
 * ResponseReader from the stream until a whole response parses, then runs track before handing it
 * back. Untagged responses go to a per-command handler, the matching tagged one ends the command,
 * and a non-OK status becomes a No or Bad error carrying the server's text. Capabilities, the
 * selected mailbox and any BYE text are session state that track, connect, login and open_mailbox
 * keep current, and any framing, parse or network failure closes the stream through
 * fail_connection.
 */
#include "mail/imap/session.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "mail/imap/mutf7.h"

namespace ostrel::imap {

namespace {

// Bytes asked of the stream per read in read_response, where the buffer is a stack array of this
// size.
constexpr std::size_t kReadChunk = 65536;
// Beyond this size, a server offering only LITERAL- gets a synchronising literal, and send_command
// waits for its "+".
constexpr std::size_t kLiteralMinusMax = 4096;  // LITERAL- allows non-synchronising literals up to 4 KiB
// Items of one message gathered from several FETCH responses; we ask for a
// handful, so this only keeps a hostile server's merging cost small.
constexpr std::size_t kMaxMergedItems = 256;

// Rebuilds the server's resp-text for error messages: with a code it reads like "[UIDVALIDITY 42]
// text", without one it is just the text; code arguments are rendered by debug_string.
std::string server_text(const Response& r) {
    std::string out;
    if (!r.code.empty()) {
        out = "[" + r.code;
        for (const Value& v : r.code_args) out += " " + v.debug_string();
        out += "] ";
    }
    out += r.text;
    return out;
}

// Only a No status maps to ErrorKind::No; any other non-OK status becomes Bad. For example, verb
// "UID FETCH" and text "bad set" give "UID FETCH failed: bad set".
Error status_error(std::string_view verb, const Response& r) {
    ErrorKind kind = r.status == Status::No ? ErrorKind::No : ErrorKind::Bad;
    return Error{kind, fmt::format("{} failed: {}", verb, server_text(r))};
}

// Reads a Value as a 32-bit number. A null pointer, a non-number, or anything above 4294967295
// gives nothing, so 4294967296 is rejected instead of wrapping to 0.
std::optional<std::uint32_t> u32(const Value* v) {
    if (!v) return std::nullopt;
    auto n = v->number();
    if (!n || *n > 0xffffffffull) return std::nullopt;
    return static_cast<std::uint32_t>(*n);
}

// Roughly the memory a value takes: its bytes and a node each.
std::size_t value_bytes(const Value& v) {
    // Counts sizeof(Value) for every node plus its text, recursing into list items; vector
    // capacity is not counted, so the figure is an estimate.
    std::size_t n = sizeof(Value) + v.text.size();
    for (const Value& item : v.items) n += value_bytes(item);
    return n;
}

// The size estimate uid_fetch_all checks against max_fetch_kept: the struct, each key's bytes and
// each value's tree.
std::size_t message_bytes(const FetchedMessage& m) {
    std::size_t n = sizeof(FetchedMessage);
    for (const auto& [key, value] : m.items) n += key.size() + value_bytes(value);
    return n;
}

// Names the command in error messages: the first word of the first part, or the first two words
// when it starts with UID. Command("UID SEARCH ") gives sp = 3 and sp2 = 10, so "UID SEARCH";
// "LOGIN" has no space, and substr(0, npos) keeps all of it.
std::string_view verb_of(const Command& c) {
    std::string_view first = c.parts().front().text;
    std::size_t sp = first.find(' ');
    if (first.substr(0, sp) == "UID" && sp != std::string_view::npos) {
        std::size_t sp2 = first.find(' ', sp + 1);
        return first.substr(0, sp2);
    }
    return first.substr(0, sp);
}

}  // namespace

namespace {

// The UIDs of a uid-set as written ("304,319:320"), each range low to high;
// nothing when it is malformed or names more than `most`.
std::optional<std::vector<std::uint32_t>> expand_uid_set(std::string_view text, std::uint64_t most) {
    std::vector<std::uint32_t> out;
    // Parses one nz-number. At most ten digits keeps the 64-bit accumulator from overflowing
    // (9999999999 fits); 0 and values over 4294967295 are then refused, and "*" fails the digit
    // test, so a set containing a star yields nothing.
    auto number = [](std::string_view s) -> std::optional<std::uint32_t> {
        if (s.empty() || s.size() > 10) return std::nullopt;
        std::uint64_t n = 0;
        for (char c : s) {
            if (c < '0' || c > '9') return std::nullopt;
            n = n * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (n == 0 || n > 0xffffffffull) return std::nullopt;
        return static_cast<std::uint32_t>(n);
    };
    // Each pass takes one comma-separated piece, so "304,319:320" yields 304, then 319 and 320.
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        const std::string_view piece = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        // A trailing comma ("5,") leaves an empty remainder after a separator and is refused; an
        // empty piece in the middle ("5,,6") fails in number() instead.
        if (comma != std::string_view::npos && text.empty()) return std::nullopt;
        const std::size_t colon = piece.find(':');
        auto first = number(piece.substr(0, colon));
        // A lone number is a one-element range, so "7" gives first = last = 7.
        auto last = colon == std::string_view::npos ? first : number(piece.substr(colon + 1));
        if (!first || !last) return std::nullopt;
        // Ranges may be written high to low, so "320:319" expands as 319, 320.
        const auto [lo, hi] = std::minmax(*first, *last);
        // Checked before anything is pushed, in 64-bit so hi - lo + 1 cannot wrap even for
        // 1:4294967295. The running total across all pieces counts against `most`.
        if (out.size() + (std::uint64_t{hi} - lo + 1) > most) return std::nullopt;
        // u is 64-bit so the loop ends when hi is 4294967295; a 32-bit counter would wrap to 0 and
        // never exceed hi.
        for (std::uint64_t u = lo; u <= hi; ++u) out.push_back(static_cast<std::uint32_t>(u));
    }
    return out;
}

}  // namespace

// Merges every qualifying COPYUID code in responses into one map. Responses with another code or
// the wrong argument count are passed over, but any malformed or inconsistent COPYUID empties the
// whole result.
UidMap copyuid_map(const std::vector<Response>& responses, const UidSet& requested) {
    UidMap out;
    std::set<std::uint32_t> targets;
    // Our moves name a few hundred UIDs; an open set must not let a server make us count to 2^32.
    const std::uint64_t most = std::min<std::uint64_t>(requested.count(), 1000000);
    for (const Response& r : responses) {
        // resp-code-copy = "COPYUID" SP nz-number SP uid-set SP uid-set
        if (r.code != "COPYUID" || r.code_args.size() != 3) continue;
        // Argument 0 is the target UIDVALIDITY and is not used; only the source and target sets
        // are read.
        auto from_text = r.code_args[1].str();
        auto to_text = r.code_args[2].str();
        // Both sets must be atoms, so a quoted string with the same text is refused.
        if (!from_text || !to_text || !r.code_args[1].is_atom() || !r.code_args[2].is_atom()) return {};
        auto from = expand_uid_set(*from_text, most);
        auto to = expand_uid_set(*to_text, most);
        // The sets pair up by position: "304,319:320" with "1:3" maps 304 to 1, 319 to 2 and 320
        // to 3, so their lengths must match.
        if (!from || !to || from->empty() || from->size() != to->size()) return {};
        for (std::size_t i = 0; i < from->size(); ++i) {
            // A source outside the request, or a source or target named twice, makes the answer untrustworthy.
            if (!requested.contains((*from)[i]) || !out.emplace((*from)[i], (*to)[i]).second ||
                !targets.insert((*to)[i]).second)
                return {};
        }
    }
    return out;
}

// A linear, case-insensitive scan, so "\\sent" matches a folder flag "\\Sent".
bool Folder::has_flag(std::string_view flag) const {
    for (const std::string& f : flags)
        if (iequals(f, flag)) return true;
    return false;
}

// Returns the decoded name, not wire_name. When several folders carry the flag, the first in LIST
// order wins.
std::optional<std::string> find_special_use(const std::vector<Folder>& folders, std::string_view flag) {
    for (const Folder& f : folders)
        if (f.has_flag(flag)) return f.name;
    return std::nullopt;
}

// A linear, case-insensitive scan; if a key appears twice, the first is returned. uid_fetch
// already upper-cases keys, so the case folding only matters for the caller's spelling.
const Value* FetchedMessage::item(std::string_view key) const {
    for (const auto& [k, v] : items)
        if (iequals(k, key)) return &v;
    return nullptr;
}

// Matches on the start of the key, so "BODY[" finds whichever of "BODY[]<0>" or "BODY[1.2]" comes
// first in server order.
const Value* FetchedMessage::item_with_prefix(std::string_view prefix) const {
    for (const auto& [k, v] : items)
        if (k.size() >= prefix.size() && iequals(std::string_view(k).substr(0, prefix.size()), prefix))
            return &v;
    return nullptr;
}

// Non-string members are skipped. An absent or non-list FLAGS gives an empty vector, the same as a
// message with no flags.
std::vector<std::string> FetchedMessage::flags() const {
    std::vector<std::string> out;
    if (const Value* v = item("FLAGS"); v && v->is_list())
        for (const Value& f : v->items)
            if (auto s = f.str()) out.emplace_back(*s);
    return out;
}

// Unlike flags(), tests each list member with Value::is_atom rather than comparing its text.
bool FetchedMessage::has_flag(std::string_view flag) const {
    if (const Value* v = item("FLAGS"); v && v->is_list())
        for (const Value& f : v->items)
            if (f.is_atom(flag)) return true;
    return false;
}

// Nothing when RFC822.SIZE is absent or not a number.
std::optional<std::uint64_t> FetchedMessage::size() const {
    const Value* v = item("RFC822.SIZE");
    return v ? v->number() : std::nullopt;
}

// A BODYSTRUCTURE that is not a list, such as NIL, counts as absent.
const Value* FetchedMessage::bodystructure() const {
    const Value* v = item("BODYSTRUCTURE");
    return v && v->is_list() ? v : nullptr;
}

// NIL and absent both give nothing, while an empty string gives an empty view. The view points
// into items, so it lives only as long as this message.
std::optional<std::string_view> FetchedMessage::body(std::string_view key) const {
    const Value* v = item(key);
    if (!v || !v->is_string()) return std::nullopt;
    return std::string_view(v->text);
}

// ---------------------------------------------------------------- connection

Error Session::fail_connection(Error e) {
    // After a broken exchange the stream position is unknown: nothing more can be trusted.
    stream_.close();
    // Dropping the selected mailbox means selected() reports none once the connection is gone.
    selected_.reset();
    // The BYE text recorded by track explains why the stream broke. It is added only to Network
    // errors, for example "... (server said BYE: shutting down)".
    if (bye_ && e.kind == ErrorKind::Network) e.text += fmt::format(" (server said BYE: {})", *bye_);
    return e;
}

// Order matters here: implicit TLS starts before the greeting is read, while for StartTls the
// greeting must be a plain-text OK before STARTTLS is sent.
Result<Session> Session::connect(const ConnectOptions& options) {
    // An explicit transport wins; otherwise net::choose_transport picks one from host and port.
    net::Transport transport = options.transport.value_or(net::choose_transport(options.host, options.port));
    auto stream = net::Stream::connect(options.host, options.port, options.stream);
    if (!stream) return stream.take_error();
    Session s;
    s.stream_ = std::move(stream.value());
    s.limits_ = options.limits;
    // The reader is rebuilt with the caller's limits, so framing keeps the same bounds as parsing.
    s.reader_ = ResponseReader(options.limits);
    if (transport == net::Transport::ImplicitTls) OSTREL_TRY(s.stream_.start_tls(options.host));

    // greeting = "*" SP (resp-cond-auth / resp-cond-bye) CRLF
    auto greeting = s.read_response();
    if (!greeting) return greeting.take_error();
    const Response& g = greeting.value();
    // Only an untagged OK or PREAUTH is accepted. A BYE greeting is reported as Network with its
    // text; anything else is reported as Protocol.
    if (g.kind != ResponseKind::Untagged || (g.status != Status::Ok && g.status != Status::Preauth)) {
        if (g.status == Status::Bye)
            return Error{ErrorKind::Network, "server refused the connection: " + g.text};
        return Error{ErrorKind::Protocol, "unexpected greeting"};
    }
    // PREAUTH before STARTTLS means the session is already authenticated in plain text, so connect
    // fails instead of going on unencrypted.
    if (g.status == Status::Preauth && transport == net::Transport::StartTls)
        return Error{ErrorKind::Tls, "server skipped authentication before STARTTLS (PREAUTH)"};

    if (transport == net::Transport::StartTls) {
        // STARTTLS must be advertised before it is used, so capabilities are fetched now unless
        // the greeting carried them.
        if (s.caps_.empty()) OSTREL_TRY(s.refresh_capabilities());
        if (!s.has_capability("STARTTLS")) return Error{ErrorKind::Tls, "server does not offer STARTTLS"};
        // execute returns normally only on a tagged OK; a NO or BAD ends connect with that error.
        OSTREL_TRY(s.execute(Command("STARTTLS")));
        // Anything the server sent after its OK arrived in plain text and could
        // have been injected by a man in the middle.
        if (s.reader_.buffered() != 0 || s.reader_.mid_response())
            return Error{ErrorKind::Tls, "unexpected data after STARTTLS"};
        OSTREL_TRY(s.stream_.start_tls(options.host));
        s.caps_.clear();  // capabilities from before TLS must be forgotten
    }
    // For StartTls this always runs, because caps_ was just cleared; otherwise it runs only when
    // the greeting carried no capabilities.
    if (s.caps_.empty()) OSTREL_TRY(s.refresh_capabilities());
    return s;
}

// Loops until the reader yields one complete response. next() gives an error, nothing yet (more
// bytes needed) or a raw response, and only the middle case blocks on the stream.
Result<Response> Session::read_response() {
    if (!stream_.is_open()) return Error{ErrorKind::Network, "connection is closed"};
    for (;;) {
        auto raw = reader_.next();
        if (!raw) return fail_connection(raw.take_error());
        // A null inner value means the buffered bytes do not yet make a whole response.
        if (raw.value()) {
            auto r = parse_response(std::move(*raw.value()), limits_);
            if (!r) return fail_connection(r.take_error());
            // track runs before any caller sees the response, so capability, BYE and EXISTS
            // bookkeeping happens for every response, including those read while send_command
            // waits for a continuation.
            track(r.value());
            return r;
        }
        char buf[kReadChunk];
        // Returns what is available, up to kReadChunk bytes; an error here closes the session
        // through fail_connection.
        auto n = stream_.read_some(buf, sizeof buf);
        if (!n) return fail_connection(n.take_error());
        reader_.feed(std::string_view(buf, n.value()));
    }
}

// Replaces the set instead of adding to it. Values without a string are skipped, and the rest are
// stored upper-cased, which has_capability relies on.
void Session::set_capabilities(const std::vector<Value>& atoms) {
    caps_.clear();
    for (const Value& v : atoms)
        if (auto s = v.str()) caps_.insert(ascii_upper(*s));
}

// Bookkeeping every untagged response gets, whatever command is running.
void Session::track(Response& r) {
    // A continuation carries no code or data to track.
    if (r.kind == ResponseKind::Continuation) return;
    // A CAPABILITY response code counts on tagged and untagged responses alike, for example on the
    // tagged OK of LOGIN.
    if (r.code == "CAPABILITY") set_capabilities(r.code_args);
    if (r.kind != ResponseKind::Untagged) return;
    // Only the latest BYE text is kept, for fail_connection's message.
    if (r.status == Status::Bye) bye_ = r.text;
    if (r.keyword == "CAPABILITY") set_capabilities(r.values);
    // Counts only while a mailbox is selected. EXISTS sets the count outright, and EXPUNGE
    // decrements it but never below zero.
    if (selected_ && r.number) {
        if (r.keyword == "EXISTS") selected_->exists = *r.number;
        if (r.keyword == "EXPUNGE" && selected_->exists > 0) --selected_->exists;
    }
}

// Upper-cases the query to match set_capabilities, so "literal+" finds "LITERAL+".
bool Session::has_capability(std::string_view name) const {
    return caps_.count(ascii_upper(name)) != 0;
}

// Builds the command text in out and writes it in pieces. Each literal flushes everything so far
// with its {n} or {n+} announcement, then its own bytes, and the rest goes out with the final
// CRLF.
Result<void> Session::send_command(const Command& command, const std::string& tag,
                                   const UntaggedHandler& on_untagged,
                                   std::optional<Response>& early_tagged) {
    // Read once per command, so a capability change reported while waiting for a continuation does
    // not alter how this command's later literals are framed.
    bool literal_plus = has_capability("LITERAL+");
    bool literal_minus = has_capability("LITERAL-");
    std::string out = tag + " ";
    for (const Command::Part& part : command.parts()) {
        if (!part.literal) {
            out += part.text;
            continue;
        }
        // LITERAL+ makes every literal non-synchronising; with only LITERAL-, a 4096-byte literal
        // qualifies and a 4097-byte one does not.
        bool non_sync = literal_plus || (literal_minus && part.text.size() <= kLiteralMinusMax);
        // A 10-byte literal is announced as "{10}\r\n" when synchronising and as "{10+}\r\n"
        // otherwise.
        out += "{" + std::to_string(part.text.size()) + (non_sync ? "+}\r\n" : "}\r\n");
        auto w = stream_.write_all(out);
        if (!w) return fail_connection(w.take_error());
        // out now restarts with the text that follows the literal.
        out.clear();
        if (!non_sync) {
            // Wait for "+": the server may refuse the literal with a tagged NO/BAD.
            for (;;) {
                auto r = read_response();
                if (!r) return r.take_error();
                if (r->kind == ResponseKind::Continuation) break;
                // A tagged answer here ends the command early. It is handed back through
                // early_tagged, and neither the literal nor the rest of the command is sent.
                if (r->kind == ResponseKind::Tagged) {
                    if (r->tag != tag)
                        return fail_connection(Error{ErrorKind::Protocol, "response with an unknown tag"});
                    early_tagged = std::move(r.value());
                    return {};
                }
                // Untagged responses that arrive while waiting reach the command's handler, as
                // they would in execute.
                if (on_untagged) on_untagged(r.value());
            }
        }
        auto w2 = stream_.write_all(part.text);
        if (!w2) return fail_connection(w2.take_error());
    }
    out += "\r\n";
    auto w = stream_.write_all(out);
    if (!w) return fail_connection(w.take_error());
    return {};
}

// Tags are A1, A2, ... from next_tag_, one per command, so a tagged reply with any other tag means
// the stream is out of step and the connection is closed.
Result<Response> Session::execute(const Command& command, const UntaggedHandler& on_untagged) {
    // A Command that recorded a build error is returned before anything is sent, and it uses no
    // tag.
    if (command.error()) return *command.error();
    if (!stream_.is_open()) return Error{ErrorKind::Network, "connection is closed"};
    std::string tag = fmt::format("A{}", next_tag_++);
    std::optional<Response> tagged;
    // send_command may already hold the tagged answer (a refused literal), in which case the loop
    // below is skipped.
    OSTREL_TRY(send_command(command, tag, on_untagged, tagged));
    while (!tagged) {
        auto r = read_response();
        if (!r) return r.take_error();
        switch (r->kind) {
            case ResponseKind::Untagged:
                if (on_untagged) on_untagged(r.value());
                break;
            case ResponseKind::Continuation:
                // A continuation after every literal has been sent cannot be answered, so the
                // connection is closed.
                return fail_connection(Error{ErrorKind::Protocol, "unexpected continuation request"});
            case ResponseKind::Tagged:
                if (r->tag != tag)
                    return fail_connection(Error{ErrorKind::Protocol, "response with an unknown tag"});
                tagged = std::move(r.value());
                break;
        }
    }
    // NO and BAD become errors here, so callers see a Response only on OK and read codes such as
    // APPENDUID or READ-ONLY from it.
    if (tagged->status != Status::Ok) return status_error(verb_of(command), *tagged);
    return std::move(*tagged);
}

// ------------------------------------------------------------------ commands

Result<void> Session::refresh_capabilities() {
    // Only the side effect matters: track records the untagged CAPABILITY data into caps_.
    OSTREL_TRY(execute(Command("CAPABILITY")));
    return {};
}

Result<void> Session::login(std::string_view user, std::string_view password) {
    // Checked against the current capabilities, so a LOGINDISABLED advertised before STARTTLS is
    // already forgotten after the upgrade.
    if (has_capability("LOGINDISABLED"))
        return Error{ErrorKind::Auth, "server does not allow LOGIN on this connection (LOGINDISABLED)"};
    Command cmd("LOGIN");
    cmd.sp().astring(user).sp().astring(password);
    auto r = execute(cmd);
    if (!r) {
        Error e = r.take_error();
        // A refused login is reported as Auth instead of No or Bad; network and protocol errors
        // keep their own kind.
        if (e.kind == ErrorKind::No || e.kind == ErrorKind::Bad) e.kind = ErrorKind::Auth;
        return e;
    }
    // Dovecot sends the full list (MOVE, UIDPLUS, SPECIAL-USE, ...) only here.
    if (r->code != "CAPABILITY") OSTREL_TRY(refresh_capabilities());
    return {};
}

Result<MailboxInfo> Session::open_mailbox(std::string_view verb, std::string_view folder) {
    selected_.reset();  // a failed SELECT leaves no mailbox selected
    MailboxInfo info;
    info.name = std::string(folder);
    Command cmd(verb);
    cmd.sp().mailbox(folder);
    // selected_ is empty while this command runs, so track leaves exists alone and this handler
    // gathers the mailbox data into info instead.
    auto r = execute(cmd, [&](Response& u) {
        if (u.keyword == "EXISTS" && u.number) info.exists = *u.number;
        if (u.keyword == "FLAGS" && !u.values.empty() && u.values[0].is_list())
            for (const Value& f : u.values[0].items)
                if (auto s = f.str()) info.flags.emplace_back(*s);
        if (u.status == Status::Ok) {
            if (u.code == "UIDVALIDITY" && !u.code_args.empty())
                info.uidvalidity = u32(&u.code_args[0]).value_or(0);
            if (u.code == "UIDNEXT" && !u.code_args.empty()) info.uidnext = u32(&u.code_args[0]);
            if (u.code == "PERMANENTFLAGS" && !u.code_args.empty() && u.code_args[0].is_list())
                for (const Value& f : u.code_args[0].items)
                    if (auto s = f.str()) info.permanent_flags.emplace_back(*s);
        }
    });
    if (!r) return r.take_error();
    // READ-ONLY on the tagged OK marks a SELECT as read-only too; EXAMINE always is.
    info.read_only = r->code == "READ-ONLY" || verb == "EXAMINE";
    // Set only after a tagged OK, so a refused SELECT leaves no mailbox selected.
    selected_ = info;
    return info;
}

Result<MailboxInfo> Session::examine(std::string_view folder) {
    return open_mailbox("EXAMINE", folder);
}
Result<MailboxInfo> Session::select(std::string_view folder) {
    return open_mailbox("SELECT", folder);
}

Result<std::vector<std::uint32_t>> Session::uid_search(const SearchQuery& query) {
    Command cmd("UID SEARCH ");
    // CHARSET UTF-8 must come before the criteria, and it is sent only when the query needs it.
    if (query.needs_utf8()) cmd.raw("CHARSET UTF-8 ");
    query.append_to(cmd);
    std::vector<std::uint32_t> uids;
    bool too_many = false;
    auto r = execute(cmd, [&](Response& u) {
        if (u.keyword != "SEARCH" || too_many) return;
        for (std::uint32_t uid : u.search) {
            // admits applies the query's own UID criterion on the client side, dropping UIDs the
            // server returned outside it.
            if (!query.admits(uid)) continue;
            // Reaching the limit discards everything collected and ignores later SEARCH responses,
            // while execute still reads the command to its end so the stream stays in step.
            if (uids.size() == limits_.max_search_results) {
                too_many = true;
                uids = {};
                return;
            }
            uids.push_back(uid);
        }
    });
    if (!r) return r.take_error();
    if (too_many)
        return Error{ErrorKind::Protocol, fmt::format("SEARCH answer holds more than {} UIDs", limits_.max_search_results)};
    return uids;
}

Result<void> Session::uid_fetch(const UidSet& uids, const FetchRequest& request,
                                const FetchCallback& on_message) {
    // An empty set sends nothing and succeeds, since an empty uid-set cannot be written on the
    // wire.
    if (uids.empty()) return {};
    auto items = fetch_items(request);
    if (!items) return items.take_error();
    Command cmd("UID FETCH ");
    cmd.raw(uids.str()).sp().raw(items.value());
    std::optional<Error> callback_error;
    std::optional<Error> parse_error;
    auto r = execute(cmd, [&](Response& u) {
        // Once an error is recorded, execute still reads the remaining FETCH responses, but they
        // are dropped here.
        if (u.keyword != "FETCH" || !u.number || callback_error || parse_error) return;
        FetchedMessage m;
        m.seq = *u.number;
        std::vector<Value>& list = u.values[0].items;
        // An odd count means a name without a value: "(UID 5 FLAGS)" has three members and is
        // refused.
        if (list.size() % 2 != 0) {
            parse_error = Error{ErrorKind::Protocol, "FETCH items are not name/value pairs"};
            return;
        }
        m.items.reserve(list.size() / 2);
        for (std::size_t i = 0; i + 1 < list.size(); i += 2) {
            if (!list[i].is_atom()) {
                parse_error = Error{ErrorKind::Protocol, "FETCH item name is not an atom"};
                return;
            }
            // Values are moved out of the response, which nothing reads after the handler. Names
            // are upper-cased so item() lookups match.
            m.items.emplace_back(ascii_upper(list[i].text), std::move(list[i + 1]));
        }
        auto uid = u32(m.item("UID"));
        // Without a UID: an unsolicited flag update from another session. A UID
        // we did not ask for is no answer to this command either.
        if (!uid || !uids.contains(*uid)) return;
        m.uid = *uid;
        auto cb = on_message(std::move(m));
        if (!cb) callback_error = cb.take_error();
    });
    if (!r) return r.take_error();
    // Parse errors are reported before callback errors, although only one of them can ever be set,
    // because either one stops the handler.
    if (parse_error) return *parse_error;
    if (callback_error) return *callback_error;
    return {};
}

Result<std::vector<FetchedMessage>> Session::uid_fetch_all(const UidSet& uids, const FetchRequest& request) {
    std::vector<FetchedMessage> out;
    std::unordered_map<std::uint32_t, std::size_t> index;
    std::size_t kept = 0;
    auto r = uid_fetch(uids, request, [&](FetchedMessage&& m) -> Result<void> {
        // kept counts every response, including ones merged into an earlier entry, so a server
        // repeating responses uses up the budget.
        kept += message_bytes(m);
        if (kept > limits_.max_fetch_kept)
            return Error{ErrorKind::Protocol, fmt::format("FETCH answer larger than {} bytes", limits_.max_fetch_kept)};
        // index maps a UID to its position in out, so the vector keeps first-arrival order.
        auto [at, fresh] = index.try_emplace(m.uid, out.size());
        if (fresh) {
            out.push_back(std::move(m));
            return {};
        }
        // RFC 3501 7.4.2: the data of several FETCH responses for one message add up.
        FetchedMessage& into = out[at->second];
        // Uses the sum of both item counts, which is an upper bound, since replaced items add no
        // new entries.
        if (into.items.size() + m.items.size() > kMaxMergedItems)
            return Error{ErrorKind::Protocol, fmt::format("FETCH answers for UID {} hold too many items", m.uid)};
        for (auto& item : m.items) {
            // Keys were upper-cased in uid_fetch, so an exact comparison is enough here; a
            // repeated name replaces the earlier value in place.
            auto same = std::find_if(into.items.begin(), into.items.end(),
                                     [&](const auto& have) { return have.first == item.first; });
            if (same != into.items.end())
                same->second = std::move(item.second);
            else
                into.items.push_back(std::move(item));
        }
        return {};
    });
    if (!r) return r.take_error();
    return out;
}

Result<std::vector<Folder>> Session::list(std::string_view reference, std::string_view pattern) {
    Command cmd("LIST ");
    // Reference and pattern are encoded to modified UTF-7 before being sent as astrings; plain
    // ASCII such as "*" passes through unchanged.
    cmd.astring(mutf7_encode(reference)).sp().astring(mutf7_encode(pattern));
    std::vector<Folder> folders;
    auto r = execute(cmd, [&](Response& u) {
        // mailbox-list = "(" [mbx-list-flags] ")" SP (DQUOTE QUOTED-CHAR DQUOTE / nil) SP mailbox
        if (u.keyword != "LIST" || u.values.size() < 3 || !u.values[0].is_list()) return;
        auto wire = u.values[2].str();
        if (!wire) return;
        Folder f;
        f.wire_name = std::string(*wire);
        // INBOX is case-insensitive in IMAP, so every spelling shows as "INBOX". Other names are
        // decoded from modified UTF-7, keeping the wire form when decoding fails.
        f.name = iequals(f.wire_name, "INBOX") ? "INBOX" : mutf7_decode(f.wire_name).value_or(f.wire_name);
        // NIL, or a string of any other length, leaves delimiter empty.
        if (auto d = u.values[1].str(); d && d->size() == 1) f.delimiter = (*d)[0];
        for (const Value& flag : u.values[0].items)
            if (auto s = flag.str()) f.flags.emplace_back(*s);
        folders.push_back(std::move(f));
    });
    if (!r) return r.take_error();
    return folders;
}

Result<void> Session::create(std::string_view folder) {
    Command cmd("CREATE");
    cmd.sp().mailbox(folder);
    OSTREL_TRY(execute(cmd));
    return {};
}

namespace {
// Add gives "+FLAGS", Remove gives "-FLAGS", and Replace gives the bare item, which sets the list
// outright.
const char* store_prefix(StoreOp op) {
    return op == StoreOp::Add ? "+" : op == StoreOp::Remove ? "-" : "";
}
}  // namespace

Result<void> Session::uid_store_flags(const UidSet& uids, StoreOp op, const std::vector<std::string>& flags) {
    if (uids.empty()) return {};
    Command cmd("UID STORE ");
    // Builds, for example, "UID STORE 5:7 +FLAGS.SILENT (\Seen)"; .SILENT asks the server not to
    // echo the new flags back in untagged FETCH responses.
    cmd.raw(uids.str()).raw(fmt::format(" {}FLAGS.SILENT (", store_prefix(op)));
    for (std::size_t i = 0; i < flags.size(); ++i) {
        // Flags go out as raw text, so each one is checked with valid_flag first. An empty list
        // sends "()", which with Replace clears the flags.
        if (!valid_flag(flags[i]))
            return Error{ErrorKind::Argument, fmt::format("invalid flag \"{}\"", flags[i])};
        if (i) cmd.sp();
        cmd.raw(flags[i]);
    }
    cmd.raw(")");
    OSTREL_TRY(execute(cmd));
    return {};
}

Result<void> Session::uid_store_labels(const UidSet& uids, StoreOp op,
                                       const std::vector<std::string>& labels) {
    if (uids.empty()) return {};
    Command cmd("UID STORE ");
    cmd.raw(uids.str()).raw(fmt::format(" {}X-GM-LABELS (", store_prefix(op)));
    for (std::size_t i = 0; i < labels.size(); ++i) {
        // Labels, unlike flags, are sent as astrings after modified UTF-7 encoding, so only an
        // empty label is refused.
        if (labels[i].empty()) return Error{ErrorKind::Argument, "empty label"};
        if (i) cmd.sp();
        cmd.astring(mutf7_encode(labels[i]));
    }
    cmd.raw(")");
    OSTREL_TRY(execute(cmd));
    return {};
}

Result<UidMap> Session::uid_copy(const UidSet& uids, std::string_view folder) {
    if (uids.empty()) return UidMap{};
    Command cmd("UID COPY ");
    cmd.raw(uids.str()).sp().mailbox(folder);
    auto r = execute(cmd);
    if (!r) return r.take_error();
    // Only the tagged OK is checked for COPYUID; a server that sent none gives an empty map, not
    // an error.
    return copyuid_map({std::move(r.value())}, uids);
}

Result<MoveResult> Session::uid_move(const UidSet& uids, std::string_view folder, MoveMethod method) {
    MoveResult result;
    if (uids.empty()) return result;
    // CopyExpunge goes straight to the fall-back even when MOVE is advertised.
    if (method == MoveMethod::Auto && has_capability("MOVE")) {
        Command cmd("UID MOVE ");
        cmd.raw(uids.str()).sp().mailbox(folder);
        // RFC 6851 sends COPYUID in an untagged OK before the expunges; some servers put it in the tagged OK.
        std::vector<Response> answers;
        auto r = execute(cmd, [&](Response& u) {
            // Only untagged OK responses carrying COPYUID are kept; the tagged OK is added after
            // execute returns.
            if (u.status == Status::Ok && u.code == "COPYUID") answers.push_back(u);
        });
        if (r) {
            answers.push_back(std::move(r.value()));
            // copyuid_map merges both sources, so a COPYUID split across several responses still
            // maps, but one inconsistent code empties the map.
            result.new_uids = copyuid_map(answers, uids);
            return result;
        }
        // Only a refusal falls back; a broken connection cannot be retried here.
        if (r.error().kind != ErrorKind::No && r.error().kind != ErrorKind::Bad) return r.take_error();
    }
    // From here the move takes three or more commands; if a later one fails, its error is returned
    // after the copy has already been made.
    result.used_fallback = true;
    auto copied = uid_copy(uids, folder);
    if (!copied) return copied.take_error();
    result.new_uids = std::move(copied.value());
    // Adds \Deleted to the source messages only, leaving their other flags as they are.
    OSTREL_TRY(uid_store_flags(uids, StoreOp::Add, {"\\Deleted"}));
    // UID EXPUNGE removes only our messages; plain EXPUNGE also removes any
    // other message already marked \Deleted in the folder.
    if (has_capability("UIDPLUS"))
        OSTREL_TRY(uid_expunge(uids));
    else
        OSTREL_TRY(expunge());
    return result;
}

Result<void> Session::expunge() {
    OSTREL_TRY(execute(Command("EXPUNGE")));
    return {};
}

// Nothing is sent for an empty set; uid_move calls this only when UIDPLUS is advertised.
Result<void> Session::uid_expunge(const UidSet& uids) {
    if (uids.empty()) return {};
    Command cmd("UID EXPUNGE ");
    cmd.raw(uids.str());
    OSTREL_TRY(execute(cmd));
    return {};
}

Result<AppendResult> Session::append(std::string_view folder, std::string_view message,
                                     const std::vector<std::string>& flags,
                                     const std::optional<DateTime>& internal_date) {
    Command cmd("APPEND");
    cmd.sp().mailbox(folder);
    if (!flags.empty()) {
        cmd.raw(" (");
        for (std::size_t i = 0; i < flags.size(); ++i) {
            if (!valid_flag(flags[i]))
                return Error{ErrorKind::Argument, fmt::format("invalid flag \"{}\"", flags[i])};
            if (i) cmd.sp();
            cmd.raw(flags[i]);
        }
        cmd.raw(")");
    }
    // The date is sent quoted after the flag list, the order APPEND's grammar requires.
    if (internal_date) cmd.sp().raw(quote(format_imap_datetime(*internal_date)));
    // The message is always a literal. Whether execute waits for "+" depends on LITERAL+ or
    // LITERAL- and the message's size.
    cmd.sp().literal(message);
    auto r = execute(cmd);
    if (!r) return r.take_error();
    AppendResult out;
    // APPENDUID carries the UIDVALIDITY and then the UID. Without the code, or with a value out of
    // range, the fields stay empty.
    if (r->code == "APPENDUID" && r->code_args.size() >= 2) {
        out.uidvalidity = u32(&r->code_args[0]);
        out.uid = u32(&r->code_args[1]);
    }
    return out;
}

Result<void> Session::noop() {
    OSTREL_TRY(execute(Command("NOOP")));
    return {};
}

Result<void> Session::logout() {
    // An already closed connection has nothing to send, and this is not an error.
    if (!stream_.is_open()) return {};
    auto r = execute(Command("LOGOUT"));
    // The stream is closed whatever LOGOUT returned, so the session ends either way; a BYE the
    // server sends first is recorded by track.
    stream_.close();
    selected_.reset();
    if (!r) return r.take_error();
    return {};
}

}  // namespace ostrel::imap
