// Seeds a ROOT for the browser tests: a store with a month of classified mail
// across two accounts, and the settings that put the dashboard on a given port.
//   ostrel-ui-seed <root> <port>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "core/config.h"
#include "core/fileio.h"
#include "core/paths.h"
#include "core/store.h"
#include "core/time.h"

using namespace ostrel;

// Seeds a store without any network: the two arguments are required, and anything else exits with
// status 2 before anything is written.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: ostrel-ui-seed <root> <port>\n";
        return 2;
    }
    const std::filesystem::path root = argv[1];
    // Points the core path helpers at this root before the config files are written and before
    // core::db() opens the store below.
    core::init_paths_at(root);
    std::filesystem::create_directories(root / "config");
    // The port argument is pasted into the YAML as given, without parsing, so "8123" becomes the
    // line "  port: 8123".
    core::write_file_atomic(root / "config/settings.yaml",
                            std::string("dashboard:\n  host: 127.0.0.1\n  port: ") + argv[2] + "\n");
    core::write_file_atomic(root / "config/accounts.yaml",
                            "accounts:\n"
                            "  - name: home\n    display: Home\n    email: me@gmail.com\n    host: imap.gmail.com\n"
                            "  - name: work\n    display: Work\n    email: me@work.example\n    host: mail.work.example\n");
    auto conn = core::db();
    // One template message; each is repeated over 28 days, with age_hours as its offset on day 0.
    // needs_reply is an int so it binds straight to the SQL column.
    struct Seed {
        const char* account;
        const char* from_name;
        const char* from_addr;
        const char* subject;
        const char* summary;
        const char* category;
        int importance;
        int needs_reply;
        int age_hours;
    };
    const Seed seeds[] = {
        {"work", "Dana Whitfield", "dana@client.example", "Contract renewal: signature needed by Friday",
         "Dana asks you to sign the renewed contract before Friday's deadline.", "client", 5, 1, 3},
        {"home", "Sam Ortiz", "sam@example.org", "Dinner on Saturday?",
         "Sam invites you to dinner on Saturday and asks whether 7 pm works.", "personal", 3, 1, 20},
        {"work", "Billing", "billing@vendor.example", "Invoice 4471 is overdue",
         "The vendor reminds you that invoice 4471 is two weeks overdue.", "transactional", 4, 0, 30},
        {"home", "<script>alert(1)</script>", "x@evil.example", "<img src=http://evil.example/p.png> hello",
         "A message whose fields hold markup; it must show as text.", "personal", 3, 0, 50},
        {"work", "Lee Park", "lee@work.example", "Quarterly numbers draft",
         "Lee shares the draft of the quarterly numbers and wants comments.", "personal", 3, 1, 75},
        {"home", "Newsletter", "news@shop.example", "Spring sale", "A shop advertises its spring sale.",
         "newsletter", 1, 0, 5},
        {"home", "Alerts", "noreply@bank.example", "New sign-in to your account",
         "The bank reports a new sign-in from a new device.", "notification", 2, 0, 12},
    };
    // Counts every row actually inserted, so uids run 1..N without gaps across both accounts, and
    // the final value is the message count printed at the end.
    int uid = 0;
    for (int day = 0; day < 28; ++day)
        for (std::size_t index = 0; index < std::size(seeds); ++index) {
            const Seed& s = seeds[index];
            // Day 0 keeps all seven templates; later days drop those where (day*5 + index*3) is a
            // multiple of 4. On day 1 the sums are 5, 8, 11, 14, 17, 20 and 23, so indexes 1 and 5
            // are skipped.
            if (day > 0 && (day * 5 + index * 3) % 4 == 0) continue;  // days of different sizes
            // Whole days are stacked on the template's own age: the 20-hour dinner template on day
            // 3 is dated 92 hours back.
            const int hours = s.age_hours + day * 24;
            // Today's mail is new; two older days keep open questions, so the age limit matters.
            const bool recent = day == 0 || ((day == 10 || day == 20) && s.needs_reply);
            const int this_uid = ++uid;
            // Every row is marked summarized now, and the date is now minus hours*3600 seconds in
            // 64-bit arithmetic.
            conn.run("INSERT INTO messages(account, folder, uid, message_id, from_addr, from_name, subject, summary, "
                     "category, importance, needs_reply, date_utc, seen, summarized_at, handled_at) "
                     "VALUES (?, 'INBOX', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                     s.account, this_uid, "<seed" + std::to_string(this_uid) + "@ostrel.test>", s.from_addr, s.from_name,
                     s.subject, s.summary, s.category, s.importance, s.needs_reply,
                     core::utc_text(core::unix_now() - hours * 3600LL), recent ? 0 : 1, core::utcnow(),
                     recent ? std::optional<std::string>() : std::optional<std::string>(core::utcnow()));
        }
    // Sender statistics as the backlog analysis leaves them, and one sender
    // unsubscribed ten days ago that still writes (its mail above).
    conn.exec(
        "INSERT INTO sender_stats(account, sender_addr, sender_domain, cnt, unread, classification, total_size, "
        "last_date, list_unsubscribe, sample_subjects) VALUES "
        "('home', 'news@shop.example', 'shop.example', 120, 110, 'newsletter', 5400000, NULL, "
        " '<mailto:u@shop.example>, <https://shop.example/unsub?u=1>', '[\"Spring sale\",\"Last chance\"]'),"
        "('home', 'noreply@bank.example', 'bank.example', 60, 58, 'notification', 900000, NULL, NULL, "
        " '[\"New sign-in to your account\"]'),"
        "('work', 'promo@deals.example', 'deals.example', 35, 30, 'spam', 120000, NULL, NULL, "
        " '[\"<b>50% off</b> <img src=http://evil.example/t.png>\"]'),"
        "('work', 'dana@client.example', 'client.example', 40, 2, 'human', 300000, NULL, NULL, NULL)");
    // The unsubscribe decision is dated ten days back, while the same sender's newsletter rows
    // above run up to the present, so the store shows mail arriving after it.
    conn.run("INSERT INTO unsub_decisions(account, sender_addr, decision, decided_at) VALUES "
             "('home', 'news@shop.example', 'unsubscribe_opened', ?)",
             core::utc_text(core::unix_now() - 10 * 86400LL));
    // Triage decisions as classification leaves them: the rule that alerted,
    // or why not (one rule carries markup, which must stay text).
    conn.exec(
        "UPDATE messages SET decision = json_object('model', 'llama3.1:8b', 'fallback', json('false'), "
        "'model_host', 'localhost', 'model_local', json('true'), 'category', category, 'importance', importance, "
        "'needs_reply', json(CASE needs_reply WHEN 1 THEN 'true' ELSE 'false' END), 'min_importance', 4, "
        "'max_age_days', 7, 'alert', json(CASE WHEN importance >= 4 AND seen = 0 THEN 'true' ELSE 'false' END), "
        "'rule', CASE WHEN from_addr = 'x@evil.example' THEN 'keyword:<b>hello</b>' "
        "WHEN importance >= 4 THEN 'importance:' || importance END, "
        "'not_alerted', CASE WHEN from_addr = 'x@evil.example' THEN 'read' WHEN importance < 4 THEN 'below' "
        "WHEN seen = 1 THEN 'read' END)");
    // The privacy ledger of a month: the local model every day, Telegram most days.
    for (int day = 0; day < 30; ++day) {
        // The day key is the first ten characters of utc_text, stepping back from today (day 0) to
        // day 29.
        const std::string date = core::utc_text(core::unix_now() - day * 86400LL).substr(0, 10);
        // Model usage cycles by day: requests and messages are 6 + day%5. Day 7 gives 8 requests,
        // 10050 bytes sent, 2680 received, 2310 prompt and 315 completion tokens.
        conn.run("INSERT INTO ledger(day, service, host, local, requests, bytes_sent, bytes_received, prompt_tokens, "
                 "completion_tokens, messages) VALUES (?, 'model', 'localhost', 1, ?, ?, ?, ?, ?, ?)",
                 date, 6 + day % 5, 9000 + day * 150, 2400 + day * 40, 2100 + day * 30, 280 + day * 5, 6 + day % 5);
        // Telegram rows are skipped on days where day%3 == 2 (2, 5, ..., 29), so 20 of the 30 days
        // have one, with 2 or 3 requests alternating.
        if (day % 3 != 2)
            conn.run("INSERT INTO ledger(day, service, host, local, requests, bytes_sent, bytes_received) "
                     "VALUES (?, 'telegram', 'api.telegram.org', 0, ?, ?, ?)",
                     date, 2 + day % 2, 1800 + day * 20, 900);
    }
    // uid equals the number of messages inserted.
    std::cout << "seeded " << uid << " messages\n";
    return 0;
}
