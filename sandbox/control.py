#!/usr/bin/python3
"""Client for the sandbox provider's control interface.

Inside `with-provider`, $VOSTEL_SANDBOX_CONTROL names the interface:

    from control import Control          # sys.path += [".../sandbox"]
    c = Control()
    c.revoke("alice@vostel.test")
    c.fault("grant", "status", status=500)
    c.requests()                          # what the webmail saw

Also a command line: control.py METHOD PATH [JSON], e.g.
    sandbox/control.py POST /users/rotate '{"email": "alice@vostel.test"}'
"""

import base64
import json
import os
import sys
import urllib.error
import urllib.request


class ControlError(RuntimeError):
    def __init__(self, status, message):
        super().__init__("control %d: %s" % (status, message))
        self.status = status
        self.message = message


class Control:
    def __init__(self, base=None, timeout=30):
        self.base = (base or os.environ.get("VOSTEL_SANDBOX_CONTROL") or "").rstrip("/")
        if not self.base:
            raise RuntimeError("VOSTEL_SANDBOX_CONTROL is not set (run inside sandbox/with-provider)")
        self.timeout = timeout
        # Never through a proxy: the interface exists only on this loopback.
        self._opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))

    def call(self, method, path, body=None):
        data = json.dumps(body).encode("utf-8") if body is not None else None
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with self._opener.open(req, timeout=self.timeout) as r:
                return json.loads(r.read() or b"null")
        except urllib.error.HTTPError as e:
            raw = e.read()
            try:
                msg = json.loads(raw).get("error", raw.decode("utf-8", "replace"))
            except ValueError:
                msg = raw.decode("utf-8", "replace")
            raise ControlError(e.code, msg) from None

    def get(self, path):
        return self.call("GET", path)

    def post(self, path, body=None):
        return self.call("POST", path, body if body is not None else {})

    # -- users and grants
    def users(self):
        return self.get("/users")

    def user(self, email):
        for u in self.users():
            if u["email"] == email:
                return u
        raise KeyError(email)

    def add_user(self, email, password=None, shape="standard"):
        body = {"email": email, "shape": shape}
        if password is not None:
            body["password"] = password
        return self.post("/users", body)["password"]

    def set_password(self, email, password=None, revoke=False):
        body = {"email": email, "revoke": revoke}
        if password is not None:
            body["password"] = password
        return self.post("/users/password", body)["password"]

    def revoke(self, email):
        return self.post("/users/revoke", {"email": email})

    def rotate(self, email):
        return self.post("/users/rotate", {"email": email})["generation"]

    def set_expiry(self, email, expires_at):
        return self.post("/users/expiry", {"email": email, "expires_at": expires_at})

    # -- faults
    def fault(self, endpoint, kind, count=1, **params):
        return self.post("/faults", dict(params, endpoint=endpoint, kind=kind, count=count))

    def faults(self):
        return self.get("/faults")

    def clear_faults(self, endpoint=None):
        return self.post("/faults/clear", {"endpoint": endpoint} if endpoint else {})

    # -- request log
    def requests(self, since=0):
        return self.get("/requests?since=%d" % since)

    def clear_requests(self):
        return self.post("/requests/clear")

    # -- mail
    def put_mail(self, email, folder, raw, flags="", received=None):
        body = {"email": email, "folder": folder, "flags": flags,
                "message_base64": base64.b64encode(raw).decode("ascii")}
        if received is not None:
            body["received"] = received
        return self.post("/mail", body)


def main(argv):
    if len(argv) not in (2, 3):
        sys.stderr.write("usage: control.py GET|POST PATH [JSON]\n")
        return 2
    body = json.loads(argv[2]) if len(argv) == 3 else None
    try:
        out = Control().call(argv[0].upper(), argv[1], body if argv[0].upper() == "POST" else None)
    except ControlError as e:
        sys.stderr.write(str(e) + "\n")
        return 1
    json.dump(out, sys.stdout, indent=1)
    sys.stdout.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
