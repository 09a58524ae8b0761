#!/usr/bin/python3
"""Drops messages into sandbox mailboxes (Maildir writes, no IMAP).

Inside `with-provider`:
    sandbox/seed.py put USER FOLDER FILE.eml [--flags S,F] [--received EPOCH]
    sandbox/seed.py bulk USER N
    sandbox/seed.py demo

FILE "-" reads the message from standard input. As root the files are
written directly; otherwise the control interface writes them.
"""

import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))

from provider import demo_mail, maildir  # noqa: E402
from provider.common import Layout  # noqa: E402


def _layout(args):
    state = args.state or os.environ.get("VOSTEL_SANDBOX_DIR")
    if not state:
        sys.exit("seed.py: VOSTEL_SANDBOX_DIR is not set (run inside sandbox/with-provider) "
                 "and no --state given")
    return Layout(state)


def _known_user(L, email):
    with open(L.accounts, encoding="utf-8") as f:
        if not any(a["email"] == email for a in json.load(f)):
            sys.exit("seed.py: no such sandbox user: %s" % email)


def main(argv=None):
    ap = argparse.ArgumentParser(prog="seed.py", description=__doc__.split("\n")[0])
    ap.add_argument("--state", help="state folder (default $VOSTEL_SANDBOX_DIR)")
    sub = ap.add_subparsers(dest="cmd", required=True)
    p = sub.add_parser("put", help="store one message")
    p.add_argument("user")
    p.add_argument("folder", help='folder path with "/" as separator, e.g. INBOX or Archive/2023')
    p.add_argument("file", help='message file, or "-" for standard input')
    p.add_argument("--flags", default="", help="comma-separated: Seen, Flagged, Answered, Draft, Deleted")
    p.add_argument("--received", type=float, help="received time (epoch seconds); default now")
    b = sub.add_parser("bulk", help="generate N messages in USER's INBOX")
    b.add_argument("user")
    b.add_argument("count", type=int)
    sub.add_parser("demo", help="add the demo messages again")
    args = ap.parse_args(argv)

    if args.cmd == "put":
        raw = sys.stdin.buffer.read() if args.file == "-" else open(args.file, "rb").read()
        if os.geteuid() != 0:
            from control import Control, ControlError
            try:
                out = Control().put_mail(args.user, args.folder, raw, args.flags, args.received)
            except ControlError as e:
                sys.exit("seed.py: %s" % e.message)
            print(out["file"])
            return 0
        L = _layout(args)
        _known_user(L, args.user)
        try:
            path = maildir.put(L.maildir(args.user), args.folder, raw, args.flags, when=args.received)
        except maildir.MaildirError as e:
            sys.exit("seed.py: %s" % e)
        print(os.path.basename(path))
        return 0
    if os.geteuid() != 0:
        sys.exit("seed.py: %s needs root (mail files belong to the mail user)" % args.cmd)
    L = _layout(args)
    if args.cmd == "bulk":
        _known_user(L, args.user)
        if args.count < 0:
            sys.exit("seed.py: count must not be negative")
        print(demo_mail.seed_bulk(L, args.user, args.count))
    else:
        for user in demo_mail.DEMO_USERS:
            _known_user(L, user)
        print(demo_mail.seed_demo(L))
    return 0


if __name__ == "__main__":
    sys.exit(main())
