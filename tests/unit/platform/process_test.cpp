/*
 * Runs the process helpers against real processes. spawn_detached must start a command whose
 * stdout and stderr append to one log, in the given directory, and not as a child of the test.
 * pid_exists and wait_for_exit must treat zombies as gone, and the port-listener calls must match
 * only one exact address and port. Listener tests fork through listening_child and reap what they
 * start.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "platform/process.h"
#include "support.h"

namespace {
using namespace ostrel::platform;
using namespace std::chrono_literals;

// Polls cond every 20 ms until it holds or limit passes, then tries once more so a state reached
// right at the deadline still counts.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return cond();
}

TEST(Process, SpawnDetachedWritesOutputAndIsNotOurChild) {
    testsupport::TempDir tmp;
    auto out = tmp.path() / "logs/out.txt";
    // The log already holds a line, and the expected text keeps it first, so the spawn must append
    // rather than truncate.
    testsupport::write_file(out, "earlier\n");
    std::string err;
    auto pid = spawn_detached({"/bin/sh", "-c", "echo hello; echo oops >&2; pwd; sleep 0.3"}, out, tmp.path(), &err);
    ASSERT_TRUE(pid) << err;
    EXPECT_TRUE(pid_exists(*pid));
    EXPECT_EQ(waitpid(*pid, nullptr, WNOHANG), -1);  // adopted by init, not ours to reap
    EXPECT_TRUE(wait_for_exit(*pid, 5s));
    EXPECT_FALSE(pid_exists(*pid));
    // stdout and stderr share the file in write order, and pwd printing tmp proves the
    // working-directory argument was used.
    EXPECT_EQ(testsupport::read_file(out), "earlier\nhello\noops\n" + tmp.path().string() + "\n");
}

// The dashboard blocks SIGTERM in its threads to take it in one place; what it
// starts must not inherit that and outlive a stop.
TEST(Process, SpawnedChildEndsOnSigtermWhateverTheParentBlocks) {
    testsupport::TempDir tmp;
    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    // The SIGTERM block is in place only around the spawn; the old mask is restored for the rest
    // of the test.
    pthread_sigmask(SIG_BLOCK, &term, &old);
    std::string err;
    auto pid = spawn_detached({"/bin/sleep", "30"}, tmp.path() / "o.txt", {}, &err);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ASSERT_TRUE(pid) << err;
    // Had the child inherited the block, sleep 30 would outlast the 5 s wait.
    ASSERT_EQ(kill(*pid, SIGTERM), 0);
    EXPECT_TRUE(wait_for_exit(*pid, 5s));
}

TEST(Process, SpawnReportsAnExecFailure) {
    testsupport::TempDir tmp;
    std::string err;
    // A missing program must give no pid and an error text that names it.
    EXPECT_FALSE(spawn_detached({"/nonexistent/ostrel", "--assistant"}, tmp.path() / "o.txt", {}, &err));
    EXPECT_NE(err.find("/nonexistent/ostrel"), std::string::npos) << err;
}

TEST(Process, PidExistsTreatsZombiesAsGone) {
    pid_t child = fork();
    // The child exits at once and stays a zombie until the waitpid below reaps it.
    if (child == 0) _exit(0);
    EXPECT_TRUE(eventually([&] { return !pid_exists(child); }));  // a zombie until reaped
    waitpid(child, nullptr, 0);
    EXPECT_FALSE(pid_exists(child));
    EXPECT_FALSE(pid_exists(0));
    EXPECT_FALSE(pid_exists(-1));
    EXPECT_TRUE(pid_exists(getpid()));
    // The test's own pid never ends, so this returns false after the 150 ms limit.
    EXPECT_FALSE(wait_for_exit(getpid(), 150ms));
}

// A child that listens on addr:port (0 = pick one); returns its pid and port.
std::pair<pid_t, int> listening_child(const char* addr, int port, bool ignores_sigterm = false) {
    // The pipe makes the parent wait until the child is listening, and carries back the port the
    // kernel chose when port is 0.
    int ready[2];
    EXPECT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    if (pid == 0) {
        if (ignores_sigterm) signal(SIGTERM, SIG_IGN);
        int s = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, addr, &sa.sin_addr);
        if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(s, 4) != 0) _exit(3);
        socklen_t len = sizeof sa;
        getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
        int bound = ntohs(sa.sin_port);
        (void)!write(ready[1], &bound, sizeof bound);
        pause();
        _exit(0);
    }
    // Closing the parent's write end lets read hit end of file, instead of blocking, if the child
    // exits at bind or listen.
    close(ready[1]);
    int bound = 0;
    EXPECT_EQ(read(ready[0], &bound, sizeof bound), static_cast<ssize_t>(sizeof bound));
    close(ready[0]);
    return {pid, bound};
}

TEST(Process, KillsOnlyTheListenerOfThatAddressAndPort) {
    auto [target, port] = listening_child("127.0.0.1", 0);
    auto [bystander, port2] = listening_child("127.0.0.2", port);  // same port, other address
    ASSERT_EQ(port2, port);
    auto [other_port, p3] = listening_child("127.0.0.1", 0);
    (void)p3;

    // Only target matches: bystander shares the port on another address, and other_port shares the
    // address on another port.
    EXPECT_EQ(port_listeners("127.0.0.1", port), std::vector<pid_t>{target});
    EXPECT_EQ(kill_port_listener("127.0.0.1", port), std::vector<pid_t>{target});
    int status = 0;
    waitpid(target, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_TRUE(pid_exists(bystander));
    EXPECT_TRUE(pid_exists(other_port));
    // With target gone nothing matches, and an unparsable address yields an empty list, not an
    // error.
    EXPECT_TRUE(kill_port_listener("127.0.0.1", port).empty());
    EXPECT_TRUE(kill_port_listener("not-an-address", port).empty());

    for (pid_t p : {bystander, other_port}) {
        kill(p, SIGKILL);
        waitpid(p, nullptr, 0);
    }
}

// end_port_listener sends SIGTERM, waits up to the grace, then sends SIGKILL. A child that dies on
// SIGTERM ends by it within 30 s; one that ignores it is killed after 300 ms.
TEST(Process, EndingAListenerAsksFirstAndKillsOnlyWhatOutlivesTheGrace) {
    struct Case {
        bool ignores_sigterm;
        std::chrono::milliseconds grace;
        int ended_by;
    };
    for (const auto& c : {Case{false, std::chrono::seconds(30), SIGTERM},
                          Case{true, std::chrono::milliseconds(300), SIGKILL}}) {
        auto [target, port] = listening_child("127.0.0.1", 0, c.ignores_sigterm);
        EXPECT_EQ(end_port_listener("127.0.0.1", port, c.grace), std::vector<pid_t>{target});
        int status = 0;
        waitpid(target, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.ended_by) << c.ignores_sigterm;
    }
}

TEST(Process, SelfExe) { EXPECT_EQ(self_exe().filename(), "platform_tests"); }

}  // namespace
