"""Dovecot and Postfix configuration generated into one run's state folder."""

import os
import time

from .common import (MAIL_DOMAIN, MAIL_GID, MAIL_HOST, MAIL_UID,
                     IMAPS_PORT, SUBMISSIONS_PORT, atomic_write)

# Roles every standard account has; created on first login.
STANDARD_MAILBOXES = [
    ("Drafts", "\\Drafts"),
    ("Sent", "\\Sent"),
    ("Trash", "\\Trash"),
    ("Junk", "\\Junk"),
    ("Archive", "\\Archive"),
]

# Alternative namespaces a user can be switched to (accounts.py shapes).
SHAPE_NAMESPACES = {
    "nosent": [m for m in STANDARD_MAILBOXES if m[0] != "Sent"],
    "twodrafts": STANDARD_MAILBOXES[:1] + [("Drafts 2", "\\Drafts")] + STANDARD_MAILBOXES[1:],
}


def _namespace(name, mailboxes, disabled):
    out = ["namespace %s {" % name,
           "  inbox = yes",
           "  separator = /",
           "  prefix =",
           "  disabled = %s" % ("yes" if disabled else "no")]
    for box, use in mailboxes:
        out += ['  mailbox "%s" {' % box,
                "    special_use = %s" % use,
                "    auto = subscribe",
                "  }"]
    out.append("}")
    return "\n".join(out)


def dovecot_conf(L, run_id):
    namespaces = [_namespace("inbox", STANDARD_MAILBOXES, False)]
    namespaces += [_namespace(n, boxes, True) for n, boxes in SHAPE_NAMESPACES.items()]
    return f"""# Generated for one sandbox run; edits are lost on the next run.
instance_name = vostel-{run_id}
base_dir = {L.dovecot_base}
state_dir = {L.dovecot_state}
log_path = {L.dovecot_log}
protocols = imap lmtp
listen = 127.0.0.1, ::1
hostname = {MAIL_HOST}
postmaster_address = postmaster@{MAIL_DOMAIN}

ssl = required
ssl_cert = <{L.cert}
ssl_key = <{L.key}
ssl_min_protocol = TLSv1.2
disable_plaintext_auth = yes
auth_mechanisms = plain
# Password changes through the control interface must take effect at once.
auth_cache_size = 0
auth_failure_delay = 0

passdb {{
  driver = passwd-file
  args = username_format=%u {L.passwd}
}}
userdb {{
  driver = passwd-file
  args = username_format=%u {L.passwd}
  default_fields = uid={MAIL_UID} gid={MAIL_GID} home={L.mail}/%d/%n
}}

mail_location = maildir:~/Maildir
mail_max_userip_connections = 100
{chr(10).join(namespaces)}

service imap-login {{
  inet_listener imap {{
    port = 0
  }}
  inet_listener imaps {{
    port = {IMAPS_PORT}
    ssl = yes
  }}
}}
service lmtp {{
  unix_listener {L.lmtp_listener} {{
    mode = 0666
  }}
}}
service auth {{
  unix_listener {L.auth_listener} {{
    mode = 0666
  }}
}}
# Tests log in right after deliberate failures; no penalty delay.
service anvil {{
  unix_listener anvil-auth-penalty {{
    mode = 0
  }}
}}
"""


_SMTPD_OPTS = [
    "syslog_name=postfix/submissions",
    "smtpd_tls_wrappermode=yes",
    "smtpd_tls_security_level=encrypt",
    "smtpd_sasl_auth_enable=yes",
    "smtpd_client_restrictions=permit_sasl_authenticated,reject",
    "smtpd_sender_restrictions=reject_sender_login_mismatch",
    "smtpd_relay_restrictions=permit_sasl_authenticated,reject",
    "smtpd_recipient_restrictions=permit_sasl_authenticated,reject",
]

_UNIX_SERVICES = """\
pickup    unix  n       -       n       60      1       pickup
cleanup   unix  n       -       n       -       0       cleanup
qmgr      unix  n       -       n       300     1       qmgr
tlsmgr    unix  -       -       n       1000?   1       tlsmgr
rewrite   unix  -       -       n       -       -       trivial-rewrite
bounce    unix  -       -       n       -       0       bounce
defer     unix  -       -       n       -       0       bounce
trace     unix  -       -       n       -       0       bounce
verify    unix  -       -       n       -       1       verify
flush     unix  n       -       n       1000?   0       flush
proxymap  unix  -       -       n       -       -       proxymap
proxywrite unix -       -       n       -       1       proxymap
smtp      unix  -       -       n       -       -       smtp
relay     unix  -       -       n       -       -       smtp
showq     unix  n       -       n       -       -       showq
error     unix  -       -       n       -       -       error
retry     unix  -       -       n       -       -       error
discard   unix  -       -       n       -       -       discard
lmtp      unix  -       -       n       -       -       lmtp
anvil     unix  -       -       n       -       1       anvil
scache    unix  -       -       n       -       1       scache
postlog   unix-dgram n  -       n       -       1       postlogd
"""


def postfix_main_cf(L):
    return f"""# Generated for one sandbox run; edits are lost on the next run.
compatibility_level = 3.6
queue_directory = {L.postfix_queue}
data_directory = {L.postfix_data}
maillog_file = {L.postfix_log}
maillog_file_prefixes = {L.log}
myhostname = {MAIL_HOST}
mydomain = {MAIL_DOMAIN}
myorigin = $mydomain
inet_interfaces = 127.0.0.1, [::1]
inet_protocols = ipv4, ipv6
mydestination =
mynetworks = 127.0.0.0/8 [::1]/128
local_recipient_maps =
alias_maps =
alias_database =
biff = no
append_dot_mydomain = no
smtputf8_enable = yes
message_size_limit = 52428800

virtual_mailbox_domains = {MAIL_DOMAIN}
virtual_mailbox_maps = hash:{L.vmailbox}
virtual_transport = lmtp:unix:{L.lmtp_socket}
# Nothing ever leaves the sandbox.
default_transport = error:outside mail is disabled in the sandbox
relay_transport = error:outside mail is disabled in the sandbox

smtpd_banner = $myhostname ESMTP
smtpd_tls_cert_file = {L.cert}
smtpd_tls_key_file = {L.key}
smtpd_tls_mandatory_protocols = >=TLSv1.2
smtpd_tls_protocols = >=TLSv1.2
smtpd_tls_auth_only = yes
smtpd_sasl_type = dovecot
smtpd_sasl_path = {L.auth_socket}
smtpd_sasl_authenticated_header = no
# Every mailbox address is owned by the login of the same name.
smtpd_sender_login_maps = regexp:{L.postfix_etc}/sender_login
"""


def postfix_master_cf():
    lines = ["# Generated for one sandbox run; submission with implicit TLS only."]
    for addr in ("127.0.0.1", "[::1]"):
        lines.append("%s:%d inet n - n - - smtpd" % (addr, SUBMISSIONS_PORT))
        lines += ["  -o " + o for o in _SMTPD_OPTS]
    return "\n".join(lines) + "\n" + _UNIX_SERVICES


# Queue folders as Postfix's own post-install would make them; with these in
# place an empty quick-start file lets "postfix start-fg" skip its slow
# integrity scripts.
_QUEUE_DIRS = [
    ("active", "postfix", None, 0o700), ("bounce", "postfix", None, 0o700),
    ("corrupt", "postfix", None, 0o700), ("defer", "postfix", None, 0o700),
    ("deferred", "postfix", None, 0o700), ("flush", "postfix", None, 0o700),
    ("hold", "postfix", None, 0o700), ("incoming", "postfix", None, 0o700),
    ("private", "postfix", None, 0o700), ("maildrop", "postfix", "postdrop", 0o730),
    ("public", "postfix", "postdrop", 0o710), ("pid", "root", None, 0o755),
    ("saved", "postfix", None, 0o700), ("trace", "postfix", None, 0o700),
]


def _postfix_queue(L):
    import grp
    import pwd
    for name, owner, group, mode in _QUEUE_DIRS:
        path = os.path.join(L.postfix_queue, name)
        os.makedirs(path, exist_ok=True)
        uid = pwd.getpwnam(owner).pw_uid
        gid = grp.getgrnam(group).gr_gid if group else pwd.getpwnam(owner).pw_gid
        os.chown(path, uid, gid)
        os.chmod(path, mode)
    open(os.path.join(L.postfix_queue, "quick-start"), "w").close()


def write_configs(L, run_id):
    for d in (L.etc, L.postfix_etc, L.run, L.dovecot_state, L.log, L.mail,
              os.path.dirname(L.postfix_queue), L.postfix_queue, L.postfix_data):
        os.makedirs(d, mode=0o755, exist_ok=True)
    os.makedirs(L.dovecot_base, mode=0o755, exist_ok=True)
    os.makedirs(os.path.join(L.mail, MAIL_DOMAIN), mode=0o755, exist_ok=True)
    for d in (L.mail, os.path.join(L.mail, MAIL_DOMAIN)):
        os.chown(d, MAIL_UID, MAIL_GID)
    import pwd
    pf = pwd.getpwnam("postfix")
    os.chown(L.postfix_data, pf.pw_uid, pf.pw_gid)

    atomic_write(L.dovecot_conf, dovecot_conf(L, run_id))
    atomic_write(os.path.join(L.postfix_etc, "main.cf"), postfix_main_cf(L))
    atomic_write(os.path.join(L.postfix_etc, "master.cf"), postfix_master_cf())
    atomic_write(os.path.join(L.postfix_etc, "sender_login"),
                 "/^(.+@%s)$/ ${1}\n" % MAIL_DOMAIN.replace(".", "\\."))
    _postfix_queue(L)
    # Postfix holds back until its configuration files look settled.
    old = time.time() - 10
    for name in ("main.cf", "master.cf", "sender_login"):
        os.utime(os.path.join(L.postfix_etc, name), (old, old))
