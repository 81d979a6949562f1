#!/usr/bin/python3
"""SMTP server for Ostrel's sending tests (aiosmtpd 1.4).

Three listeners on one address, all requiring AUTH for one user:
implicit TLS, STARTTLS (required before anything else), and plain (the
local OAuth proxy's shape). Each accepted message is written to
OUT/<unique>.eml with a JSON sidecar OUT/<unique>.json (envelope sender,
recipients, authenticated user); both land by rename, the sidecar first,
so a reader that sees the .eml sees both whole.

Recipients whose local part is "refuse" are refused with 550.
"""
import argparse
import itertools
import json
import logging
import os
import signal
import ssl
import threading
import time
import warnings

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult

_counter = itertools.count(1)
_lock = threading.Lock()


class Handler:
    def __init__(self, out):
        self.out = out

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.split("@", 1)[0].lower() == "refuse":
            return "550 5.1.1 <%s>: recipient refused" % address
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        with _lock:
            name = "%020d-%06d" % (time.time_ns(), next(_counter))
        tmp = os.path.join(self.out, "tmp")
        side = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": list(envelope.rcpt_tos),
            "auth_user": session.auth_data if isinstance(session.auth_data, str) else None,
        }
        with open(os.path.join(tmp, name + ".json"), "w") as f:
            json.dump(side, f)
        with open(os.path.join(tmp, name + ".eml"), "wb") as f:
            f.write(envelope.original_content)
        os.rename(os.path.join(tmp, name + ".json"), os.path.join(self.out, name + ".json"))
        os.rename(os.path.join(tmp, name + ".eml"), os.path.join(self.out, name + ".eml"))
        return "250 2.0.0 queued as " + name


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--tls-port", type=int, required=True)
    p.add_argument("--starttls-port", type=int, required=True)
    p.add_argument("--plain-port", type=int, required=True)
    p.add_argument("--open-port", type=int, default=0)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--user", required=True)
    p.add_argument("--password", required=True)
    a = p.parse_args()
    # The plain and implicit-TLS listeners take AUTH without STARTTLS on purpose.
    warnings.filterwarnings("ignore", message="Requiring AUTH")
    logging.getLogger("mail.log").setLevel(logging.ERROR)
    os.makedirs(os.path.join(a.out, "tmp"), exist_ok=True)

    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(a.cert, a.key)

    # aiosmtpd 1.4 calls this with five arguments and needs handled=False,
    # or a refused login gets no reply at all.
    def authenticator(server, session, envelope, mechanism, auth_data):
        login = getattr(auth_data, "login", b"") or b""
        password = getattr(auth_data, "password", b"") or b""
        ok = login.decode("utf-8", "replace") == a.user and password.decode("utf-8", "replace") == a.password
        return AuthResult(success=ok, handled=False, auth_data=a.user if ok else None)

    common = dict(server_hostname="localhost", authenticator=authenticator, auth_required=True)
    handler = Handler(a.out)
    controllers = [
        # aiosmtpd does not count implicit TLS as TLS for AUTH.
        Controller(handler, hostname=a.host, port=a.tls_port, ssl_context=ctx, auth_require_tls=False, **common),
        Controller(handler, hostname=a.host, port=a.starttls_port, tls_context=ctx, require_starttls=True, **common),
        Controller(handler, hostname=a.host, port=a.plain_port, auth_require_tls=False, **common),
    ]
    if a.open_port:
        # A relay sink: no TLS, no AUTH offered (a relaying server would otherwise
        # pass AUTH= on MAIL FROM, which aiosmtpd refuses).
        controllers.append(Controller(handler, hostname=a.host, port=a.open_port, server_hostname="localhost"))
    for c in controllers:
        c.start()

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    while not stop.wait(1.0):
        pass
    for c in controllers:
        c.stop()


if __name__ == "__main__":
    main()
