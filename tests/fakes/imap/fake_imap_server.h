// A scripted IMAP server on 127.0.0.1 for tests that need what a real server
// will not do on demand (dropped connections, odd answers, missing STARTTLS).
// It speaks real IMAP syntax: the script says what to send and the exact
// command the client must send next; "{tag}" stands for the client's tag.
//
//   testfakes::ImapScript s;
//   s.send("* OK [CAPABILITY IMAP4rev1 LITERAL+] ready")
//    .expect("{tag} LOGIN \"alice\" \"secret\"").send("{tag} OK done")
//    .expect("{tag} UID FETCH 1:200 (UID FLAGS)").send("* 1 FETCH (UID 1 FLAGS ())").drop();
//   testfakes::FakeImapServer server;
//   server.add_session(s);
//   ... connect to 127.0.0.1:server.port() ...
//   server.wait();
//   EXPECT_THAT(server.failures(), IsEmpty());
//
// Client literals appear inline in an expected command, as sent:
// "{tag} LOGIN {5+}\r\nal\"ce \"pw"". For a synchronising literal "{5}" the
// server answers "+ go ahead" by itself before reading the bytes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testfakes {

class ImapScript {
  public:
    enum class StepKind { Send, Expect, Drop, RefuseLiteral };
    struct Step {
        StepKind kind;
        std::string text;
    };

    ImapScript& send(std::string line);       // CRLF appended; "{tag}" = tag of the last command
    ImapScript& send_raw(std::string bytes);  // sent as is ("{tag}" still replaced)
    ImapScript& expect(std::string command);  // next command, without its final CRLF
    // Shorthand: expect(command), then send each line.
    ImapScript& exchange(std::string command, const std::vector<std::string>& lines);
    // The next synchronising literal is answered with this line instead of "+".
    ImapScript& refuse_literal(std::string line);
    ImapScript& drop();  // close the connection at this point

    const std::vector<Step>& steps() const { return steps_; }

  private:
    std::vector<Step> steps_;
};

class FakeImapServer {
  public:
    FakeImapServer();
    ~FakeImapServer();
    FakeImapServer(const FakeImapServer&) = delete;
    FakeImapServer& operator=(const FakeImapServer&) = delete;

    std::uint16_t port() const { return port_; }
    // Each accepted connection plays the next script, in order.
    void add_session(ImapScript script);
    // Waits (at most `timeout_ms`) until every added script has been played.
    bool wait(int timeout_ms = 10000);

    // Mismatches and time-outs, one text each; empty when the client behaved.
    std::vector<std::string> failures() const;
    // Every command received, tags replaced by "{tag}", literals inline.
    std::vector<std::string> received() const;

  private:
    void run();
    void play(int fd, const ImapScript& script);

    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<ImapScript> pending_;
    std::size_t added_ = 0, played_ = 0;
    bool stopping_ = false;
    std::vector<std::string> failures_;
    std::vector<std::string> received_;
};

}  // namespace testfakes
