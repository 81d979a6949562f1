// An OpenAI-compatible chat-completions server on 127.0.0.1 (ephemeral port)
// for tests of everything that asks the model. It answers
// POST <base_url()>/chat/completions with real chat-completions JSON and can
// be scripted per request (a queue) or per model:
//
//   testfakes::FakeLlm llm;                       // default: answers "{}"
//   llm.set_model("small", testfakes::LlmBehavior::answer(R"({"category":"client"})"));
//   llm.push(testfakes::LlmBehavior::status(500, "boom"));   // the next request only
//   llm.set_reject_response_format(true);        // 400 to any body with response_format
//   llm.hold(true); ... llm.hold(false);          // requests wait in between
//   settings["llm"]["base_url"] = llm.base_url();
//   ... llm.requests() holds every request (body, headers, model) ...
//   llm.stop();                                   // down: connections are refused
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace testfakes {

struct LlmBehavior {
    enum class Kind {
        Content,      // 200 with choices[0].message.content = content
        NullContent,  // 200 with content null
        NoChoices,    // 200 with "choices": []
        Status,       // `status` with `body` (e.g. 500)
        Hang,         // waits `hang` (or until stop()) before answering with content
    };
    Kind kind = Kind::Content;
    std::string content = "{}";
    int status = 200;
    std::string body;
    std::chrono::milliseconds hang{0};
    bool usage = true;  // the answer reports token counts in "usage"

    static LlmBehavior answer(std::string content);
    // The same answer without "usage", as some servers send it.
    LlmBehavior without_usage() const;
    static LlmBehavior null_content();
    static LlmBehavior no_choices();
    static LlmBehavior status_code(int status, std::string body = "");
    static LlmBehavior hang_for(std::chrono::milliseconds hang, std::string content = "{}");
};

struct LlmRequest {
    std::string path;
    std::string body;
    nlohmann::ordered_json json;                      // null when the body is not JSON
    std::multimap<std::string, std::string> headers;  // names lower-cased
    std::string model;
    bool has_response_format = false;

    // First header of that (lower-case) name, or nullopt.
    std::optional<std::string> header(const std::string& lower_name) const;
};

class FakeLlm {
  public:
    FakeLlm();
    ~FakeLlm();
    FakeLlm(const FakeLlm&) = delete;
    FakeLlm& operator=(const FakeLlm&) = delete;

    // "http://127.0.0.1:<port>/v1"
    std::string base_url() const;
    int port() const { return port_; }

    // Order of choice: reject_response_format, then the queue, then the
    // model's behaviour, then the default.
    void set_default(LlmBehavior behavior);
    void set_model(const std::string& model, LlmBehavior behavior);
    void push(LlmBehavior behavior);
    void set_reject_response_format(bool reject);
    // While held, every request waits (until released or stopped) before it is answered.
    void hold(bool on);

    std::vector<LlmRequest> requests() const;
    void clear_requests();

    // Stops listening; later requests are refused at connect. Idempotent.
    void stop();

  private:
    void handle(const std::string& path, const std::string& body,
                const std::multimap<std::string, std::string>& headers, int& status, std::string& out);

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;
    LlmBehavior default_;
    std::map<std::string, LlmBehavior> per_model_;
    std::deque<LlmBehavior> queue_;
    bool reject_response_format_ = false;
    bool held_ = false;
    std::vector<LlmRequest> requests_;
    std::size_t next_id_ = 1;
};

}  // namespace testfakes
