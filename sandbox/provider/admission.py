"""The sandbox webmail: the four admission endpoints over HTTPS, plus the
plain-HTTP control interface tests use to steer it.

Run by the runner inside the namespace:
    python3 -m provider.admission --state DIR [--owner UID:GID]

Sessions live in memory only. Secrets (passwords, request tokens, cookie
values) never reach the request log or the server log.
"""

import argparse
import base64
import hmac
import http.server
import json
import os
import re
import secrets
import signal
import socket
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse
from email.utils import formatdate

from . import maildir
from .accounts import AccountError, Accounts
from .common import (CONTROL_PORT, HTTPS_PORT, IMAPS_PORT, MAIL_HOST,
                     SUBMISSIONS_PORT, WEBMAIL_HOST, Layout, atomic_write)

PATH = "/vo/inbox/"
SESSION_COOKIE = "__Secure-vostel_mail"
AUTH_COOKIE = "__Secure-vostel_mail_auth"
COOKIE_NAMES = (SESSION_COOKIE, AUTH_COOKIE)
ENDPOINTS = {
    ("login", "plugin.vostel-mobile-bootstrap"): ("bootstrap", "GET"),
    ("login", "login"): ("login", "POST"),
    ("utils", "plugin.vostel-mobile-session"): ("grant", "GET"),
    ("logout", ""): ("logout", "POST"),
}
ENDPOINT_NAMES = ("bootstrap", "login", "grant", "logout")
SESSION_LIFETIME = 8 * 3600
ANON_LIFETIME = 3600
MAX_BODY = 64 * 1024
MAX_LOG = 10000
SAFE_URL_CHARS = set("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-.=&")

FAULT_KINDS = {
    # kind: (runs the real handler first?, allowed parameters)
    "status": (False, {"status", "location"}),
    "non_json": (False, set()),
    "big_json": (False, {"bytes"}),
    "drop": (False, set()),
    "cookie_insecure": (True, {"cookie"}),
    "cookie_domain": (True, {"cookie", "domain"}),
    "cookie_path": (True, {"cookie", "path"}),
    "imap_port_string": (True, set()),
    "json_patch": (True, {"patch"}),
    "slow_head": (True, {"delay"}),
    "slow_body": (True, {"delay", "chunk"}),
    "drop_body": (True, set()),
}


def _token():
    return secrets.token_urlsafe(32)


_TOKEN = re.compile(r"\A[A-Za-z0-9_-]{43}\Z")
_HEX64 = re.compile(r"\A[0-9a-f]{64}\Z")


class Response:
    def __init__(self, status, body=b"", content_type=None, headers=None):
        self.status = status
        self.body = body
        self.content_type = content_type
        self.headers = list(headers or [])
        self.cookies = []   # list of dicts: name, value, attrs (ordered list of (k, v))

    @classmethod
    def json(cls, status, obj):
        return cls(status, json.dumps(obj).encode("utf-8"), "application/json; charset=utf-8")

    def set_cookie(self, name, value, max_age=None):
        attrs = [("Path", PATH), ("Secure", None), ("HttpOnly", None), ("SameSite", "Lax")]
        if max_age is not None:
            attrs.insert(1, ("Max-Age", str(max_age)))
            if max_age <= 0:
                attrs.insert(1, ("Expires", "Thu, 01 Jan 1970 00:00:00 GMT"))
        self.cookies.append({"name": name, "value": value, "attrs": attrs})

    def cookie_headers(self):
        out = []
        for c in self.cookies:
            parts = ["%s=%s" % (c["name"], c["value"])]
            for k, v in c["attrs"]:
                parts.append(k if v is None else "%s=%s" % (k, v))
            out.append("; ".join(parts))
        return out


class Session:
    def __init__(self, email=None, lifetime=ANON_LIFETIME):
        self.email = email
        self.csrf = _token()
        self.auth = _token() if email else None
        self.expires = int(time.time()) + lifetime


class State:
    def __init__(self, layout, owner, keep_sign_ins=False):
        self.lock = threading.RLock()
        self.layout = layout
        self.accounts = Accounts(layout, owner)
        self.grants = {}     # email -> {"generation", "expires_at" override or None}
        self.sessions = {}   # session id -> Session
        self.faults = {e: [] for e in ENDPOINT_NAMES}
        self.log = []
        self.seq = 0
        # The demo keeps its users' generations and webmail sign-ins from run to run, so a
        # client started again finds its accounts still signed in.
        self.keep_sign_ins = keep_sign_ins
        if keep_sign_ins:
            self._load_sign_ins()
        for a in self.accounts.all():
            self._grant(a["email"])
        self.save_sign_ins()

    def _load_sign_ins(self):
        try:
            with open(self.layout.demo, encoding="utf-8") as f:
                data = json.load(f)
        except (OSError, ValueError):
            return
        if not isinstance(data, dict):
            return
        known = {a["email"] for a in self.accounts.all()}
        generations = data.get("generations")
        for email, gen in (generations.items() if isinstance(generations, dict) else ()):
            if email in known and isinstance(gen, str) and _HEX64.match(gen):
                self.grants[email] = {"generation": gen, "expires_at": None}
        sessions = data.get("sessions")
        now = int(time.time())
        for sid, s in (sessions.items() if isinstance(sessions, dict) else ()):
            if not (isinstance(sid, str) and _TOKEN.match(sid) and isinstance(s, dict)):
                continue
            email, csrf, auth, expires = s.get("email"), s.get("csrf"), s.get("auth"), s.get("expires")
            if email not in known or not all(isinstance(t, str) and _TOKEN.match(t) for t in (csrf, auth)):
                continue
            if not isinstance(expires, int) or isinstance(expires, bool) or not now < expires <= now + SESSION_LIFETIME:
                continue
            sess = Session(email, SESSION_LIFETIME)
            sess.csrf, sess.auth, sess.expires = csrf, auth, expires
            self.sessions[sid] = sess

    def save_sign_ins(self):
        """Writes the demo file: passwords, generations and signed-in sessions (mode 600)."""
        if not self.keep_sign_ins:
            return
        with self.lock:
            self.prune()
            data = {
                "schema": 1,
                "passwords": {a["email"]: a["password"] for a in self.accounts.all()},
                "generations": {e: g["generation"] for e, g in self.grants.items()},
                "sessions": {sid: {"email": s.email, "csrf": s.csrf, "auth": s.auth, "expires": s.expires}
                             for sid, s in self.sessions.items() if s.email is not None},
            }
            atomic_write(self.layout.demo, json.dumps(data, indent=1) + "\n", mode=0o600)

    def _grant(self, email):
        g = self.grants.get(email)
        if g is None:
            g = self.grants[email] = {"generation": secrets.token_hex(32), "expires_at": None}
        return g

    def prune(self):
        now = time.time()
        for sid in [s for s, v in self.sessions.items() if v.expires <= now]:
            del self.sessions[sid]

    def take_fault(self, endpoint):
        with self.lock:
            q = self.faults.get(endpoint, [])
            if not q:
                return None
            f = q[0]
            f["remaining"] -= 1
            if f["remaining"] <= 0:
                q.pop(0)
            return dict(f)

    def record(self, entry):
        with self.lock:
            self.seq += 1
            entry["seq"] = self.seq
            self.log.append(entry)
            if len(self.log) > MAX_LOG:
                del self.log[: len(self.log) - MAX_LOG]


# ---------------------------------------------------------------------------
# Webmail endpoints

def _masked_target(path, query):
    shown = []
    for k, v in urllib.parse.parse_qsl(query, keep_blank_values=True):
        shown.append((k, v if k in ("_task", "_action") else "*"))
    q = urllib.parse.urlencode(shown)
    return path + ("?" + q if q or "?" in path else "")


class Webmail:
    def __init__(self, state):
        self.s = state

    def session_from(self, cookies, need_auth):
        sid = cookies.get(SESSION_COOKIE)
        if not sid:
            return None, None
        with self.s.lock:
            self.s.prune()
            sess = self.s.sessions.get(sid)
        if sess is None:
            return None, None
        if need_auth:
            auth = cookies.get(AUTH_COOKIE)
            if sess.auth is None or not auth or not hmac.compare_digest(auth.encode(), sess.auth.encode()):
                return None, None
        return sid, sess

    def bootstrap(self, req):
        sess = Session()
        sid = _token()
        with self.s.lock:
            self.s.sessions[sid] = sess
        r = Response.json(200, {"schema": 1, "csrf": sess.csrf})
        r.set_cookie(SESSION_COOKIE, sid)
        return r

    def login(self, req):
        form = req.form
        if form is None:
            return Response.json(400, {"error": "form expected"})
        sid, sess = self.session_from(req.cookies, need_auth=False)
        token = form.get("_token", "")
        if sess is None or not hmac.compare_digest(token.encode(), sess.csrf.encode()):
            return Response.json(403, {"error": "invalid request token"})
        user, password = form.get("_user", ""), form.get("_pass", "")
        with self.s.lock:
            ok = self.s.accounts.verify(user, password)
        if not ok:
            return Response.json(401, {"error": "login failed"})
        new = Session(user, SESSION_LIFETIME)
        new_sid = _token()
        with self.s.lock:
            # A fresh id at sign-in: a session id known before login is worthless after.
            self.s.sessions.pop(sid, None)
            self.s.sessions[new_sid] = new
            self.s._grant(user)
            self.s.save_sign_ins()
        target = form.get("_url", "")
        if not target or not set(target) <= SAFE_URL_CHARS:
            target = "_task=mail"
        r = Response(302, b"", None, [("Location", PATH + "?" + target)])
        r.set_cookie(SESSION_COOKIE, new_sid)
        r.set_cookie(AUTH_COOKIE, new.auth)
        return r

    def grant(self, req):
        sid, sess = self.session_from(req.cookies, need_auth=True)
        if sess is None or self.s.accounts.find(sess.email) is None:
            return Response.json(401, {"error": "not signed in"})
        with self.s.lock:
            g = dict(self.s._grant(sess.email))
        expires = g["expires_at"] if g["expires_at"] is not None else sess.expires
        return Response.json(200, {
            "schema": 1,
            "mailbox": sess.email,
            "imap": {"host": MAIL_HOST, "port": IMAPS_PORT, "security": "tls"},
            "smtp": {"host": MAIL_HOST, "port": SUBMISSIONS_PORT, "security": "tls"},
            "generation": g["generation"],
            "expires_at": expires,
            "csrf": sess.csrf,
        })

    def logout(self, req):
        form = req.form or {}
        sid, sess = self.session_from(req.cookies, need_auth=True)
        if sess is None:
            return Response.json(401, {"error": "not signed in"})
        if not hmac.compare_digest(form.get("_token", "").encode(), sess.csrf.encode()):
            return Response.json(403, {"error": "invalid request token"})
        with self.s.lock:
            self.s.sessions.pop(sid, None)
            self.s.save_sign_ins()
        r = Response(302, b"", None, [("Location", PATH + "?_task=login")])
        r.set_cookie(SESSION_COOKIE, "", max_age=0)
        r.set_cookie(AUTH_COOKIE, "", max_age=0)
        return r


def apply_fault(fault, resp, req):
    kind = fault["kind"]
    if kind == "status":
        code = fault["status"]
        if 300 <= code < 400:
            return Response(code, b"", None, [("Location", fault.get("location", PATH + "?_task=login"))])
        return Response.json(code, {"error": "injected status %d" % code})
    if kind == "non_json":
        return Response(200, b"<!DOCTYPE html><html><body><h1>Down for maintenance</h1></body></html>\n",
                        "text/html; charset=utf-8")
    if kind == "big_json":
        size = fault.get("bytes", 600 * 1024)
        head = b'{"schema":1,"padding":"'
        tail = b'"}'
        return Response(200, head + b"a" * max(0, size - len(head) - len(tail)) + tail,
                        "application/json; charset=utf-8")
    if kind in ("cookie_insecure", "cookie_domain", "cookie_path"):
        if not resp.cookies:
            name = fault.get("cookie", SESSION_COOKIE)
            resp.cookies.append({"name": name, "value": req.cookies.get(name, _token()),
                                 "attrs": [("Path", PATH), ("Secure", None), ("HttpOnly", None),
                                           ("SameSite", "Lax")]})
        for c in resp.cookies:
            if "cookie" in fault and c["name"] != fault["cookie"]:
                continue
            if kind == "cookie_insecure":
                c["attrs"] = [(k, v) for k, v in c["attrs"] if k != "Secure"]
            elif kind == "cookie_domain":
                c["attrs"].append(("Domain", fault.get("domain", "sub." + WEBMAIL_HOST)))
            else:
                path = fault.get("path", "/other/")
                c["attrs"] = [(k, path if k == "Path" else v) for k, v in c["attrs"]]
        return resp
    if kind in ("imap_port_string", "json_patch"):
        try:
            obj = json.loads(resp.body)
        except ValueError:
            return resp
        if not isinstance(obj, dict):
            return resp
        if kind == "imap_port_string":
            if isinstance(obj.get("imap"), dict):
                obj["imap"]["port"] = str(obj["imap"].get("port", IMAPS_PORT))
        else:
            for k, v in fault["patch"].items():
                if v is None:
                    obj.pop(k, None)
                else:
                    obj[k] = v
        resp.body = json.dumps(obj).encode("utf-8")
        return resp
    return resp  # slow_head, slow_body, drop_body: handled while sending


def check_fault(spec):
    if not isinstance(spec, dict):
        raise ValueError("fault must be an object")
    endpoint, kind = spec.get("endpoint"), spec.get("kind")
    if endpoint not in ENDPOINT_NAMES:
        raise ValueError("endpoint must be one of " + ", ".join(ENDPOINT_NAMES))
    if kind not in FAULT_KINDS:
        raise ValueError("kind must be one of " + ", ".join(sorted(FAULT_KINDS)))
    allowed = FAULT_KINDS[kind][1] | {"endpoint", "kind", "count"}
    extra = set(spec) - allowed
    if extra:
        raise ValueError("unexpected fields for %s: %s" % (kind, ", ".join(sorted(extra))))
    count = spec.get("count", 1)
    if not isinstance(count, int) or isinstance(count, bool) or not 1 <= count <= 10000:
        raise ValueError("count must be an integer 1..10000")
    f = dict(spec, count=count, remaining=count)
    if kind == "status":
        st = spec.get("status")
        if not isinstance(st, int) or isinstance(st, bool) or not 100 <= st <= 599:
            raise ValueError("status must be an integer 100..599")
    for key in ("delay",):
        if key in spec or kind in ("slow_head", "slow_body"):
            d = spec.get(key, 1.0)
            if not isinstance(d, (int, float)) or isinstance(d, bool) or not 0 <= d <= 600:
                raise ValueError("delay must be seconds 0..600")
            f[key] = float(d)
    if "chunk" in spec:
        c = spec["chunk"]
        if not isinstance(c, int) or isinstance(c, bool) or not 1 <= c <= 1 << 20:
            raise ValueError("chunk must be bytes 1..1048576")
    if "bytes" in spec:
        b = spec["bytes"]
        if not isinstance(b, int) or isinstance(b, bool) or not 0 <= b <= 64 << 20:
            raise ValueError("bytes must be 0..67108864")
    if kind == "json_patch" and not isinstance(spec.get("patch"), dict):
        raise ValueError("patch must be an object")
    for key in ("cookie",):
        if key in spec and spec[key] not in COOKIE_NAMES:
            raise ValueError("cookie must be one of " + ", ".join(COOKIE_NAMES))
    for key in ("domain", "path", "location"):
        if key in spec:
            v = spec[key]
            if not isinstance(v, str) or any(ord(c) < 0x21 or c in ";," for c in v):
                raise ValueError(key + " must be a token without spaces, ';' or ','")
    return f


class _Request:
    def __init__(self, method, cookies, form):
        self.method = method
        self.cookies = cookies
        self.form = form


def _parse_cookies(headers):
    out = {}
    for h in headers.get_all("Cookie") or []:
        for part in h.split(";"):
            if "=" in part:
                k, v = part.split("=", 1)
                out.setdefault(k.strip(), v.strip())
    return out


class WebmailHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "VostelSandboxWebmail/1"
    sys_version = ""
    timeout = 120

    def setup(self):
        super().setup()
        # Head and body go out in separate writes; without this each answer waits for the
        # client's delayed ACK (about 40 ms).
        try:
            self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        except OSError:
            pass

    def log_message(self, fmt, *args):
        self.server.log_line("%s %s" % (self.address_string(), fmt % args))

    def do_GET(self):
        self._handle("GET")

    def do_POST(self):
        self._handle("POST")

    def do_HEAD(self):
        self._handle("HEAD")

    def _handle(self, method):
        state = self.server.state
        target = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(target.query, keep_blank_values=True)
        key = (query.get("_task", [None])[0], query.get("_action", [None])[0])
        endpoint, want = ENDPOINTS.get(key, (None, None))
        if target.path != PATH or any(len(v) != 1 for v in query.values()):
            endpoint = None
        cookies = _parse_cookies(self.headers)
        entry = {
            "time": round(time.time(), 3),
            "method": method,
            "path": _masked_target(target.path, target.query),
            "endpoint": endpoint,
            "headers": [k for k in self.headers.keys()],
            "cookies": list(cookies.keys()),
            "form": [],
            "status": None,
            "fault": None,
        }
        try:
            form = self._read_form(entry)
        except ValueError as e:
            self._send(Response.json(400, {"error": str(e)}), entry, None)
            return
        if endpoint is None:
            self._send(Response.json(404, {"error": "unknown endpoint"}), entry, None)
            return
        if method != want:
            self._send(Response(405, b"", None, [("Allow", want)]), entry, None)
            return
        fault = state.take_fault(endpoint)
        entry["fault"] = fault["kind"] if fault else None
        if fault and fault["kind"] == "drop":
            state.record(entry)
            self.close_connection = True
            self._drop()
            return
        req = _Request(method, cookies, form)
        if fault is None or FAULT_KINDS[fault["kind"]][0]:
            resp = getattr(self.server.webmail, endpoint)(req)
        else:
            resp = None
        if fault:
            resp = apply_fault(fault, resp, req)
        self._send(resp, entry, fault)

    def _read_form(self, entry):
        length = self.headers.get("Content-Length")
        if self.headers.get("Transfer-Encoding"):
            self.close_connection = True
            raise ValueError("chunked request bodies are not supported")
        if length is None:
            return None
        try:
            n = int(length)
        except ValueError:
            self.close_connection = True
            raise ValueError("bad Content-Length")
        if n < 0 or n > MAX_BODY:
            self.close_connection = True
            raise ValueError("request body too large")
        body = self.rfile.read(n)
        ctype = (self.headers.get("Content-Type") or "").split(";")[0].strip().lower()
        if ctype != "application/x-www-form-urlencoded":
            return None
        try:
            pairs = urllib.parse.parse_qsl(body.decode("utf-8"), keep_blank_values=True,
                                           strict_parsing=False)
        except UnicodeDecodeError:
            raise ValueError("form is not UTF-8")
        entry["form"] = [k for k, _ in pairs]
        form = {}
        for k, v in pairs:
            form.setdefault(k, v)
        return form

    def _drop(self):
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def _send(self, resp, entry, fault):
        entry["status"] = resp.status
        self.server.state.record(entry)
        kind = fault["kind"] if fault else None
        if kind == "slow_head":
            time.sleep(fault["delay"])
        body = resp.body if entry["method"] != "HEAD" else b""
        self.send_response(resp.status)
        if resp.content_type:
            self.send_header("Content-Type", resp.content_type)
        self.send_header("Content-Length", str(len(resp.body)))
        self.send_header("Cache-Control", "no-store")
        for k, v in resp.headers:
            self.send_header(k, v)
        for c in resp.cookie_headers():
            self.send_header("Set-Cookie", c)
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()
        try:
            if kind == "slow_body":
                self.wfile.flush()
                step = fault.get("chunk", 64)
                for i in range(0, len(body), step):
                    time.sleep(fault["delay"])
                    self.wfile.write(body[i:i + step])
                    self.wfile.flush()
            elif kind == "drop_body":
                self.wfile.write(body[: len(body) // 2])
                self.wfile.flush()
                self.close_connection = True
                self._drop()
            else:
                self.wfile.write(body)
                self.wfile.flush()
        except OSError:
            self.close_connection = True


# ---------------------------------------------------------------------------
# Control interface

class ControlHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "VostelSandboxControl/1"
    sys_version = ""
    timeout = 120

    def log_message(self, fmt, *args):
        self.server.log_line("control %s" % (fmt % args))

    def _reply(self, status, obj):
        data = json.dumps(obj, indent=None).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _body(self):
        n = int(self.headers.get("Content-Length") or 0)
        if n > 64 << 20:
            raise ValueError("body too large")
        raw = self.rfile.read(n) if n else b"{}"
        obj = json.loads(raw or b"{}")
        if not isinstance(obj, dict):
            raise ValueError("JSON object expected")
        return obj

    def do_GET(self):
        self._dispatch("GET")

    def do_POST(self):
        self._dispatch("POST")

    def _dispatch(self, method):
        target = urllib.parse.urlsplit(self.path)
        route = getattr(self, "%s_%s" % (method.lower(), target.path.strip("/").replace("/", "_") or "root"),
                        None)
        try:
            body = self._body() if method == "POST" else dict(urllib.parse.parse_qsl(target.query))
            if route is None:
                self._reply(404, {"error": "unknown control endpoint %s %s" % (method, target.path)})
                return
            status, obj = route(body)
        except (ValueError, AccountError, maildir.MaildirError) as e:
            status, obj = 400, {"error": str(e)}
        except Exception as e:  # keep the server up; tell the test what broke
            status, obj = 500, {"error": "%s: %s" % (type(e).__name__, e)}
        self._reply(status, obj)

    # -- helpers
    @property
    def st(self):
        return self.server.state

    def _user(self, body):
        email = body.get("email")
        if not isinstance(email, str) or self.st.accounts.find(email) is None:
            raise ValueError("no such user: %r" % (email,))
        return email

    def _save_accounts(self):
        # Caller holds the lock; it waits for Dovecot (settle) after releasing it.
        return self.st.accounts.save()

    # -- routes
    def get_status(self, q):
        return 200, {"ok": True, "webmail": "https://%s%s" % (WEBMAIL_HOST, PATH)}

    def get_users(self, q):
        with self.st.lock:
            self.st.prune()
            out = []
            for a in self.st.accounts.all():
                g = self.st._grant(a["email"])
                out.append({"email": a["email"], "password": a["password"], "shape": a["shape"],
                            "generation": g["generation"], "expires_at": g["expires_at"],
                            "sessions": sum(1 for s in self.st.sessions.values() if s.email == a["email"])})
        return 200, out

    def post_users(self, b):
        with self.st.lock:
            pw = self.st.accounts.add(b.get("email"), b.get("password"), b.get("shape", "standard"))
            self.st._grant(b["email"])
            written = self._save_accounts()
        Accounts.settle(written)
        return 200, {"email": b["email"], "password": pw, "shape": b.get("shape", "standard")}

    def post_users_password(self, b):
        with self.st.lock:
            email = self._user(b)
            pw = self.st.accounts.set_password(email, b.get("password"))
            if b.get("revoke"):
                self._revoke(email)
            written = self._save_accounts()
        Accounts.settle(written)
        return 200, {"email": email, "password": pw}

    def _revoke(self, email):
        n = 0
        for sid in [s for s, v in self.st.sessions.items() if v.email == email]:
            del self.st.sessions[sid]
            n += 1
        self.st.save_sign_ins()
        return n

    def post_users_revoke(self, b):
        with self.st.lock:
            return 200, {"email": self._user(b), "revoked_sessions": self._revoke(b["email"])}

    def post_users_rotate(self, b):
        with self.st.lock:
            g = self.st._grant(self._user(b))
            g["generation"] = secrets.token_hex(32)
            self.st.save_sign_ins()
            return 200, {"email": b["email"], "generation": g["generation"]}

    def post_users_expiry(self, b):
        with self.st.lock:
            email = self._user(b)
            exp = b.get("expires_at")
            if exp is not None and (not isinstance(exp, int) or isinstance(exp, bool)):
                raise ValueError("expires_at must be integer seconds or null")
            self.st._grant(email)["expires_at"] = exp
            return 200, {"email": email, "expires_at": exp}

    def post_faults(self, b):
        f = check_fault(b)
        with self.st.lock:
            self.st.faults[f["endpoint"]].append(f)
        return 200, {"queued": {k: v for k, v in f.items() if k != "remaining"}}

    def get_faults(self, q):
        with self.st.lock:
            return 200, {e: list(v) for e, v in self.st.faults.items()}

    def post_faults_clear(self, b):
        endpoint = b.get("endpoint")
        with self.st.lock:
            for e in ENDPOINT_NAMES:
                if endpoint in (None, e):
                    self.st.faults[e] = []
        return 200, {"cleared": endpoint or "all"}

    def get_requests(self, q):
        since = int(q.get("since", 0))
        with self.st.lock:
            return 200, [e for e in self.st.log if e["seq"] > since]

    def post_requests_clear(self, b):
        with self.st.lock:
            self.st.log.clear()
            return 200, {"next_seq": self.st.seq + 1}

    def post_mail(self, b):
        email = self._user(b)
        if "message_base64" in b:
            raw = base64.b64decode(b["message_base64"], validate=True)
        elif isinstance(b.get("message"), str):
            raw = b["message"].encode("utf-8")
        else:
            raise ValueError("message (text) or message_base64 required")
        folder = b.get("folder", "INBOX")
        when = b.get("received")
        if when is not None and not isinstance(when, (int, float)):
            raise ValueError("received must be epoch seconds")
        path = maildir.put(self.st.layout.maildir(email), folder, raw, b.get("flags", ""), when=when)
        return 200, {"email": email, "folder": folder, "file": os.path.basename(path)}


# ---------------------------------------------------------------------------
# Servers

class _Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, addr, handler, state, logf, tls=None, family=socket.AF_INET):
        self.address_family = family
        self.state = state
        self.logf = logf
        self.tls = tls
        self.webmail = Webmail(state)
        super().__init__(addr, handler)

    def server_bind(self):
        if self.address_family == socket.AF_INET6:
            self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]

    def log_line(self, text):
        with self.state.lock:
            self.logf.write("%s %s\n" % (formatdate(localtime=False), text))
            self.logf.flush()

    def finish_request(self, request, client_address):
        # TLS handshakes happen in the connection's own thread, so a stalled
        # client cannot hold up accepting others.
        if self.tls is not None:
            try:
                request.settimeout(15)
                request = self.tls.wrap_socket(request, server_side=True)
            except (OSError, ssl.SSLError) as e:
                self.log_line("%s TLS handshake failed: %s" % (client_address[0], e))
                return
        super().finish_request(request, client_address)


def main(argv=None):
    ap = argparse.ArgumentParser()
    ap.add_argument("--state", required=True)
    ap.add_argument("--owner", help="UID:GID owning the users file")
    ap.add_argument("--keep-sign-ins", action="store_true",
                    help="load and keep generations and webmail sign-ins in the state's demo.json")
    args = ap.parse_args(argv)
    layout = Layout(args.state)
    owner = tuple(int(x) for x in args.owner.split(":")) if args.owner else None
    state = State(layout, owner, args.keep_sign_ins)

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(layout.cert, layout.key)
    ctx.set_alpn_protocols(["http/1.1"])

    logf = open(layout.admission_log, "a", buffering=1)
    servers = [
        _Server(("127.0.0.1", HTTPS_PORT), WebmailHandler, state, logf, ctx),
        _Server(("::1", HTTPS_PORT), WebmailHandler, state, logf, ctx, socket.AF_INET6),
        _Server(("127.0.0.1", CONTROL_PORT), ControlHandler, state, logf),
    ]
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *a: stop.set())
    signal.signal(signal.SIGINT, lambda *a: stop.set())
    for srv in servers:
        threading.Thread(target=srv.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True).start()
    logf.write("%s admission server up (pid %d)\n" % (formatdate(localtime=False), os.getpid()))
    while not stop.wait(1.0):
        pass
    for srv in servers:
        srv.shutdown()
        srv.server_close()
    logf.write("%s admission server stopped\n" % formatdate(localtime=False))
    return 0


if __name__ == "__main__":
    sys.exit(main())
