// Ingestion benchmarks against a private Dovecot on 127.0.0.1:
//   1. first sync of a 10,000-message INBOX, for the benchmark corpus and a mixed
//      one: ostrel-fetch vs mbsync (isync) to a Maildir, alternating, wall time
//      medians and the ratio; ostrel's peak RSS
//   2. store throughput on the benchmark corpus and on real-world MIME shapes
//      (one core, commit per 200): store_message per message, and the sync's
//      chunk path
//   3. an idle poll of one account: IMAP round trips and wall time
// Run as root (Dovecot's mail processes switch users): build/bench/bench_fetch [messages] [runs]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <thread>

#include "bench_account.h"
#include "core/paths.h"
#include "core/store.h"
#include "core/text.h"
#include "corpus.h"
#include "mail/fetch/fetch.h"
#include "mail/message/store.h"
#include "peers/dovecot.h"
#include "support.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// One measured command run. status stays -1 when the helper's report line is missing or
// unreadable, and main prints that as a failed run. max_rss_kb comes straight from ru_maxrss,
// which Linux gives in kilobytes.
struct RunStats {
    double seconds = 0;
    double cpu_seconds = 0;  // user + system
    long max_rss_kb = 0;
    int status = -1;
};

// Runs argv and reports its wall time and peak RSS. A child forked from this
// (large) process would carry our pages into its peak RSS before exec, so the
// command is started through a fresh, small copy of this program
// ("--measure"), whose own child is measured.
RunStats run_timed(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& cwd) {
    // The command becomes "/proc/self/exe --measure cmd args...". main's first branch sends that
    // copy to measure(), which forks and execs the command itself.
    std::vector<std::string> outer = {"/proc/self/exe", "--measure"};
    outer.insert(outer.end(), argv.begin(), argv.end());
    std::map<std::string, std::string> extra;
    // Each "KEY=VALUE" entry is split at its first '='. For example, "QUENBY_DB=" gives key
    // QUENBY_DB with an empty value.
    for (const auto& e : env) extra[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
    auto r = testsupport::run_process(outer, extra, cwd, 3600);
    RunStats s;
    // The last "measured " is searched for because the measured command's own stderr also reaches
    // r.err. The helper writes its line only after wait4 returns, so it comes last.
    auto at = r.err.rfind("measured ");
    // If fewer than four fields parse, status is reset to -1 even though some fields may already
    // be filled in.
    if (at == std::string::npos ||
        std::sscanf(r.err.c_str() + at, "measured %d %lf %ld %lf", &s.status, &s.seconds, &s.max_rss_kb,
                    &s.cpu_seconds) != 4)
        s.status = -1;
    return s;
}

// Runs inside the small helper process, where argv is the command after "--measure". Wall time
// spans fork to wait4. The command's exit status goes into the report line, and the helper itself
// always returns 0.
int measure(char** argv) {
    auto start = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        int devnull = open("/dev/null", O_WRONLY);
        // Only stdout goes to /dev/null. stderr stays open, so the report line and the command's
        // own errors both reach the parent.
        dup2(devnull, 1);
        execv(argv[0], argv);
        // Reached only when execv fails. That gives status 127, and _exit avoids flushing stdio
        // buffers copied from the helper.
        _exit(127);
    }
    int status = 0;
    struct rusage ru{};
    // wait4 collects resource usage for this one child only. Its peak RSS is therefore the exec'd
    // command's own, not the parent's.
    wait4(pid, &status, 0, &ru);
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    auto tv = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    // A normal exit reports the exit code. Death by signal reports 128 plus the signal, for
    // example 137 for SIGKILL (9).
    std::fprintf(stderr, "measured %d %f %ld %f\n", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
                 secs, ru.ru_maxrss, tv(ru.ru_utime) + tv(ru.ru_stime));
    return 0;
}

// Sorts a copy. An even count averages the two middle values: {1,4,2,3} sorts to 1,2,3,4 and gives
// (2+3)/2 = 2.5. An empty vector gives 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
}

// A relay between the client and Dovecot that counts the client's command lines.
class CountingRelay {
  public:
    // Binds loopback with sin_port left at zero, so the kernel picks a free port, which
    // getsockname reads back. The serving thread starts last, after port_ is known.
    explicit CountingRelay(std::uint16_t target) : target_(target) {
        listen_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        listen(listen_, 4);
        socklen_t len = sizeof sa;
        getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // Shutting down the listening socket makes the blocked accept in serve() fail, so serve()
    // returns and join can finish. A connection still being relayed delays join until it ends or
    // stays silent for 5 s.
    ~CountingRelay() {
        shutdown(listen_, SHUT_RDWR);
        close(listen_);
        thread_.join();
    }
    std::uint16_t port() const { return port_; }
    // Returns the lines counted since the previous call and resets the count to zero in one atomic
    // step.
    int take_count() { return lines_.exchange(0); }

  private:
    // Serves one client at a time. Each accepted connection gets its own upstream connection to
    // target_. Bytes are copied both ways until either side closes, a read fails, or 5 s pass with
    // no data, and then the next accept begins. If the upstream connect fails, the client is
    // simply closed.
    void serve() {
        for (;;) {
            int c = accept(listen_, nullptr, nullptr);
            if (c < 0) return;
            int s = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(target_);
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
                close(c);
                continue;
            }
            pollfd fds[2] = {{c, POLLIN, 0}, {s, POLLIN, 0}};
            char buf[65536];
            for (bool open = true; open;) {
                if (::poll(fds, 2, 5000) <= 0) break;
                for (int i = 0; i < 2; ++i) {
                    // POLLHUP is also read, so a peer that hung up yields a read of 0 and ends the
                    // pair.
                    if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
                    ssize_t n = read(fds[i].fd, buf, sizeof buf);
                    if (n <= 0) {
                        open = false;
                        break;
                    }
                    // Counts newline bytes in client-to-server data only. One "a1 NOOP\r\n" adds
                    // 1, and server replies add nothing.
                    if (i == 0) lines_ += static_cast<int>(std::count(buf, buf + n, '\n'));
                    (void)!write(fds[1 - i].fd, buf, static_cast<size_t>(n));
                }
            }
            close(c);
            close(s);
        }
    }
    // target_ is the port the relay forwards to, and port_ is the relay's own listening port.
    std::uint16_t target_, port_ = 0;
    int listen_ = -1;
    std::thread thread_;
    std::atomic<int> lines_{0};
};

}  // namespace

// The "--measure" check must come first, since the helper copy of this program arrives with that
// flag. The arguments are the message count (default 10000) and the number of runs (default 3).
int main(int argc, char** argv) {
    if (argc > 2 && std::string(argv[1]) == "--measure") return measure(argv + 2);
    int total = argc > 1 ? std::atoi(argv[1]) : 10000;
    int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    // Line-buffered, so each result line appears as soon as it is printed, even through a pipe.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    testsupport::TempDir work("ostrel-bench-fetch");
    // The same XDG_DATA_HOME and empty QUENBY_DB are passed to ostrel-fetch through env below.
    setenv("XDG_DATA_HOME", (work.path() / "xdg").c_str(), 1);
    unsetenv("QUENBY_DB");
    testpeers::DovecotOptions opts;
    // Each password is "pw-" plus the user name. write_mb_conf and ostrel_root rebuild it from the
    // name.
    opts.users = {{"bench", "pw-bench"}, {"mixed", "pw-mixed"}, {"real", "pw-real"}, {"idle", "pw-idle"}};
    testpeers::Dovecot dovecot(opts);

    // Two mailboxes for the first sync: the varied benchmark corpus, and a
    // mixed one shaped like a personal INBOX (a fifth HTML, a fifth with
    // attachments); a third of real-world MIME shapes for store_message only.
    struct Box {
        const char* user;
        const char* label;
        // The generator is called with indices 0 to count-1, in order.
        std::string (*make)(int);
        int count;
    };
    const std::vector<Box> boxes = {{"bench", "benchmark corpus", benchcorpus::message, total},
                                    {"mixed", "mixed corpus", benchcorpus::mixed_message, total}};
    // Capped at 3000 messages and used only by the store throughput part, never by the timed first
    // sync.
    const Box real = {"real", "real-world corpus", benchcorpus::realworld_message, std::min(total, 3000)};
    for (const Box& box : {boxes[0], boxes[1], real}) {
        std::vector<testpeers::SeedMessage> seed;
        std::size_t bytes = 0;
        for (int i = 0; i < box.count; ++i) {
            // The SeedMessage flag is true for every even index.
            seed.push_back({box.make(i), i % 2 == 0});
            bytes += seed.back().content.size();
        }
        dovecot.seed(box.user, "INBOX", seed);
        std::printf("mailbox %s (%s): %d messages, %.1f MB\n", box.user, box.label, box.count,
                    static_cast<double>(bytes) / 1e6);
    }

    // mbsync set-up
    fs::path mb_conf = work.path() / "mbsyncrc";
    // Rewrites the one shared mbsyncrc for a pull-only INBOX channel into a Maildir at target.
    // Each timed run gets a new target, and SyncState * keeps sync state inside that Maildir, so
    // every run is a first sync.
    auto write_mb_conf = [&](const std::string& user, const fs::path& target) {
        fs::create_directories(target);
        testsupport::write_file(mb_conf,
            "FSync no\n\nIMAPAccount bench\nHost 127.0.0.1\nPort " + std::to_string(dovecot.plain_port()) +
            "\nUser " + user + "\nPass pw-" + user + "\nSSLType None\nAuthMechs LOGIN\n\nIMAPStore remote\nAccount bench\n\n"
            "MaildirStore local\nPath " + target.string() + "/\nInbox " + target.string() + "/INBOX\n\n"
            "Channel bench\nFar :remote:\nNear :local:\nPatterns INBOX\nSync Pull\nCreate Near\nSyncState *\n");
    };
    // ostrel-fetch set-up: an install folder per run
    auto ostrel_root = [&](const std::string& user, int r) {
        // A separate install folder per user and run, with its own copy of the binary,
        // accounts.yaml and .env. Later runs therefore never see an earlier run's store.
        fs::path root = work.path() / ("ostrel-" + user + "-" + std::to_string(r));
        fs::create_directories(root / "config");
        fs::copy_file(fs::path(OSTREL_BIN_DIR) / "ostrel-fetch", root / "ostrel-fetch");
        testsupport::write_file(root / "config/accounts.yaml",
            "accounts:\n  - name: " + user + "\n    email: " + user + "@example.test\n    host: 127.0.0.1\n    port: " +
            std::to_string(dovecot.plain_port()) + "\n    username: " + user + "\n");
        // The variable name is derived from the user, for example "mixed" gives
        // QUENBY_PW_MIXED=pw-mixed.
        testsupport::write_file(root / ".env", "QUENBY_PW_" + ostrel::core::to_upper(user) + "=pw-" + user + "\n");
        return root;
    };
    std::vector<std::string> env = {"XDG_DATA_HOME=" + (work.path() / "xdg").string(), "QUENBY_DB="};

    // These syncs go to throwaway Maildirs and are measured but not recorded.
    for (const Box& box : boxes) {  // warm-up: Dovecot builds its index and cache once
        write_mb_conf(box.user, work.path() / (std::string("maildir-warm-") + box.user));
        run_timed({"/usr/bin/mbsync", "-c", mb_conf.string(), "-q", "bench"}, {}, {});
    }

    // Alternating mbsync and ostrel-fetch, mailbox by mailbox, so a change in
    // the machine's load touches both sides alike.
    std::vector<std::vector<double>> t_mbsync(boxes.size()), t_ostrel(boxes.size());
    // Keeps the largest peak over all runs for each mailbox, not a median.
    std::vector<long> rss(boxes.size(), 0);
    // Within each run, mbsync goes first and then ostrel-fetch, for each mailbox in turn.
    for (int r = 0; r < runs; ++r) {
        for (std::size_t b = 0; b < boxes.size(); ++b) {
            const std::string user = boxes[b].user;
            write_mb_conf(user, work.path() / ("maildir-" + user + "-" + std::to_string(r)));
            auto m = run_timed({"/usr/bin/mbsync", "-c", mb_conf.string(), "-q", "bench"}, {}, {});
            fs::path root = ostrel_root(user, r);
            std::vector<std::string> cmd;
            // With a wrapper set, the timing and peak RSS are the wrapper's, with ostrel-fetch as
            // its argument.
            if (const char* wrap = std::getenv("BENCH_WRAP")) {  // e.g. "/usr/bin/heaptrack" to profile a run
                cmd.push_back(wrap);
            }
            cmd.push_back((root / "ostrel-fetch").string());
            auto o = run_timed(cmd, env, root);
            // A nonzero status is only printed. That run's times still enter the medians.
            if (m.status != 0 || o.status != 0)
                std::printf("run %d %s: mbsync status %d, ostrel status %d\n", r, user.c_str(), m.status, o.status);
            t_mbsync[b].push_back(m.seconds);
            t_ostrel[b].push_back(o.seconds);
            rss[b] = std::max(rss[b], o.max_rss_kb);
            std::printf("run %d %s: mbsync %.2f s, ostrel-fetch %.2f s (CPU %.2f s, peak RSS %.1f MB)\n", r, user.c_str(),
                        m.seconds, o.seconds, o.cpu_seconds, static_cast<double>(o.max_rss_kb) / 1024);
        }
    }
    // Row counts are read from run 0's install folder for each mailbox. With no runs, both medians
    // are 0 and the ratio is 0/0.
    for (std::size_t b = 0; b < boxes.size(); ++b) {
        ostrel::core::init_paths_at(work.path() / (std::string("ostrel-") + boxes[b].user + "-0"));
        auto c = ostrel::core::db();
        std::printf("first sync of %d messages, %s: ostrel %.2f s, mbsync %.2f s (medians), ratio ostrel/mbsync %.2f, "
                    "peak RSS %.1f MB, stored rows %lld\n",
                    boxes[b].count, boxes[b].label, median(t_ostrel[b]), median(t_mbsync[b]),
                    median(t_ostrel[b]) / median(t_mbsync[b]), static_cast<double>(rss[b]) / 1024,
                    static_cast<long long>(c.query_int("SELECT COUNT(*) FROM messages").value_or(0)));
    }

    // store_message throughput on messages fetched exactly as the sync fetches them.
    for (const Box& box : {boxes[0], real}) {
        ostrel::imap::ConnectOptions co;
        co.host = "127.0.0.1";
        co.port = dovecot.plain_port();
        // Connects to Dovecot directly, not through a relay. The results of login and examine are
        // discarded.
        auto s = ostrel::imap::Session::connect(co);
        (void)s->login(box.user, std::string("pw-") + box.user);
        (void)s->examine("INBOX");
        ostrel::imap::FetchRequest req;
        req.flags = req.size = req.bodystructure = true;
        ostrel::imap::BodySection whole;
        // The <0, RAW_CAP> range is why the body is later looked up under the key "BODY[]<0>".
        whole.partial = std::pair<std::uint64_t, std::uint64_t>(0, ostrel::fetch::RAW_CAP);
        req.bodies.push_back(whole);
        // At most 3000 messages, fetched by UID 1 to n in a single request, before any store
        // timing starts.
        int n = std::min(box.count, 3000);
        auto msgs = s->uid_fetch_all(ostrel::imap::UidSet::range(1, static_cast<std::uint32_t>(n)), req);
        (void)s->logout();
        // One core, one transaction per 200: store_message called per message, and
        // the sync's own path (prepare each message, write the chunk at once).
        auto incoming = [&](const ostrel::imap::FetchedMessage& m) {
            ostrel::mail::IncomingMessage in;
            in.account = box.user;
            in.folder = "INBOX";
            in.uid = m.uid;
            in.raw = *m.body("BODY[]<0>");
            in.flags = m.flags();
            in.size = static_cast<long long>(m.size().value_or(0));
            in.bodystructure = m.bodystructure();
            return in;
        };
        for (bool chunked : {false, true}) {
            // Each variant writes to its own fresh folder ("-c" for chunked), so the second never
            // finds the first's rows.
            ostrel::core::init_paths_at(work.path() / (std::string("store-bench-") + box.user + (chunked ? "-c" : "")));
            auto c = ostrel::core::db();
            auto start = Clock::now();
            // i advances inside the inner loop. Each outer pass is one transaction over up to 200
            // messages, so 450 messages commit as 200, 200 and 50.
            for (std::size_t i = 0; i < msgs->size();) {
                ostrel::sql::Transaction tx(c);
                std::vector<ostrel::mail::PreparedMessage> prepared;
                ostrel::mail::SenderTally tally;
                for (std::size_t k = 0; k < 200 && i < msgs->size(); ++k, ++i) {
                    if (chunked)
                        prepared.push_back(ostrel::mail::prepare_message(incoming((*msgs)[i])));
                    else
                        ostrel::mail::store_message(c, incoming((*msgs)[i]));
                }
                // Runs in both variants. In the one-by-one variant, prepared and tally stay empty.
                ostrel::mail::write_messages(c, prepared, tally);
                tally.apply(c);
                tx.commit();
            }
            // The time covers every batch, including preparing the IncomingMessage copies.
            double secs = std::chrono::duration<double>(Clock::now() - start).count();
            std::printf("%s, %s: %zu messages in %.2f s = %.0f messages/s\n",
                        chunked ? "chunk store path (prepare_message + write_messages)" : "store_message one by one",
                        box.label, msgs->size(), secs, static_cast<double>(msgs->size()) / secs);
        }
    }

    // Idle poll: one account already in sync.
    {
        std::vector<testpeers::SeedMessage> few;
        // The SeedMessage flag is false for all 50 messages.
        for (int i = 0; i < 50; ++i) few.push_back({benchcorpus::message(i), false});
        dovecot.seed("idle", "INBOX", few);
        // The account points at the relay's port, so every command line the fetch sends is
        // counted.
        CountingRelay relay(dovecot.plain_port());
        ostrel::core::init_paths_at(work.path() / "idle");
        setenv("QUENBY_PW_IDLE", "pw-idle", 1);
        auto c = ostrel::core::db();
        auto a = benchcorpus::loopback_account("idle", relay.port());
        std::vector<double> t;
        int trips = 0;
        {
            benchcorpus::QuietStdout quiet;
            // The first fetch is the initial sync. take_count then discards its lines, so the
            // counts cover only the polls.
            ostrel::fetch::fetch_account(c, a);
            relay.take_count();
            // 21 polls, an odd count, so the median is the 11th sorted time. trips holds only the
            // last poll's count.
            for (int r = 0; r < 21; ++r) {
                auto start = Clock::now();
                ostrel::fetch::fetch_account(c, a);
                t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
                trips = relay.take_count();
            }
        }
        std::printf("idle poll of one account (50 unread messages in the flag window): %d IMAP commands, median %.1f ms\n",
                    trips, median(t));
    }
    return 0;
}
