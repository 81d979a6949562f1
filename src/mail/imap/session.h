// An IMAP4rev1 client session: connection set-up (implicit TLS, STARTTLS or
// plain), login, and the commands the mail modules use. Blocking, one command
// at a time; every failure is a Result error (network, tls, auth, protocol,
// no, bad, argument), NO/BAD carrying the server's text.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mail/imap/command.h"
#include "mail/imap/reader.h"
#include "mail/imap/response.h"
#include "net/stream.h"
#include "net/transport.h"

namespace ostrel::imap {

struct ConnectOptions {
    std::string host;
    std::uint16_t port = 993;
    // Nothing: net::choose_transport(host, port).
    std::optional<net::Transport> transport;
    net::StreamOptions stream;  // time-outs and CA file
    Limits limits;
};

struct MailboxInfo {
    std::string name;
    std::uint32_t exists = 0;
    std::uint32_t uidvalidity = 0;  // 0 when the server sent none
    std::optional<std::uint32_t> uidnext;
    bool read_only = false;
    std::vector<std::string> flags;
    std::vector<std::string> permanent_flags;
};

struct Folder {
    std::string name;       // UTF-8, decoded from modified UTF-7 (as sent when not valid modified UTF-7)
    std::string wire_name;  // as the server sent it
    std::optional<char> delimiter;
    std::vector<std::string> flags;              // \HasNoChildren, \Noselect, \Sent, \Trash, ...
    bool has_flag(std::string_view flag) const;  // ignoring case
};

// The first folder carrying the special-use flag (e.g. "\\Sent"), in LIST order.
std::optional<std::string> find_special_use(const std::vector<Folder>& folders, std::string_view flag);

// One message of a UID FETCH answer, its items in the server's order. Keys are
// upper-cased as the server wrote them: "UID", "FLAGS", "RFC822.SIZE",
// "BODYSTRUCTURE", "BODY[]<0>", "BODY[1.2]", ...
struct FetchedMessage {
    std::uint32_t seq = 0;
    std::uint32_t uid = 0;
    std::vector<std::pair<std::string, Value>> items;

    const Value* item(std::string_view key) const;
    const Value* item_with_prefix(std::string_view prefix) const;
    std::vector<std::string> flags() const;
    bool has_flag(std::string_view flag) const;  // ignoring case
    std::optional<std::uint64_t> size() const;   // RFC822.SIZE
    const Value* bodystructure() const;
    // Bytes of a body item: the string, or nothing for NIL / absent.
    std::optional<std::string_view> body(std::string_view key) const;
};

// Called once per message as its FETCH response arrives, so a chunk is never
// held in memory as a whole; an error stops the callbacks (the rest of the
// answer is read and dropped) and is returned. Unsolicited FETCH responses
// without a UID, or for a UID outside the requested set, are dropped; one for
// a requested UID (a flag change pushed by the server) is passed on like the
// others, so look for the items you asked for rather than assuming every call
// answers the request.
using FetchCallback = std::function<Result<void>(FetchedMessage&&)>;
using UntaggedHandler = std::function<void(Response&)>;

enum class StoreOp { Add, Remove, Replace };
enum class MoveMethod {
    Auto,         // UID MOVE when advertised, else (or when it fails) the fall-back
    CopyExpunge,  // always UID COPY + STORE \Deleted + (UID) EXPUNGE
};

// Where a copy or move put each message: source UID -> UID in the target
// folder, from the server's COPYUID answer (UIDPLUS, RFC 4315). Empty when
// the server sent none, or one that does not fit the request.
using UidMap = std::map<std::uint32_t, std::uint32_t>;

// The pairs of every COPYUID code among `responses`, kept only when each one
// maps UIDs of `requested` one to one.
UidMap copyuid_map(const std::vector<Response>& responses, const UidSet& requested);

struct MoveResult {
    bool used_fallback = false;
    UidMap new_uids;
};

struct AppendResult {
    std::optional<std::uint32_t> uidvalidity;  // from APPENDUID (UIDPLUS)
    std::optional<std::uint32_t> uid;
};

class Session {
  public:
    Session(Session&&) noexcept = default;
    Session& operator=(Session&&) noexcept = default;
    ~Session() = default;  // closes the connection without LOGOUT

    // Connects, reads the greeting, upgrades with STARTTLS when the transport
    // says so (a server without STARTTLS fails), and learns the capabilities.
    static Result<Session> connect(const ConnectOptions& options);

    Result<void> login(std::string_view user, std::string_view password);
    Result<void> refresh_capabilities();
    const std::set<std::string>& capabilities() const { return caps_; }
    bool has_capability(std::string_view name) const;  // ignoring case

    Result<MailboxInfo> examine(std::string_view folder);  // read-only
    Result<MailboxInfo> select(std::string_view folder);
    const std::optional<MailboxInfo>& selected() const { return selected_; }

    // UIDs in the server's order, without those the query's UID criterion
    // rules out; more than Limits::max_search_results is a Protocol error.
    Result<std::vector<std::uint32_t>> uid_search(const SearchQuery& query);
    Result<void> uid_fetch(const UidSet& uids, const FetchRequest& request, const FetchCallback& on_message);
    // One entry per UID, in order of first arrival; the items of several
    // responses for one message add up (a later item replaces one of the same
    // name). More than Limits::max_fetch_kept bytes is a Protocol error.
    Result<std::vector<FetchedMessage>> uid_fetch_all(const UidSet& uids, const FetchRequest& request);

    Result<std::vector<Folder>> list(std::string_view reference = "", std::string_view pattern = "*");
    Result<void> create(std::string_view folder);

    Result<void> uid_store_flags(const UidSet& uids, StoreOp op, const std::vector<std::string>& flags);
    // Gmail's label extension; labels are sent as (modified UTF-7) strings.
    Result<void> uid_store_labels(const UidSet& uids, StoreOp op, const std::vector<std::string>& labels);
    Result<UidMap> uid_copy(const UidSet& uids, std::string_view folder);
    Result<MoveResult> uid_move(const UidSet& uids, std::string_view folder,
                                MoveMethod method = MoveMethod::Auto);
    Result<void> expunge();
    Result<void> uid_expunge(const UidSet& uids);  // needs UIDPLUS
    Result<AppendResult> append(std::string_view folder, std::string_view message,
                                const std::vector<std::string>& flags = {},
                                const std::optional<DateTime>& internal_date = std::nullopt);
    Result<void> noop();
    // Sends LOGOUT and closes; the connection is closed even when this fails.
    Result<void> logout();

    bool is_open() const { return stream_.is_open(); }
    bool is_tls() const { return stream_.is_tls(); }

    // Runs one prepared command; untagged responses go to `on_untagged` after
    // the session's own bookkeeping. Returns the tagged OK, or the error.
    Result<Response> execute(const Command& command, const UntaggedHandler& on_untagged = {});

  private:
    Session() = default;
    Result<Response> read_response();
    Result<void> send_command(const Command& command, const std::string& tag,
                              const UntaggedHandler& on_untagged, std::optional<Response>& early_tagged);
    void track(Response& r);
    void set_capabilities(const std::vector<Value>& atoms);
    Result<MailboxInfo> open_mailbox(std::string_view verb, std::string_view folder);
    Error fail_connection(Error e);

    net::Stream stream_;
    ResponseReader reader_;
    Limits limits_;
    std::set<std::string> caps_;
    std::optional<MailboxInfo> selected_;
    std::optional<std::string> bye_;
    std::uint32_t next_tag_ = 1;
};

}  // namespace ostrel::imap
