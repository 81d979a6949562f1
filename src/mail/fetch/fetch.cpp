#include "mail/fetch/fetch.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "core/log.h"
#include "core/text.h"
#include "mail/message/store.h"

namespace ostrel::fetch {
namespace {

constexpr std::size_t kHealthErrorMax = 300;

std::mutex g_mutex;
ProxyStarter g_proxy_starter;
ConnectSettings g_connect_settings;

// Errors inside a sync step end the step with this, carrying the text to log.
struct SyncError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

template <typename T>
T take(net::Result<T>&& r) {
    if (!r.ok()) throw SyncError(r.error().text);
    return std::move(r).value();
}

imap::FetchRequest message_request() {
    imap::FetchRequest req;
    req.flags = true;
    req.size = true;
    req.bodystructure = true;
    imap::BodySection whole;
    whole.partial = std::pair<std::uint64_t, std::uint64_t>(0, RAW_CAP);
    req.bodies.push_back(whole);
    return req;
}

// The raw bytes: BODY[]<0>, else BODY[], else the first BODY[]... item.
std::optional<std::string_view> raw_bytes(const imap::FetchedMessage& m) {
    if (auto b = m.body("BODY[]<0>")) return b;
    if (auto b = m.body("BODY[]")) return b;
    for (const auto& [key, value] : m.items)
        if (key.rfind("BODY[]", 0) == 0 && value.str()) return value.str();
    return std::nullopt;
}

// One FETCH's worth of messages on its way from the network to the store.
struct Chunk {
    std::vector<imap::FetchedMessage> messages;
    std::uint32_t last_uid = 0;  // the highest UID requested, returned or not
    std::size_t done = 0;        // UIDs requested so far
};

// The same chunk once parsed, extracted and encrypted; the raw bytes are gone.
struct PreparedChunk {
    std::vector<mail::PreparedMessage> messages;
    std::uint32_t last_uid = 0;
    std::size_t done = 0;
};

// Between two stages: at most `capacity` items waiting, so memory stays
// bounded by the chunk size whatever the mailbox size.
template <typename T>
class Handoff {
  public:
    explicit Handoff(std::size_t capacity) : capacity_(capacity) {}
    // Waits while the handoff is full; false once the taker gave up.
    bool put(T item) {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return items_.size() < capacity_ || abandoned_; });
        if (abandoned_) return false;
        items_.push_back(std::move(item));
        cv_.notify_all();
        return true;
    }
    // Waits for an item; nothing once the giver closed and all is taken.
    std::optional<T> take() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return !items_.empty() || closed_ || abandoned_; });
        if (items_.empty() || abandoned_) return std::nullopt;
        std::optional<T> out = std::move(items_.front());
        items_.pop_front();
        cv_.notify_all();
        return out;
    }
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        cv_.notify_all();
    }
    void abandon() {
        std::lock_guard lock(mutex_);
        abandoned_ = true;
        items_.clear();
        cv_.notify_all();
    }

  private:
    const std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<T> items_;
    bool closed_ = false, abandoned_ = false;
};

// Prepares a chunk's messages on `threads` threads (this one included); the
// order of the chunk is kept, messages without raw bytes are left out.
std::vector<mail::PreparedMessage> prepare_chunk(const Chunk& chunk, const std::string& account,
                                                 const std::string& folder, std::size_t cap, unsigned threads) {
    const std::size_t n = chunk.messages.size();
    std::vector<std::optional<mail::PreparedMessage>> slots(n);
    std::atomic<std::size_t> next{0};
    std::mutex error_mutex;
    std::exception_ptr error;
    auto work = [&] {
        try {
            for (std::size_t i; (i = next++) < n;) {
                const auto& m = chunk.messages[i];
                auto raw = raw_bytes(m);
                if (!raw) continue;
                mail::IncomingMessage in;
                in.account = account;
                in.folder = folder;
                in.uid = m.uid;
                in.raw = *raw;
                in.flags = m.flags();
                if (auto sz = m.size()) in.size = static_cast<long long>(*sz);
                in.cap = cap;
                in.bodystructure = m.bodystructure();
                slots[i] = mail::prepare_message(in);
            }
        } catch (...) {
            std::lock_guard lock(error_mutex);
            if (!error) error = std::current_exception();
            next = n;
        }
    };
    std::vector<std::thread> helpers;
    try {
        for (unsigned t = 1; t < threads && t < n; ++t) helpers.emplace_back(work);
    } catch (const std::system_error&) {
        // No thread to spare: the ones that started and this one do it all.
    }
    work();
    for (auto& h : helpers) h.join();
    if (error) std::rethrow_exception(error);
    std::vector<mail::PreparedMessage> out;
    out.reserve(n);
    for (auto& s : slots)
        if (s) out.push_back(std::move(*s));
    return out;
}

// The store side of a folder sync, so the next chunk downloads while this one
// is parsed, and parsed while the one before is written: a preparing thread
// (with helpers on the other cores) and one writer, which writes each chunk's
// messages and its state row in one transaction and commits. Chunks are
// written in order and the state only with its messages, so a sync stopped
// anywhere resumes after the last committed chunk.
class ChunkPipeline {
  public:
    ChunkPipeline(sql::Db& conn, const core::Account& account, const std::string& folder, std::int64_t uidvalidity,
                  std::size_t cap, std::size_t total)
        : conn_(conn), account_(account), folder_(folder), uidvalidity_(uidvalidity), cap_(cap), total_(total),
          threads_(std::clamp(std::thread::hardware_concurrency(), 1u, 4u)) {
        preparer_ = std::thread([this] { prepare_loop(); });
        try {
            writer_ = std::thread([this] { write_loop(); });
        } catch (...) {
            stop();
            throw;
        }
    }
    ~ChunkPipeline() { stop(); }
    ChunkPipeline(const ChunkPipeline&) = delete;

    // False once a later stage has failed: stop downloading.
    bool push(Chunk chunk) { return fetched_.put(std::move(chunk)); }
    // Lets what was handed over be written, stops the threads and rethrows
    // the first failure of a stage.
    void finish() {
        stop();
        std::lock_guard lock(error_mutex_);
        if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    }
    int stored() const { return stored_; }

  private:
    void stop() {
        fetched_.close();
        if (preparer_.joinable()) preparer_.join();
        if (writer_.joinable()) writer_.join();
    }
    void fail() {
        std::lock_guard lock(error_mutex_);
        if (!error_) error_ = std::current_exception();
    }

    void prepare_loop() {
        try {
            while (auto chunk = fetched_.take()) {
                PreparedChunk p;
                p.messages = prepare_chunk(*chunk, account_.name, folder_, cap_, threads_);
                p.last_uid = chunk->last_uid;
                p.done = chunk->done;
                chunk.reset();  // the raw bytes, before waiting for the writer
                if (!prepared_.put(std::move(p))) break;
            }
        } catch (...) {
            fail();
        }
        fetched_.abandon();
        prepared_.close();
    }

    void write_loop() {
        try {
            while (auto chunk = prepared_.take()) write(*chunk);
        } catch (...) {
            fail();
        }
        prepared_.abandon();
    }

    void write(const PreparedChunk& chunk) {
        const std::string& name = account_.name;
        sql::Transaction tx(conn_);
        mail::SenderTally tally;
        mail::write_messages(conn_, chunk.messages, tally);
        tally.apply(conn_);
        conn_.run(
            "INSERT INTO state(account, folder, uidvalidity, last_uid) VALUES (?1, ?2, ?3, ?4) "
            "ON CONFLICT(account, folder) DO UPDATE SET uidvalidity = ?3, last_uid = ?4",
            name, folder_, uidvalidity_, static_cast<std::int64_t>(chunk.last_uid));
        tx.commit();
        stored_ += static_cast<int>(chunk.messages.size());
        if (total_ > FETCH_CHUNK)
            core::log_account(name, "downloaded " + std::to_string(chunk.done) + "/" + std::to_string(total_));
    }

    sql::Db& conn_;
    const core::Account& account_;
    const std::string& folder_;
    const std::int64_t uidvalidity_;
    const std::size_t cap_, total_;
    const unsigned threads_;
    int stored_ = 0;  // the writer's own until finish()
    // One raw chunk waits (about 4 MB); prepared ones are smaller and a few
    // may wait, so a commit that waits for the disk does not stop the download.
    Handoff<Chunk> fetched_{1};
    Handoff<PreparedChunk> prepared_{4};
    std::mutex error_mutex_;
    std::exception_ptr error_;
    std::thread preparer_, writer_;
};

}  // namespace

void set_proxy_starter(ProxyStarter starter) {
    std::lock_guard lock(g_mutex);
    g_proxy_starter = std::move(starter);
}

void set_connect_settings(const ConnectSettings& settings) {
    std::lock_guard lock(g_mutex);
    g_connect_settings = settings;
}

net::Result<imap::Session> connect(const core::Account& account) {
    ProxyStarter starter;
    {
        std::lock_guard lock(g_mutex);
        starter = g_proxy_starter;
    }
    if (account.is_proxy() && starter) {
        try {
            starter(account.email);
        } catch (const std::exception& e) {
            return net::make_error(net::ErrorKind::Network, e.what());
        }
    }
    std::string password;
    try {
        password = core::account_password(account);
    } catch (const core::ConfigError& e) {
        return net::make_error(net::ErrorKind::Auth, e.what());
    }
    return connect_with_password(account, password);
}

net::Result<imap::Session> connect_with_password(const core::Account& account, const std::string& password,
                                                 std::optional<std::chrono::milliseconds> timeout) {
    ConnectSettings settings;
    {
        std::lock_guard lock(g_mutex);
        settings = g_connect_settings;
    }
    imap::ConnectOptions opts;
    opts.host = account.host;
    opts.port = static_cast<std::uint16_t>(account.port);
    opts.stream = settings.stream;
    if (timeout) opts.stream.connect_timeout = opts.stream.read_timeout = *timeout;
    auto session = settings.connector ? settings.connector(account) : imap::Session::connect(opts);
    if (!session.ok()) return session.take_error();
    auto login = session->login(account.username, password);
    if (!login.ok()) return login.take_error();
    return session;
}

void health_ok(sql::Db& conn, const std::string& account_name) {
    conn.run(
        "INSERT INTO account_health(account, last_ok, fail_streak, warned) VALUES (?1, ?2, 0, 0) "
        "ON CONFLICT(account) DO UPDATE SET last_ok = ?2, fail_streak = 0, warned = 0, error_msg = NULL",
        account_name, core::utcnow());
}

void health_fail(sql::Db& conn, const std::string& account_name, std::string_view error) {
    conn.run(
        "INSERT INTO account_health(account, last_error, error_msg, fail_streak) VALUES (?1, ?2, ?3, 1) "
        "ON CONFLICT(account) DO UPDATE SET last_error = ?2, error_msg = ?3, fail_streak = fail_streak + 1",
        account_name, core::utcnow(), core::utf8_cut(core::valid_utf8(error), kHealthErrorMax));
}

std::optional<std::string> find_sent_folder(imap::Session& session) {
    auto folders = session.list("", "*");
    if (!folders.ok()) return std::nullopt;
    if (auto sent = imap::find_special_use(*folders, "\\Sent")) return sent;
    for (auto name : SENT_NAMES)
        for (const auto& f : *folders)
            if (f.name == name) return f.name;
    return std::nullopt;
}

int sync_folder(sql::Db& conn, const core::Account& account, imap::Session& session, const std::string& folder) {
    const std::string& name = account.name;
    try {
        auto cap = static_cast<std::size_t>(std::max<long long>(0, core::setting_int(core::settings(), "llm.max_body_chars")));
        auto box = take(session.examine(folder));
        std::int64_t uidvalidity = box.uidvalidity;

        std::uint32_t last_uid = 0;
        {
            auto st = conn.prepare("SELECT uidvalidity, last_uid FROM state WHERE account = ? AND folder = ?");
            st.bind_all(name, folder);
            if (st.step()) {
                if (st.opt_integer(0) == uidvalidity)
                    last_uid = static_cast<std::uint32_t>(st.opt_integer(1).value_or(0));
                else
                    core::log_account(name, "UIDVALIDITY changed — refetching folder state");
            }
        }

        imap::SearchQuery query;
        if (last_uid > 0)
            query.uids(imap::UidSet::range(last_uid + 1, std::nullopt));
        else
            query.all();
        auto found = take(session.uid_search(query));
        std::vector<std::uint32_t> uids;
        for (auto u : found)
            if (u > last_uid) uids.push_back(u);  // "n:*" always matches the highest UID, even below n
        std::sort(uids.begin(), uids.end());
        uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
        if (uids.empty()) return 0;

        core::log_account(name, "downloading " + std::to_string(uids.size()) + " new message(s)...");
        auto request = message_request();
        ChunkPipeline pipeline(conn, account, folder, uidvalidity, cap, uids.size());
        try {
            for (std::size_t start = 0; start < uids.size(); start += FETCH_CHUNK) {
                std::size_t end = std::min(uids.size(), start + FETCH_CHUNK);
                std::vector<std::uint32_t> chunk(uids.begin() + static_cast<long>(start),
                                                 uids.begin() + static_cast<long>(end));
                Chunk next;
                next.messages = take(session.uid_fetch_all(imap::UidSet::of(chunk), request));
                next.last_uid = chunk.back();
                next.done = end;
                if (!pipeline.push(std::move(next))) break;
            }
        } catch (...) {
            // What downloaded before the failure is still written and committed;
            // a failure of the store came first and is the one reported.
            pipeline.finish();
            throw;
        }
        pipeline.finish();
        return pipeline.stored();
    } catch (const std::exception& e) {
        core::log_account(name, "fetch " + folder + " FAILED: " + e.what());
        return 0;
    }
}

void refresh_flags(sql::Db& conn, imap::Session& session, const std::string& account_name, const std::string& folder,
                   int days) {
    if (!session.examine(folder).ok()) return;
    try {
        std::vector<std::uint32_t> uids;
        {
            auto st = conn.prepare(
                "SELECT uid FROM messages WHERE account = ? AND folder = ? AND seen = 0 AND fetched_at > ?");
            st.bind_all(account_name, folder, core::utc_days_ago(days));
            while (st.step()) uids.push_back(static_cast<std::uint32_t>(st.integer(0)));
        }
        if (uids.empty()) return;
        std::sort(uids.begin(), uids.end());
        imap::FetchRequest req;
        req.flags = true;
        std::vector<std::uint32_t> seen;
        for (std::size_t start = 0; start < uids.size(); start += FETCH_CHUNK) {
            std::size_t end = std::min(uids.size(), start + FETCH_CHUNK);
            std::vector<std::uint32_t> chunk(uids.begin() + static_cast<long>(start), uids.begin() + static_cast<long>(end));
            for (const auto& m : take(session.uid_fetch_all(imap::UidSet::of(chunk), req)))
                if (m.has_flag("\\Seen")) seen.push_back(m.uid);
        }
        if (seen.empty()) return;
        sql::Transaction tx(conn);
        auto upd = conn.prepare("UPDATE messages SET seen = 1 WHERE account = ? AND folder = ? AND uid = ?");
        for (auto uid : seen) {
            upd.reset();
            upd.bind_all(account_name, folder, static_cast<std::int64_t>(uid));
            upd.run();
        }
        tx.commit();
    } catch (const std::exception& e) {
        core::log_account(account_name, std::string("flag refresh skipped: ") + e.what());
    }
}

int fetch_account(sql::Db& conn, const core::Account& account) {
    const std::string& name = account.name;
    core::log_account(name, "checking mail...");
    auto session = connect(account);
    if (!session.ok()) {
        core::log_account(name, "connect FAILED: " + session.error().text);
        try {
            health_fail(conn, name, session.error().text);
        } catch (const std::exception& e) {
            core::log_account(name, std::string("health record FAILED: ") + e.what());
        }
        return 0;
    }
    int fresh = 0;
    try {
        fresh = sync_folder(conn, account, *session, "INBOX");
        if (auto sent = find_sent_folder(*session)) sync_folder(conn, account, *session, *sent);
        refresh_flags(conn, *session, name, "INBOX");
        if (fresh > 0) core::log_account(name, "fetched " + std::to_string(fresh) + " new message(s)");
        health_ok(conn, name);
    } catch (const std::exception& e) {
        core::log_account(name, std::string("sync FAILED: ") + e.what());
        try {
            health_fail(conn, name, e.what());
        } catch (const std::exception&) {
        }
        fresh = 0;
    }
    (void)session->logout();
    return fresh;
}

}  // namespace ostrel::fetch
