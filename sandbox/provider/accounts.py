"""The one user list behind Dovecot, Postfix and the admission server.

accounts.json is the source of truth. Every change rewrites, from it, the
Dovecot passwd-file (salted SHA-512 hashes, so any password character is
safe in that colon-separated format), the Postfix recipient map and the
users file handed to tests.
"""

import base64
import grp
import hashlib
import hmac
import json
import os
import re
import secrets
import subprocess
import time

from .common import MAIL_DOMAIN, SHAPES, atomic_write

_EMAIL = re.compile(r"^[a-z0-9](?:[a-z0-9._+-]{0,62}[a-z0-9])?@" + re.escape(MAIL_DOMAIN) + r"$")
_PASSWORD_ALPHABET = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789"

# Userdb fields that swap the default namespace for one with another
# mailbox set (see the namespaces in dovecot.conf).
_SHAPE_FIELDS = {
    "standard": "",
    "no-sent": "userdb_namespace/inbox/disabled=yes userdb_namespace/nosent/disabled=no",
    "two-drafts": "userdb_namespace/inbox/disabled=yes userdb_namespace/twodrafts/disabled=no",
}


class AccountError(ValueError):
    pass


def check_email(email):
    if not isinstance(email, str) or not _EMAIL.match(email) or ".." in email:
        raise AccountError("invalid mailbox address (lower-case local part @%s expected)" % MAIL_DOMAIN)
    return email


def check_password(password):
    if not isinstance(password, str) or not 1 <= len(password) <= 256:
        raise AccountError("password must be 1 to 256 characters")
    if any(ord(c) < 0x20 or ord(c) == 0x7F for c in password):
        raise AccountError("password must not contain control characters")
    return password


def new_password():
    return "".join(secrets.choice(_PASSWORD_ALPHABET) for _ in range(16))


def ssha512(password, salt=None):
    salt = salt if salt is not None else secrets.token_bytes(16)
    digest = hashlib.sha512(password.encode("utf-8") + salt).digest()
    return "{SSHA512}" + base64.b64encode(digest + salt).decode("ascii")


def verify_ssha512(password, stored):
    """Constant-time check of a password against an {SSHA512} value."""
    if not stored.startswith("{SSHA512}"):
        return False
    raw = base64.b64decode(stored[len("{SSHA512}"):])
    digest, salt = raw[:64], raw[64:]
    probe = hashlib.sha512(password.encode("utf-8") + salt).digest()
    return hmac.compare_digest(probe, digest)


class Accounts:
    def __init__(self, layout, owner=None):
        self.layout = layout
        self.owner = owner  # (uid, gid) that may read the users file, or None
        self._list = []
        self._passwd_stamp = 0
        if os.path.exists(layout.accounts):
            with open(layout.accounts, encoding="utf-8") as f:
                self._list = json.load(f)

    # -- queries ---------------------------------------------------------
    def all(self):
        return [dict(a) for a in self._list]

    def find(self, email):
        for a in self._list:
            if a["email"] == email:
                return a
        return None

    def verify(self, email, password):
        """Password check for the webmail; same hashes Dovecot uses."""
        a = self.find(email) if isinstance(email, str) else None
        if a is None or not isinstance(password, str):
            # Spend the same work on unknown users as on known ones.
            verify_ssha512(password if isinstance(password, str) else "", ssha512("x"))
            return False
        return verify_ssha512(password, a["hash"])

    # -- changes ---------------------------------------------------------
    def add(self, email, password=None, shape="standard"):
        check_email(email)
        if self.find(email) is not None:
            raise AccountError("user exists: " + email)
        if shape not in SHAPES:
            raise AccountError("unknown shape %r (one of %s)" % (shape, ", ".join(SHAPES)))
        password = check_password(password) if password is not None else new_password()
        self._list.append({"email": email, "password": password,
                           "hash": ssha512(password), "shape": shape})
        return password

    def set_password(self, email, password=None):
        a = self.find(check_email(email))
        if a is None:
            raise AccountError("no such user: " + email)
        password = check_password(password) if password is not None else new_password()
        a["password"] = password
        a["hash"] = ssha512(password)
        return password

    def save(self):
        """Write every derived file; returns when Dovecot is sure to see it."""
        L = self.layout
        atomic_write(L.accounts, json.dumps(self._list, indent=1), mode=0o600)
        lines = []
        for a in self._list:
            lines.append("%s:%s::::::%s\n" % (a["email"], a["hash"], _SHAPE_FIELDS[a["shape"]]))
        # Dovecot's auth process reads it as the dovecot user.
        atomic_write(L.passwd, "".join(lines), mode=0o640, uid=0, gid=grp.getgrnam("dovecot").gr_gid)
        # Dovecot re-reads the passwd-file when its mtime or size changed, and
        # checks at most once per second: give every version its own mtime
        # and let the current second pass before anyone relies on it.
        written = time.time()
        self._passwd_stamp = max(int(written), self._passwd_stamp + 1)
        os.utime(L.passwd, (self._passwd_stamp, self._passwd_stamp))
        atomic_write(L.vmailbox, "".join("%s OK\n" % a["email"] for a in self._list))
        r = subprocess.run(["postmap", "-c", L.postfix_etc, "hash:" + L.vmailbox],
                           capture_output=True, text=True)
        if r.returncode != 0:
            raise RuntimeError("postmap failed: " + r.stderr.strip())
        users = [{"email": a["email"], "password": a["password"]} for a in self._list]
        uid, gid = self.owner if self.owner else (None, None)
        atomic_write(L.users, json.dumps(users, indent=1) + "\n", mode=0o600, uid=uid, gid=gid)
        return written

    @staticmethod
    def settle(written):
        wait = int(written) + 1.05 - time.time()
        if wait > 0:
            time.sleep(wait)
