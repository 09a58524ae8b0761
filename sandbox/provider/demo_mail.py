"""Demo mailboxes: realistic messages for alice, bob and carol, and bulk mail.

Messages are written as raw MIME on purpose, so every encoding a client
must cope with appears exactly as a real sender would produce it.
Remote content points at example.com names only; nothing here is fetched.
"""

import base64
import email.utils
import os
import quopri
import time
import urllib.parse
import zlib
import struct

from . import maildir
from .common import MAIL_DOMAIN

ALICE = "alice@" + MAIL_DOMAIN
BOB = "bob@" + MAIL_DOMAIN
CAROL = "carol@" + MAIL_DOMAIN
DEMO_USERS = (ALICE, BOB, CAROL)


def _date(t):
    return email.utils.formatdate(t, localtime=False)


def _b64(data):
    s = base64.b64encode(data).decode("ascii")
    return "\n".join(s[i:i + 76] for i in range(0, len(s), 76))


def _qp(text, charset):
    return quopri.encodestring(text.encode(charset)).decode("ascii")


def _png(width=24, height=16, rgb=(29, 78, 216)):
    """A tiny solid-colour PNG, made here so no binary file is committed."""
    row = b"\x00" + bytes(rgb) * width
    raw = row * height

    def chunk(kind, data):
        c = struct.pack(">I", len(data)) + kind + data
        return c + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def _pdf(title):
    text = "BT /F1 18 Tf 72 720 Td (%s) Tj ET" % title
    objs = [
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
        "/Resources << /Font << /F1 5 0 R >> >> >>",
        "<< /Length %d >>\nstream\n%s\nendstream" % (len(text), text),
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    ]
    out, offsets = "%PDF-1.4\n", []
    for i, o in enumerate(objs, 1):
        offsets.append(len(out))
        out += "%d 0 obj\n%s\nendobj\n" % (i, o)
    xref = len(out)
    out += "xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1)
    out += "".join("%010d 00000 n \n" % o for o in offsets)
    out += "trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, xref)
    return out.encode("latin-1")


def _mid(tag):
    return "<%s@%s>" % (tag, MAIL_DOMAIN)


def _headers(frm, to, subject, t, mid, extra=()):
    h = ["Return-Path: <%s>" % email.utils.parseaddr(frm)[1],
         "From: " + frm, "To: " + to, "Subject: " + subject,
         "Date: " + _date(t), "Message-ID: " + mid, "MIME-Version: 1.0"]
    h += list(extra)
    return "\n".join(h) + "\n"


def _plain(frm, to, subject, t, mid, body, extra=()):
    return (_headers(frm, to, subject, t, mid, extra)
            + "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\n\n"
            + body).encode("utf-8")


NEWSLETTER_HTML = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Vostel Weekly</title>
<style>body{margin:0;background:#eef2f7} .btn{background:#1d4ed8;color:#fff}</style></head>
<body style="margin:0;padding:0;background:#eef2f7;font-family:Arial,Helvetica,sans-serif">
<img src="https://track.example.com/open.gif?u=alice&amp;c=wk12" width="1" height="1" alt="">
<table role="presentation" width="100%" cellpadding="0" cellspacing="0" style="background:#eef2f7">
<tr><td align="center" style="padding:24px 12px">
  <table role="presentation" width="600" cellpadding="0" cellspacing="0"
         style="background:#ffffff;border-radius:8px;border:1px solid #d6dbe4">
    <tr><td style="padding:20px 28px;background:#1d4ed8;color:#ffffff;font-size:22px;font-weight:bold">
      <img src="https://news.example.com/img/logo-white.png" width="32" height="32" alt="Logo"
           style="vertical-align:middle;border:0"> Vostel Weekly &middot; Issue 12
    </td></tr>
    <tr><td style="padding:24px 28px;color:#1f2937;font-size:15px;line-height:22px">
      <h1 style="margin:0 0 12px;font-size:20px;color:#111827">Spring highlights</h1>
      <p style="margin:0 0 16px">Hi Alice, here is what happened this week &mdash; three stories,
      one tip and a <b>caf&eacute;</b> recommendation.</p>
      <img src="https://news.example.com/img/hero-spring.jpg" width="544" height="200"
           alt="Blossoming trees along the river" style="display:block;width:100%;height:auto;border:0">
    </td></tr>
    <tr><td style="padding:0 28px 8px">
      <table role="presentation" width="100%" cellpadding="8" cellspacing="0" style="border-collapse:collapse">
        <tr>
          <td width="50%" valign="top" style="border:1px solid #e5e7eb;font-size:14px">
            <a href="https://news.example.com/stories/harbour-festival?utm_source=newsletter"
               style="color:#1d4ed8;font-weight:bold;text-decoration:none">Harbour festival returns</a>
            <p style="margin:6px 0 0;color:#4b5563">Boats, music and food stands from Friday to Sunday.</p>
          </td>
          <td width="50%" valign="top" style="border:1px solid #e5e7eb;font-size:14px">
            <a href="https://news.example.com/stories/night-trains?utm_source=newsletter"
               style="color:#1d4ed8;font-weight:bold;text-decoration:none">Night trains, reviewed</a>
            <p style="margin:6px 0 0;color:#4b5563">We slept our way across four borders.</p>
          </td>
        </tr>
      </table>
    </td></tr>
    <tr><td align="center" style="padding:16px 28px 28px">
      <a class="btn" href="https://news.example.com/issue/12" target="_blank"
         style="display:inline-block;padding:12px 22px;border-radius:6px;background:#1d4ed8;color:#ffffff;text-decoration:none">Read the full issue</a>
      <p style="font-size:11px;color:#9ca3af;margin:18px 0 0">You receive this because you subscribed at news.example.com.
      <a href="https://news.example.com/unsubscribe?u=alice" style="color:#9ca3af">Unsubscribe</a>
      &middot; <a href="javascript:alert('x')" style="color:#9ca3af">Preferences</a></p>
    </td></tr>
  </table>
</td></tr></table>
</body></html>
"""

NEWSLETTER_TEXT = """Vostel Weekly - Issue 12

Spring highlights

Hi Alice, here is what happened this week - three stories, one tip and a cafe recommendation.

* Harbour festival returns: https://news.example.com/stories/harbour-festival
* Night trains, reviewed: https://news.example.com/stories/night-trains

Read the full issue: https://news.example.com/issue/12
Unsubscribe: https://news.example.com/unsubscribe?u=alice
"""


def demo_messages(now=None):
    """[(user, folder, raw bytes, flags, received time)] for the demo set."""
    now = time.time() if now is None else now
    h = 3600
    d = 86400
    out = []

    def add(user, folder, raw, flags, t):
        out.append((user, folder, raw, flags, t))

    # Plain text.
    t = now - 5 * d
    add(ALICE, "INBOX", _plain(
        "Bob Example <%s>" % BOB, "Alice Example <%s>" % ALICE,
        "Welcome to your sandbox mailbox", t, _mid("welcome-1"),
        "Hi Alice,\n\nthis mailbox lives on the local sandbox provider. Everything you send\n"
        "stays on this machine.\n\nCheers,\nBob\n"), "S", t)

    # HTML newsletter with a plain alternative.
    t = now - 2 * d - 3 * h
    b = "=_news_alt_8f2a"
    raw = (_headers('"Vostel Weekly" <news@news.example.com>', ALICE,
                    "Vostel Weekly #12: Spring highlights", t, "<wk12.a7@news.example.com>",
                    ["List-Unsubscribe: <https://news.example.com/unsubscribe?u=alice>",
                     "Reply-To: Vostel Weekly <reply@news.example.com>"])
           + 'Content-Type: multipart/alternative; boundary="%s"\n\n' % b
           + "This is a multi-part message in MIME format.\n\n"
           + "--%s\nContent-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: quoted-printable\n\n" % b
           + _qp(NEWSLETTER_TEXT, "utf-8")
           + "\n--%s\nContent-Type: text/html; charset=utf-8\nContent-Transfer-Encoding: quoted-printable\n\n" % b
           + _qp(NEWSLETTER_HTML, "utf-8") + "\n--%s--\n" % b)
    add(ALICE, "INBOX", raw.encode("ascii"), "", t)

    # Attachments, one with a non-ASCII file name (RFC 2231 parameter form).
    t = now - 1 * d - 6 * h
    b = "=_att_mixed_31c4"
    pdf = _pdf("Quarterly report")
    png = _png()
    name = "Übersicht März 2024.pdf"
    enc = urllib.parse.quote(name.encode("utf-8"), safe="")
    raw = (_headers("Carol Example <%s>" % CAROL, ALICE, "Quarterly report and photos", t,
                    _mid("report-q1"))
           + 'Content-Type: multipart/mixed; boundary="%s"\n\n' % b
           + "--%s\nContent-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\n\n" % b
           + "Hi Alice,\n\nattached are the report, the overview (German file name) and the team photo.\n\nCarol\n"
           + "\n--%s\nContent-Type: application/pdf; name=\"report-q1.pdf\"\n" % b
           + "Content-Disposition: attachment; filename=\"report-q1.pdf\"; size=%d\n" % len(pdf)
           + "Content-Transfer-Encoding: base64\n\n" + _b64(pdf)
           + "\n--%s\nContent-Type: application/pdf; name*=utf-8''%s\n" % (b, enc)
           + "Content-Disposition: attachment; filename*=utf-8''%s\n" % enc
           + "Content-Transfer-Encoding: base64\n\n" + _b64(pdf)
           + "\n--%s\nContent-Type: image/png; name=\"team.png\"\n" % b
           + "Content-Disposition: attachment; filename=\"team.png\"\n"
           + "Content-Transfer-Encoding: base64\n\n" + _b64(png)
           + "\n--%s--\n" % b)
    add(ALICE, "INBOX", raw.encode("utf-8"), "F", t)

    # A thread of replies across INBOX and Sent.
    t1, t2, t3 = now - 3 * d, now - 3 * d + 2 * h, now - 2 * d - 20 * h
    m1, m2, m3 = _mid("lunch-1"), _mid("lunch-2"), _mid("lunch-3")
    add(ALICE, "INBOX", _plain("Carol Example <%s>" % CAROL, ALICE, "Lunch on Friday?", t1, m1,
                               "Hi Alice,\n\nshall we try the new place near the station on Friday?\n\nCarol\n"),
        "S", t1)
    add(ALICE, "Sent", _plain(ALICE, "Carol Example <%s>" % CAROL, "Re: Lunch on Friday?", t2, m2,
                              "Sounds good, 12:30?\n\n> shall we try the new place near the station on Friday?\n",
                              ["In-Reply-To: " + m1, "References: " + m1]), "S", t2)
    add(ALICE, "INBOX", _plain("Carol Example <%s>" % CAROL, ALICE, "Re: Re: Lunch on Friday?", t3, m3,
                               "12:30 works. I'll book a table.\n\n>> Sounds good, 12:30?\n",
                               ["In-Reply-To: " + m2, "References: %s %s" % (m1, m2)]), "", t3)
    add(CAROL, "INBOX", _plain(ALICE, "Carol Example <%s>" % CAROL, "Re: Lunch on Friday?", t2, m2,
                               "Sounds good, 12:30?\n", ["In-Reply-To: " + m1, "References: " + m1]),
        "S", t2)
    add(CAROL, "Sent", _plain("Carol Example <%s>" % CAROL, ALICE, "Lunch on Friday?", t1, m1,
                              "Hi Alice,\n\nshall we try the new place near the station on Friday?\n\nCarol\n"),
        "S", t1)

    # Non-ASCII subjects (RFC 2047) and body charsets.
    t = now - 20 * h
    text = "Liebe Alice,\n\nviele Grüße aus München! Das Wetter ist schön, die Brezen sind frisch.\n\nÁlvaro\n"
    raw = (_headers('=?UTF-8?Q?=C3=81lvaro_M=C3=BCller?= <alvaro@example.com>', ALICE,
                    "=?UTF-8?Q?Gr=C3=BC=C3=9Fe_aus_M=C3=BCnchen_=F0=9F=8D=BA?=", t,
                    "<gruesse.42@example.com>")
           + "Content-Type: text/plain; charset=ISO-8859-1\nContent-Transfer-Encoding: quoted-printable\n\n"
           + _qp(text, "iso-8859-1"))
    add(ALICE, "INBOX", raw.encode("ascii"), "", t)

    t = now - 10 * h
    text = ("Привет, Алиса!\n\nОтправляю расписание на следующую неделю.\n"
            "日本語のテキストも少しあります。\n\nДмитрий\n")
    subj = "=?UTF-8?B?%s?=" % base64.b64encode("Расписание на неделю".encode("utf-8")).decode("ascii")
    raw = (_headers("=?UTF-8?B?%s?= <dmitri@example.com>" % base64.b64encode("Дмитрий".encode()).decode(),
                    ALICE, subj, t, "<raspisanie.7@example.com>")
           + "Content-Type: text/plain; charset=UTF-8\nContent-Transfer-Encoding: base64\n\n"
           + _b64(text.encode("utf-8")) + "\n")
    add(ALICE, "INBOX", raw.encode("ascii"), "F", t)

    t = now - 8 * h
    text = "Bonjour Alice,\n\nle café crème est à 2,50 €... non, 2,50 francs ! À bientôt.\n"
    raw = (_headers("=?ISO-8859-1?Q?Ren=E9e_Lef=E8vre?= <renee@example.com>", ALICE,
                    "=?ISO-8859-1?Q?Caf=E9_cr=E8me_=E0_Paris?=", t, "<cafe.3@example.com>")
           + "Content-Type: text/plain; charset=ISO-8859-1\nContent-Transfer-Encoding: quoted-printable\n\n"
           + _qp(text.replace("€", "EUR"), "iso-8859-1"))
    add(ALICE, "INBOX", raw.encode("ascii"), "S", t)

    # Text only inside an attached message (a forward as attachment).
    t = now - 6 * h
    inner = _plain("Dana Example <dana@example.com>", BOB, "Keys for the office", t - 2 * d,
                   "<keys.9@example.com>",
                   "Bob,\n\nthe spare keys are in the top drawer of the blue cabinet.\n\nDana\n")
    b = "=_fwd_rfc822_55d0"
    raw = (_headers("Bob Example <%s>" % BOB, ALICE, "Fwd: Keys for the office", t, _mid("fwd-keys"))
           + 'Content-Type: multipart/mixed; boundary="%s"\n\n' % b
           + "--%s\nContent-Type: message/rfc822; name=\"Keys for the office.eml\"\n" % b
           + "Content-Disposition: attachment; filename=\"Keys for the office.eml\"\n\n"
           ).encode("ascii") + inner + ("\n--%s--\n" % b).encode("ascii")
    add(ALICE, "INBOX", raw, "", t)

    # Recent, unread, with Cc and Reply-To.
    t = now - 40 * 60
    add(ALICE, "INBOX", _plain("Bob Example <%s>" % BOB, "Alice Example <%s>" % ALICE,
                               "Team offsite agenda", t, _mid("offsite-1"),
                               "Hi both,\n\nthe agenda for Thursday:\n 1. Roadmap\n 2. Lunch\n 3. Retro\n\nBob\n",
                               ["Cc: Carol Example <%s>" % CAROL, "Reply-To: %s, %s" % (BOB, CAROL)]),
        "", t)
    add(CAROL, "INBOX", _plain("Bob Example <%s>" % BOB, "Alice Example <%s>" % ALICE,
                               "Team offsite agenda", t, _mid("offsite-1"),
                               "Hi both,\n\nthe agenda for Thursday:\n 1. Roadmap\n 2. Lunch\n 3. Retro\n\nBob\n",
                               ["Cc: Carol Example <%s>" % CAROL]), "F", t)
    add(BOB, "Sent", _plain("Bob Example <%s>" % BOB, "Alice Example <%s>" % ALICE,
                            "Team offsite agenda", t, _mid("offsite-1"),
                            "Hi both,\n\nthe agenda for Thursday:\n 1. Roadmap\n 2. Lunch\n 3. Retro\n\nBob\n",
                            ["Cc: Carol Example <%s>" % CAROL]), "S", t)

    # Other folders.
    t = now - 30 * d
    add(ALICE, "Archive", _plain("Bob Example <%s>" % BOB, ALICE, "Flat contract (signed)", t,
                                 _mid("contract"), "Signed copy is in the shared drive.\n"), "S", t)
    t = now - 4 * h
    add(ALICE, "Junk", _plain('"Prize Desk" <winner@prizes.example.net>', ALICE,
                              "You have WON a cruise!!!", t, "<spam.1@prizes.example.net>",
                              "Click http://prizes.example.net/claim now to claim your prize.\n"), "", t)
    t = now - 12 * d
    add(ALICE, "Trash", _plain("Carol Example <%s>" % CAROL, ALICE, "Old reminder", t, _mid("reminder"),
                               "Don't forget the dentist.\n"), "S", t)
    t = now - 2 * h
    add(ALICE, "Drafts", _plain(ALICE, "Bob Example <%s>" % BOB, "Notes for the retro", t,
                                _mid("draft-retro"), "- what went well\n- what to change\n"), "DS", t)

    # bob and carol get a few of their own.
    t = now - 1 * d
    add(BOB, "INBOX", _plain("Alice Example <%s>" % ALICE, BOB, "Board game night", t, _mid("games"),
                             "Saturday at my place? Bring snacks.\n"), "", t)
    add(BOB, "INBOX", _plain("Carol Example <%s>" % CAROL, BOB, "Re: Printer on floor 2", t + h,
                             _mid("printer-2"), "Fixed, it was out of paper.\n",
                             ["In-Reply-To: " + _mid("printer-1"), "References: " + _mid("printer-1")]),
        "SF", t + h)
    add(CAROL, "INBOX", _plain("Bob Example <%s>" % BOB, CAROL, "Printer on floor 2", t, _mid("printer-1"),
                               "The printer on floor 2 is blinking orange again.\n"), "S", t)
    return out


def seed_demo(layout, now=None):
    count = 0
    for user, folder, raw, flags, t in demo_messages(now):
        maildir.put(layout.maildir(user), folder, raw, flags, when=t)
        count += 1
    return count


_BULK_SENDERS = ["Bob Example <%s>" % BOB, "Carol Example <%s>" % CAROL,
                 '"Build Bot" <ci@builds.example.com>', '"Vostel Weekly" <news@news.example.com>',
                 "=?UTF-8?Q?J=C3=B6rg_Stra=C3=9Fe?= <joerg@example.com>"]
_BULK_TOPICS = ["Status update", "Meeting notes", "Build report", "Invoice", "=?UTF-8?Q?R=C3=BCckfrage?="]


def seed_bulk(layout, user, count, now=None, workers=None):
    """count messages in user's INBOX, one every two minutes going back.

    Large counts are split over a few forked writers: file creation, not
    formatting, is the cost.
    """
    now = int(time.time() if now is None else now)
    d = maildir.ensure_folder(layout.maildir(user), "INBOX")
    workers = workers or (min(4, os.cpu_count() or 1) if count >= 5000 else 1)
    if workers == 1:
        _write_bulk(d, user, count, range(count), now)
        return count
    pids = []
    for w in range(workers):
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                _write_bulk(d, user, count, range(w, count, workers), now)
                code = 0
            finally:
                os._exit(code)
        pids.append(pid)
    failed = 0
    for pid in pids:
        _, status = os.waitpid(pid, 0)
        failed += status != 0
    if failed:
        raise RuntimeError("%d bulk writer(s) failed" % failed)
    return count


def _write_bulk(folder, user, count, indexes, now):
    body = ("Automatically generated message %d of " + str(count) + ".\n\n"
            + "Lorem ipsum dolor sit amet, consectetur adipiscing elit.\n" * 6)
    for i in indexes:
        t = now - (count - i) * 120
        raw = ("From: %s\nTo: %s\nSubject: %s #%d\nDate: %s\nMessage-ID: <bulk-%d@%s>\n"
               "MIME-Version: 1.0\nContent-Type: text/plain; charset=utf-8\n\n"
               % (_BULK_SENDERS[i % 5], user, _BULK_TOPICS[i % 5], i + 1, _date(t), i + 1, MAIL_DOMAIN)
               + body % (i + 1)).encode("utf-8")
        flags = ("S" if i % 3 else "") + ("F" if i % 17 == 0 else "")
        maildir.write_message(folder, raw, "".join(sorted(flags)), when=t, via_tmp=False)
