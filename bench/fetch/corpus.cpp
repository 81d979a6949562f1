#include "corpus.h"

#include <fmt/format.h>

#include <random>

namespace benchcorpus {
namespace {

const char* kWords[] = {"meeting", "invoice", "project", "update", "weekly", "report", "budget", "team",
                        "review", "schedule", "client", "delivery", "thanks", "please", "attached", "question",
                        "Grüße", "café", "déjà", "naïve", "résumé", "offer", "sale", "newsletter"};

std::string words(std::mt19937& rng, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
        if (i) s += (i % 14 == 0) ? ".\r\n" : " ";
        s += kWords[rng() % std::size(kWords)];
    }
    return s;
}

std::string b64_block(std::mt19937& rng, std::size_t bytes) {
    static const char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s;
    for (std::size_t i = 0; i < bytes * 4 / 3; ++i) {
        s += a[rng() % 64];
        if (i % 76 == 75) s += "\r\n";
    }
    return s + "\r\n";
}

std::string headers(int i, std::mt19937&, const std::string& subject, const std::string& from,
                    const std::string& content_type) {
    return fmt::format(
        "Return-Path: <{1}>\r\nReceived: from mx{0}.example.net (mx{0}.example.net [192.0.2.{2}])\r\n\tby mail.example.test"
        " with ESMTPS id {0}; Mon, 1 Jan 2024 10:00:00 +0000\r\nMessage-ID: <bench-{0}@example.net>\r\n"
        "Date: Mon, {3} Jan 2024 {4:02}:{5:02}:00 +0100\r\nFrom: {1}\r\nTo: Me <me@example.test>\r\nSubject: {6}\r\n"
        "MIME-Version: 1.0\r\n{7}{8}\r\n",
        i, from, i % 250, 1 + i % 28, i % 24, i % 60, subject,
        i % 5 == 0 ? "List-Unsubscribe: <https://news.example.net/u/" + std::to_string(i) + ">\r\n" : "",
        content_type);
}

}  // namespace

std::string message(int i) {
    std::mt19937 rng(static_cast<unsigned>(i) * 2654435761u);
    std::string from = fmt::format("\"Sender {0}\" <sender{0}@domain{1}.example.net>", i % 400, i % 37);
    switch (i % 6) {
        case 0:  // short personal mail
            return headers(i, rng, "Re: " + words(rng, 5), from, "Content-Type: text/plain; charset=utf-8\r\n") +
                   words(rng, 80 + rng() % 200) + "\r\n";
        case 1: {  // HTML newsletter with styles and an inline image
            std::string html = "<html><head><style>body{font-family:Arial}td{padding:4px}</style></head><body><table>";
            for (int k = 0; k < 40; ++k) html += "<tr><td><a href=\"https://example.net/p/" + std::to_string(k) + "\">" + words(rng, 12) + "</a></td></tr>\r\n";
            html += "<img src=\"data:image/png;base64," + b64_block(rng, 3000) + "\"></table></body></html>";
            return headers(i, rng, "=?utf-8?B?V2Vla2x5IG5ld3NsZXR0ZXIg4pyT?= " + std::to_string(i), from,
                           "Content-Type: text/html; charset=utf-8\r\n") + html + "\r\n";
        }
        case 2: {  // multipart/alternative notification
            std::string text = words(rng, 60);
            return headers(i, rng, "Your order " + std::to_string(i) + " has shipped", from,
                           "Content-Type: multipart/alternative; boundary=alt\r\n") +
                   "--alt\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + text + "\r\n--alt\r\n"
                   "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n<p>" +
                   text + "</p>\r\n--alt--\r\n";
        }
        case 3:  // mail with a PDF attachment (larger than the partial fetch)
            return headers(i, rng, "Invoice " + std::to_string(i), from, "Content-Type: multipart/mixed; boundary=mix\r\n") +
                   "--mix\r\nContent-Type: text/plain\r\n\r\n" + words(rng, 40) + "\r\n--mix\r\n"
                   "Content-Type: application/pdf; name=\"invoice-" + std::to_string(i) + ".pdf\"\r\n"
                   "Content-Disposition: attachment; filename=\"invoice-" + std::to_string(i) + ".pdf\"\r\n"
                   "Content-Transfer-Encoding: base64\r\n\r\n" + b64_block(rng, 20000 + rng() % 40000) + "--mix--\r\n";
        case 4:  // latin-1 quoted-printable
            return headers(i, rng, "=?ISO-8859-1?Q?R=E9union_d=E9j=E0?= " + std::to_string(i), from,
                           "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n") +
                   "Bonjour,=0D=0Ala r=E9union est d=E9plac=E9e. " + words(rng, 50) + "\r\n";
        default:  // calendar invitation
            return headers(i, rng, "Invitation: " + words(rng, 3), from, "Content-Type: multipart/mixed; boundary=cal\r\n") +
                   "--cal\r\nContent-Type: text/plain\r\n\r\nYou are invited.\r\n--cal\r\nContent-Type: text/calendar; method=REQUEST\r\n\r\n"
                   "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:ev-" + std::to_string(i) + "@example.net\r\nSUMMARY:" + words(rng, 4) +
                   "\r\nDTSTART:20240105T093000Z\r\nDTEND:20240105T103000Z\r\nLOCATION:Room " + std::to_string(i % 9) +
                   "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n--cal--\r\n";
    }
}

}  // namespace benchcorpus
