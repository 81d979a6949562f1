// The model client against the in-process chat-completions fake.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "../core/core_fixture.h"
#include "core/config.h"
#include "core/paths.h"
#include "fakes/llm/fake_llm.h"
#include "triage/llm/llm.h"

namespace {

using namespace ostrel;
using core::Json;
using testfakes::FakeLlm;
using testfakes::LlmBehavior;
using testing::ElementsAre;
using testing::IsEmpty;

// Every log line written so far, without its "[time] " prefix.
std::vector<std::string> log_lines() {
    // Each file in the log directory is read line by line. The error_code overload makes a missing
    // directory give an empty list instead of throwing.
    std::vector<std::string> lines;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(core::paths().log_dir, ec)) {
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) {
            // Only the text after the first "] " is kept. A line without it is kept whole.
            auto p = line.find("] ");
            lines.push_back(p == std::string::npos ? line : line.substr(p + 2));
        }
    }
    return lines;
}

std::vector<std::string> models_asked(const FakeLlm& fake) {
    std::vector<std::string> out;
    // Adds "+json" when the request carried response_format, so a single list shows both the order
    // of the models and the mode of each attempt.
    for (const auto& r : fake.requests()) out.push_back(r.model + (r.has_response_format ? "+json" : ""));
    return out;
}

// Each test gets its own fake endpoint, an unset key and settings with a 5 s timeout. SetUp runs
// the base setup first, then points base_url at the fake and names "main" as the model.
class Llm : public coretest::CoreTest {
  protected:
    FakeLlm fake;
    // Tests that don't set their own guard send no key.
    testsupport::EnvGuard key{"QUENBY_LLM_KEY", std::nullopt};
    Json settings = Json::parse(R"({"llm": {"timeout_s": 5}})");

    void SetUp() override {
        CoreTest::SetUp();
        settings["llm"]["base_url"] = fake.base_url();
        settings["llm"]["model"] = "main";
    }
};

TEST_F(Llm, RequestBodyKeepsItsKeyOrderAndModes) {
    fake.set_default(LlmBehavior::answer("fine"));
    // The default call is JSON mode at temperature 0. Passing false and 0.4 switches to text mode
    // at that temperature.
    EXPECT_EQ(llm::llm_chat(settings, "sys", "hello"), "fine");
    EXPECT_EQ(llm::llm_chat(settings, "sys", "draft", false, 0.4), "fine");

    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
    EXPECT_EQ(reqs[0].header("content-type"), "application/json");
    std::vector<std::string> keys;
    for (const auto& [k, v] : reqs[0].json.items()) keys.push_back(k);
    // The test checks the order of the keys as the body iterates, not just the set of keys.
    EXPECT_THAT(keys, ElementsAre("messages", "temperature", "response_format", "model"));
    EXPECT_EQ(reqs[0].json["messages"],
              Json::parse(R"([{"role":"system","content":"sys"},{"role":"user","content":"hello"}])"));
    EXPECT_EQ(reqs[0].json["response_format"], Json::parse(R"({"type":"json_object"})"));
    EXPECT_EQ(reqs[0].json["temperature"], 0);
    EXPECT_EQ(reqs[0].json["model"], "main");

    keys.clear();
    for (const auto& [k, v] : reqs[1].json.items()) keys.push_back(k);
    EXPECT_THAT(keys, ElementsAre("messages", "temperature", "model"));  // text mode: no response_format
    EXPECT_DOUBLE_EQ(reqs[1].json["temperature"].get<double>(), 0.4);
}

TEST_F(Llm, AuthorizationHeaderOnlyForANonBlankKey) {
    struct Case {
        std::optional<std::string> key;
        std::optional<std::string> header;
    };
    // An unset, empty or blank key gives no header. A key is trimmed of spaces and tabs before
    // "Bearer " is put in front of it.
    for (const Case& c : std::vector<Case>{{std::nullopt, std::nullopt},
                                           {"   ", std::nullopt},
                                           {"", std::nullopt},
                                           {"  sk-test-1 \t", "Bearer sk-test-1"}}) {
        // This inner guard overrides the fixture's unset key for one iteration only.
        testsupport::EnvGuard k{"QUENBY_LLM_KEY", c.key};
        fake.clear_requests();
        ASSERT_TRUE(llm::llm_chat(settings, "s", "u"));
        ASSERT_EQ(fake.requests().size(), 1u);
        EXPECT_EQ(fake.requests()[0].header("authorization"), c.header) << c.key.value_or("(unset)");
    }
}

TEST_F(Llm, KeyGoesOverPlainHttpOnlyToLoopback) {
    testsupport::EnvGuard k{"QUENBY_LLM_KEY", "sk-test-2"};
    struct Case {
        std::string url;
        std::optional<std::string> warned_host;  // no key sent, this host named in the warning
    };
    for (const Case& c : std::vector<Case>{
             {"https://api.models.example/v1/chat/completions", std::nullopt},
             {"http://localhost:11434/v1/chat/completions", std::nullopt},
             {"HTTP://127.0.0.1:8080/v1/chat/completions", std::nullopt},
             {"http://[::1]:11434/v1/chat/completions", std::nullopt},
             {"http://models.example/v1/chat/completions", "models.example"},
             {"http://192.168.1.20:11434/v1/chat/completions", "192.168.1.20"},
             {"http://127.0.0.1.nip.example/v1", "127.0.0.1.nip.example"},  // a name, not an address
             {"http://127.0.0.1@remote.example/v1", "remote.example"},      // user info, not the host
             {"http://localhost.remote.example/v1", "localhost.remote.example"},
         }) {
        // The headers are built twice for each URL, and the warning must appear exactly once, so
        // each host is warned about only the first time.
        llm::llm_headers(c.url);  // twice: one warning per host
        auto headers = llm::llm_headers(c.url);
        if (c.warned_host) {
            EXPECT_THAT(headers, IsEmpty()) << c.url;
            // The expected warning is the prefix constant, then the host, then the advice
            // constant.
            auto warning = std::string(llm::kPlainHttpKeyWarning) + *c.warned_host +
                           std::string(llm::kPlainHttpKeyAdvice);
            auto lines = log_lines();
            EXPECT_EQ(std::count(lines.begin(), lines.end(), warning), 1) << c.url;
        } else {
            EXPECT_THAT(headers,
                        ElementsAre(std::pair<std::string, std::string>{"Authorization", "Bearer sk-test-2"}))
                << c.url;
        }
    }
    // The key never appears in any log line, including the warnings.
    for (const auto& line : log_lines()) EXPECT_EQ(line.find("sk-test-2"), std::string::npos) << line;
}

TEST_F(Llm, BaseUrlTrailingSlashesAreDropped) {
    // The two trailing slashes are dropped, so the path does not pick up an empty segment.
    settings["llm"]["base_url"] = fake.base_url() + "//";
    ASSERT_TRUE(llm::llm_chat(settings, "s", "u"));
    EXPECT_EQ(fake.requests().at(0).path, "/v1/chat/completions");
}

TEST_F(Llm, ModelsTriedInOrderAndEmptyOnesSkipped) {
    struct Case {
        const char* name;
        Json model, fallback;
        bool main_fails;
        std::vector<std::string> asked;
        std::optional<std::string> answer;
    };
    // A null entry means the key is left out of settings. An empty string counts as no model and
    // is skipped. When the model fails and there is no fallback, or there is no model at all, the
    // result is nullopt.
    const std::vector<Case> cases = {
        {"only model", "main", nullptr, false, {"main+json"}, "from main"},
        {"only fallback", nullptr, "backup", false, {"backup+json"}, "from backup"},
        {"empty model is skipped", "", "backup", false, {"backup+json"}, "from backup"},
        {"model fails, fallback answers",
         "main",
         "backup",
         true,
         {"main+json", "backup+json"},
         "from backup"},
        {"only model fails", "main", "", true, {"main+json"}, std::nullopt},
        {"no model at all", nullptr, nullptr, false, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake.clear_requests();
        fake.set_model("main",
                       c.main_fails ? LlmBehavior::status_code(500) : LlmBehavior::answer("from main"));
        fake.set_model("backup", LlmBehavior::answer("from backup"));
        // Both keys are erased first so that values from the previous case don't carry over.
        settings["llm"].erase("model");
        settings["llm"].erase("fallback_model");
        if (!c.model.is_null()) settings["llm"]["model"] = c.model;
        if (!c.fallback.is_null()) settings["llm"]["fallback_model"] = c.fallback;
        EXPECT_EQ(llm::llm_chat(settings, "s", "u"), c.answer);
        EXPECT_EQ(models_asked(fake), c.asked);
    }
}

TEST_F(Llm, JsonModeRefusedWith400IsDroppedForTheRestOfTheCall) {
    settings["llm"]["fallback_model"] = "backup";
    // From here on the fake answers 400 to any request that carries response_format.
    fake.set_reject_response_format(true);

    // The retry without response_format answers.
    fake.set_model("main", LlmBehavior::answer(R"({"ok": 1})"));
    EXPECT_EQ(llm::llm_chat(settings, "s", "u"), R"({"ok": 1})");
    // Trace: main+json gets a 400, and the same model is asked again without response_format,
    // which answers.
    EXPECT_THAT(models_asked(fake), ElementsAre("main+json", "main"));

    // The model fails after the retry: the fallback is asked without response_format at once.
    fake.clear_requests();
    fake.set_model("main", LlmBehavior::status_code(500));
    fake.set_model("backup", LlmBehavior::answer("b"));
    EXPECT_EQ(llm::llm_chat(settings, "s", "u"), "b");
    // Trace: main+json gets a 400 and main without it gets a 500. backup is then asked in plain
    // mode straight away, because JSON mode stays dropped for the rest of the call.
    EXPECT_THAT(models_asked(fake), ElementsAre("main+json", "main", "backup"));

    // A 400 on the retry itself is an error, not a third attempt.
    fake.clear_requests();
    fake.set_model("main", LlmBehavior::status_code(400, "bad"));
    settings["llm"].erase("fallback_model");
    EXPECT_EQ(llm::llm_chat(settings, "s", "u"), std::nullopt);
    // With no fallback, the 400 on the plain retry ends the call after two requests.
    EXPECT_THAT(models_asked(fake), ElementsAre("main+json", "main"));

    // Text mode never retries a 400.
    fake.clear_requests();
    // In text mode the 400 from main is final after one request.
    EXPECT_EQ(llm::llm_chat(settings, "s", "u", false), std::nullopt);
    EXPECT_THAT(models_asked(fake), ElementsAre("main"));
}

TEST_F(Llm, NullEmptyAndMissingContent) {
    settings["llm"]["fallback_model"] = "backup";
    fake.set_model("backup", LlmBehavior::answer("from backup"));

    // null: nothing, and the fallback is not asked.
    fake.set_model("main", LlmBehavior::null_content());
    // Null content ends the call with no answer. It is not counted as a model error, so nothing is
    // logged and the fallback is not tried.
    EXPECT_EQ(llm::llm_chat(settings, "s", "u"), std::nullopt);
    EXPECT_THAT(models_asked(fake), ElementsAre("main+json"));
    EXPECT_THAT(log_lines(), IsEmpty());

    // empty: returned as "", which llm_call_raw treats as no answer.
    fake.clear_requests();
    fake.set_model("main", LlmBehavior::answer(""));
    // llm_chat returns the empty text as is, while llm_call_raw treats it as no answer. Each call
    // made one JSON-mode request.
    EXPECT_EQ(llm::llm_chat(settings, "s", "u"), "");
    EXPECT_EQ(llm::llm_call_raw(settings, "s", "u"), std::nullopt);
    EXPECT_THAT(models_asked(fake), ElementsAre("main+json", "main+json"));

    // no choices: an error of this model, so the fallback answers.
    fake.clear_requests();
    fake.set_model("main", LlmBehavior::no_choices());
    EXPECT_EQ(llm::llm_chat(settings, "s", "u"), "from backup");
    // Only this case logs, so the list holds exactly the one line for main.
    EXPECT_THAT(log_lines(), ElementsAre("llm error on main: answer has no choices"));
}

TEST_F(Llm, ErrorsLogOneCutLinePerModel) {
    settings["llm"]["fallback_model"] = "backup";
    std::string long_body(400, 'x');
    // The newline in the body turns into a space in the log, and the whole error text is cut to
    // 150 characters after the "llm error on main: " prefix. backup's short body is logged whole,
    // giving one line per model.
    fake.set_model("main", LlmBehavior::status_code(500, "line one\nline two " + long_body));
    fake.set_model("backup", LlmBehavior::status_code(503, "{\"error\":\"busy\"}"));
    EXPECT_EQ(llm::llm_chat(settings, "s", "u"), std::nullopt);
    std::string main_error = "HTTP 500: line one line two " + long_body;
    EXPECT_THAT(log_lines(), ElementsAre("llm error on main: " + main_error.substr(0, 150),
                                         "llm error on backup: HTTP 503: {\"error\":\"busy\"}"));
}

TEST_F(Llm, TimeOutMovesOnToTheFallback) {
    // A fractional timeout is honoured: the call gives up on main after about 0.3 s instead of its
    // 10 s hang, and backup answers well within 3 s.
    settings["llm"]["timeout_s"] = 0.3;
    settings["llm"]["fallback_model"] = "backup";
    fake.set_model("main", LlmBehavior::hang_for(std::chrono::seconds(10)));
    fake.set_model("backup", LlmBehavior::answer("late but here"));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(llm::llm_chat(settings, "s", "u"), "late but here");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    auto lines = log_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("llm error on main: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("timed out"), std::string::npos) << lines[0];
}

TEST_F(Llm, DownEndpointGivesNothing) {
    // With the endpoint stopped, each of the two calls logs one error line for main and returns
    // nullopt.
    fake.stop();
    EXPECT_EQ(llm::llm_chat(settings, "s", "u"), std::nullopt);
    EXPECT_EQ(llm::llm_call_raw(settings, "s", "u"), std::nullopt);
    auto lines = log_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("llm error on main: ", 0), 0u) << lines[0];
    // The error text after the prefix is at most 150 characters long.
    EXPECT_LE(lines[0].size(), std::string("llm error on main: ").size() + 150);
}

TEST_F(Llm, KeyNeverReachesTheLog) {
    testsupport::EnvGuard k{"QUENBY_LLM_KEY", "sk-secret-42"};
    // A server that echoes the request's credentials in its error body.
    fake.set_model("main", LlmBehavior::status_code(401, "bad key sk-secret-42"));
    EXPECT_EQ(llm::llm_chat(settings, "s", "u"), std::nullopt);
    EXPECT_THAT(log_lines(), ElementsAre("llm error on main: HTTP 401: bad key ***"));
}

TEST_F(Llm, BrokenUtf8InTheMailDoesNotThrow) {
    fake.set_default(LlmBehavior::answer("{\"x\": 1}"));
    // The invalid UTF-8 bytes are replaced in the JSON that is sent, as the expected content
    // shows, instead of making the request fail.
    auto value = llm::llm_call_raw(settings, "s", "caf\xc3 \xff text");
    ASSERT_TRUE(value);
    EXPECT_EQ((*value)["x"], 1);
    EXPECT_EQ(fake.requests().at(0).json["messages"][1]["content"], "caf\uFFFD \uFFFD text");
}

TEST_F(Llm, CallRawParsesWhatTheModelWrapped) {
    struct Case {
        std::string answer;
        std::optional<Json> parsed;
    };
    // The answer may be a whole JSON value, a fenced block wrapped in prose, or an array. Text
    // with no JSON gives nullopt.
    const std::vector<Case> cases = {
        {R"({"category": "client", "importance": 4})",
         Json::parse(R"({"category": "client", "importance": 4})")},
        {"Sure! Here it is:\n```json\n{\"a\": {\"b\": 1}}\n```\nAnything else?",
         Json::parse(R"({"a": {"b": 1}})")},
        {R"([{"a": 1}, 2])", Json::parse(R"([{"a": 1}, 2])")},
        {"I cannot classify this message.", std::nullopt},
    };
    for (const auto& c : cases) {
        fake.set_default(LlmBehavior::answer(c.answer));
        EXPECT_EQ(llm::llm_call_raw(settings, "s", "u"), c.parsed) << c.answer;
    }
}

TEST(ParseJson, WholeTextThenOutermostBraces) {
    struct Case {
        const char* text;
        std::optional<Json> parsed;
    };
    // The whole trimmed text is tried first, so scalars and arrays parse as they are. Otherwise
    // the span from the first "{" to the last "}" is parsed, which copes with a "}" inside a
    // string value. The same rule makes two separate objects fail, and it fails when "}" comes
    // before "{".
    const std::vector<Case> cases = {
        {R"({"a": 1})", Json::parse(R"({"a": 1})")},
        {"  \n{\"a\": [1, 2]}\n ", Json::parse(R"({"a": [1, 2]})")},
        {"[1, 2, 3]", Json::parse("[1, 2, 3]")},  // a list stays a list
        {"42", Json(42)},
        {"\"text\"", Json("text")},
        {"before {\"a\": {\"b\": \"}\"}} after", Json::parse(R"({"a": {"b": "}"}})")},
        {"line one\n{\n  \"k\": \"v\"\n}\nline three", Json::parse(R"({"k": "v"})")},
        {"two objects {\"a\": 1} and {\"b\": 2}", std::nullopt},  // first { to last } is not JSON
        {"no json here", std::nullopt},
        {"} backwards {", std::nullopt},
        {"{broken", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(llm::parse_json(c.text), c.parsed) << c.text;
}

}  // namespace
