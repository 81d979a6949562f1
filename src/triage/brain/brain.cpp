/*
 * Classifies pending inbox messages with the language model, decides whether each one should raise
 * an alert, and drafts replies. process_pending drives the main path: it reads unsummarized INBOX
 * rows, builds a prompt with message_prompt, and passes the answer through llm_call and
 * clean_result. A summary in the wrong language gets one retry, then decide_alert runs and the
 * result is written to the row and its copies. Each decision is stored as a JSON record from
 * decision_record, which why_chip and why_text turn back into text. The meta counter
 * llm_fail_streak tracks batches where the model gave nothing usable.
 */
#include "triage/brain/brain.h"

#include <chrono>
#include <cmath>

#include "core/body_crypto.h"
#include "core/config.h"
#include "core/log.h"
#include "core/text.h"
#include "triage/llm/llm.h"

namespace ostrel::brain {

// system_prompt fills the two %s placeholders in order: the first with the category list, the
// second (inside the client line) with the business-address clause, or with nothing.
const std::string_view SYSTEM_PROMPT = R"(You are an email triage engine. Given one email, return STRICT JSON:
{"category": one of %s,
 "importance": 1-5 (5 = drop everything, 1 = pure noise),
 "needs_reply": true/false (does a human need to write back?),
 "summary": "one plain sentence, max 25 words, what this email is and what (if anything) to do"}

Always write the summary in ENGLISH, even when the email itself is in another language.

Category guide:
- client: a real human prospect, client, or reply about the recipient's business/services%s
- money: payments, invoices, billing, banking, refunds, payment failures
- security: password resets, verification codes, login alerts, account warnings. If there is a
  verification code, include the code itself in the summary.
- personal: real human writing personally (family, friends, colleagues)
- notification: automated service mail (shipping, receipts already paid, social, system alerts)
- newsletter: bulk content mail, digests, marketing
- spam: unsolicited junk and PHISHING. The classic phishing tell: the display name
  claims a known brand (Squarespace, PayPal, a bank, Netflix...) but the actual sender
  ADDRESS is an unrelated domain — e.g. "Squarespace" mailing from verify-billing-center.net.
  Urgent account-suspended/subscription-expired bait makes it MORE suspicious, not more
  important. Mismatched brand/domain = spam, importance 1, regardless of what it threatens.
Return ONLY the JSON object.)";

// Used as the system prompt in draft_reply; em and en dashes are also replaced in the answer,
// whatever the model does with this rule.
const std::string_view DRAFT_PROMPT = R"(You draft email replies for the account owner. Write a reply to the email below.
Rules — follow all of them:
- Sound like a busy, direct human. Short sentences. No fluff, no "I hope this finds you well".
- NEVER use em-dashes. No bullet lists unless the content demands one.
- Do not oversell, do not invent facts, commitments, prices, or availability the thread doesn't contain.
- Match the thread's formality. Default to brief and warm.
- Output ONLY the reply body text. No subject line, no signature block, no quoted thread.)";

namespace {

// Appended to the user prompt for the single retry after wrong_language flags a summary.
constexpr std::string_view kLanguageRetry = "\n\nIMPORTANT: write the summary in ENGLISH.";
// Limit passed to core::utf8_cut for every cleaned summary.
constexpr std::size_t kSummaryMax = 300;
// At most this many of the newest thread messages go into the draft prompt.
constexpr std::size_t kThreadContext = 5;

// Only the first occurrence is replaced, so two calls in a row fill placeholders left to right;
// text without `what` comes back unchanged.
std::string replace_first(std::string s, std::string_view what, std::string_view with) {
    auto pos = s.find(what);
    if (pos != std::string::npos) s.replace(pos, what.size(), with);
    return s;
}

// Strings come back unquoted and null as empty; any other value is its JSON text, e.g. 4 gives "4"
// and true gives "true".
std::string json_text(const core::Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "";
    return v.dump();
}

// Code points in the CJK, kana and Hangul ranges.
int cjk_count(std::string_view s) {
    int n = 0;
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        std::uint32_t cp = 0;
        std::size_t len = 1;
        // All three counted ranges lie in the 3-byte UTF-8 range, so only lead bytes E0–EF with
        // two bytes following are decoded. Example: E6 97 A5 gives (6<<12)|(0x17<<6)|0x25 =
        // 0x65E5, which counts. Two- and four-byte sequences are skipped with cp 0; ASCII and
        // stray continuation bytes advance by one.
        if (c >= 0xE0 && c < 0xF0 && i + 2 < s.size()) {
            cp = ((c & 0x0F) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3F) << 6) |
                 (static_cast<unsigned char>(s[i + 2]) & 0x3F);
            len = 3;
        } else if (c >= 0xC0 && c < 0xE0) {
            len = 2;
        } else if (c >= 0xF0) {
            len = 4;
        }
        if ((cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3040 && cp <= 0x30FF) || (cp >= 0xAC00 && cp <= 0xD7AF)) ++n;
        i += len;
    }
    return n;
}

// A non-array gives an empty list; strings and numbers are kept (numbers as JSON text), and any
// other item is dropped.
std::vector<std::string> string_list(const core::Json& v) {
    std::vector<std::string> out;
    if (!v.is_array()) return out;
    for (const auto& item : v)
        if (item.is_string() || item.is_number()) out.push_back(json_text(item));
    return out;
}

// Yields nullopt when the model gave no answer or an answer that is not a JSON object.
std::optional<Classification> classify(const core::Json& settings, const std::string& user_text, llm::CallInfo& info) {
    return clean_result(llm_call(settings, user_text, 1, &info));
}

// Text after the first colon, or the whole reason when it has none.
std::string after_colon(const std::string& reason) {
    auto colon = reason.find(':');
    return colon == std::string::npos ? reason : reason.substr(colon + 1);
}

// "keyword:Invoice" -> "keyword Invoice", "importance:4" -> "importance 4 ≥ 4".
std::string rule_text(const core::Json& record) {
    std::string rule = record.value("rule", "");
    if (rule.rfind("keyword:", 0) == 0) return "keyword " + after_colon(rule);
    if (rule.rfind("category:", 0) == 0) return "category " + after_colon(rule);
    if (rule.rfind("importance:", 0) == 0)
        return "importance " + after_colon(rule) + " ≥ " + std::to_string(record.value("min_importance", 0LL));
    return rule;  // "VIP sender (…)" reads well as it is
}

// Turns a stored not_alerted code into a phrase, using the thresholds saved in the same record; an
// unknown code is returned as it is.
std::string not_alerted_text(const core::Json& record) {
    std::string code = record.value("not_alerted", "");
    if (code == kNotMuted) return "muted sender";
    if (code == kNotBelow)
        return "importance " + std::to_string(record.value("importance", 0LL)) + " < " +
               std::to_string(record.value("min_importance", 0LL));
    if (code == kNotAlerted) return "already alerted";
    if (code == kNotRead) return "read";
    if (code == kNotOld) return "older than " + std::to_string(record.value("max_age_days", 0LL)) + " days";
    if (code == kNotDuplicate) return "copy of #" + std::to_string(record.value("dup_of", 0LL));
    if (code == kNotModelFailed) return "model failed";
    if (code == kNotLocalOnly) return "kept local (privacy.local_only)";
    return code;
}

}  // namespace

std::string system_prompt(const std::vector<std::string>& business_addresses) {
    std::string cats = "[";
    for (std::size_t i = 0; i < CATEGORIES.size(); ++i) {
        if (i) cats += ", ";
        cats += "\"" + std::string(CATEGORIES[i]) + "\"";
    }
    cats += "]";
    std::string business;
    if (!business_addresses.empty()) {
        business = " (recipient's business addresses: ";
        for (std::size_t i = 0; i < business_addresses.size(); ++i) {
            if (i) business += ", ";
            business += business_addresses[i];
        }
        business += ")";
    }
    return replace_first(replace_first(std::string(SYSTEM_PROMPT), "%s", cats), "%s", business);
}

// An empty body is shown as "(empty)" so the model never sees a bare body heading.
std::string message_prompt(const MessageRow& row) {
    return "From: " + row.from_name + " <" + row.from_addr + ">\nTo: " + row.to_addr + "\nAccount: " + row.account +
           "\nSubject: " + row.subject + "\n\nBody (may be truncated):\n" + (row.text.empty() ? "(empty)" : row.text);
}

// Any exception while reading the business addresses is swallowed, and classification goes on
// without that clause.
std::optional<core::Json> llm_call(const core::Json& settings, std::string_view user_text, std::size_t messages,
                                   llm::CallInfo* info) {
    std::vector<std::string> business;
    try {
        business = string_list(core::alert_rules()["my_business_addresses"]);
    } catch (const std::exception&) {
    }
    return llm::llm_call_raw(settings, system_prompt(business), user_text, messages, info);
}

// Normalises an untrusted model answer with defaults. An unknown or missing category becomes
// "notification". Importance defaults to 2 and is clamped to 1–5. Examples: "4 " gives 4; "high"
// fails the end-of-string check and gives 2; 9.7 truncates to 9 and clamps to 5; false gives 0 and
// clamps to 1.
std::optional<Classification> clean_result(const std::optional<core::Json>& answer) {
    if (!answer || !answer->is_object()) return std::nullopt;
    const auto& a = *answer;
    Classification r;

    std::string cat = a.contains("category") ? json_text(a["category"]) : "notification";
    cat = core::to_lower(core::trim(cat));
    r.category = "notification";
    for (auto c : CATEGORIES)
        if (cat == c) r.category = cat;

    long long imp = 2;
    if (a.contains("importance")) {
        const auto& v = a["importance"];
        if (v.is_number_integer() || v.is_number_unsigned()) {
            imp = v.get<long long>();
        } else if (v.is_number_float() && std::isfinite(v.get<double>()) && std::fabs(v.get<double>()) < 1e15) {
            imp = static_cast<long long>(std::trunc(v.get<double>()));
        } else if (v.is_boolean()) {
            imp = v.get<bool>() ? 1 : 0;
        } else if (v.is_string()) {
            std::string t(core::trim(v.get<std::string>()));
            char* end = nullptr;
            errno = 0;
            long long n = t.empty() ? 0 : std::strtoll(t.c_str(), &end, 10);
            // errno catches out-of-range numbers, and *end rejects trailing text, so "3x" falls
            // back to 2.
            imp = (!t.empty() && errno == 0 && *end == '\0') ? n : 2;
        } else {
            imp = 2;
        }
    }
    r.importance = static_cast<int>(std::clamp<long long>(imp, 1, 5));

    // A non-zero number counts as true, and so does a non-empty string, array or object; null or a
    // missing key leaves the field as initialised.
    if (a.contains("needs_reply")) {
        const auto& v = a["needs_reply"];
        if (v.is_boolean())
            r.needs_reply = v.get<bool>();
        else if (v.is_number())
            r.needs_reply = v.get<double>() != 0;
        else if (v.is_string() || v.is_array() || v.is_object())
            r.needs_reply = !v.empty() && !(v.is_string() && v.get<std::string>().empty());
    }
    // The summary is made valid UTF-8 before cutting, so the cut never works on broken sequences.
    r.summary = core::utf8_cut(core::valid_utf8(a.contains("summary") ? json_text(a["summary"]) : ""), kSummaryMax);
    return r;
}

// Flags a summary only when it has at least 3 CJK, kana or Hangul code points and the subject plus
// body has fewer than 3. A Japanese email summarised in Japanese is therefore not flagged, while
// an English email with a five-kanji summary is.
bool wrong_language(std::string_view summary, const MessageRow& row) {
    if (cjk_count(summary) < 3) return false;
    return cjk_count(row.subject + " " + row.text) < 3;
}

std::set<std::string> muted_senders(sql::Db& conn) {
    std::set<std::string> muted;
    // The stored addresses are matched against the lowercased sender address in matches_alert and
    // decide_alert.
    auto st = conn.prepare("SELECT sender_addr FROM sender_prefs WHERE pref = 'mute'");
    while (st.step()) muted.insert(st.text(0));
    return muted;
}

std::optional<std::string> matches_alert(const MessageRow& row, const Classification& result, const core::Json& rules,
                                         long long min_importance, const std::set<std::string>& muted) {
    std::string from = core::to_lower(row.from_addr);
    std::string subject = core::to_lower(row.subject);
    if (muted.count(from)) return std::nullopt;
    for (const auto& vip : string_list(rules.value("vip_senders", core::Json::array())))
        if (from.find(core::to_lower(vip)) != std::string::npos) return "VIP sender (" + vip + ")";
    for (const auto& cat : string_list(rules.value("alert_categories", core::Json::array())))
        if (cat == result.category) return "category:" + result.category;
    const auto& groups = rules.value("keyword_rules", core::Json::object());
    if (groups.is_object()) {
        for (const auto& [group, words] : groups.items()) {
            for (const auto& word : string_list(words)) {
                std::string w = core::to_lower(word);
                if (subject.find(w) != std::string::npos || from.find(w) != std::string::npos) return "keyword:" + word;
            }
        }
    }
    if (result.importance >= min_importance) return "importance:" + std::to_string(result.importance);
    return std::nullopt;
}

AlertDecision decide_alert(const MessageRow& row, const Classification& result, const core::Json& rules,
                           long long min_importance, const std::set<std::string>& muted, std::string_view cutoff) {
    AlertDecision d;
    // Checked here as well because matches_alert returns nothing for a muted sender, which would
    // otherwise be reported as kNotBelow.
    if (muted.count(core::to_lower(row.from_addr))) {
        d.not_alerted = kNotMuted;
        return d;
    }
    d.rule = matches_alert(row, result, rules, min_importance, muted);
    // The most telling reason first: no rule, then what held a matching rule back.
    if (!d.rule)
        d.not_alerted = kNotBelow;
    else if (row.alerted)
        d.not_alerted = kNotAlerted;
    else if (row.seen)
        d.not_alerted = kNotRead;
    else if (row.date_utc < cutoff)
        d.not_alerted = kNotOld;
    return d;
}

// The JSON stored in messages.decision and read back by why_chip and why_text. The thresholds are
// saved so later explanations show the values that applied at the time.
core::Json decision_record(const llm::CallInfo& call, const std::optional<Classification>& result,
                           const AlertDecision& decision, long long min_importance, long long max_age_days) {
    core::Json r = core::Json::object();
    r["at"] = core::utcnow();
    r["model"] = call.model.empty() ? "no model" : call.model;
    r["fallback"] = call.fallback;
    r["model_host"] = call.host;
    r["model_local"] = call.local;
    if (result) {
        r["category"] = result->category;
        r["importance"] = result->importance;
        r["needs_reply"] = result->needs_reply;
    }
    r["alert"] = decision.alerts();
    if (decision.rule) r["rule"] = *decision.rule;
    if (!decision.not_alerted.empty()) r["not_alerted"] = decision.not_alerted;
    if (!call.refused.empty()) r["error"] = call.refused;
    r["min_importance"] = min_importance;
    r["max_age_days"] = max_age_days;
    return r;
}

// In a function-try-block, a JSON type error from a damaged record yields "" instead of
// propagating; a record without "alert" also yields "".
std::string why_chip(const core::Json& record) try {
    if (!record.is_object() || !record.contains("alert")) return "";
    if (record.value("alert", false)) return "why: " + rule_text(record);
    return "not alerted: " + not_alerted_text(record);
} catch (const core::Json::exception&) {
    return "";  // a damaged record explains nothing rather than failing the page
}

// Builds a verdict sentence and a model sentence. When the record has an error, the error text
// replaces the model sentence. When a rule matched but something held it back, the rule is named
// too: rule "importance:4", min 3 and not_alerted read give "Not alerted: read. Rule importance 4
// ≥ 3 matched. Model …".
std::string why_text(const core::Json& record) try {
    if (!record.is_object() || !record.contains("alert")) return "";
    std::string first = record.value("alert", false) ? "Alerted: " + rule_text(record) + "."
                                                     : "Not alerted: " + not_alerted_text(record) + ".";
    if (record.contains("error")) return first + " " + record.value("error", "");
    std::string model = record.value("model", "no model");
    if (record.value("fallback", false)) model += " (fallback)";
    std::string second = "Model " + model + (record.value("model_local", false) ? " on this computer" : " at " + record.value("model_host", ""));
    if (record.contains("category"))
        second += ": " + record.value("category", "") + ", importance " + std::to_string(record.value("importance", 0LL)) +
                  (record.value("needs_reply", false) ? ", needs reply" : "");
    if (record.value("not_alerted", "") == kNotMuted || !record.contains("rule") || record.value("alert", false))
        return first + " " + second + ".";
    return first + " Rule " + rule_text(record) + " matched. " + second + ".";
} catch (const core::Json::exception&) {
    return "";
}

std::vector<AlertRow> process_pending(sql::Db& conn, std::optional<long long> limit) {
    core::Json settings = core::settings();
    core::Json rules = core::alert_rules();
    long long min_importance = core::setting_int(settings, "alerts.min_importance");
    long long max_age_days = core::setting_int(settings, "alerts.max_age_days");
    std::string cutoff = core::utc_days_ago(max_age_days);
    // An explicit limit overrides poll.batch_limit.
    long long max_rows = limit ? *limit : core::setting_int(settings, "poll.batch_limit");

    std::vector<MessageRow> rows;
    {
        auto st = conn.prepare(
            "SELECT id, account, message_id, from_name, from_addr, to_addr, subject, snippet, date_utc, seen, alerted_at "
            "FROM messages WHERE summarized_at IS NULL AND dup_of IS NULL AND folder = 'INBOX' ORDER BY id LIMIT ?");
        // A negative limit is clamped to 0; in SQLite a negative LIMIT would mean no limit at all.
        st.bind(1, std::max<long long>(0, max_rows));
        while (st.step()) {
            MessageRow r;
            r.id = st.integer("id");
            r.account = st.text("account");
            r.message_id = st.text("message_id");
            r.from_name = st.text("from_name");
            r.from_addr = st.text("from_addr");
            r.to_addr = st.text("to_addr");
            r.subject = st.text("subject");
            r.text = core::dec_body(st.text("snippet"));
            r.date_utc = st.text("date_utc");
            r.seen = st.integer("seen") != 0;
            // A message counts as already alerted when alerted_at is set.
            r.alerted = !st.is_null("alerted_at");
            rows.push_back(std::move(r));
        }
    }
    std::vector<AlertRow> alerts;
    if (rows.empty()) return alerts;

    core::log("analyzing " + std::to_string(rows.size()) + " message(s) with the AI...");
    auto muted = muted_senders(conn);
    int successes = 0;
    for (std::size_t idx = 0; idx < rows.size(); ++idx) {
        const auto& row = rows[idx];
        // A progress line is logged every 10 messages, starting at the tenth.
        if (idx > 0 && idx % 10 == 0)
            core::log("analyzing " + std::to_string(idx) + "/" + std::to_string(rows.size()) + " — latest: " + row.from_addr);
        std::string prompt = message_prompt(row);
        llm::CallInfo call;
        auto result = classify(settings, prompt, call);
        // Where the text went, even when the answer was of no use.
        std::optional<std::string> sent_to;
        // Records the remote host only when the text actually left the machine; a local or refused
        // call leaves it null, and coalesce keeps the earlier value.
        if (!call.local && call.refused.empty()) sent_to = call.host;
        // summarized_at stays NULL here, so the row is selected again on the next poll. A refusal
        // means the text was kept local, which is recorded as kNotLocalOnly.
        if (!result) {
            core::log("llm gave no usable result for msg id=" + std::to_string(row.id) + " — leaving pending");
            AlertDecision failed;
            failed.not_alerted = call.refused.empty() ? kNotModelFailed : kNotLocalOnly;
            sql::Transaction tx(conn);
            conn.run("UPDATE messages SET decision = ?1, text_sent_to = coalesce(?2, text_sent_to) WHERE id = ?3",
                     decision_record(call, std::nullopt, failed, min_importance, max_age_days).dump(), sent_to,
                     row.id);
            tx.commit();
            continue;
        }
        // One retry. The retry's call info is kept only when its summary is used, so the record
        // names the model behind the stored summary; otherwise the summary becomes the subject cut
        // to 120.
        if (wrong_language(result->summary, row)) {
            llm::CallInfo retry_call;
            auto retry = classify(settings, prompt + std::string(kLanguageRetry), retry_call);
            if (retry && !wrong_language(retry->summary, row)) {
                result = retry;
                call = retry_call;
            }
            else {
                result->summary = core::utf8_cut(row.subject, 120);
            }
            core::log("summary came back in the wrong language for id=" + std::to_string(row.id) + " — corrected");
        }
        ++successes;
        auto decision = decide_alert(row, *result, rules, min_importance, muted, cutoff);
        // Copies of this message get the same classification but a kNotDuplicate record that
        // points back to this row through dup_of.
        AlertDecision copy;
        copy.not_alerted = kNotDuplicate;
        core::Json copy_record = decision_record(call, result, copy, min_importance, max_age_days);
        copy_record["dup_of"] = row.id;
        {
            sql::Transaction tx(conn);
            // Copies in other accounts share the Message-ID, so they are found
            // through its index rather than by scanning for dup_of.
            conn.run(
                "UPDATE messages SET category = ?1, importance = ?2, needs_reply = ?3, summary = ?4, summarized_at = ?5, "
                "decision = CASE WHEN id = ?6 THEN ?8 ELSE ?9 END, "
                "text_sent_to = CASE WHEN id = ?6 THEN coalesce(?10, text_sent_to) ELSE text_sent_to END "
                "WHERE id = ?6 OR (message_id = ?7 AND dup_of = ?6)",
                result->category, result->importance, result->needs_reply ? 1 : 0, result->summary, core::utcnow(), row.id,
                row.message_id, decision_record(call, result, decision, min_importance, max_age_days).dump(),
                copy_record.dump(), sent_to);
            tx.commit();
        }
        if (decision.alerts()) {
            alerts.push_back({row.id, row.account, row.from_name, row.from_addr, row.subject, result->summary,
                              result->category, result->importance, *decision.rule});
        }
    }
    core::log("analysis batch done: " + std::to_string(rows.size()) + " message(s), " + std::to_string(alerts.size()) +
              " alert(s)");
    sql::Transaction tx(conn);
    // Only reached when the batch had rows. If no message got a usable result, the stored streak
    // goes up by one: "3" becomes "4", an unparseable value counts as 0 and becomes "1", and a
    // missing key starts at "1". Any success resets the streak and llm_warned to 0.
    if (successes == 0) {
        auto streak = conn.query_text("SELECT value FROM meta WHERE key = 'llm_fail_streak'");
        long long n = 0;
        if (streak) {
            char* end = nullptr;
            n = std::strtoll(streak->c_str(), &end, 10);
            if (streak->empty() || *end) n = 0;
        }
        conn.run("INSERT OR REPLACE INTO meta(key, value) VALUES ('llm_fail_streak', ?)",
                 std::to_string(streak ? n + 1 : 1));
    } else {
        conn.run("INSERT OR REPLACE INTO meta(key, value) VALUES ('llm_fail_streak', '0')");
        conn.run("INSERT OR REPLACE INTO meta(key, value) VALUES ('llm_warned', '0')");
    }
    tx.commit();
    return alerts;
}

// Gathers the thread by thread_id and falls back to the message alone; if neither gives a row,
// there is no draft.
std::optional<std::string> draft_reply(sql::Db& conn, std::int64_t row_id) {
    struct Entry {
        std::string from_name, from_addr, date_utc, subject, text;
    };
    std::vector<Entry> thread;
    auto thread_id = conn.query_text("SELECT thread_id FROM messages WHERE id = ?", row_id);
    auto read = [&](sql::Stmt& st) {
        while (st.step())
            thread.push_back({st.text("from_name"), st.text("from_addr"), st.text("date_utc"), st.text("subject"),
                              core::dec_body(st.text("snippet"))});
    };
    if (thread_id && !thread_id->empty()) {
        auto st = conn.prepare(
            "SELECT from_name, from_addr, date_utc, subject, snippet FROM messages WHERE thread_id = ? "
            "ORDER BY date_utc IS NOT NULL, date_utc, id");
        st.bind(1, *thread_id);
        read(st);
    }
    if (thread.empty()) {
        auto st = conn.prepare("SELECT from_name, from_addr, date_utc, subject, snippet FROM messages WHERE id = ?");
        st.bind(1, row_id);
        read(st);
    }
    if (thread.empty()) return std::nullopt;
    // Example: 8 thread messages give first = 3, so messages 3–7 form the context and 5 is passed
    // as the message count.
    std::size_t first = thread.size() > kThreadContext ? thread.size() - kThreadContext : 0;
    std::string context;
    for (std::size_t i = first; i < thread.size(); ++i) {
        if (i > first) context += "\n---\n";
        const auto& e = thread[i];
        context += "From: " + e.from_name + " <" + e.from_addr + "> on " + e.date_utc + "\nSubject: " + e.subject + "\n" + e.text;
    }
    llm::CallInfo call;
    auto answer = llm::llm_chat(core::settings(), DRAFT_PROMPT,
                                "Thread (oldest to newest):\n" + context + "\n\nDraft a reply to the latest message.",
                                false, 0.4, thread.size() - first, &call);
    // The host is recorded before the answer is checked, because the thread text was sent even if
    // the reply turns out empty.
    if (call.refused.empty() && !call.local) {
        sql::Transaction tx(conn);
        conn.run("UPDATE messages SET text_sent_to = ? WHERE id = ?", call.host, row_id);
        tx.commit();
    }
    if (!answer || core::trim(*answer).empty()) return std::nullopt;  // empty text is no answer
    std::string draft(core::trim(*answer));
    // Each em or en dash (a 3-byte UTF-8 sequence) becomes "-", and the search resumes just after
    // the hyphen.
    for (const char* dash : {"\xE2\x80\x94", "\xE2\x80\x93"})
        for (auto pos = draft.find(dash); pos != std::string::npos; pos = draft.find(dash, pos + 1)) draft.replace(pos, 3, "-");
    sql::Transaction tx(conn);
    // Stored through core::enc_body, just as snippets are read back through core::dec_body.
    conn.run("UPDATE messages SET draft = ? WHERE id = ?", core::enc_body(draft), row_id);
    tx.commit();
    return draft;
}

}  // namespace ostrel::brain
