#!/usr/bin/python3
"""Independent mail clients for the proxy's end-to-end tests.

Each command logs in through the proxy with Python's standard library client,
does a little work and prints one JSON object on standard output; a failure
prints {"error": "..."} and exits 1.
"""
import argparse
import base64
import email
import imaplib
import json
import os
import poplib
import smtplib
import socket
import sys
import threading
import time


def imap_session(a):
    m = imaplib.IMAP4(a.host, a.port, timeout=a.timeout)
    caps = list(m.capabilities)
    m.login(a.user, a.password)
    typ, data = m.select("INBOX", readonly=True)
    count = int(data[0])
    subjects = []
    if count:
        typ, data = m.fetch("1:*", "(BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
        for item in data:
            if isinstance(item, tuple):
                subjects.append(str(email.message_from_bytes(item[1]).get("Subject", "")))
    result = {"capabilities": caps, "count": count, "subjects": subjects}
    if a.hold_until:
        # Keep the session open until the file appears, then see whether it still works.
        open(a.hold_until + ".ready", "w").close()
        while not os.path.exists(a.hold_until):
            time.sleep(0.05)
        typ, data = m.noop()
        result["noop"] = typ
        typ, data = m.select("INBOX", readonly=True)
        result["count_after"] = int(data[0])
    m.logout()
    return result


def imap_many(a):
    results, lock = [], threading.Lock()

    def one(i):
        try:
            m = imaplib.IMAP4(a.host, a.port, timeout=a.timeout)
            m.login(a.user, a.password)
            typ, data = m.select("INBOX", readonly=True)
            typ, body = m.fetch("1", "(BODY.PEEK[])")
            size = len(body[0][1])
            m.logout()
            outcome = {"ok": True, "count": int(data[0]), "size": size}
        except Exception as e:  # noqa: BLE001 - reported to the test
            outcome = {"ok": False, "error": repr(e)}
        with lock:
            results.append(outcome)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(a.clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return {"results": results}


def pop_session(a):
    p = poplib.POP3(a.host, a.port, timeout=a.timeout)
    caps = sorted(p.capa().keys())
    if a.auth_plain:
        token = base64.b64encode(b"\0" + a.user.encode() + b"\0" + a.password.encode()).decode()
        p._shortcmd("AUTH PLAIN " + token)
    else:
        p.user(a.user)
        p.pass_(a.password)
    count, size = p.stat()
    subjects = []
    for i in range(1, count + 1):
        resp, lines, octets = p.retr(i)
        subjects.append(str(email.message_from_bytes(b"\r\n".join(lines)).get("Subject", "")))
    p.quit()
    return {"capabilities": caps, "count": count, "subjects": subjects}


def smtp_session(a):
    s = smtplib.SMTP(a.host, a.port, timeout=a.timeout, local_hostname="client.test")
    code, ehlo = s.ehlo()
    features = sorted(s.esmtp_features.keys())
    auth = s.esmtp_features.get("auth", "").strip()
    if a.auth_login:
        s.user, s.password = a.user, a.password
        s.auth("LOGIN", s.auth_login, initial_response_ok=False)
    else:
        s.login(a.user, a.password)
    message = (f"From: {a.user}\r\nTo: {a.to}\r\nSubject: {a.subject}\r\n"
               f"Message-ID: <{a.subject.replace(' ', '-')}@client.test>\r\n\r\nSent through the proxy.\r\n")
    refused = s.sendmail(a.user, [a.to], message)
    s.quit()
    return {"features": features, "auth": auth, "refused": refused}


def raw_session(a):
    """Sends the given lines (\\r\\n added) and collects everything until the peer closes or goes quiet."""
    sock = socket.create_connection((a.host, a.port), timeout=a.timeout)
    received = b""
    sock.settimeout(a.quiet)

    def drain():
        nonlocal received
        try:
            while True:
                chunk = sock.recv(65536)
                if not chunk:
                    return False
                received += chunk
        except socket.timeout:
            return True

    open_ = drain()
    for line in a.send:
        if not open_:
            break
        data = line.encode("utf-8", "surrogateescape").decode("unicode_escape").encode("latin-1")
        sock.sendall(data + b"\r\n")
        open_ = drain()
    if a.half_close and open_:
        sock.shutdown(socket.SHUT_WR)
        open_ = drain()
    sock.close()
    return {"received": received.decode("utf-8", "replace"), "closed_by_peer": not open_}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("command", choices=["imap", "imap-many", "pop", "smtp", "raw"])
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--user", default="")
    p.add_argument("--password", default="")
    p.add_argument("--timeout", type=float, default=60)
    p.add_argument("--hold-until", default="")
    p.add_argument("--clients", type=int, default=50)
    p.add_argument("--auth-plain", action="store_true")
    p.add_argument("--auth-login", action="store_true")
    p.add_argument("--to", default="bob@example.test")
    p.add_argument("--subject", default="hello")
    p.add_argument("--send", action="append", default=[])
    p.add_argument("--quiet", type=float, default=1.0)
    p.add_argument("--half-close", action="store_true")
    a = p.parse_args()
    run = {"imap": imap_session, "imap-many": imap_many, "pop": pop_session,
           "smtp": smtp_session, "raw": raw_session}[a.command]
    try:
        print(json.dumps(run(a)), flush=True)
    except Exception as e:  # noqa: BLE001 - reported to the test
        print(json.dumps({"error": f"{type(e).__name__}: {e}"}), flush=True)
        sys.exit(1)


if __name__ == "__main__":
    main()
