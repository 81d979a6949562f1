// The TCP stream's time-outs against local sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <chrono>
#include <vector>

#include "net/stream.h"

namespace {

using ostrel::net::ErrorKind;
using ostrel::net::Stream;
using ostrel::net::StreamOptions;

// A listen backlog of 0 lets the kernel queue only a few connections. Later attempts get no answer
// and must end at the 300 ms connect time-out, well under the 2 s checked below. Up to eight tries
// allow for however many connections the kernel queues.
TEST(NetStream, ConnectAndReadTimeOut) {
    // A listener whose accept queue is full drops further SYNs, so a connect
    // hangs until its time-out, all on 127.0.0.1.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 in the zeroed address lets the kernel pick a free port, which getsockname reads back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    socklen_t len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    std::uint16_t port = ntohs(a.sin_port);

    StreamOptions o;
    o.connect_timeout = std::chrono::milliseconds(300);
    o.read_timeout = std::chrono::milliseconds(200);
    // The first connections fill the queue (and show the read time-out: nobody writes).
    std::vector<Stream> held;
    bool timed_out = false;
    for (int i = 0; i < 8 && !timed_out; ++i) {
        auto start = std::chrono::steady_clock::now();
        auto s = Stream::connect("127.0.0.1", port, o);
        if (s.ok()) {
            if (i == 0) {
                char buf[8];
                // Nobody accepts or writes, so the first read ends at the 200 ms read time-out.
                auto r = s->read_some(buf, sizeof buf);
                ASSERT_FALSE(r.ok());
                EXPECT_EQ(r.error().text, "read timed out");
            }
            // Queued streams are kept open so they keep their places in the queue.
            held.push_back(std::move(s.value()));
            continue;
        }
        EXPECT_EQ(s.error().kind, ErrorKind::Network);
        EXPECT_NE(s.error().text.find("connect timed out"), std::string::npos) << s.error().text;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
        timed_out = true;
    }
    EXPECT_TRUE(timed_out);
    ::close(listener);
}

// With only a read time-out set, a handshake against a silent peer ends with a Tls error once that
// time-out passes, and the stream is closed.
TEST(NetStream, SilentPeerTimesOutTheTlsHandshake) {
    // The kernel completes the TCP handshake; nobody ever answers the ClientHello.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // A backlog of 4 lets the TCP connect complete, so only the TLS step waits.
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    StreamOptions o;
    o.read_timeout = std::chrono::milliseconds(200);
    auto s = Stream::connect("127.0.0.1", ntohs(a.sin_port), o);
    ASSERT_TRUE(s.ok());
    auto tls = s->start_tls("localhost");
    ASSERT_FALSE(tls.ok());
    EXPECT_EQ(tls.error().kind, ErrorKind::Tls);
    EXPECT_EQ(tls.error().text, "TLS handshake timed out");
    EXPECT_FALSE(s->is_open());
    ::close(listener);
}

// A port that is bound but not listening refuses the connect, and an empty host fails too; both
// are Network errors.
TEST(NetStream, RefusedAndEmptyHostAreNetworkErrors) {
    int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
    std::uint16_t port = ntohs(a.sin_port);  // bound but not listening: refused
    auto s = Stream::connect("127.0.0.1", port, StreamOptions{});
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind, ErrorKind::Network);
    ::close(probe);
    auto bad = Stream::connect("", 143, StreamOptions{});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().kind, ErrorKind::Network);
}

}  // namespace
