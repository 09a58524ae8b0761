"""Writes messages straight into Dovecot's Maildir++ folders.

Much faster than IMAP APPEND (which grows quadratically on Maildir) and
good enough for Dovecot: it indexes new files on the next SELECT. Files
use LF line ends like Dovecot's own; the S= and W= name fields carry the
file size and the CRLF size so Dovecot need not read files for sizes.
"""

import base64
import itertools
import os
import re
import time

from .common import MAIL_GID, MAIL_UID

FLAG_LETTERS = {
    "\\seen": "S", "seen": "S", "s": "S",
    "\\flagged": "F", "flagged": "F", "f": "F",
    "\\answered": "R", "answered": "R", "r": "R",
    "\\draft": "D", "draft": "D", "d": "D",
    "\\deleted": "T", "deleted": "T", "t": "T",
    "passed": "P", "p": "P",
}

_counter = itertools.count()
_HOST = "sandbox"


class MaildirError(ValueError):
    pass


def parse_flags(flags):
    """'S,F' or ['\\Seen', 'flagged'] -> 'FS' (Maildir wants sorted letters)."""
    if isinstance(flags, str):
        flags = [f for f in re.split(r"[,\s]+", flags) if f]
    letters = set()
    for f in flags or []:
        letter = FLAG_LETTERS.get(f.lower())
        if letter is not None:
            letters.add(letter)
        elif re.fullmatch(r"[DFPRST]+", f):
            letters.update(f)
        else:
            raise MaildirError("unknown flag %r (use Seen, Flagged, Answered, Draft, Deleted)" % f)
    return "".join(sorted(letters))


def _mutf7(name):
    """IMAP modified UTF-7 (RFC 3501 5.1.3), the on-disk form of folder names."""
    out, buf = [], []

    def flush():
        if buf:
            raw = "".join(buf).encode("utf-16-be")
            b = base64.b64encode(raw).decode("ascii").rstrip("=").replace("/", ",")
            out.append("&" + b + "-")
            buf.clear()

    for ch in name:
        if 0x20 <= ord(ch) <= 0x7E:
            flush()
            out.append("&-" if ch == "&" else ch)
        else:
            buf.append(ch)
    flush()
    return "".join(out)


def folder_dir(maildir, folder):
    """Directory of a folder; 'INBOX' is the Maildir itself, 'A/B' is '.A.B'."""
    if not isinstance(folder, str) or not folder:
        raise MaildirError("folder name is empty")
    if folder.upper() == "INBOX":
        return maildir
    parts = folder.split("/")
    for p in parts:
        if not p or p in (".", "..") or "." in p or any(ord(c) < 0x20 or ord(c) == 0x7F for c in p):
            # Maildir++ uses '.' as its own separator on disk.
            raise MaildirError("unsupported folder name %r (no '.', empty or control parts)" % folder)
    if parts[0].upper() == "INBOX":
        raise MaildirError("folders below INBOX are not supported: %r" % folder)
    return os.path.join(maildir, "." + ".".join(_mutf7(p) for p in parts))


def _mkdir_owned(path, mode=0o700):
    try:
        os.mkdir(path, mode)
    except FileExistsError:
        return
    os.chown(path, MAIL_UID, MAIL_GID)


def ensure_home(home):
    # The domain folder must belong to the mail user too: Dovecot creates
    # the homes of users that have no mail yet.
    _mkdir_owned(os.path.dirname(home))
    _mkdir_owned(home)


def ensure_folder(maildir, folder):
    ensure_home(os.path.dirname(maildir))
    _mkdir_owned(maildir)
    for sub in ("cur", "new", "tmp"):
        _mkdir_owned(os.path.join(maildir, sub))
    d = folder_dir(maildir, folder)
    if d != maildir:
        # Parents must exist as folders too (Dovecot lists them as \HasChildren).
        parts = folder.split("/")
        for i in range(1, len(parts) + 1):
            pd = folder_dir(maildir, "/".join(parts[:i]))
            _mkdir_owned(pd)
            for sub in ("cur", "new", "tmp"):
                _mkdir_owned(os.path.join(pd, sub))
            marker = os.path.join(pd, "maildirfolder")
            if not os.path.exists(marker):
                fd = os.open(marker, os.O_WRONLY | os.O_CREAT, 0o600)
                os.fchown(fd, MAIL_UID, MAIL_GID)
                os.close(fd)
        _subscribe(maildir, folder)
    return d


def _subscribe(maildir, folder):
    path = os.path.join(maildir, "subscriptions")
    try:
        with open(path, encoding="utf-8") as f:
            names = f.read().split("\n")
    except FileNotFoundError:
        names = []
    if folder in names:
        return
    # Version 2 format: a header line, an empty line, then one name per line
    # with the hierarchy separator written as a tab.
    entries = [n for n in names[2:] if n] if names[:1] == ["V\t2"] else [n for n in names if n]
    entries.append(folder.replace("/", "\t"))
    data = "V\t2\n\n" + "".join(e + "\n" for e in entries)
    tmp = path + ".sandbox-tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(data)
        os.fchown(f.fileno(), MAIL_UID, MAIL_GID)
    os.rename(tmp, path)


def normalize(raw):
    """Message bytes with LF line ends (Dovecot's on-disk form)."""
    return raw.replace(b"\r\n", b"\n")


def put(maildir, folder, raw, flags="", when=None, via_tmp=True):
    """Store one message; returns the file path. when = received time (epoch)."""
    d = ensure_folder(maildir, folder)
    return write_message(d, raw, parse_flags(flags), when, via_tmp)


def write_message(folder_path, raw, letters, when=None, via_tmp=True):
    body = normalize(raw)
    size = len(body)
    vsize = size + body.count(b"\n")
    t = time.time() if when is None else when
    sec = int(t)
    base = "%d.M%dP%dQ%d.%s,S=%d,W=%d" % (sec, int((t - sec) * 1e6), os.getpid(),
                                          next(_counter), _HOST, size, vsize)
    name = base + ":2," + letters
    final = os.path.join(folder_path, "cur", name)
    target = os.path.join(folder_path, "tmp", base) if via_tmp else final
    fd = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    try:
        view = memoryview(body)
        while view:
            view = view[os.write(fd, view):]
        os.fchown(fd, MAIL_UID, MAIL_GID)
    finally:
        os.close(fd)
    os.utime(target, (t, t))
    if via_tmp:
        os.rename(target, final)
    return final
