// The language-model client: every model call of Ostrel goes through here.
// It speaks the OpenAI chat-completions protocol to llm.base_url, tries
// llm.model and then llm.fallback_model, and never raises: no usable answer
// is nullopt, and each failed model leaves one log line.
//
// Stateless and safe to call from several threads at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/yaml.h"

namespace ostrel::llm {

inline constexpr std::string_view kDefaultBaseUrl = "http://localhost:11434/v1";
inline constexpr double kDefaultTimeoutSeconds = 120;
// Log line prefix: "llm error on <model>: <error>" (error cut to kErrorChars).
inline constexpr std::string_view kErrorLogPrefix = "llm error on ";
inline constexpr std::size_t kErrorChars = 150;

// What a call did, for the callers that explain it (the triage decision
// record, the dashboard's errors).
struct CallInfo {
    std::string model;      // the model that answered; empty when none did
    bool fallback = false;  // that model was llm.fallback_model
    std::string host;       // host of llm.base_url
    bool local = false;     // the model runs on this machine
    std::string refused;    // set when privacy.local_only kept the text here (the error text)
};

// When privacy.local_only is on and llm.base_url is not on this machine: the
// error callers show instead of sending message text; otherwise nullopt.
std::optional<std::string> local_only_refusal(const core::Json& settings);
inline constexpr std::string_view kLocalOnlyError =
    "privacy.local_only is on, so message text is not sent to the model at ";
inline constexpr std::string_view kLocalOnlyAdvice = " (not on this computer)";

// The model's answer text (choices[0].message.content) or nullopt. `settings`
// is the settings mapping (core::settings()); llm.* keys are read from it on
// every call. In JSON mode the request asks for a JSON object; a server that
// refuses that with 400 is asked again without it, for the rest of the call.
// A null content is nullopt (the fallback is then not asked); an empty
// content is returned as "" (callers treat it as no answer).
// `messages`: how many messages' text the user text carries. When it is not 0
// and local_only_refusal() applies, nothing is sent (nullopt, one log line).
// Each answered request is recorded in the privacy ledger.
std::optional<std::string> llm_chat(const core::Json& settings, std::string_view system_prompt,
                                    std::string_view user_text, bool json_mode = true,
                                    double temperature = 0, std::size_t messages = 0,
                                    CallInfo* info = nullptr);

// llm_chat in JSON mode at temperature 0, then parse_json. The value may be
// any JSON (a list, a number); callers that need an object check for one.
std::optional<core::Json> llm_call_raw(const core::Json& settings, std::string_view system_prompt,
                                       std::string_view user_text, std::size_t messages = 0,
                                       CallInfo* info = nullptr);

// The whole text as JSON, else the stretch from the first "{" to the last
// "}" as JSON, else nullopt.
std::optional<core::Json> parse_json(std::string_view text);

// Extra request headers for requests to base_url: "Authorization: Bearer
// <QUENBY_LLM_KEY>" when the trimmed key is not empty, else none. The key
// goes over https, and over plain http only to a loopback address; for any
// other address it is left out and a warning is logged, once per process
// and host: kPlainHttpKeyWarning + host + kPlainHttpKeyAdvice.
std::vector<std::pair<std::string, std::string>> llm_headers(std::string_view base_url);
inline constexpr std::string_view kPlainHttpKeyWarning = "llm: not sending QUENBY_LLM_KEY over plain http to ";
inline constexpr std::string_view kPlainHttpKeyAdvice = " — use an https address for a model on another machine";

// The request body in its fixed key order (messages, temperature,
// response_format in JSON mode; "model" is added per model tried).
core::Json request_body(std::string_view system_prompt, std::string_view user_text, bool json_mode,
                        double temperature);

}  // namespace ostrel::llm
