#!/usr/bin/python3
"""The local provider works the way the client will use it.

Run inside the namespace:
    sandbox/with-provider -- python3 tests/integration/provider/provider_test.py

Talks to the real Dovecot, Postfix and admission server over TLS, trusting
only the per-run CA, and steers the webmail through the control interface.
"""

import base64
import email
import email.policy
import http.client
import imaplib
import json
import os
import re
import secrets
import smtplib
import socket
import ssl
import subprocess
import sys
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
SANDBOX = os.path.join(ROOT, "sandbox")
sys.path.insert(0, SANDBOX)

from control import Control, ControlError  # noqa: E402

CA = "/run/vostel-sandbox/ca.pem"
WEBMAIL = "webmail.vostel.test"
MAIL = "mail.vostel.test"
PATH = "/vo/inbox/"
SESSION = "__Secure-vostel_mail"
AUTH = "__Secure-vostel_mail_auth"
ALICE, BOB, CAROL = "alice@vostel.test", "bob@vostel.test", "carol@vostel.test"


def require_env():
    for name in ("VOSTEL_SANDBOX_DIR", "VOSTEL_SANDBOX_CA", "VOSTEL_SANDBOX_CERT", "VOSTEL_SANDBOX_KEY",
                 "VOSTEL_SANDBOX_USERS", "VOSTEL_SANDBOX_CONTROL"):
        if not os.environ.get(name):
            sys.exit("%s is not set: run this test inside sandbox/with-provider" % name)


def trusted():
    """A context that trusts the sandbox CA and nothing else."""
    return ssl.create_default_context(cafile=CA)


def passwords():
    with open(os.environ["VOSTEL_SANDBOX_USERS"]) as f:
        return {u["email"]: u["password"] for u in json.load(f)}


def imap(user, password=None, ctx=None):
    m = imaplib.IMAP4_SSL(MAIL, 993, ssl_context=ctx or trusted(), timeout=20)
    m.login(user, password if password is not None else passwords()[user])
    return m


def list_folders(m):
    typ, data = m.list('""', "*")
    assert typ == "OK", data
    out = {}
    for line in data:
        mt = re.match(rb'\((.*?)\) "(.)" (.*)$', line)
        name = mt.group(3).decode()
        if name.startswith('"'):
            name = name[1:-1]
        out[name] = set(mt.group(1).decode().split())
    return out


def search(m, *criteria):
    typ, data = m.uid("SEARCH", *criteria)
    assert typ == "OK", data
    return [int(x) for x in data[0].split()]


def quoted(text):
    return '"%s"' % text.replace("\\", "\\\\").replace('"', '\\"')


def search_utf8(m, key, text):
    # Non-ASCII search text must travel as a literal.
    m.literal = text.encode("utf-8")
    return search(m, "CHARSET", "UTF-8", key)


def wait_for(pred, timeout=10.0, step=0.1):
    deadline = time.time() + timeout
    while True:
        v = pred()
        if v or time.time() > deadline:
            return v
        time.sleep(step)


def message(frm, to, subject, body="Hello.\n", extra=""):
    return ("From: %s\r\nTo: %s\r\nSubject: %s\r\nDate: %s\r\nMessage-ID: <%s@vostel.test>\r\n%s"
            "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n%s"
            % (frm, to, subject, email.utils.formatdate(), secrets.token_hex(8), extra,
               body.replace("\n", "\r\n"))).encode("utf-8")


# ---------------------------------------------------------------------------
# Webmail helpers (raw http.client so every header can be inspected)

class Reply:
    def __init__(self, resp, body, elapsed_head):
        self.status = resp.status
        self.headers = resp.getheaders()
        self.body = body
        self.elapsed_head = elapsed_head
        self.ctype = resp.getheader("Content-Type", "")

    def json(self):
        assert self.ctype.split(";")[0].strip() == "application/json", self.ctype
        return json.loads(self.body)

    def set_cookies(self):
        out = {}
        for k, v in self.headers:
            if k.lower() == "set-cookie":
                name, _, rest = v.partition("=")
                value, *attrs = [p.strip() for p in rest.split(";")]
                parsed = {}
                for a in attrs:
                    ak, _, av = a.partition("=")
                    parsed[ak.lower()] = av if _ else True
                out[name] = (value, parsed)
        return out


class Browser:
    """Minimal cookie-keeping client for the four endpoints."""

    def __init__(self, ctx=None):
        self.ctx = ctx or trusted()
        self.cookies = {}

    def request(self, task, action, form=None, cookies=None, keep=True):
        conn = http.client.HTTPSConnection(WEBMAIL, 443, context=self.ctx, timeout=30)
        url = PATH + "?" + urllib.parse.urlencode([("_task", task), ("_action", action)])
        headers = {"Accept": "application/json", "Cache-Control": "no-store"}
        jar = self.cookies if cookies is None else cookies
        if jar:
            headers["Cookie"] = "; ".join("%s=%s" % kv for kv in jar.items())
        body = None
        if form is not None:
            body = urllib.parse.urlencode(form)
            headers["Content-Type"] = "application/x-www-form-urlencoded"
        t = time.time()
        try:
            conn.request("POST" if form is not None else "GET", url, body=body, headers=headers)
            resp = conn.getresponse()
            head = time.time() - t
            data = resp.read()
        finally:
            conn.close()
        r = Reply(resp, data, head)
        if keep:
            for name, (value, attrs) in r.set_cookies().items():
                if attrs.get("max-age") == "0":
                    self.cookies.pop(name, None)
                else:
                    self.cookies[name] = value
        return r

    def bootstrap(self):
        return self.request("login", "plugin.vostel-mobile-bootstrap")

    def login(self, user, password, token):
        return self.request("login", "login", form=[
            ("_task", "login"), ("_action", "login"), ("_user", user), ("_pass", password),
            ("_token", token), ("_url", "_task=utils&_action=plugin.vostel-mobile-session")])

    def grant(self):
        return self.request("utils", "plugin.vostel-mobile-session")

    def logout(self, token):
        return self.request("logout", "", form=[("_task", "logout"), ("_token", token)])

    def sign_in(self, user, password=None):
        token = self.bootstrap().json()["csrf"]
        r = self.login(user, password if password is not None else passwords()[user], token)
        assert r.status == 302, (r.status, r.body)
        return r


def check_sign_in_cookie(test, attrs):
    test.assertIs(attrs.get("secure"), True)
    test.assertIs(attrs.get("httponly"), True)
    test.assertEqual(attrs.get("path"), PATH)
    test.assertIn(attrs.get("domain", WEBMAIL), (WEBMAIL,))
    test.assertEqual(attrs.get("samesite", "").lower(), "lax")


# ---------------------------------------------------------------------------

class Imap(unittest.TestCase):
    def test_login_folders_append_search_fetch(self):
        m = imap(ALICE)
        try:
            typ, data = m.capability()
            caps = set(data[0].decode().upper().split())
            for c in ("UIDPLUS", "MOVE", "SPECIAL-USE", "IMAP4REV1"):
                self.assertIn(c, caps)
            folders = list_folders(m)
            expected = {"INBOX": None, "Drafts": "\\Drafts", "Sent": "\\Sent", "Trash": "\\Trash",
                        "Junk": "\\Junk", "Archive": "\\Archive"}
            for name, use in expected.items():
                self.assertIn(name, folders)
                if use:
                    self.assertIn(use, folders[name])

            typ, data = m.select("INBOX")
            self.assertEqual(typ, "OK")
            self.assertGreaterEqual(int(data[0]), 10)
            self.assertTrue(m.untagged_responses.get("UIDVALIDITY"))

            # Seeded content: charsets, RFC 2231 names, flags, forwarded message.
            self.assertEqual(len(search_utf8(m, "TEXT", "München")), 1)
            self.assertEqual(len(search_utf8(m, "SUBJECT", "Расписание")), 1)
            self.assertEqual(len(search_utf8(m, "SUBJECT", "Café crème")), 1)
            self.assertTrue(search(m, "FLAGGED"))
            self.assertTrue(search(m, "UNSEEN"))
            uid = search(m, "SUBJECT", quoted("Quarterly report"))[0]
            typ, data = m.uid("FETCH", str(uid), "(BODYSTRUCTURE)")
            self.assertIn("Übersicht März 2024.pdf", _decode_2231(data[0]))
            uid = search(m, "SUBJECT", quoted("Fwd: Keys"))[0]
            typ, data = m.uid("FETCH", str(uid), "(BODYSTRUCTURE)")
            self.assertIn(b'("message" "rfc822"', data[0].lower())
            thread = search(m, "HEADER", "References", "lunch-1@vostel.test")
            self.assertEqual(len(thread), 1)

            # APPEND with a flag, find it, fetch it back byte for byte, move it.
            subject = "append-%s" % secrets.token_hex(4)
            raw = message(ALICE, BOB, subject, "Draft body.\n")
            typ, data = m.append("Drafts", "(\\Draft)", None, raw)
            self.assertEqual(typ, "OK")
            self.assertIn(b"APPENDUID", data[0])
            m.select("Drafts")
            uids = search(m, "SUBJECT", subject)
            self.assertEqual(len(uids), 1)
            typ, data = m.uid("FETCH", str(uids[0]), "(FLAGS BODY.PEEK[])")
            self.assertIn(b"\\Draft", data[0][0])
            self.assertEqual(data[0][1], raw)
            typ, _ = m.uid("MOVE", str(uids[0]), "Trash")
            self.assertEqual(typ, "OK")
            self.assertEqual(search(m, "SUBJECT", subject), [])
        finally:
            m.logout()

    def test_wrong_password_and_no_plaintext_port(self):
        with self.assertRaises(imaplib.IMAP4.error):
            imap(ALICE, "wrong-" + secrets.token_hex(4))
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection((MAIL, 143), timeout=5)


def _decode_2231(data):
    text = data.decode("utf-8", "replace")
    m = re.search(r"\"FILENAME\*\" \"utf-8''([^\"]+)\"", text, re.I)
    return urllib.parse.unquote(m.group(1)) if m else text


class Smtp(unittest.TestCase):
    def smtp(self):
        s = smtplib.SMTP_SSL(MAIL, 465, context=trusted(), timeout=20)
        s.ehlo(WEBMAIL)
        return s

    def test_send_from_alice_arrives_at_bob(self):
        subject = "smtp-%s" % secrets.token_hex(4)
        s = self.smtp()
        try:
            self.assertIn("PLAIN", s.esmtp_features.get("auth", ""))
            s.login(ALICE, passwords()[ALICE])
            s.sendmail(ALICE, [BOB], message(ALICE, BOB, subject))
        finally:
            s.quit()
        m = imap(BOB)
        try:
            m.select("INBOX")
            self.assertTrue(wait_for(lambda: search(m, "SUBJECT", subject)), "not delivered to bob")
        finally:
            m.logout()

    def test_refusals(self):
        cases = [
            # (login as, MAIL FROM, RCPT TO, expected code)
            (ALICE, CAROL, BOB, 553),                 # another user's sender address
            (ALICE, ALICE, "nobody@vostel.test", 550),  # unknown recipient
            (None, ALICE, BOB, 554),                  # no AUTH
            (ALICE, ALICE, "someone@example.com", 550),  # nothing leaves the sandbox
        ]
        for login, frm, rcpt, code in cases:
            with self.subTest(login=login, frm=frm, rcpt=rcpt):
                s = self.smtp()
                try:
                    if login:
                        s.login(login, passwords()[login])
                    with self.assertRaises(smtplib.SMTPRecipientsRefused) as cm:
                        s.sendmail(frm, [rcpt], message(frm, rcpt, "refused"))
                    self.assertEqual(cm.exception.recipients[rcpt][0], code)
                finally:
                    s.quit()

    def test_wrong_password(self):
        s = self.smtp()
        try:
            with self.assertRaises(smtplib.SMTPAuthenticationError):
                s.login(ALICE, "wrong-" + secrets.token_hex(4))
        finally:
            s.close()


class Webmail(unittest.TestCase):
    def setUp(self):
        self.c = Control()
        self.c.clear_faults()

    def test_bootstrap_login_grant_logout(self):
        b = Browser()
        r = b.bootstrap()
        self.assertEqual(r.status, 200)
        boot = r.json()
        self.assertEqual(boot["schema"], 1)
        self.assertRegex(boot["csrf"], r"^[\x21-\x7e]{16,512}$")
        cookies = r.set_cookies()
        self.assertEqual(set(cookies), {SESSION})
        check_sign_in_cookie(self, cookies[SESSION][1])
        pre_login_session = b.cookies[SESSION]

        r = b.login(ALICE, passwords()[ALICE], boot["csrf"])
        self.assertEqual(r.status, 302)
        self.assertEqual(dict(r.headers)["Location"],
                         PATH + "?_task=utils&_action=plugin.vostel-mobile-session")
        cookies = r.set_cookies()
        self.assertEqual(set(cookies), {SESSION, AUTH})
        for _, attrs in cookies.values():
            check_sign_in_cookie(self, attrs)
        self.assertNotEqual(b.cookies[SESSION], pre_login_session)

        r = b.grant()
        self.assertEqual(r.status, 200)
        g = r.json()
        self.assertEqual(g["schema"], 1)
        self.assertEqual(g["mailbox"], ALICE)
        self.assertEqual(g["imap"], {"host": MAIL, "port": 993, "security": "tls"})
        self.assertEqual(g["smtp"], {"host": MAIL, "port": 465, "security": "tls"})
        self.assertRegex(g["generation"], r"^[a-f0-9]{64}$")
        self.assertIsInstance(g["expires_at"], int)
        self.assertGreater(g["expires_at"], time.time())
        self.assertRegex(g["csrf"], r"^[\x21-\x7e]{16,512}$")
        self.assertEqual(b.grant().json()["generation"], g["generation"])

        self.assertEqual(b.logout("not-the-token-" + "x" * 16).status, 403)
        self.assertEqual(b.grant().status, 200, "a refused logout must keep the session")
        r = b.logout(g["csrf"])
        self.assertEqual(r.status, 302)
        cleared = r.set_cookies()
        self.assertEqual(set(cleared), {SESSION, AUTH})
        for value, attrs in cleared.values():
            self.assertEqual(attrs.get("max-age"), "0")
        self.assertEqual(b.grant().status, 401)

    def test_refused_sign_ins(self):
        b = Browser()
        token = b.bootstrap().json()["csrf"]
        self.assertEqual(b.login(ALICE, "wrong-" + secrets.token_hex(4), token).status, 401)
        self.assertEqual(b.login("nobody@vostel.test", "x", token).status, 401)
        self.assertEqual(b.login(ALICE, passwords()[ALICE], "y" * 43).status, 403)
        self.assertEqual(Browser().login(ALICE, passwords()[ALICE], token).status, 403,
                         "a token without its session cookie must not work")
        self.assertEqual(b.grant().status, 401)
        # The session survives the refusals.
        self.assertEqual(b.login(ALICE, passwords()[ALICE], token).status, 302)
        signed = dict(b.cookies)
        self.assertEqual(b.grant().status, 200)
        self.assertEqual(b.request("utils", "plugin.vostel-mobile-session",
                                   cookies={SESSION: signed[SESSION]}).status, 401)
        self.assertEqual(b.request("utils", "plugin.vostel-mobile-session",
                                   cookies={SESSION: signed[SESSION], AUTH: "x" * 43}).status, 401)
        self.assertEqual(b.request("utils", "plugin.vostel-mobile-other").status, 404)

    def test_request_log_has_names_not_secrets(self):
        self.c.clear_requests()
        b = Browser()
        pw = passwords()[ALICE]
        b.sign_in(ALICE)
        g = b.grant().json()
        log = self.c.requests()
        self.assertEqual([e["endpoint"] for e in log], ["bootstrap", "login", "grant"])
        login = log[1]
        self.assertEqual(login["method"], "POST")
        self.assertEqual(login["path"], PATH + "?_task=login&_action=login")
        self.assertEqual(login["form"], ["_task", "_action", "_user", "_pass", "_token", "_url"])
        self.assertEqual(login["cookies"], [SESSION])
        self.assertIn("Cookie", log[2]["headers"])
        self.assertEqual(sorted(log[2]["cookies"]), sorted([SESSION, AUTH]))
        dump = json.dumps(log)
        for secret in [pw, g["csrf"]] + list(b.cookies.values()):
            self.assertNotIn(secret, dump)


class ControlInterface(unittest.TestCase):
    def setUp(self):
        self.c = Control()
        self.c.clear_faults()

    def test_revoke_rotate_expiry(self):
        b = Browser()
        b.sign_in(BOB)
        gen = b.grant().json()["generation"]
        new = self.c.rotate(BOB)
        self.assertNotEqual(new, gen)
        self.assertEqual(b.grant().json()["generation"], new)

        for value in (int(time.time()) - 60, int(time.time())):
            self.c.set_expiry(BOB, value)
            self.assertEqual(b.grant().json()["expires_at"], value)
        self.c.set_expiry(BOB, None)
        self.assertGreater(b.grant().json()["expires_at"], time.time() + 60)

        self.c.revoke(BOB)
        self.assertEqual(b.grant().status, 401)
        b.sign_in(BOB)
        self.assertEqual(b.grant().status, 200)

    def test_password_change_reaches_every_server(self):
        email = "pw-%s@vostel.test" % secrets.token_hex(3)
        old = self.c.add_user(email)
        new = self.c.set_password(email, "n3w:pass word" + secrets.token_hex(3))
        with self.assertRaises(imaplib.IMAP4.error):
            imap(email, old)
        imap(email, new).logout()
        b = Browser()
        token = b.bootstrap().json()["csrf"]
        self.assertEqual(b.login(email, old, token).status, 401)
        self.assertEqual(b.login(email, new, token).status, 302)
        s = smtplib.SMTP_SSL(MAIL, 465, context=trusted(), timeout=20)
        try:
            s.login(email, new)
        finally:
            s.quit()
        with self.assertRaises(ControlError):
            self.c.set_password(email, "bad\npassword")
        with self.assertRaises(ControlError):
            self.c.add_user("Not An Address")

    def test_new_user_receives_mail(self):
        email = "new-%s@vostel.test" % secrets.token_hex(3)
        pw = self.c.add_user(email)
        subject = "hello-%s" % secrets.token_hex(4)
        s = smtplib.SMTP_SSL(MAIL, 465, context=trusted(), timeout=20)
        try:
            s.login(ALICE, passwords()[ALICE])
            s.sendmail(ALICE, [email], message(ALICE, email, subject))
        finally:
            s.quit()
        m = imap(email, pw)
        try:
            m.select("INBOX")
            self.assertTrue(wait_for(lambda: search(m, "SUBJECT", subject)))
        finally:
            m.logout()
        self.assertIn({"email": email, "password": pw}, json.load(open(os.environ["VOSTEL_SANDBOX_USERS"])))

    def test_mailbox_shapes(self):
        cases = [("standard", 1, 1), ("no-sent", 0, 1), ("two-drafts", 1, 2)]
        for shape, sent, drafts in cases:
            with self.subTest(shape=shape):
                email = "%s-%s@vostel.test" % (shape, secrets.token_hex(3))
                pw = self.c.add_user(email, shape=shape)
                m = imap(email, pw)
                try:
                    folders = list_folders(m)
                    self.assertEqual(sum("\\Sent" in f for f in folders.values()), sent)
                    self.assertEqual("Sent" in folders, bool(sent))
                    self.assertEqual(sum("\\Drafts" in f for f in folders.values()), drafts)
                    self.assertIn("INBOX", folders)
                finally:
                    m.logout()

    def test_put_mail(self):
        subject = "put-%s" % secrets.token_hex(4)
        self.c.put_mail(CAROL, "Projects/2024", message(BOB, CAROL, subject + "-control"), "S,F")
        path = os.path.join(os.environ["VOSTEL_SANDBOX_DIR"], "put.eml")
        with open(path, "wb") as f:
            f.write(message(BOB, CAROL, subject + "-cli"))
        subprocess.run([sys.executable, os.path.join(SANDBOX, "seed.py"), "put", CAROL, "INBOX", path,
                        "--flags", "Seen"], check=True, stdout=subprocess.DEVNULL)
        m = imap(CAROL)
        try:
            self.assertIn("Projects/2024", list_folders(m))
            m.select('"Projects/2024"')
            uids = search(m, "SUBJECT", subject + "-control")
            self.assertEqual(len(uids), 1)
            typ, data = m.uid("FETCH", str(uids[0]), "(FLAGS)")
            self.assertIn(b"\\Seen", data[0])
            self.assertIn(b"\\Flagged", data[0])
            m.select("INBOX")
            self.assertEqual(len(search(m, "SEEN", "SUBJECT", subject + "-cli")), 1)
        finally:
            m.logout()
        with self.assertRaises(ControlError):
            self.c.put_mail(CAROL, "../escape", b"x")
        with self.assertRaises(ControlError):
            self.c.put_mail("nobody@vostel.test", "INBOX", b"x")


class Faults(unittest.TestCase):
    """Every fault once, on the endpoint a client test would use it on."""

    def setUp(self):
        self.c = Control()
        self.c.clear_faults()
        self.b = Browser()
        self.b.sign_in(CAROL)

    def tearDown(self):
        self.c.clear_faults()

    def test_status_faults(self):
        for endpoint, status in (("bootstrap", 500), ("grant", 302), ("login", 401), ("logout", 403)):
            with self.subTest(endpoint=endpoint, status=status):
                self.b = Browser()
                self.b.sign_in(CAROL)
                self.c.fault(endpoint, "status", status=status)
                r = self.call(endpoint)
                self.assertEqual(r.status, status)
                if status == 302:
                    self.assertIn("Location", dict(r.headers))
                self.assertEqual(self.call(endpoint).status, {"bootstrap": 200, "grant": 200,
                                                              "login": 403, "logout": 403}[endpoint])

    def call(self, endpoint):
        if endpoint == "bootstrap":
            # Keep the signed-in cookies: a bootstrap would replace the session.
            return self.b.request("login", "plugin.vostel-mobile-bootstrap", keep=False)
        if endpoint == "grant":
            return self.b.grant()
        if endpoint == "login":
            return self.b.login(CAROL, passwords()[CAROL], "stale-token-" + "z" * 20)
        return self.b.logout("stale-token-" + "z" * 20)

    def test_body_faults(self):
        self.c.fault("grant", "non_json")
        r = self.b.grant()
        self.assertEqual((r.status, r.ctype.split(";")[0]), (200, "text/html"))
        self.c.fault("grant", "big_json")
        r = self.b.grant()
        self.assertGreaterEqual(len(r.body), 600 * 1024)
        self.assertEqual(r.json()["schema"], 1)
        self.c.fault("grant", "imap_port_string")
        self.assertEqual(self.b.grant().json()["imap"]["port"], "993")
        self.c.fault("grant", "json_patch", patch={"generation": "A" * 64, "smtp": None})
        g = self.b.grant().json()
        self.assertEqual(g["generation"], "A" * 64)
        self.assertNotIn("smtp", g)
        self.assertEqual(self.b.grant().json()["imap"]["port"], 993)

    def test_cookie_faults(self):
        cases = [
            ("bootstrap", "cookie_insecure", {}, lambda a: self.assertNotIn("secure", a)),
            ("grant", "cookie_domain", {}, lambda a: self.assertEqual(a["domain"], "sub." + WEBMAIL)),
            ("grant", "cookie_path", {"path": "/vo/"}, lambda a: self.assertEqual(a["path"], "/vo/")),
        ]
        for endpoint, kind, params, check in cases:
            with self.subTest(kind=kind):
                self.c.fault(endpoint, kind, **params)
                r = self.call(endpoint)
                cookies = r.set_cookies()
                self.assertTrue(cookies)
                for _, attrs in cookies.values():
                    check(attrs)
        # Login with a faulted cookie still signs in (the fault is only in the header).
        b = Browser()
        token = b.bootstrap().json()["csrf"]
        self.c.fault("login", "cookie_insecure", cookie=AUTH)
        r = b.login(CAROL, passwords()[CAROL], token)
        c = r.set_cookies()
        self.assertNotIn("secure", c[AUTH][1])
        self.assertIs(c[SESSION][1]["secure"], True)

    def test_timing_and_connection_faults(self):
        self.c.fault("bootstrap", "slow_head", delay=0.6)
        r = self.call("bootstrap")
        self.assertGreaterEqual(r.elapsed_head, 0.6)
        self.assertEqual(r.json()["schema"], 1)

        self.c.fault("grant", "slow_body", delay=0.05, chunk=64)
        t = time.time()
        r = self.b.grant()
        self.assertLess(r.elapsed_head, 0.5)
        self.assertGreater(time.time() - t, 0.05 * (len(r.body) // 64))
        self.assertEqual(r.json()["mailbox"], CAROL)

        self.c.fault("logout", "drop")
        with self.assertRaises(http.client.RemoteDisconnected):
            self.call("logout")
        self.c.fault("grant", "drop_body")
        with self.assertRaises(http.client.IncompleteRead):
            self.b.grant()

    def test_count_queue_and_clear(self):
        self.c.fault("grant", "status", status=500, count=2)
        self.c.fault("grant", "status", status=403)
        self.assertEqual([self.b.grant().status for _ in range(4)], [500, 500, 403, 200])
        self.c.fault("grant", "status", status=500, count=5)
        self.c.clear_faults("grant")
        self.assertEqual(self.b.grant().status, 200)
        for bad in ({"endpoint": "nope", "kind": "drop"}, {"endpoint": "grant", "kind": "nope"},
                    {"endpoint": "grant", "kind": "status", "status": "500"},
                    {"endpoint": "grant", "kind": "drop", "delay": 1}):
            with self.subTest(bad=bad), self.assertRaises(ControlError):
                self.c.post("/faults", bad)


class Trust(unittest.TestCase):
    """Without the sandbox CA every service fails certificate verification."""

    def test_default_trust_store_refuses(self):
        ctx = ssl.create_default_context()
        attempts = {
            "imap": lambda: imaplib.IMAP4_SSL(MAIL, 993, ssl_context=ctx, timeout=10),
            "smtp": lambda: smtplib.SMTP_SSL(MAIL, 465, context=ctx, timeout=10),
            "https": lambda: Browser(ctx).bootstrap(),
        }
        for name, attempt in attempts.items():
            with self.subTest(service=name), self.assertRaises(ssl.SSLCertVerificationError):
                attempt()

    def test_names_in_certificate(self):
        for host in (WEBMAIL, MAIL, "localhost", "127.0.0.1", "::1"):
            with self.subTest(host=host):
                with socket.create_connection((host, 993), timeout=10) as s:
                    with trusted().wrap_socket(s, server_hostname=host) as t:
                        self.assertTrue(t.getpeercert())

    def test_environment(self):
        self.assertEqual(os.environ["VOSTEL_SANDBOX_CA"], CA)
        ctx = trusted()
        ctx.load_cert_chain(os.environ["VOSTEL_SANDBOX_CERT"], os.environ["VOSTEL_SANDBOX_KEY"])
        self.assertEqual(socket.getaddrinfo(WEBMAIL, 443, socket.AF_INET)[0][4][0], "127.0.0.1")
        self.assertEqual(socket.getaddrinfo(MAIL, 993, socket.AF_INET6)[0][4][0], "::1")


if __name__ == "__main__":
    require_env()
    unittest.main(verbosity=2)
