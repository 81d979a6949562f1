/*
 * Plays scripted IMAP sessions to a client over loopback. One background thread accepts
 * connections and hands each the next queued ImapScript, whose steps send lines, wait for an exact
 * command, refuse a literal or drop the connection. Expected commands are read whole, literals
 * included, logged in received() with their tag replaced by "{tag}", and compared with the script;
 * a mismatch, silence or surplus connection goes into failures(). Tests queue sessions with
 * add_session, run the client, then call wait() and check failures().
 */
#include "fakes/imap/fake_imap_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace testfakes {

namespace {

// Each wait for client bytes gives up after five seconds, ending the session with a failure
// instead of hanging.
constexpr int kReadTimeoutMs = 5000;

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    // An empty `from` would never advance, so the input comes back unchanged. Searching resumes
    // past the inserted text, so a replacement that contains `from` is not expanded again.
    if (from.empty()) return s;
    for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
        s.replace(pos, from.size(), to);
    return s;
}

bool write_all(int fd, const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
        // Loops over partial sends; MSG_NOSIGNAL makes a closed peer an error return rather than a
        // SIGPIPE that would end the test process.
        ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

// "{12}" / "{12+}" at the end of a line: the size and whether it synchronises.
std::optional<std::pair<std::size_t, bool>> literal_at_end(const std::string& line) {
    // Example: "A1 APPEND INBOX {310}" gives (310, true); "{310+}" gives (310, false), a literal
    // sent without waiting for "+". At most nine digits, so stoul cannot overflow; "{}", "{+}" or
    // a non-digit give nullopt.
    if (line.empty() || line.back() != '}') return std::nullopt;
    std::size_t open = line.rfind('{');
    if (open == std::string::npos) return std::nullopt;
    std::string digits = line.substr(open + 1, line.size() - open - 2);
    bool sync = true;
    if (!digits.empty() && digits.back() == '+') {
        sync = false;
        digits.pop_back();
    }
    if (digits.empty() || digits.size() > 9) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    return std::make_pair(static_cast<std::size_t>(std::stoul(digits)), sync);
}

// Buffered reader over one client socket; bytes read past a line or literal stay in buf_ for the
// next call, so one Conn serves a whole session.
class Conn {
  public:
    explicit Conn(int fd) : fd_(fd) {}

    // Reads n bytes (or up to CRLF when n is 0); false on close or time-out.
    bool fill(std::size_t want) {
        // Polls before each recv so a silent client times out; a closed socket or error also
        // returns false.
        while (buf_.size() < want) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, kReadTimeoutMs) <= 0) return false;
            char tmp[65536];
            ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
            if (n <= 0) return false;
            buf_.append(tmp, static_cast<std::size_t>(n));
        }
        return true;
    }
    std::optional<std::string> line() {
        for (;;) {
            std::size_t crlf = buf_.find("\r\n");
            if (crlf != std::string::npos) {
                std::string out = buf_.substr(0, crlf);
                buf_.erase(0, crlf + 2);
                return out;
            }
            // No CRLF buffered yet: wait for at least one more byte, then search again.
            if (!fill(buf_.size() + 1)) return std::nullopt;
        }
    }
    std::optional<std::string> bytes(std::size_t n) {
        // Exactly n bytes of literal data, CRLFs included.
        if (!fill(n)) return std::nullopt;
        std::string out = buf_.substr(0, n);
        buf_.erase(0, n);
        return out;
    }

  private:
    int fd_;
    std::string buf_;
};

}  // namespace

ImapScript& ImapScript::send(std::string line) {
    // send appends CRLF; send_raw writes the bytes as given, for partial lines or literal data.
    steps_.push_back({StepKind::Send, std::move(line) + "\r\n"});
    return *this;
}
ImapScript& ImapScript::send_raw(std::string bytes) {
    steps_.push_back({StepKind::Send, std::move(bytes)});
    return *this;
}
// The command is compared after its tag becomes "{tag}", so scripts write "{tag} LOGIN ...", and
// Send lines may use {tag} to echo it.
ImapScript& ImapScript::expect(std::string command) {
    steps_.push_back({StepKind::Expect, std::move(command)});
    return *this;
}
ImapScript& ImapScript::exchange(std::string command, const std::vector<std::string>& lines) {
    expect(std::move(command));
    for (const std::string& l : lines) send(l);
    return *this;
}
// Stays armed until the next synchronising literal, which gets this line instead of a
// continuation.
ImapScript& ImapScript::refuse_literal(std::string line) {
    steps_.push_back({StepKind::RefuseLiteral, std::move(line) + "\r\n"});
    return *this;
}
// Ends the session here; run() then closes the socket.
ImapScript& ImapScript::drop() {
    steps_.push_back({StepKind::Drop, {}});
    return *this;
}

FakeImapServer::FakeImapServer() {
    // Port 0 on loopback lets the kernel choose; getsockname reads the choice. The thread starts
    // last, once port_ is set.
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 8) != 0)
        throw std::runtime_error("bind/listen failed");
    socklen_t len = sizeof addr;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
}

FakeImapServer::~FakeImapServer() {
    {
        // run() checks this between polls of at most 50 ms, but a session in play finishes first,
        // so the join can wait on client time-outs.
        std::lock_guard<std::mutex> lock(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
    ::close(listen_fd_);
}

void FakeImapServer::add_session(ImapScript script) {
    std::lock_guard<std::mutex> lock(mu_);
    pending_.push_back(std::move(script));
    // added_ counts queued sessions and played_ finished ones; wait() compares them.
    ++added_;
}

bool FakeImapServer::wait(int timeout_ms) {
    std::unique_lock<std::mutex> lock(mu_);
    // Returns as soon as every added session has been played; a time-out is itself recorded, so
    // failures() reports it.
    bool done =
        cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return played_ >= added_; });
    if (!done) failures_.push_back("not every scripted session was played");
    return done;
}

std::vector<std::string> FakeImapServer::failures() const {
    std::lock_guard<std::mutex> lock(mu_);
    return failures_;
}

std::vector<std::string> FakeImapServer::received() const {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
}

void FakeImapServer::run() {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (stopping_) return;
        }
        pollfd p{listen_fd_, POLLIN, 0};
        // The short poll lets the loop see stopping_ regularly.
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::optional<ImapScript> script;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (!pending_.empty()) {
                script = std::move(pending_.front());
                pending_.pop_front();
            } else {
                // A connection with no script is closed at once and counts as a failure, not as
                // played.
                failures_.push_back("unexpected connection (no script left)");
            }
        }
        // The socket is closed whether the script ended, dropped or failed, so the client sees a
        // session's end as a closed connection.
        if (script) play(fd, *script);
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        if (script) {
            std::lock_guard<std::mutex> lock(mu_);
            ++played_;
        }
        // Woken after every connection so wait() re-checks its count.
        cv_.notify_all();
    }
}

void FakeImapServer::play(int fd, const ImapScript& script) {
    Conn conn(fd);
    // The tag persists across steps, so a Send after an Expect echoes the last command's tag;
    // Sends before any command get an empty tag.
    std::string tag;
    std::optional<std::string> refuse_next;
    auto fail = [&](std::string text) {
        std::lock_guard<std::mutex> lock(mu_);
        failures_.push_back(std::move(text));
    };
    for (const ImapScript::Step& step : script.steps()) {
        switch (step.kind) {
            case ImapScript::StepKind::Send:
                if (!write_all(fd, replace_all(step.text, "{tag}", tag))) {
                    fail("client closed the connection before: " + step.text);
                    return;
                }
                break;
            case ImapScript::StepKind::Drop:
                return;
            case ImapScript::StepKind::RefuseLiteral:
                refuse_next = step.text;
                break;
            case ImapScript::StepKind::Expect: {
                std::string command;
                bool complete = false;
                while (!complete) {
                    auto l = conn.line();
                    if (!l) {
                        fail("expected \"" + step.text + "\" but the client sent " +
                             (command.empty() ? std::string("nothing") : "\"" + command + "\""));
                        return;
                    }
                    command += *l;
                    // The tag is the text before the first space of a command's first line.
                    // Example: "a3 LOGIN {4}", the literal "user", then the line " pass" give tag
                    // "a3" and command "a3 LOGIN {4}\r\nuser pass".
                    if (tag.empty() || command.size() == l->size())
                        tag = command.substr(0, command.find(' '));
                    auto lit = literal_at_end(*l);
                    if (!lit) {
                        complete = true;
                        break;
                    }
                    // With a refusal armed, a synchronising literal gets the refusal and the
                    // command ends without its data, so the logged command stops at the {n} line.
                    if (lit->second && refuse_next) {
                        write_all(fd, replace_all(*refuse_next, "{tag}", tag));
                        refuse_next.reset();
                        complete = true;
                        break;
                    }
                    // A synchronising literal needs this continuation before the client sends the
                    // data; {n+} literals arrive unasked.
                    if (lit->second) write_all(fd, "+ go ahead\r\n");
                    auto data = conn.bytes(lit->first);
                    if (!data) {
                        fail("literal cut short in: " + command);
                        return;
                    }
                    // The literal rejoins the command after CRLF, and the next line is appended
                    // directly, rebuilding the command as sent.
                    command += "\r\n" + *data;
                }
                std::string normalized = command;
                // Only a leading tag is replaced; the same text elsewhere in the command stays.
                if (!tag.empty() && normalized.compare(0, tag.size(), tag) == 0)
                    normalized.replace(0, tag.size(), "{tag}");
                {
                    std::lock_guard<std::mutex> lock(mu_);
                    // Logged before the comparison, so received() also shows commands that did not
                    // match.
                    received_.push_back(normalized);
                }
                if (normalized != step.text) {
                    fail("expected \"" + step.text + "\" but got \"" + normalized + "\"");
                    // A mismatch ends the session with BAD under the client's tag.
                    write_all(fd, tag + " BAD unexpected command\r\n");
                    return;
                }
                break;
            }
        }
    }
}

}  // namespace testfakes
