#include "dashboard/server.h"

#include <httplib.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <thread>

#include "core/config.h"
#include "core/fileio.h"
#include "core/log.h"
#include "core/resources.h"
#include "core/text.h"
#include "dashboard/api.h"
#include "dashboard/jobs.h"
#include "dashboard/validate.h"
#include "platform/process.h"

namespace ostrel::dashboard {

namespace fs = std::filesystem;

namespace {

// Longer paths are refused before any matching (the longest real one is far shorter).
constexpr std::size_t kMaxPath = 2048;
// Hard ceiling of any request body: above it the framework answers 413 without reading it.
constexpr std::size_t kMaxPayload = 64 * 1024 * 1024;

const char* const kIndexCsp =
    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "connect-src 'self'; frame-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'";

std::string content_type_for(const std::string& path) {
    const auto dot = path.rfind('.');
    const std::string ext = dot == std::string::npos ? "" : core::to_lower(path.substr(dot + 1));
    if (ext == "html") return "text/html; charset=utf-8";
    if (ext == "js" || ext == "mjs") return "text/javascript; charset=utf-8";
    if (ext == "css") return "text/css; charset=utf-8";
    if (ext == "svg") return "image/svg+xml";
    if (ext == "png") return "image/png";
    if (ext == "ico") return "image/x-icon";
    if (ext == "json" || ext == "webmanifest") return "application/json";
    if (ext == "woff2") return "font/woff2";
    if (ext == "txt" || ext == "md") return "text/plain; charset=utf-8";
    return "application/octet-stream";
}

// A relative path that stays inside its folder: no empty, "." or ".." segment,
// no backslash or NUL, not absolute.
bool safe_relative(const std::string& path) {
    if (path.empty() || path.front() == '/' || path.size() > 512) return false;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        const std::string seg = path.substr(start, slash - start);
        if (seg.empty() || seg == "." || seg == "..") return false;
        start = slash + 1;
    }
    return path.find('\\') == std::string::npos && path.find('\0') == std::string::npos;
}

Reply detail_reply(int status, const std::string& detail) { return json_reply(Json{{"detail", detail}}, status); }

bool is_loopback_host(const std::string& host) {
    return host == "127.0.0.1" || host == "localhost" || host == "::1" || host == "[::1]" ||
           host.rfind("127.", 0) == 0;
}

std::string host_for_url(const std::string& host) {
    if (host.find(':') != std::string::npos && host.front() != '[') return "[" + host + "]";
    return host;
}

struct Matched {
    const Route* route = nullptr;
    std::vector<std::pair<std::string, std::string>> params;
    bool path_known = false;  // some route has this path (for 405)
};

Matched find_route(const std::string& method, const std::string& path) {
    Matched m;
    const std::string want = method == "HEAD" ? "GET" : method;
    for (const Route& r : routes()) {
        auto params = match_path(r.path, path);
        if (!params) continue;
        m.path_known = true;
        if (r.method == want) {
            m.route = &r;
            m.params = std::move(*params);
            return m;
        }
    }
    return m;
}

bool has_body(const httplib::Request& req) {
    if (core::to_lower(req.get_header_value("Transfer-Encoding")).find("chunked") != std::string::npos) return true;
    const std::string length = req.get_header_value("Content-Length");
    return !length.empty() && length != "0";
}

void apply(const Reply& reply, httplib::Response& res) {
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    res.set_content(reply.body, reply.content_type.c_str());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Static files and the index page

std::optional<StaticFile> static_file(const std::string& relative_path) {
    if (!safe_relative(relative_path)) return std::nullopt;
    if (const char* dir = std::getenv(kStaticDirVariable); dir && *dir) {
        const fs::path base = fs::weakly_canonical(fs::path(dir));
        std::error_code ec;
        const fs::path file = fs::weakly_canonical(base / relative_path, ec);
        if (ec) return std::nullopt;
        // A symbolic link inside the folder must not lead out of it.
        const auto rel = file.lexically_relative(base);
        if (rel.empty() || *rel.begin() == "..") return std::nullopt;
        if (!fs::is_regular_file(file, ec)) return std::nullopt;
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0) return std::nullopt;
        return StaticFile{core::read_file_text(file), static_cast<long long>(st.st_mtim.tv_sec)};
    }
    for (const resources::Entry* e = resources::app_static_table; e->path; ++e)
        if (relative_path == e->path) return StaticFile{std::string(e->data), e->mtime};
    return std::nullopt;
}

std::string rewrite_index(const std::string& html, long long app_js_mtime) {
    static const std::string marker = "app.js?v=";
    std::string out;
    out.reserve(html.size() + 16);
    std::size_t pos = 0;
    while (true) {
        const std::size_t hit = html.find(marker, pos);
        if (hit == std::string::npos) break;
        std::size_t end = hit + marker.size();
        while (end < html.size() && html[end] != '"') ++end;
        out.append(html, pos, hit - pos);
        if (end == hit + marker.size()) {  // nothing to replace: left alone
            out.append(marker);
        } else {
            out.append(marker).append(std::to_string(app_js_mtime));
        }
        pos = end;
    }
    out.append(html, pos, std::string::npos);
    return out;
}

namespace {

Reply index_page() {
    auto index = static_file("index.html");
    auto app = static_file("app.js");
    if (!index || !app) return {500, "text/plain; charset=utf-8", "Internal Server Error", {}};
    Reply r{200, "text/html; charset=utf-8", rewrite_index(index->data, app->mtime), {}};
    r.headers = {{"Content-Security-Policy", kIndexCsp}, {"Cache-Control", "no-cache"}};
    return r;
}

Reply static_reply(const std::string& relative) {
    auto file = static_file(relative);
    if (!file) return detail_reply(404, "Not Found");
    Reply r{200, content_type_for(relative), std::move(file->data), {}};
    r.headers = {{"Cache-Control", "no-cache"}};
    return r;
}

// ---------------------------------------------------------------------------------------------
// Validation of one request against its route

struct Incoming {
    std::string json_text;
    std::vector<std::pair<std::string, std::string>> form_fields;
    std::vector<Upload> files;
};

Json validate(const Route& route, const Matched& m, const httplib::Request& req, const Incoming& in,
              Request& out) {
    Json faults = Json::array();
    for (const auto& [name, raw] : m.params) {
        auto field = std::find_if(route.path_params.begin(), route.path_params.end(),
                                  [&](const Field& f) { return f.name == name; });
        const Field text_field{name, FieldType::text, true};
        if (auto v = convert_text(field == route.path_params.end() ? text_field : *field, raw, "path", faults))
            out.path[name] = *v;
    }
    for (const Field& field : route.query) {
        if (!req.has_param(field.name.c_str())) {
            if (field.required)
                faults.push_back({{"loc", {"query", field.name}}, {"msg", "Field required"}, {"type", "missing"}});
            else
                out.query[field.name] = field.default_value;
            continue;
        }
        // A repeated parameter counts by its last value.
        const auto count = req.get_param_value_count(field.name.c_str());
        const std::string raw = req.get_param_value(field.name.c_str(), count - 1);
        if (auto v = convert_text(field, raw, "query", faults)) out.query[field.name] = *v;
    }
    if (route.body_kind == BodyKind::json) {
        if (in.json_text.empty() && !route.body.empty())
            faults.push_back({{"loc", {"body"}}, {"msg", "Field required"}, {"type", "missing"}});
        else if (!in.json_text.empty() || !route.body.empty())
            validate_json_body(route, in.json_text, out.body, faults);
    } else if (route.body_kind == BodyKind::form) {
        for (const Field& field : route.body) {
            const std::pair<std::string, std::string>* found = nullptr;
            for (const auto& kv : in.form_fields)
                if (kv.first == field.name) found = &kv;  // the last one counts
            if (!found) {
                if (field.required)
                    faults.push_back({{"loc", {"body", field.name}}, {"msg", "Field required"}, {"type", "missing"}});
                else
                    out.body[field.name] = field.default_value;
                continue;
            }
            if (auto v = convert_text(field, found->second, "body", faults)) out.body[field.name] = *v;
        }
        out.files = in.files;
    }
    return faults;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The server

namespace {

// Each request opens its own store connection, whose page cache and result rows are
// freed when it ends; glibc would hand that memory straight back to the kernel and the
// next request would fault it in again, page by page. The heap keeps it while requests
// come, and is trimmed once the dashboard has been idle for a moment.
class IdleTrimmer {
  public:
    IdleTrimmer() {
        mallopt(M_TRIM_THRESHOLD, 64 << 20);
        mallopt(M_MMAP_THRESHOLD, 8 << 20);
    }
    void touch() {
        last_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        pending_.store(true, std::memory_order_relaxed);
    }
    void start() {
        std::lock_guard lock(mutex_);
        if (thread_.joinable()) return;
        stop_ = false;
        thread_ = std::thread([this] { run(); });
    }
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    ~IdleTrimmer() { stop(); }

  private:
    using Clock = std::chrono::steady_clock;
    static constexpr auto kIdle = std::chrono::seconds(2);
    void run() {
        std::unique_lock lock(mutex_);
        while (!wake_.wait_for(lock, kIdle, [this] { return stop_; })) {
            const Clock::time_point last{Clock::duration(last_.load(std::memory_order_relaxed))};
            if (pending_.load(std::memory_order_relaxed) && Clock::now() - last >= kIdle) {
                pending_.store(false, std::memory_order_relaxed);
                malloc_trim(0);
            }
        }
    }
    std::atomic<Clock::rep> last_{0};
    std::atomic<bool> pending_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace

struct Server::Impl {
    httplib::Server http;
    IdleTrimmer trimmer;
    int listen_fd = -1;  // the last socket the library prepared: after a bind, the bound one
    std::string configured_host = "127.0.0.1";
    std::atomic<int> bound_port{0};
    std::vector<std::string> allowed_hosts;    // "host:port", lower case
    std::vector<std::string> allowed_origins;  // "http://host:port"

    void allow(const std::string& host, int port) {
        const std::string h = core::to_lower(host_for_url(host)) + ":" + std::to_string(port);
        if (std::find(allowed_hosts.begin(), allowed_hosts.end(), h) == allowed_hosts.end()) {
            allowed_hosts.push_back(h);
            allowed_origins.push_back("http://" + h);
            if (port == 80) {
                allowed_hosts.push_back(core::to_lower(host_for_url(host)));
                allowed_origins.push_back("http://" + core::to_lower(host_for_url(host)));
            }
        }
    }

    bool host_allowed(const httplib::Request& req) const {
        const std::string host = core::to_lower(req.get_header_value("Host"));
        return std::find(allowed_hosts.begin(), allowed_hosts.end(), host) != allowed_hosts.end();
    }

    // A state-changing request from a page of another origin is refused; requests without
    // Origin and Referer (scripts, curl) are the user's own tools.
    bool origin_allowed(const httplib::Request& req) const {
        if (req.method == "GET" || req.method == "HEAD") return true;
        if (req.has_header("Origin")) {
            const std::string origin = core::to_lower(req.get_header_value("Origin"));
            return std::find(allowed_origins.begin(), allowed_origins.end(), origin) != allowed_origins.end();
        }
        if (req.has_header("Referer")) {
            const std::string referer = core::to_lower(req.get_header_value("Referer"));
            for (const auto& o : allowed_origins)
                if (referer == o || referer.rfind(o + "/", 0) == 0) return true;
            return false;
        }
        return true;
    }

    // The library answers a browser's "br" with Brotli at its highest quality: a quarter
    // of a second of CPU for the queue's 180 KB, and seconds with a few such requests at
    // once. Gzip costs milliseconds for about the same size, so only gzip is offered to
    // it. (The request is the library's own, not a const object: it may be changed.)
    static void gzip_at_most(const httplib::Request& req) {
        auto& headers = const_cast<httplib::Request&>(req).headers;
        auto it = headers.find("Accept-Encoding");
        if (it == headers.end() || it->second.find("br") == std::string::npos) return;
        const bool gzip = it->second.find("gzip") != std::string::npos;
        headers.erase("Accept-Encoding");
        if (gzip) headers.emplace("Accept-Encoding", "gzip");
    }

    httplib::Server::HandlerResponse pre_route(const httplib::Request& req, httplib::Response& res) {
        using HR = httplib::Server::HandlerResponse;
        gzip_at_most(req);
        auto refuse = [&](int status, const std::string& detail) {
            apply(detail_reply(status, detail), res);
            res.set_header("Connection", "close");
            return HR::Handled;
        };
        if (!host_allowed(req)) return refuse(403, "unknown Host header: this server answers only its own address");
        if (req.path.size() > kMaxPath) return refuse(414, "URI Too Long");
        if (!origin_allowed(req)) return refuse(403, "cross-site request refused");
        if (req.path == "/" || req.path.rfind("/static/", 0) == 0) {
            if (req.method != "GET" && req.method != "HEAD") return refuse(405, "Method Not Allowed");
            return HR::Unhandled;
        }
        const Matched m = find_route(req.method, req.path);
        if (!m.route) return refuse(m.path_known ? 405 : 404, m.path_known ? "Method Not Allowed" : "Not Found");
        if (m.route->body_kind == BodyKind::json && has_body(req)) {
            const std::string type = core::to_lower(req.get_header_value("Content-Type"));
            if (type.rfind("application/json", 0) != 0)
                return refuse(415, "Content-Type must be application/json");
        }
        if (m.route->body_kind == BodyKind::form && !req.is_multipart_form_data())
            return refuse(415, "Content-Type must be multipart/form-data");
        return HR::Unhandled;
    }

    void handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
        try {
            if (req.path == "/") return apply(index_page(), res);
            if (req.path.rfind("/static/", 0) == 0) return apply(static_reply(req.path.substr(8)), res);
            const Matched m = find_route(req.method, req.path);
            if (!m.route) return apply(detail_reply(404, "Not Found"), res);
            Incoming in;
            if (reader) {
                int too_big = read_body(*m.route, req, *reader, in);
                if (too_big) {
                    res.set_header("Connection", "close");
                    return apply(detail_reply(413, too_big == 1 ? "attachments exceed 20 MB total"
                                                                : "Request Entity Too Large"),
                                 res);
                }
            } else if (m.route->body_kind == BodyKind::json) {
                in.json_text = req.body;
            }
            Request request;
            Json faults = validate(*m.route, m, req, in, request);
            if (!faults.empty()) return apply(json_reply(Json{{"detail", faults}}, 422), res);
            apply(m.route->handler(request), res);
        } catch (const std::exception& e) {
            core::log("dashboard: " + req.method + " " + req.path + " failed: " + core::short_error(e.what(), 300));
            res.status = 500;
            res.set_content("Internal Server Error", "text/plain; charset=utf-8");
        }
    }

    // Reads the body of a POST/PUT through the streaming reader. Returns 0, or 1 when the
    // files exceed MAX_ATTACH, 2 when another part of the body is too large. Past a limit the
    // rest is drained (up to the framework's ceiling) so the client reads the answer instead of a
    // reset connection.
    static int read_body(const Route& route, const httplib::Request& req, const httplib::ContentReader& reader,
                         Incoming& in) {
        int over = 0;
        if (route.body_kind == BodyKind::form && req.is_multipart_form_data()) {
            std::size_t file_total = 0;
            enum class Part { field, file, ignored } part = Part::ignored;
            reader(
                [&](const httplib::MultipartFormData& header) {
                    if (over) {
                        part = Part::ignored;
                    } else if (header.name == "files" && !header.filename.empty()) {
                        part = Part::file;
                        in.files.push_back({header.filename, {}});
                    } else if (header.filename.empty()) {
                        part = Part::field;
                        in.form_fields.emplace_back(header.name, std::string());
                    } else {
                        part = Part::ignored;  // a file under another name
                    }
                    return true;
                },
                [&](const char* data, std::size_t n) {
                    if (over || part == Part::ignored) return true;
                    if (part == Part::file) {
                        file_total += n;
                        if (file_total > MAX_ATTACH) {
                            over = 1;
                            in.files.clear();
                            return true;
                        }
                        in.files.back().bytes.append(data, n);
                    } else {
                        auto& value = in.form_fields.back().second;
                        if (value.size() + n > MAX_JSON_BODY) {
                            over = 2;
                            return true;
                        }
                        value.append(data, n);
                    }
                    return true;
                });
            std::erase_if(in.files, [](const Upload& u) { return u.bytes.empty(); });
            return over;
        }
        reader([&](const char* data, std::size_t n) {
            if (over) return true;
            if (in.json_text.size() + n > MAX_JSON_BODY) {
                over = 2;
                in.json_text.clear();
                return true;
            }
            in.json_text.append(data, n);
            return true;
        });
        return over;
    }
};

Server::Server() : impl_(std::make_unique<Impl>()) {
    auto& http = impl_->http;
    Impl* impl = impl_.get();
    // Enough workers that a browser's parallel requests and a few tabs never queue
    // behind kept-alive connections.
    http.new_task_queue = [] { return new httplib::ThreadPool(32); };
    http.set_keep_alive_timeout(2);
    // Headers and body leave in separate writes: without this, Nagle holds the body
    // back for the client's delayed ACK and every kept-alive response takes 40 ms more.
    http.set_tcp_nodelay(true);
    // The library's default shares the port (SO_REUSEPORT): a second dashboard would
    // bind beside the first and take half its connections. Only TIME_WAIT is reused.
    http.set_socket_options([impl](socket_t sock) {
        const int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        impl->listen_fd = sock;
    });
    // A kept-alive connection serves many requests: a browser's few connections
    // are not torn down and opened again every five requests.
    http.set_keep_alive_max_count(1000);
    http.set_payload_max_length(kMaxPayload);
    http.set_pre_routing_handler(
        [impl](const httplib::Request& req, httplib::Response& res) { return impl->pre_route(req, res); });
    http.set_post_routing_handler([impl](const httplib::Request& req, httplib::Response& res) {
        impl->trimmer.touch();
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("Referrer-Policy", "no-referrer");
        if (!res.has_header("Content-Security-Policy")) res.set_header("X-Frame-Options", "DENY");
        if (req.path.rfind("/api/", 0) == 0 && !res.has_header("Cache-Control"))
            res.set_header("Cache-Control", "no-store");
    });
    const httplib::Server::Handler plain = [impl](const httplib::Request& req, httplib::Response& res) {
        impl->handle(req, res, nullptr);
    };
    const httplib::Server::HandlerWithContentReader streamed =
        [impl](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
            impl->handle(req, res, &reader);
        };
    // Every request has passed the pre-routing checks (known route, bounded path) before
    // these catch-all patterns see it.
    http.Get(".*", plain);
    http.Delete(".*", plain);
    http.Post(".*", plain);
    http.Post(".*", streamed);
    http.Put(".*", plain);
    http.Put(".*", streamed);
    http.Patch(".*", plain);
    http.Patch(".*", streamed);
}

Server::~Server() { stop(); }

bool Server::bind(const std::string& host, int port) {
    impl_->configured_host = host;
    int bound = port;
    if (port == 0) {
        bound = impl_->http.bind_to_any_port(host.c_str());
        if (bound <= 0) return false;
    } else if (!impl_->http.bind_to_port(host.c_str(), port)) {
        return false;
    }
    // The library listens with a backlog of 5: connections opened at once beyond that
    // (a burst of clients, a reconnecting browser) lose their SYN and wait a second for
    // its retry. Listening again on the bound socket raises the backlog.
    if (impl_->listen_fd >= 0) ::listen(impl_->listen_fd, SOMAXCONN);
    impl_->bound_port = bound;
    for (const char* h : {"127.0.0.1", "localhost", "[::1]"}) impl_->allow(h, bound);
    if (host != "0.0.0.0" && host != "::" && !host.empty()) impl_->allow(host, bound);
    return true;
}

int Server::port() const { return impl_->bound_port.load(); }

void Server::serve() {
    impl_->trimmer.start();
    impl_->http.listen_after_bind();
}

void Server::stop() {
    if (impl_->http.is_running()) impl_->http.stop();
    impl_->trimmer.stop();
}

// ---------------------------------------------------------------------------------------------
// The launcher's entry

namespace {

// Serves until SIGTERM or SIGINT (logout, systemctl stop, Ctrl+C, the updater): the
// listener closes, requests in flight (a send, an upload) run to their end, then the
// process exits 0. The signals are blocked in every thread and taken by one waiter.
void serve_until_stopped(Server& server) {
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::atomic<bool> served{false};
    std::thread waiter([&] {
        int signal_number = 0;
        sigwait(&stop_signals, &signal_number);
        if (served) return;  // woken by the end of serving itself
        core::log(std::string("dashboard: stopping on ") + (signal_number == SIGINT ? "SIGINT" : "SIGTERM"));
        server.stop();
    });
    server.serve();
    served = true;
    pthread_kill(waiter.native_handle(), SIGTERM);
    waiter.join();
    core::log("dashboard: stopped");
}

}  // namespace

int run_server(bool open_browser) {
    const Json s = core::settings();
    const std::string host = core::setting_text(s, "dashboard.host");
    const long long port = core::setting_int(s, "dashboard.port");
    if (port < 1 || port > 65535) {
        core::log("dashboard: dashboard.port " + std::to_string(port) + " is not a port number");
        return 1;
    }
    Server server;
    // A wildcard address is reached through loopback on this machine.
    const std::string browse_host = host == "0.0.0.0" || host == "::" || host.empty() ? "127.0.0.1" : host;
    const std::string address = "http://" + host_for_url(browse_host) + ":" + std::to_string(port);
    if (!server.bind(host, static_cast<int>(port))) {
        core::log("dashboard: cannot listen on " + host + ":" + std::to_string(port) +
                  " (is another dashboard already running?)");
        std::cerr << "cannot listen on " << host << ":" << port << std::endl;
        return 1;
    }
    if (!is_loopback_host(host))
        core::log("WARNING: the dashboard listens on " + host +
                  ", reachable from other machines, and its API has no login: anyone who reaches it can read and "
                  "send your mail. Set dashboard.host to 127.0.0.1 unless you protect it otherwise.");
    std::cout << "Ostrel dashboard: " << address << std::endl;
    auto_update_probe();
    if (open_browser) {
        std::thread([address] {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            std::string error;
            if (!platform::open_in_browser(address, &error))
                core::log("dashboard: no browser could be opened (" + error + "); open " + address + " yourself");
        }).detach();
    }
    serve_until_stopped(server);
    return 0;
}

}  // namespace ostrel::dashboard
