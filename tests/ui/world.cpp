// The world of the browser journeys: real mail servers and the model fake
// around a ROOT that `ostrel --serve` then runs on.
//
//   ostrel-ui-world <root> [--empty]
//
// Starts Dovecot (IMAP with implicit TLS on 127.0.0.1:993, the account's
// port), the SMTP peer (implicit TLS on 127.0.0.1:465, where Ostrel sends
// every non-proxy account's mail), the chat-completions fake and the Telegram
// Bot API fake; seeds the mailbox, writes ROOT/config and ROOT/.env, fills the
// store with the real sync and classifies the mail in the store. With
// --empty, ROOT stays a fresh install (only the dashboard's port is set, no
// account, no store) and the mailbox holds a little new mail, for the first
// run to set everything up from the browser; a user has already written to
// the bot. Then prints one JSON line (see the end of main) and serves until
// stdin closes. Ports 993 and 465 are fixed, so it runs only inside a private
// network namespace (unshare --net), which ostrel --serve and the browser share.
//
// Its control address lets the test read the servers' side:
//   GET  /sink                 what the SMTP peer received, in order
//   GET  /imap?folder=INBOX    doveadm's uid, flags and text of a folder (INBOX, Sent)
//   POST /llm/next             the model's answer to the next request (text body)
//   POST /llm/hold, /llm/release  model requests wait in between
//   GET  /telegram             the messages sent to the bot API: chat_id, text, parse_mode
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/env.h"
#include "core/fileio.h"
#include "core/paths.h"
#include "core/store.h"
#include "core/time.h"
#include "fakes/llm/fake_llm.h"
#include "fakes/telegram/fake_telegram.h"
#include "fernet.h"
#include "mail/fetch/fetch.h"
#include "peers/dovecot.h"
#include "peers/smtp_server.h"
#include "support.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace ostrel;

namespace {

constexpr const char* kUser = "alice";
constexpr const char* kPassword = "secret";
constexpr const char* kAccount = "work";
constexpr const char* kEmail = "alice@example.test";
constexpr std::int64_t kChatId = 4242;  // the user who wrote to the bot
// The model's JSON reply used as the default answer in --empty mode, so the first-run mail is
// classified through the fake model.
constexpr const char* kClassification =
    R"({"category":"client","importance":4,"needs_reply":true,"summary":"Robin asks to move the kick-off call to Monday."})";
// The default model answer in the full world; it is also returned to the caller as llm_default, so
// drafts can be compared against it.
constexpr const char* kDefaultAnswer =
    "Thanks for the update. I will look at it today and come back to you by tomorrow.";

// Only the loopback interface: a namespace of our own, where 993 and 465 collide with nothing.
bool in_private_network_namespace() {
    // Counts the interface rows of the network device table; if the file cannot be opened,
    // interfaces stays 0 and the check fails.
    std::ifstream dev("/proc/self/net/dev");
    std::string line;
    int interfaces = 0;
    bool loopback = false;
    while (std::getline(dev, line)) {
        const auto colon = line.find(':');
        // Rows without a colon are header lines, not interfaces.
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        // Interface names are padded with leading spaces, which must be removed before comparing
        // with "lo".
        name.erase(0, name.find_first_not_of(' '));
        ++interfaces;
        loopback = loopback || name == "lo";
    }
    // True only for exactly one interface, and that one loopback.
    return interfaces == 1 && loopback;
}

// A mail Date header in UTC via gmtime_r, always with a +0000 offset.
std::string date_header(long long unix_seconds) {
    const std::time_t t = unix_seconds;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
    return buf;
}

// The UTC date-time form used by iCalendar (YYYYMMDDTHHMMSSZ), for the invitation's DTSTAMP,
// DTSTART and DTEND.
std::string ics_time(long long unix_seconds) {
    const std::time_t t = unix_seconds;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

// Wraps the base64 text at 76 characters per line, each line ending in CRLF; 200 characters give
// lines of 76, 76 and 48.
std::string base64_lines(const std::string& bytes) {
    const std::string flat = fernet::b64_encode(bytes);
    std::string out;
    for (std::size_t i = 0; i < flat.size(); i += 76) out += flat.substr(i, 76) + "\r\n";
    return out;
}

// LF to CRLF, so the seeds can be written as plain C++ strings.
std::string crlf(const std::string& text) {
    // Turns each LF into CRLF, applied to the whole assembled message in raw_message.
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// The bytes of the seeded attachment: a PDF-looking head and every byte value,
// so a download that changes a single byte is caught.
std::string report_pdf() {
    // Roughly 2 KB: a PDF header, eight rounds of the 256 byte values (2048 bytes), and an EOF
    // trailer.
    std::string bytes = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n1 0 obj << /Type /Catalog >> endobj\n";
    for (int round = 0; round < 8; ++round)
        for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<char>(b));
    bytes += "\n%%EOF\n";
    return bytes;
}

// The invitation's meeting: 14:00 UTC the day after tomorrow.
long long event_at(long long now) {
    // Rounds now down to UTC midnight, adds two days and 14 hours: now = 100000 gives (1 + 2) *
    // 86400 + 50400 = 309600.
    return (now / 86400 + 2) * 86400 + 14 * 3600;
}

// One seeded message: how it is built, and how the classifier would have seen it.
struct Seed {
    std::string key{};  // the test's name for it
    // Only INBOX seeds receive a classification in classify(); Sent seeds stay as synced.
    std::string folder = "INBOX";
    // Hours before now for the Date header; fractional values are truncated to whole seconds.
    double age_hours = 1;
    std::string from_name{}, from_addr{};
    // The To header, the account address unless overridden (the Sent seeds set the recipient).
    std::string to = kEmail;
    std::string subject{};
    std::string content{};  // the MIME part below the headers: its own headers, a blank line, the body
    std::string extra_headers{};
    // Passed to the mailbox seed as the message's seen state.
    bool seen = false;
    // The classification written into the store (INBOX only).
    std::string category{};
    int importance = 0;
    int needs_reply = 0;
    std::string summary{};
    // Marks the row handled in the store after sync.
    bool handled = false;
    // When positive, the row is snoozed until now plus this many days.
    double snoozed_days = 0;
};

// A complete text part: its own headers, the blank line, then the body, declared 8bit so UTF-8
// text passes unencoded.
std::string plain(const std::string& body) {
    return "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\n\n" + body;
}

// The top headers end at MIME-Version plus extra_headers with no blank line, so the content's own
// Content-Type headers continue the header block and its blank line ends it. extra_headers must
// therefore end in a newline.
std::string raw_message(const Seed& s, long long now, const std::string& message_id) {
    // A display name is quoted in front of the address; without one, the bare address is used.
    std::string from = s.from_name.empty() ? s.from_addr : "\"" + s.from_name + "\" <" + s.from_addr + ">";
    std::string head = "From: " + from + "\nTo: " + s.to + "\nSubject: " + s.subject +
                       "\nDate: " + date_header(now - static_cast<long long>(s.age_hours * 3600)) +
                       "\nMessage-ID: " + message_id + "\nMIME-Version: 1.0\n" + s.extra_headers;
    return crlf(head + s.content);
}

// Builds the full mailbox: a three-message thread, rich and hostile messages, one message per
// queue-changing journey, a snoozed one, two unanswered Sent messages and a month of routine mail.
std::vector<Seed> seeds(long long now, const std::string& pdf) {
    std::vector<Seed> out;
    auto add = [&](Seed s) { out.push_back(std::move(s)); };

    // A conversation of three: Dana, my answer (Sent), Dana again.
    add({.key = "contract-1",
         .age_hours = 50,
         .from_name = "Dana Whitfield",
         .from_addr = "dana@client.example",
         .subject = "Contract renewal: signature needed by Friday",
         .content =
             plain("Hi Alice,\n\nattached is the renewed contract for next year. The rate goes up by 3%,\n"
                   "everything else stays as it is. Could you sign it before Friday?\n\nThanks,\nDana\n"),
         .seen = true,
         .category = "client",
         .importance = 5,
         .needs_reply = 1,
         .summary = "Dana sends the renewed contract and asks for your signature before Friday.",
         .handled = true});
    // Its In-Reply-To and References name the first message's fixed Message-ID from message_id_of,
    // which threads the three messages.
    add({.key = "contract-2",
         .folder = "Sent",
         .age_hours = 30,
         .from_name = "Alice Archer",
         .from_addr = kEmail,
         .to = "\"Dana Whitfield\" <dana@client.example>",
         .subject = "Re: Contract renewal: signature needed by Friday",
         .content =
             plain("Hi Dana,\n\nthanks. Is the 3% fixed for the whole year, or only for the first half?\n\n"
                   "Alice\n"),
         .extra_headers =
             "In-Reply-To: <contract-1@client.example>\nReferences: <contract-1@client.example>\n",
         .seen = true});
    // References lists both earlier Message-IDs, so the reply joins the same thread.
    add({.key = "contract-3",
         .age_hours = 3,
         .from_name = "Dana Whitfield",
         .from_addr = "dana@client.example",
         .subject = "Re: Contract renewal: signature needed by Friday",
         .content =
             plain("Hi Alice,\n\nfixed for the whole year, yes. I still need the signed copy by Friday\n"
                   "so legal can file it before the month ends.\n\nDana\n"),
         .extra_headers = "In-Reply-To: <contract-2@example.test>\n"
                          "References: <contract-1@client.example> <contract-2@example.test>\n",
         .category = "client",
         .importance = 5,
         .needs_reply = 1,
         .summary =
             "Dana confirms the new rate is fixed for the year and still needs the signed copy by Friday."});

    // The attachment is the same pdf bytes later written to ROOT/seed/q2-report.pdf, so a download
    // can be compared byte for byte.
    add({.key = "report",
         .age_hours = 6,
         .from_name = "Lee Park",
         .from_addr = "lee@work.example",
         .subject = "Q2 report for review",
         .content =
             "Content-Type: multipart/mixed; boundary=\"b-report\"\n\n--b-report\n" +
             plain("Hi Alice,\n\nthe Q2 report is attached. Comments by Thursday would be great.\n\nLee\n") +
             "\n--b-report\nContent-Type: application/pdf; name=\"q2-report.pdf\"\n"
             "Content-Disposition: attachment; filename=\"q2-report.pdf\"\n"
             "Content-Transfer-Encoding: base64\n\n" +
             base64_lines(pdf) + "--b-report--\n",
         .category = "personal",
         .importance = 4,
         .needs_reply = 1,
         .summary = "Lee attached the Q2 report and wants comments by Thursday."});
    add({.key = "budget",
         .age_hours = 15,
         .from_name = "Chris Moreau",
         .from_addr = "chris@work.example",
         .subject = "Budget numbers for next quarter",
         .content = plain("Alice,\n\ncan you send me your team's budget numbers for next quarter?\n"
                          "A spreadsheet is fine.\n\nChris\n"),
         .category = "personal",
         .importance = 4,
         .needs_reply = 1,
         .summary = "Chris asks for your team's budget numbers for next quarter."});
    // HTML with a one-pixel remote image, a link and a script, for checking how HTML bodies are
    // displayed.
    add({.key = "shipped",
         .age_hours = 9,
         .from_name = "Harbor Outfitters",
         .from_addr = "orders@shop.example",
         .subject = "Your order #5521 has shipped",
         .content = "Content-Type: text/html; charset=utf-8\n\n"
                    "<html><body><h1>Good news!</h1><p>Your order <b>#5521</b> is on its way.</p>"
                    "<img src=\"http://tracker.shop.example/open.gif?u=alice\" width=\"1\" height=\"1\">"
                    "<p><a href=\"https://shop.example/track/5521\">Track your parcel</a></p>"
                    "<script>document.location='http://tracker.shop.example/'</script></body></html>\n",
         .category = "transactional",
         .importance = 3,
         .summary = "Your order #5521 has shipped; a tracking link is included."});
    // A plain-text body carrying markup, a javascript: link and a plain https address.
    add({.key = "hostile",
         .age_hours = 12,
         .from_name = "IT Service Desk",
         .from_addr = "it-desk@evil.example",
         .subject = "Security notice: verify your mailbox",
         .content = plain("Dear user,\n\nyour mailbox must be verified. <script>alert('owned')</script>\n"
                          "<img src=\"http://tracker.evil.example/pixel.png?u=alice\">\n"
                          "Click <a href=\"javascript:alert(document.cookie)\">here</a> or paste "
                          "javascript:alert(1) into the address bar.\n"
                          "Real help: https://help.example.org/mailbox\n"),
         .category = "other",
         .importance = 3,
         .summary = "A message claiming your mailbox must be verified; it looks like phishing."});
    add({.key = "dinner",
         .age_hours = 20,
         .from_name = "Sam Ortiz",
         .from_addr = "sam@example.org",
         .subject = "Dinner on Saturday?",
         .content = plain("Hey Alice,\n\nwe are cooking on Saturday. Would 7 pm work for you?\n"
                          "Bring nothing but yourself.\n\nSam\n"),
         .category = "personal",
         .importance = 3,
         .needs_reply = 1,
         .summary = "Sam invites you to dinner on Saturday and asks whether 7 pm works."});
    add({.key = "invoice-overdue",
         .age_hours = 26,
         .from_name = "Billing",
         .from_addr = "billing@vendor.example",
         .subject = "Invoice 4471 is overdue",
         .content = plain("Invoice 4471 over 1,250.00 EUR was due two weeks ago. Please pay it soon.\n"),
         .category = "transactional",
         .importance = 4,
         .summary = "The vendor reminds you that invoice 4471 is two weeks overdue."});
    add({.key = "invoice-paid",
         .age_hours = 80,
         .from_name = "Billing",
         .from_addr = "billing@vendor.example",
         .subject = "Invoice 4480: payment received",
         .content = plain("We received your payment for invoice 4480. Thank you.\n"),
         .seen = true,
         .category = "transactional",
         .importance = 2,
         .summary = "The vendor confirms that invoice 4480 was paid in full."});
    // DTSTART and DTEND come from event_at(now); the ready JSON's event_month is derived from the
    // same value.
    add({.key = "invite",
         .age_hours = 18,
         .from_name = "Morgan Lee",
         .from_addr = "morgan@work.example",
         .subject = "Invitation: Design review",
         .content = "Content-Type: multipart/mixed; boundary=\"b-invite\"\n\n--b-invite\n" +
                    plain("You are invited to the design review of the new onboarding flow.\n") +
                    "\n--b-invite\nContent-Type: text/calendar; charset=utf-8; method=REQUEST\n\n"
                    "BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//Ostrel tests//EN\nMETHOD:REQUEST\nBEGIN:VEVENT\n"
                    "UID:design-review@work.example\nDTSTAMP:" +
                    ics_time(now) + "\nDTSTART:" + ics_time(event_at(now)) +
                    "\nDTEND:" + ics_time(event_at(now) + 3600) +
                    "\nSUMMARY:Design review\nLOCATION:Room 4.12\n"
                    "ORGANIZER;CN=Morgan Lee:mailto:morgan@work.example\nEND:VEVENT\nEND:VCALENDAR\n"
                    "--b-invite--\n",
         .category = "personal",
         .importance = 3,
         .summary = "Morgan invites you to the design review of the new onboarding flow."});
    // One each for the journeys that change the queue, so they never meet.
    const struct {
        const char* key;
        double age;
        const char* name;
        const char* addr;
        const char* subject;
        const char* summary;
        int reply;
    } simple[] = {
        {"room", 28, "Facilities", "facilities@work.example", "Room booking for Tuesday",
         "Facilities confirm the meeting room for Tuesday morning.", 0},
        {"maintenance", 32, "Ops", "ops@work.example", "Build server maintenance window",
         "The build server will be down on Sunday from 06:00 to 09:00.", 0},
        {"talk", 36, "Conference Team", "program@conf.example", "Your talk was accepted",
         "Your conference talk was accepted; confirm your slot within a week.", 1},
        {"offsite", 40, "Priya Nair", "priya@work.example", "Team offsite: pick a date",
         "Priya asks everyone to pick a date for the team offsite.", 1},
        {"badge", 44, "Security Office", "security@work.example", "Badge photo needed",
         "The security office needs a new photo for your badge.", 0},
        {"parking", 46, "Facilities", "facilities@work.example", "Parking permit expires soon",
         "Your parking permit expires at the end of the month.", 0},
        {"photos", 60, "Alex Kim", "alex@example.org", "Photos from the trip",
         "Alex asks you to send your photos from the trip.", 1},
    };
    // Each entry becomes its own INBOX message with importance 3 and a body of the summary plus a
    // signature.
    for (const auto& m : simple)
        add({.key = m.key,
             .age_hours = m.age,
             .from_name = m.name,
             .from_addr = m.addr,
             .subject = m.subject,
             .content = plain(std::string(m.summary) + "\n\n-- \n" + m.name + "\n"),
             .category = "personal",
             .importance = 3,
             .needs_reply = m.reply,
             .summary = m.summary});
    // Unseen and unhandled, but snoozed for two days by classify().
    add({.key = "passport",
         .age_hours = 70,
         .from_name = "City Office",
         .from_addr = "appointments@city.example",
         .subject = "Passport renewal appointment",
         .content = plain("Your appointment to renew your passport is confirmed.\n"),
         .category = "personal",
         .importance = 4,
         .summary = "Your passport renewal appointment is confirmed.",
         .snoozed_days = 2});

    // Sent mail nobody answered: the waiting list.
    add({.key = "proposal",
         .folder = "Sent",
         .age_hours = 5 * 24,
         .from_name = "Alice Archer",
         .from_addr = kEmail,
         .to = "\"Jordan Blake\" <jordan@agency.example>",
         .subject = "Proposal for the spring campaign",
         .content = plain("Hi Jordan,\n\nhere is our proposal. Let me know what you think.\n\nAlice\n"),
         .seen = true});
    // Nine days old with no reply in the mailbox, unlike the five-day proposal.
    add({.key = "lease",
         .folder = "Sent",
         .age_hours = 9 * 24,
         .from_name = "Alice Archer",
         .from_addr = kEmail,
         .to = "landlord@example.org",
         .subject = "Question about the lease renewal",
         .content = plain("Hello,\n\ncould you tell me the terms of the lease renewal?\n\nAlice\n"),
         .seen = true});

    // A month of everyday mail behind the chart and the counters.
    const struct {
        const char* name;
        const char* addr;
        const char* subject;
        const char* category;
        int importance;
    } routine[] = {
        {"Harbor Outfitters", "news@shop.example", "This week's picks", "newsletter", 1},
        {"Bank", "noreply@bank.example", "New sign-in to your account", "notification", 2},
        {"Transit", "tickets@transit.example", "Your monthly ticket receipt", "transactional", 2},
        {"Sam Ortiz", "sam@example.org", "Photos from last weekend", "personal", 2},
        {"Dana Whitfield", "dana@client.example", "Meeting notes", "client", 3},
        {"Dev Weekly", "digest@devweekly.example", "Dev Weekly: issue", "newsletter", 1},
    };
    // Running count of routine messages, used to keep their keys and subjects unique.
    int n = 0;
    for (int day = 1; day <= 27; ++day)
        for (std::size_t i = 0; i < std::size(routine); ++i) {
            // Skips when (day*13 + i*7) % 10 falls below (day%4)*2. On day 1 the threshold is 2,
            // so i = 1 (20 → 0) and i = 4 (41 → 1) are dropped; on days divisible by 4 nothing is
            // dropped.
            if ((day * 13 + static_cast<int>(i) * 7) % 10 < (day % 4) * 2)
                continue;  // days of different sizes
            const auto& r = routine[i];
            ++n;
            // The extra i hours keep the six routine messages of one day at distinct times.
            add({.key = "routine-" + std::to_string(n),
                 .age_hours = day * 24.0 + static_cast<double>(i),
                 .from_name = r.name,
                 .from_addr = r.addr,
                 .subject = std::string(r.subject) + " " + std::to_string(n),
                 .content = plain(std::string(r.subject) + ".\n"),
                 .seen = true,
                 .category = r.category,
                 .importance = r.importance,
                 .summary = std::string(r.subject) + ".",
                 .handled = true});
        }
    return out;
}

// The new mail that a first poll finds in the freshly added mailbox.
std::vector<Seed> first_run_seeds() {
    // One unseen message without classification fields; the fake model classifies it at runtime.
    return {{.key = "kickoff",
             .age_hours = 2,
             .from_name = "Robin Hale",
             .from_addr = "robin@client.example",
             .subject = "Kick-off call: can we move it to Monday?",
             .content = plain("Hi Alice,\n\nsomething came up on Friday. Could we move the kick-off call to Monday "
                              "at 10:00?\n\nRobin\n")}};
}

// The first two IDs are fixed because the thread's headers name them; every other ID is derived
// from the key, so keys must be unique.
std::string message_id_of(const Seed& s) {
    if (s.key == "contract-1") return "<contract-1@client.example>";
    if (s.key == "contract-2") return "<contract-2@example.test>";
    return "<" + s.key + "@ui.ostrel.test>";
}

// A fresh install: the dashboard's port and nothing else.
void write_empty_config(const fs::path& root, std::uint16_t dashboard_port) {
    // Only settings.yaml, with the dashboard port: no accounts, model settings or .env.
    fs::create_directories(root / "config");
    core::write_file_atomic(root / "config/settings.yaml",
                            "dashboard:\n  host: 127.0.0.1\n  port: " + std::to_string(dashboard_port) + "\n");
}

void write_config(const fs::path& root, std::uint16_t dashboard_port, const std::string& llm_url) {
    fs::create_directories(root / "config");
    // The model's base URL points at the fake, under the model name "world-model".
    core::write_file_atomic(root / "config/settings.yaml",
                            "dashboard:\n  host: 127.0.0.1\n  port: " + std::to_string(dashboard_port) +
                                "\nllm:\n  base_url: " + llm_url +
                                "\n  model: world-model\n  timeout_s: 30\n");
    // The account uses port 993 and kUser, matching the mail server started in main.
    core::write_file_atomic(root / "config/accounts.yaml",
                            std::string("accounts:\n  - name: ") + kAccount +
                                "\n    display: Work\n    email: " + kEmail +
                                "\n    host: 127.0.0.1\n    port: 993\n    username: " + kUser + "\n");
    // The account password goes into ROOT/.env, which main reads through core::load_env after the
    // paths are set.
    core::write_file_atomic(root / ".env", std::string("QUENBY_PW_WORK=") + kPassword + "\n");
}

// The classification the model would have written, straight into the store.
void classify(sql::Db& conn, const std::vector<Seed>& all) {
    // One timestamp shared by every update, so all rows carry the same summarized_at and
    // handled_at.
    const std::string now = core::utcnow();
    for (const Seed& s : all) {
        if (s.folder != "INBOX") continue;
        // Rows are matched by INBOX and Message-ID, so this must run after the sync has stored
        // them.
        conn.run(
            "UPDATE messages SET category = ?, importance = ?, needs_reply = ?, summary = ?, summarized_at = "
            "? "
            "WHERE folder = 'INBOX' AND message_id = ?",
            s.category, s.importance, s.needs_reply, s.summary, now, message_id_of(s));
        if (s.handled)
            conn.run("UPDATE messages SET handled_at = ? WHERE folder = 'INBOX' AND message_id = ?", now,
                     message_id_of(s));
        // Two days gives a snooze end 172800 seconds from now.
        if (s.snoozed_days > 0)
            conn.run("UPDATE messages SET snoozed_until = ? WHERE folder = 'INBOX' AND message_id = ?",
                     core::utc_text(core::unix_now() + static_cast<long long>(s.snoozed_days * 86400)),
                     message_id_of(s));
    }
    // Marks the contract sender as VIP.
    conn.run(
        "INSERT INTO sender_prefs(sender_addr, pref, created_at) VALUES ('dana@client.example', 'vip', ?)",
        now);
    // A saved view searching "invoice" across all accounts and categories (empty strings).
    conn.run(
        "INSERT INTO saved_views(name, query, account, category, created_at) VALUES ('Invoices', 'invoice', "
        "'', "
        "'', ?)",
        now);
}

}  // namespace

int main(int argc, char** argv) {
    // Three arguments count only with exactly "--empty" second; any other third argument falls
    // through to the usage message.
    const bool empty = argc == 3 && std::string(argv[2]) == "--empty";
    if (argc != 2 && !empty) {
        std::cerr << "usage: ostrel-ui-world <root> [--empty]\n";
        return 2;
    }
    // Checked before any server binds the fixed ports.
    if (!in_private_network_namespace()) {
        std::cerr << "ostrel-ui-world needs ports 993 and 465: run it inside `unshare --net` "
                     "(root) with the loopback interface up\n";
        return 2;
    }
    // Standard output carries the one JSON line; Ostrel's log lines go to standard error.
    std::FILE* ready_out = ::fdopen(::dup(STDOUT_FILENO), "w");
    if (!ready_out || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return 1;
    try {
        // Absolute, so the paths in the ready JSON work from any working folder.
        const fs::path root = fs::absolute(argv[1]);
        const long long now = core::unix_now();
        const std::string pdf = report_pdf();

        testpeers::DovecotOptions options;
        options.users = {{kUser, kPassword}};
        options.tls_port = 993;
        // The mail server's TLS port is 993, matching the port written into accounts.yaml.
        testpeers::Dovecot dovecot(options);
        // The SMTP peer takes the same user and password as the mailbox, on fixed port 465.
        testpeers::SmtpServer smtp(kUser, kPassword, 465);
        testfakes::FakeLlm llm;
        // Full mode answers drafts with kDefaultAnswer; empty mode answers with the classification
        // JSON.
        llm.set_default(testfakes::LlmBehavior::answer(empty ? kClassification : kDefaultAnswer));
        testfakes::FakeTelegram telegram;
        // In empty mode the bot already has a message from kChatId, so the setup can find the
        // chat.
        if (empty) telegram.push_message(kChatId, "alice_tg", "hello bot");

        const std::vector<Seed> all = empty ? first_run_seeds() : seeds(now, pdf);
        json keys = json::object();
        // Each folder is seeded in one batch, and every seed's key is recorded with its
        // Message-ID, subject and folder for the ready JSON.
        for (const char* folder : {"INBOX", "Sent"}) {
            std::vector<testpeers::SeedMessage> batch;
            for (const Seed& s : all)
                if (s.folder == folder) {
                    batch.push_back({raw_message(s, now, message_id_of(s)), s.seen});
                    keys[s.key] = {
                        {"message_id", message_id_of(s)}, {"subject", s.subject}, {"folder", s.folder}};
                }
            dovecot.seed(kUser, folder, batch);
        }

        // Ostrel trusts both test certificates through SSL_CERT_FILE, as a user's system store would.
        const fs::path bundle = root / "test-ca.pem";
        // Both test CAs in one bundle, exported through SSL_CERT_FILE before the sync so this
        // process's own TLS connections verify too; its path is also reported for ostrel --serve.
        core::write_file_atomic(
            bundle, core::read_file_text(dovecot.ca_file()) + core::read_file_text(smtp.ca_file()));
        ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
        fs::create_directories(root / "seed");
        core::write_file_atomic(root / "seed/q2-report.pdf", pdf);

        // Only the dashboard port is chosen at runtime.
        const std::uint16_t dashboard_port = testsupport::free_loopback_ports(1).front();
        if (empty)
            write_empty_config(root, dashboard_port);
        else
            write_config(root, dashboard_port, llm.base_url());
        // Runs after the config files exist, so the account and .env written above are what load.
        core::init_paths_at(root);
        core::load_env();
        if (!empty) {
            auto conn = core::db();
            auto account = core::find_account(kAccount);
            if (!account) throw std::runtime_error("the account is not configured");
            // The real sync, over TLS against Dovecot: INBOX and Sent.
            const int inbox = ostrel::fetch::fetch_account(conn, *account);
            // fetch_account's return is compared with the INBOX seed count, and the table total
            // with all seeds (INBOX plus Sent). Any difference throws, exiting with status 1
            // before the ready line.
            const auto expected =
                std::count_if(all.begin(), all.end(), [](const Seed& s) { return s.folder == "INBOX"; });
            const auto stored = conn.query_int("SELECT COUNT(*) FROM messages").value_or(0);
            if (inbox != expected || stored != static_cast<long long>(all.size()))
                throw std::runtime_error("the sync stored " + std::to_string(stored) + " messages (" +
                                         std::to_string(inbox) + " in INBOX) of " +
                                         std::to_string(all.size()));
            // Classification needs the synced rows, so it must follow the sync.
            classify(conn, all);
            // Adds the store id to each key, or 0 when no row matches; empty mode adds no ids.
            for (const Seed& s : all)
                keys[s.key]["id"] =
                    conn.query_int("SELECT id FROM messages WHERE folder = ? AND message_id = ?", s.folder,
                                   message_id_of(s))
                        .value_or(0);
        }

        httplib::Server control;
        control.Get("/sink", [&](const httplib::Request&, httplib::Response& res) {
            json out = json::array();
            // Each received message in arrival order: envelope sender, recipients and raw text.
            for (const auto& m : smtp.messages())
                out.push_back({{"mail_from", m.mail_from}, {"rcpt_tos", m.rcpt_tos}, {"raw", m.raw}});
            res.set_content(out.dump(), "application/json");
        });
        control.Get("/imap", [&](const httplib::Request& req, httplib::Response& res) {
            const std::string folder = req.get_param_value("folder");
            // Only the two seeded folders are accepted; anything else returns 400 with no body.
            if (folder != "INBOX" && folder != "Sent") {
                res.status = 400;
                return;
            }
            // The mail server's admin tool output is returned unchanged as JSON: uid, flags and
            // text of every message.
            res.set_content(dovecot.doveadm({"-f", "json", "fetch", "-u", kUser, "uid flags text", "mailbox",
                                             folder, "all"}),
                            "application/json");
        });
        control.Post("/llm/next", [&](const httplib::Request& req, httplib::Response& res) {
            // Queues the request body as the answer to one upcoming model request.
            llm.push(testfakes::LlmBehavior::answer(req.body));
            res.set_content("{}", "application/json");
        });
        // Model requests wait between hold and release, so a job can be watched mid-run.
        control.Post("/llm/hold", [&](const httplib::Request&, httplib::Response& res) {
            llm.hold(true);
            res.set_content("{}", "application/json");
        });
        control.Post("/llm/release", [&](const httplib::Request&, httplib::Response& res) {
            llm.hold(false);
            res.set_content("{}", "application/json");
        });
        control.Get("/telegram", [&](const httplib::Request&, httplib::Response& res) {
            json out = json::array();
            // Only sendMessage calls, each with chat_id, text and parse_mode, missing ones as
            // empty strings.
            for (const auto& r : telegram.requests("sendMessage"))
                out.push_back({{"chat_id", r.param("chat_id").value_or("")},
                               {"text", r.param("text").value_or("")},
                               {"parse_mode", r.param("parse_mode").value_or("")}});
            res.set_content(out.dump(), "application/json");
        });
        // Any free port on loopback; zero or less means binding failed, which throws.
        const int control_port = control.bind_to_any_port("127.0.0.1");
        if (control_port <= 0) throw std::runtime_error("the control address cannot be bound");
        // Bound and listening already: requests wait in the backlog until the loop runs.
        std::thread serving([&] { control.listen_after_bind(); });

        // The single line the caller parses. now_ms is the seeding time in milliseconds, and
        // event_month is the first seven characters of the invitation's utc_text.
        json ready = {
            {"root", root.string()},
            {"dashboard", "http://127.0.0.1:" + std::to_string(dashboard_port)},
            {"control", "http://127.0.0.1:" + std::to_string(control_port)},
            {"ssl_cert_file", bundle.string()},
            {"telegram", telegram.base_url()},
            {"llm", llm.base_url()},
            {"chat_id", kChatId},
            {"mailbox", {{"email", kEmail}, {"host", "127.0.0.1"}, {"port", 993}, {"username", kUser},
                         {"password", kPassword}}},
            {"now_ms", now * 1000},
            {"event_month", core::utc_text(event_at(now)).substr(0, 7)},
            {"attachment", {{"name", "q2-report.pdf"}, {"path", (root / "seed/q2-report.pdf").string()}}},
            {"llm_default", kDefaultAnswer},
            {"messages", keys},
        };
        // Written to the saved original stdout and closed at once, so the line is flushed without
        // waiting for exit.
        std::fputs((ready.dump() + "\n").c_str(), ready_out);
        std::fclose(ready_out);

        // Until the test closes our stdin (or ends).
        std::string line;
        // Blocks until stdin reaches end of file; the lines read are ignored.
        while (std::getline(std::cin, line)) {
        }
        // Stops the control loop before joining its thread, then the servers shut down as main's
        // objects go out of scope.
        control.stop();
        serving.join();
        return 0;
    } catch (const std::exception& e) {
        // Any failure during setup or sync reports here and exits 1, with no ready line printed.
        std::cerr << "ostrel-ui-world: " << e.what() << "\n";
        return 1;
    }
}
