// Chat-completions client: one POST per attempt, model then fallback model,
// never raising to the caller.
#include "triage/llm/llm.h"

#include <chrono>
#include <cmath>
#include <mutex>
#include <set>

#include "core/config.h"
#include "core/env.h"
#include "core/ledger.h"
#include "core/log.h"
#include "core/text.h"
#include "net/http.h"
#include "net/transport.h"

namespace ostrel::llm {

namespace {

constexpr const char* kKeyVar = "QUENBY_LLM_KEY";

std::string base_url(const core::Json& settings) {
    std::string base = core::setting_text(settings, "llm.base_url");
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

// Rounds up to whole milliseconds: 0.0015 s gives ceil(1.5) = 2 ms. The negated test also catches
// NaN, so NaN, zero, negative or infinite values all fall back to kDefaultTimeoutSeconds.
std::chrono::milliseconds request_timeout(const core::Json& settings) {
    double seconds = core::setting_number(settings, "llm.timeout_s");
    if (!(seconds > 0) || !std::isfinite(seconds)) seconds = kDefaultTimeoutSeconds;
    return std::chrono::milliseconds(static_cast<long long>(std::ceil(seconds * 1000)));
}

// Log lines stay one line whatever the server put in its error body.
std::string one_line(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) out.push_back((c == '\n' || c == '\r' || c == '\t') ? ' ' : c);
    return out;
}

// Null is kept apart from Error because llm_chat stops at a null content and does not ask the
// fallback model, while an Error moves on to the next model.
enum class Outcome { Answer, Null, Error };

struct ModelAnswer {
    Outcome outcome = Outcome::Error;
    std::string text;  // the answer, or the error
};

// Counts only a positive integer under usage.<field>. A body that did not parse is discarded,
// which is not an object, so a missing, negative, fractional or unparsable count records 0.
long long usage_count(const core::Json& doc, const char* field) {
    if (!doc.is_object() || !doc.contains("usage") || !doc["usage"].is_object()) return 0;
    const auto& v = doc["usage"].value(field, core::Json());
    return v.is_number_integer() && v.get<long long>() > 0 ? v.get<long long>() : 0;
}

// One answered request in the privacy ledger, tokens from `usage` when the
// server reports them.
void record(const std::string& url, std::size_t sent, const std::string& body, std::size_t messages) {
    // The ledger entry is written for any HTTP status, including errors, because the text was sent
    // either way. A failed transport never reaches here.
    core::Json doc = core::Json::parse(body, nullptr, false);
    auto target = net::url_target(url);
    core::ledger::record({core::ledger::kModel, target ? target->host : "", net::is_local_url(url),
                          static_cast<long long>(sent), static_cast<long long>(body.size()),
                          usage_count(doc, "prompt_tokens"), usage_count(doc, "completion_tokens"),
                          static_cast<long long>(messages)});
}

// choices[0].message.content of a successful answer.
ModelAnswer read_answer(const std::string& body) {
    // Each missing layer of choices[0].message.content gets its own error text, so the logged
    // reason shows where the answer broke off.
    core::Json doc = core::Json::parse(body, nullptr, false);
    if (doc.is_discarded()) return {Outcome::Error, "answer is not JSON"};
    if (!doc.is_object() || !doc.contains("choices") || !doc["choices"].is_array() || doc["choices"].empty())
        return {Outcome::Error, "answer has no choices"};
    const core::Json& choice = doc["choices"][0];
    if (!choice.is_object() || !choice.contains("message") || !choice["message"].is_object() ||
        !choice["message"].contains("content"))
        return {Outcome::Error, "answer has no choices[0].message.content"};
    const core::Json& content = choice["message"]["content"];
    if (content.is_null()) return {Outcome::Null, ""};
    if (!content.is_string()) return {Outcome::Error, "answer content is not text"};
    return {Outcome::Answer, content.get<std::string>()};
}

// The dashboard asks the model from many threads, a poll once per message:
// one warning per address is enough.
void warn_once(const std::string& host) {
    // The set lives for the whole process and is guarded by the mutex. Only the check and insert
    // happen under the lock; logging runs outside it.
    static std::mutex mutex;
    static std::set<std::string> warned;
    {
        std::lock_guard lock(mutex);
        // insert().second is false when the host was already warned about, so a host is logged at
        // most once.
        if (!warned.insert(host).second) return;
    }
    core::log(std::string(kPlainHttpKeyWarning) + one_line(host) + std::string(kPlainHttpKeyAdvice));
}

}  // namespace

// The trimmed key goes out over https, or over plain http to a loopback host. Plain http to any
// other host leaves the header out and warns once. Other schemes, or a URL that does not parse,
// get no header and no warning.
std::vector<std::pair<std::string, std::string>> llm_headers(std::string_view base_url) {
    std::vector<std::pair<std::string, std::string>> headers;
    auto key = core::env_value(kKeyVar);
    std::string trimmed(key ? core::trim(*key) : std::string_view());
    if (trimmed.empty()) return headers;
    auto target = net::url_target(std::string(base_url));
    if (target && (target->scheme == "https" || (target->scheme == "http" && net::is_loopback_host(target->host)))) {
        headers.emplace_back("Authorization", "Bearer " + trimmed);
        return headers;
    }
    // Other schemes and URLs that do not parse fail the request anyway.
    if (target && target->scheme == "http") warn_once(target->host);
    return headers;
}

core::Json request_body(std::string_view system_prompt, std::string_view user_text, bool json_mode,
                        double temperature) {
    core::Json body = core::Json::object();
    body["messages"] = core::Json::array({
        core::Json{{"role", "system"}, {"content", std::string(system_prompt)}},
        core::Json{{"role", "user"}, {"content", std::string(user_text)}},
    });
    body["temperature"] = temperature;
    if (json_mode) body["response_format"] = core::Json{{"type", "json_object"}};
    return body;
}

// Builds the same URL that llm_chat posts to, so this check and the real request agree on which
// host is local. If the URL does not parse, the message names the raw base URL instead of a host.
std::optional<std::string> local_only_refusal(const core::Json& settings) {
    if (!core::setting_bool(settings, "privacy.local_only")) return std::nullopt;
    std::string url = base_url(settings) + "/chat/completions";
    if (net::is_local_url(url)) return std::nullopt;
    auto target = net::url_target(url);
    return std::string(kLocalOnlyError) + one_line(target ? target->host : base_url(settings)) +
           std::string(kLocalOnlyAdvice);
}

std::optional<std::string> llm_chat(const core::Json& settings, std::string_view system_prompt,
                                    std::string_view user_text, bool json_mode, double temperature,
                                    std::size_t messages, CallInfo* info) {
    // The host and local fields in info are filled before any refusal or request, so a caller can
    // explain even a call that never went out.
    const std::string url = base_url(settings) + "/chat/completions";
    if (info) {
        auto target = net::url_target(url);
        info->host = target ? target->host : "";
        info->local = net::is_local_url(url);
    }
    // The local-only check applies only when message text is carried. Prompts with messages == 0
    // are sent even under privacy.local_only.
    if (messages > 0) {
        if (auto refusal = local_only_refusal(settings)) {
            core::log("llm: " + *refusal);
            if (info) info->refused = *refusal;
            return std::nullopt;
        }
    }
    const auto timeout = request_timeout(settings);
    const auto headers = llm_headers(url);
    std::vector<std::string> secrets;
    // Strips the 7-character "Bearer " prefix and keeps the bare key, which is passed to the
    // transport and to net::censor so it can be kept out of error texts.
    for (const auto& [name, value] : headers) secrets.push_back(value.substr(7));  // after "Bearer "

    core::Json body = request_body(system_prompt, user_text, json_mode, temperature);
    // Tries llm.model first, then llm.fallback_model. An unset key is skipped, so with neither set
    // the call returns nullopt without a log line. The body is shared across both models, so
    // changes made on the first model carry over to the fallback.
    for (const char* key : {"llm.model", "llm.fallback_model"}) {
        auto model = core::setting_opt_text(settings, key);
        if (!model) continue;
        body["model"] = *model;
        ModelAnswer result;
        // At most two requests per model. The second one happens only after the JSON-mode 400
        // retry below; every other outcome breaks out after the first.
        for (int attempt = 0; attempt < 2; ++attempt) {
            // Mail text may hold broken UTF-8; it must not make the call throw.
            std::string payload = body.dump(-1, ' ', false, core::Json::error_handler_t::replace);
            const std::size_t sent = payload.size();
            auto response = net::http_post_json(url, std::move(payload), timeout, headers, secrets);
            if (response) record(url, sent, response->body, messages);
            if (!response) {
                result = {Outcome::Error, response.error().text};
                break;
            }
            // Retries only on the first attempt and only while response_format is still present. A
            // second 400, or a 400 after it was removed, falls through to the HTTP error below.
            if (response->status == 400 && attempt == 0 && body.contains("response_format")) {
                // The server does not do JSON mode; stay without it for the fallback too.
                body.erase("response_format");
                continue;
            }
            if (!response->success()) {
                result = {Outcome::Error, "HTTP " + std::to_string(response->status) + ": " +
                                              net::censor(response->body, secrets)};
                break;
            }
            result = read_answer(response->body);
            break;
        }
        if (result.outcome == Outcome::Answer) {
            if (info) {
                info->model = *model;
                info->fallback = std::string_view(key) == "llm.fallback_model";
            }
            return result.text;
        }
        // A null content ends the whole call, and that model's failure is not logged.
        if (result.outcome == Outcome::Null) return std::nullopt;
        // Each model that fails leaves one line. The error text is made valid UTF-8, flattened to
        // one line and cut to kErrorChars.
        core::log(std::string(kErrorLogPrefix) + *model + ": " +
                  core::short_error(one_line(core::valid_utf8(result.text)), kErrorChars));
    }
    return std::nullopt;
}

// For example, "Sure: {\"a\":1} done" fails as a whole, then parses from the first "{" to the last
// "}" as {"a":1}. Text like "} {" has last < first and gives nullopt.
std::optional<core::Json> parse_json(std::string_view text) {
    core::Json whole = core::Json::parse(text, nullptr, false);
    if (!whole.is_discarded()) return whole;
    auto first = text.find('{');
    auto last = text.rfind('}');
    if (first == std::string_view::npos || last == std::string_view::npos || last < first)
        return std::nullopt;
    core::Json inner = core::Json::parse(text.substr(first, last - first + 1), nullptr, false);
    if (inner.is_discarded()) return std::nullopt;
    return inner;
}

std::optional<core::Json> llm_call_raw(const core::Json& settings, std::string_view system_prompt,
                                       std::string_view user_text, std::size_t messages, CallInfo* info) {
    // The answer is requested in JSON mode at temperature 0. An empty answer is treated as no
    // answer rather than handed to the parser.
    auto answer = llm_chat(settings, system_prompt, user_text, true, 0, messages, info);
    if (!answer || answer->empty()) return std::nullopt;
    return parse_json(*answer);
}

}  // namespace ostrel::llm
