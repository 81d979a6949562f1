// A Telegram Bot API server on 127.0.0.1 (ephemeral port) for tests of the
// notifier, the assistant and the dashboard's Telegram checks. It records
// every request to /bot<token>/<method> and answers like the real service:
// {"ok":true,"result":...} or {"ok":false,"error_code":..,"description":..}.
//
//   testfakes::FakeTelegram tg;
//   EnvGuard api{"OSTREL_TELEGRAM_API_URL", tg.base_url()};
//   tg.set_refuse_html(true);               // parse_mode HTML -> 400 "can't parse entities"
//   tg.push_message(42, "alice", "hello");  // an update for getUpdates
//   ... tg.requests("sendMessage") ...
//
// getUpdates is a long poll: it answers the updates with update_id >= offset
// (forgetting older ones, as the service does), and when there are none it
// waits up to `timeout` seconds for one to arrive.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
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

struct TelegramPart {
    std::string name;
    std::string file_name;
    std::string content_type;
    std::string content;
};

struct TelegramRequest {
    std::string http_method;  // "GET" or "POST"
    std::string token;
    std::string method;                             // Bot API method, e.g. "sendMessage"
    std::multimap<std::string, std::string> query;  // query and form fields
    std::string content_type;
    std::string body;
    nlohmann::ordered_json json;      // the JSON body, or null
    std::vector<TelegramPart> parts;  // multipart bodies
    // A parameter from the JSON body, the form/multipart fields or the query
    // (in that order), as text; nullopt when absent.
    std::optional<std::string> param(const std::string& name) const;
};

class FakeTelegram {
  public:
    FakeTelegram();
    ~FakeTelegram();
    FakeTelegram(const FakeTelegram&) = delete;
    FakeTelegram& operator=(const FakeTelegram&) = delete;

    // "http://127.0.0.1:<port>" (the Bot API base, without "/bot...")
    std::string base_url() const;
    int port() const { return port_; }

    // sendMessage with parse_mode "HTML" answers 400 can't-parse-entities.
    void set_refuse_html(bool refuse);
    // sendMessage with parse_mode "MarkdownV2" answers 400 likewise.
    void set_refuse_markdown(bool refuse);
    // Every sendMessage answers this status with a Telegram error body (0: off).
    void set_send_status(int status, std::string description = "Bad Request: refused by the test");
    // Only this token is accepted (others: 401 Unauthorized); empty: any.
    void set_valid_token(std::string token);
    void set_bot_username(std::string username);  // getMe, default "ostrel_test_bot"
    void set_webhook_url(std::string url);        // getWebhookInfo, default ""
    // getUpdates answers 409 Conflict (a webhook holds the updates).
    void set_updates_conflict(bool conflict);

    // Queues an update {"update_id": n, <kind>: message}; returns n.
    std::int64_t push_update(nlohmann::ordered_json message, const std::string& kind = "message");
    // A text message from a private chat with that id and user name.
    std::int64_t push_message(std::int64_t chat_id, const std::string& username, const std::string& text);
    // Several such messages queued at once, so that one getUpdates answers
    // them together; returns their update ids.
    std::vector<std::int64_t> push_messages(std::int64_t chat_id, const std::string& username,
                                            const std::vector<std::string>& texts);

    // sendMessage requests after the first n (counted over all so far) are
    // recorded at once but answered only when the hold is lifted (nullopt)
    // or the fake stops: the sender is caught in the middle of its work.
    void hold_sends_after(std::optional<std::size_t> n);

    std::vector<TelegramRequest> requests() const;
    std::vector<TelegramRequest> requests(const std::string& method) const;
    void clear_requests();
    // Waits until at least n requests of that method arrived.
    bool wait_for(const std::string& method, std::size_t n, std::chrono::milliseconds timeout);

    // Stops listening; later requests are refused at connect. Idempotent.
    void stop();

  private:
    struct Answer {
        int status;
        std::string body;
    };
    // Both run with mu_ held through `lock` (the long poll waits on it).
    Answer dispatch(const TelegramRequest& request, std::unique_lock<std::mutex>& lock);
    Answer get_updates(const TelegramRequest& request, std::unique_lock<std::mutex>& lock);
    std::int64_t queue_update(nlohmann::ordered_json message, const std::string& kind);  // mu_ held
    nlohmann::ordered_json text_message(std::int64_t chat_id, const std::string& username,
                                        const std::string& text);  // mu_ held

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;
    bool refuse_html_ = false;
    bool refuse_markdown_ = false;
    int send_status_ = 0;
    std::string send_description_;
    std::string valid_token_;
    std::string bot_username_ = "ostrel_test_bot";
    std::string webhook_url_;
    bool updates_conflict_ = false;
    std::optional<std::size_t> hold_sends_after_;
    std::vector<nlohmann::ordered_json> updates_;
    std::int64_t next_update_id_ = 100;
    std::int64_t next_message_id_ = 1;
    std::vector<TelegramRequest> requests_;
};

}  // namespace testfakes
