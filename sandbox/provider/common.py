"""Names, ports and file layout shared by every part of the local provider.

Other components (client sandbox builds, C++ tests) rely on these values;
changing one is a contract change and must be reflected in sandbox/README.md.
"""

import os
import tempfile

WEBMAIL_HOST = "webmail.vostel.test"
MAIL_HOST = "mail.vostel.test"
MAIL_DOMAIN = "vostel.test"

IMAPS_PORT = 993
SUBMISSIONS_PORT = 465
HTTPS_PORT = 443
CONTROL_PORT = 8025

# Fixed path of the per-run CA inside the namespace; sandbox builds of the
# client trust exactly this file.
CA_MOUNT_DIR = "/run/vostel-sandbox"
CA_MOUNT_PATH = CA_MOUNT_DIR + "/ca.pem"

# Mail files belong to one numeric id without a passwd entry.
MAIL_UID = 5000
MAIL_GID = 5000

# Per-user mailbox shapes, implemented as alternative Dovecot namespaces.
SHAPES = ("standard", "no-sent", "two-drafts")


class Layout:
    """Paths inside one run's state folder."""

    def __init__(self, root):
        self.root = os.path.abspath(root)
        j = lambda *p: os.path.join(self.root, *p)
        self.public = j("public")          # bind-mounted at CA_MOUNT_DIR
        self.ca = j("public", "ca.pem")
        self.tls = j("tls")
        self.cert = j("tls", "server.pem")
        self.key = j("tls", "server.key")
        # Signed by the same CA but naming its host only in the common name (no subjectAltName):
        # clients must refuse it.
        self.cn_only_cert = j("tls", "cn-only.pem")
        self.cn_only_key = j("tls", "cn-only.key")
        # Further certificates every client must refuse (<name>.pem and <name>.key), from the same CA.
        self.refused_tls = j("tls", "refused")
        self.etc = j("etc")
        self.accounts = j("etc", "accounts.json")   # source of truth (with shapes)
        self.passwd = j("etc", "passwd")            # Dovecot passwd-file
        self.dovecot_conf = j("etc", "dovecot.conf")
        self.postfix_etc = j("etc", "postfix")
        self.vmailbox = j("etc", "postfix", "vmailbox")
        self.users = j("users.json")                # VOSTEL_SANDBOX_USERS
        self.demo = j("demo.json")                  # kept demo passwords and sign-ins (--demo-file)
        self.hosts = j("etc", "hosts")
        self.run = j("run")
        self.dovecot_base = j("run", "dovecot")
        self.dovecot_state = j("lib", "dovecot")
        self.postfix_queue = j("postfix", "queue")
        self.postfix_data = j("postfix", "data")
        self.mail = j("mail")
        self.log = j("log")
        self.dovecot_log = j("log", "dovecot.log")
        self.postfix_log = j("log", "postfix.log")
        self.admission_log = j("log", "admission.log")
        # Listener names are relative to Dovecot's base_dir.
        self.lmtp_listener = "lmtp-postfix"
        self.auth_listener = "auth-postfix"
        self.lmtp_socket = j("run", "dovecot", self.lmtp_listener)
        self.auth_socket = j("run", "dovecot", self.auth_listener)

    def home(self, email):
        local, domain = email.split("@", 1)
        return os.path.join(self.mail, domain, local)

    def maildir(self, email):
        return os.path.join(self.home(email), "Maildir")


def atomic_write(path, data, mode=0o644, uid=None, gid=None):
    """Replace path by a fully written file so readers never see half of it."""
    if isinstance(data, str):
        data = data.encode("utf-8")
    d = os.path.dirname(path)
    fd, tmp = tempfile.mkstemp(dir=d, prefix=".tmp-")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fchmod(f.fileno(), mode)
            if uid is not None:
                os.fchown(f.fileno(), uid, gid if gid is not None else -1)
        os.rename(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except FileNotFoundError:
            pass
        raise
