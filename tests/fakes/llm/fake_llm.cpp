/*
 * Runs an HTTP server on a background thread that answers every POST by recording the request and
 * then building a chat-completions reply from scripted behaviours. The LlmBehavior factories each
 * fill one set of fields, and handle() picks the behaviour under mu_, so the setters, push() and
 * hold() can be called from the test thread while requests arrive. All shared state sits behind
 * mu_ and one condition variable, which both releases held requests and cuts hangs short when
 * stop() sets stopping_. The constructor returns only once the listen loop runs, and the
 * destructor stops the server and joins its thread.
 */
#include "fakes/llm/fake_llm.h"

#include <httplib.h>

#include <stdexcept>

namespace testfakes {

using Json = nlohmann::ordered_json;

LlmBehavior LlmBehavior::answer(std::string content) {
    LlmBehavior b;
    b.kind = Kind::Content;
    b.content = std::move(content);
    return b;
}

// Copies every field, including kind and content, so it can follow any factory, as in
// answer(x).without_usage(); only the Content and Hang replies look at usage.
LlmBehavior LlmBehavior::without_usage() const {
    LlmBehavior b = *this;
    b.usage = false;
    return b;
}

LlmBehavior LlmBehavior::null_content() {
    LlmBehavior b;
    b.kind = Kind::NullContent;
    return b;
}

LlmBehavior LlmBehavior::no_choices() {
    LlmBehavior b;
    b.kind = Kind::NoChoices;
    return b;
}

LlmBehavior LlmBehavior::status_code(int status, std::string body) {
    LlmBehavior b;
    b.kind = Kind::Status;
    b.status = status;
    b.body = std::move(body);
    return b;
}

// The content is sent after the wait, through the same path as answer().
LlmBehavior LlmBehavior::hang_for(std::chrono::milliseconds hang, std::string content) {
    LlmBehavior b;
    b.kind = Kind::Hang;
    b.hang = hang;
    b.content = std::move(content);
    return b;
}

// Names are stored lower-cased, so a mixed-case name never matches; with repeated headers the
// multimap holds every value and find() yields one of them.
std::optional<std::string> LlmRequest::header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

namespace {

// ASCII-only lower-casing; bytes outside A to Z, including non-ASCII ones, stay as they are.
std::string lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Builds a reply with exactly one choice; content is a JSON value, so callers can pass a string,
// an empty string or null, and the id comes from handle()'s counter so each reply differs.
Json completion(std::size_t id, const std::string& model, const Json& content) {
    return Json{{"id", "chatcmpl-" + std::to_string(id)},
                {"object", "chat.completion"},
                {"created", 1765843200},
                {"model", model},
                {"choices", Json::array({Json{{"index", 0},
                                              {"message", Json{{"role", "assistant"}, {"content", content}}},
                                              {"finish_reason", "stop"}}})},
                {"usage", Json{{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}}}};
}

Json openai_error(const std::string& message, const std::string& type) {
    return Json{{"error", Json{{"message", message}, {"type", type}, {"param", nullptr}, {"code", nullptr}}}};
}

}  // namespace

// One handler takes every POST path; handle() itself turns unknown paths into a 404 in OpenAI's
// error shape.
FakeLlm::FakeLlm() : server_(std::make_unique<httplib::Server>()) {
    // Idle keep-alive connections are closed after one second.
    server_->set_keep_alive_timeout(1);
    server_->Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
        std::multimap<std::string, std::string> headers;
        for (const auto& [k, v] : req.headers) headers.emplace(lower(k), v);
        int status = 200;
        std::string out;
        handle(req.path, req.body, headers, status, out);
        res.status = status;
        res.set_content(out, "application/json");
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    // bind_to_any_port reports failure as a non-positive value.
    if (port_ <= 0) throw std::runtime_error("fake model server: cannot bind");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // A stop() before the listen loop runs would be lost; wait for it.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeLlm::~FakeLlm() {
    stop();
}

std::string FakeLlm::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/v1";
}

void FakeLlm::set_default(LlmBehavior behavior) {
    std::lock_guard lock(mu_);
    default_ = std::move(behavior);
}

void FakeLlm::set_model(const std::string& model, LlmBehavior behavior) {
    std::lock_guard lock(mu_);
    per_model_[model] = std::move(behavior);
}

void FakeLlm::push(LlmBehavior behavior) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(behavior));
}

void FakeLlm::set_reject_response_format(bool reject) {
    std::lock_guard lock(mu_);
    reject_response_format_ = reject;
}

void FakeLlm::hold(bool on) {
    {
        std::lock_guard lock(mu_);
        held_ = on;
    }
    cv_.notify_all();
}

std::vector<LlmRequest> FakeLlm::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

void FakeLlm::clear_requests() {
    std::lock_guard lock(mu_);
    requests_.clear();
}

// The early return fires only when an earlier call has set stopping_ and already joined the
// thread, so a second call, such as the destructor's after an explicit stop(), does nothing.
void FakeLlm::stop() {
    {
        std::lock_guard lock(mu_);
        if (stopping_ && !thread_.joinable()) return;
        stopping_ = true;
    }
    // Wakes handlers that are held or hanging, so they answer instead of waiting out the hold or
    // the hang.
    cv_.notify_all();
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

void FakeLlm::handle(const std::string& path, const std::string& body,
                     const std::multimap<std::string, std::string>& headers, int& status, std::string& out) {
    LlmRequest rec;
    rec.path = path;
    rec.body = body;
    rec.headers = headers;
    // Parses without exceptions: a bad body yields a discarded value, which is turned into null.
    rec.json = Json::parse(body, nullptr, false);
    if (rec.json.is_discarded()) rec.json = nullptr;
    if (rec.json.is_object()) {
        // A missing or non-string model leaves model empty, so only a behaviour set for "" could
        // match it.
        if (rec.json.contains("model") && rec.json["model"].is_string()) rec.model = rec.json["model"];
        rec.has_response_format = rec.json.contains("response_format");
    }

    std::unique_lock lock(mu_);
    // Recorded before the hold, so requests() also shows held requests; the id is taken now, in
    // arrival order, so the third request gets chatcmpl-3 even if it is answered later.
    requests_.push_back(rec);
    std::size_t id = next_id_++;
    // The wait releases mu_, so the test thread can call hold(false) or push() meanwhile; the path
    // and body checks run only after release.
    cv_.wait(lock, [this] { return !held_ || stopping_; });

    if (path != "/v1/chat/completions") {
        status = 404;
        out = openai_error("Unknown request URL: POST " + path, "invalid_request_error").dump();
        return;
    }
    if (!rec.json.is_object()) {
        status = 400;
        out =
            openai_error("We could not parse the JSON body of your request.", "invalid_request_error").dump();
        return;
    }
    // Checked before the queue, so a rejected request leaves the queued behaviour for the next
    // one.
    if (reject_response_format_ && rec.has_response_format) {
        status = 400;
        out = openai_error("response_format is not supported by this model", "invalid_request_error").dump();
        return;
    }

    // Queue first, then model, then default: with a pushed status 500 and a model behaviour set,
    // the next request gets 500 and the one after it gets the model's answer.
    LlmBehavior b = default_;
    if (!queue_.empty()) {
        b = queue_.front();
        queue_.pop_front();
    } else if (auto it = per_model_.find(rec.model); it != per_model_.end()) {
        b = it->second;
    }

    switch (b.kind) {
        case LlmBehavior::Kind::Hang:
            // Waits with mu_ released, so other requests are served meanwhile; stop() ends the
            // wait early and the content is still sent.
            cv_.wait_for(lock, b.hang, [this] { return stopping_; });
            [[fallthrough]];
        case LlmBehavior::Kind::Content: {
            Json doc = completion(id, rec.model, b.content);
            if (!b.usage) doc.erase("usage");
            out = doc.dump();
            return;
        }
        case LlmBehavior::Kind::NullContent:
            out = completion(id, rec.model, nullptr).dump();
            return;
        case LlmBehavior::Kind::NoChoices: {
            // Built as a normal reply and then emptied, so id, model and usage remain.
            Json doc = completion(id, rec.model, "");
            doc["choices"] = Json::array();
            out = doc.dump();
            return;
        }
        case LlmBehavior::Kind::Status:
            status = b.status;
            // An empty body is replaced by a generic OpenAI-style server error.
            out = b.body.empty() ? openai_error("server error", "server_error").dump() : b.body;
            return;
    }
}

}  // namespace testfakes
