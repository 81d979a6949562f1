/*
 * Runs one cpp-httplib server on a loopback ephemeral port in its own thread and keeps a log of
 * the requests that subclass handlers record. Subclasses register routes through server(), then
 * call start(); their handlers call record() with mu_ held, and tests read the log through
 * requests(), which takes the same mutex.
 */
#include "fakes/calendar/http_fake.h"

#include <httplib.h>

#include <chrono>
#include <stdexcept>

namespace testfakes {

// A repeated parameter yields one of its values, whichever find lands on; an absent one yields "".
std::string RecordedRequest::param(const std::string& name) const {
    auto it = query.find(name);
    return it == query.end() ? "" : it->second;
}

std::string RecordedRequest::header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? "" : it->second;
}

HttpFake::HttpFake() : server_(std::make_unique<httplib::Server>()) {
    // Idle keep-alive connections stay open at most one second.
    server_->set_keep_alive_timeout(1);
}

HttpFake::~HttpFake() {
    stop();
}

void HttpFake::start() {
    port_ = server_->bind_to_any_port("127.0.0.1");
    // A port of 0 or below means binding failed.
    if (port_ <= 0) throw std::runtime_error("fake web service: cannot bind");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // A stop() before the listen loop runs would be lost; wait for it.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::string HttpFake::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

RecordedRequest HttpFake::record(const httplib::Request& req) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    // Not locked here: callers must hold mu_, since requests_ is shared with requests() and
    // clear_requests().
    for (const auto& [k, v] : req.params) r.query.emplace(k, v);
    for (const auto& [k, v] : req.headers) {
        std::string name = k;
        // Lower-cased so header() takes lower-case names; when a name repeats, the last value
        // stored wins.
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        r.headers[name] = v;
    }
    // Form bodies (the OAuth endpoints) read like the query.
    if (req.method == "POST" &&
        req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0) {
        httplib::Params form;
        httplib::detail::parse_query_text(req.body, form);
        for (const auto& [k, v] : form) r.query.emplace(k, v);
    }
    requests_.push_back(r);
    return r;
}

void HttpFake::send_json(httplib::Response& res, int status, const std::string& json) {
    res.status = status;
    res.set_content(json, "application/json; charset=UTF-8");
}

std::vector<RecordedRequest> HttpFake::requests(const std::string& path_prefix) const {
    std::lock_guard lock(mu_);
    std::vector<RecordedRequest> out;
    for (const auto& r : requests_)
        if (r.path.rfind(path_prefix, 0) == 0) out.push_back(r);
    return out;
}

void HttpFake::clear_requests() {
    std::lock_guard lock(mu_);
    requests_.clear();
}

// A second call only repeats the server's stop(); the thread is joined once, as it is no longer
// joinable afterwards.
void HttpFake::stop() {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
}

}  // namespace testfakes
