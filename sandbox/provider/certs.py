"""Per-run test CA and server certificate.

EC P-256 keys keep generation in the tens of milliseconds. The CA key is
deleted as soon as the server certificate is signed: nothing can mint
further certificates that sandbox builds would trust.
"""

import os
import shutil
import subprocess

from .common import MAIL_HOST, WEBMAIL_HOST

SERVER_SANS = [
    "DNS:" + WEBMAIL_HOST,
    "DNS:" + MAIL_HOST,
    "DNS:localhost",
    "IP:127.0.0.1",
    "IP:::1",
]

# Certificates from the trusted CA that clients must still refuse for 127.0.0.1 (scripted peers).
REFUSED = [
    ("wrong-host", "other.vostel.test",
     ["-addext", "extendedKeyUsage=serverAuth", "-addext", "subjectAltName=DNS:other.vostel.test"]),
    ("client-auth-only", "127.0.0.1",
     ["-addext", "extendedKeyUsage=clientAuth", "-addext", "subjectAltName=IP:127.0.0.1"]),
]

_EC = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "7", "-sha256"]


def _openssl(*args):
    r = subprocess.run(["openssl", *args], capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError("openssl %s failed: %s" % (args[0], r.stderr.strip()))


# Refused for their dates: (name, notBefore, notAfter) in the form "openssl ca" takes.
REFUSED_DATES = [
    ("expired", "20200101000000Z", "20200102000000Z"),
    ("not-yet-valid", "20990101000000Z", "20990102000000Z"),
]


def _dated(layout, ca_key, name, start, end):
    """A certificate for 127.0.0.1 valid only between the given dates (openssl req cannot set them)."""
    work = os.path.join(layout.tls, "ca-" + name)
    os.makedirs(work, mode=0o700, exist_ok=True)
    open(os.path.join(work, "index.txt"), "w").close()
    with open(os.path.join(work, "serial"), "w") as f:
        f.write("01\n")
    conf = os.path.join(work, "ca.cnf")
    with open(conf, "w") as f:
        f.write("[ca]\ndefault_ca=c\n[c]\ndatabase=%s/index.txt\nnew_certs_dir=%s\nserial=%s/serial\n"
                "default_md=sha256\npolicy=p\n[p]\ncommonName=supplied\n" % (work, work, work))
    ext = os.path.join(work, "ext.cnf")
    with open(ext, "w") as f:
        f.write("basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1\n")
    key = os.path.join(layout.refused_tls, name + ".key")
    csr = os.path.join(work, "req.csr")
    _openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", key, "-out", csr, "-subj", "/O=Vostel Sandbox/CN=127.0.0.1")
    _openssl("ca", "-batch", "-config", conf, "-cert", layout.ca, "-keyfile", ca_key, "-in", csr,
             "-out", os.path.join(layout.refused_tls, name + ".pem"), "-startdate", start,
             "-enddate", end, "-extfile", ext, "-notext")
    shutil.rmtree(work, ignore_errors=True)


def make_certs(layout, run_id):
    os.makedirs(layout.tls, mode=0o755, exist_ok=True)
    os.makedirs(layout.public, mode=0o755, exist_ok=True)
    ca_key = os.path.join(layout.tls, "ca.key")
    old_umask = os.umask(0o077)
    try:
        _openssl("req", "-x509", *_EC, "-keyout", ca_key, "-out", layout.ca,
                 "-subj", "/O=Vostel Sandbox/CN=Vostel Sandbox CA " + run_id,
                 "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        _openssl("req", "-x509", "-CA", layout.ca, "-CAkey", ca_key, *_EC,
                 "-keyout", layout.key, "-out", layout.cert,
                 "-subj", "/O=Vostel Sandbox/CN=" + WEBMAIL_HOST,
                 "-addext", "basicConstraints=critical,CA:FALSE",
                 "-addext", "keyUsage=critical,digitalSignature",
                 "-addext", "extendedKeyUsage=serverAuth",
                 "-addext", "authorityKeyIdentifier=keyid",
                 "-addext", "subjectAltName=" + ",".join(SERVER_SANS))
        _openssl("req", "-x509", "-CA", layout.ca, "-CAkey", ca_key, *_EC,
                 "-keyout", layout.cn_only_key, "-out", layout.cn_only_cert,
                 "-subj", "/O=Vostel Sandbox/CN=127.0.0.1",
                 "-addext", "basicConstraints=critical,CA:FALSE",
                 "-addext", "keyUsage=critical,digitalSignature",
                 "-addext", "extendedKeyUsage=serverAuth",
                 "-addext", "authorityKeyIdentifier=keyid")
        os.makedirs(layout.refused_tls, mode=0o755, exist_ok=True)
        for name, start, end in REFUSED_DATES:
            _dated(layout, ca_key, name, start, end)
        for name, subject, exts in REFUSED:
            _openssl("req", "-x509", "-CA", layout.ca, "-CAkey", ca_key, *_EC,
                     "-keyout", os.path.join(layout.refused_tls, name + ".key"),
                     "-out", os.path.join(layout.refused_tls, name + ".pem"),
                     "-subj", "/O=Vostel Sandbox/CN=" + subject,
                     "-addext", "basicConstraints=critical,CA:FALSE",
                     "-addext", "keyUsage=critical,digitalSignature",
                     "-addext", "authorityKeyIdentifier=keyid", *exts)
    finally:
        os.umask(old_umask)
        try:
            os.unlink(ca_key)
        except FileNotFoundError:
            pass
    os.chmod(layout.ca, 0o644)
    os.chmod(layout.cert, 0o644)
    os.chmod(layout.key, 0o600)
    os.chmod(layout.cn_only_cert, 0o644)
    os.chmod(layout.cn_only_key, 0o600)
    for name, _, _ in REFUSED + REFUSED_DATES:
        os.chmod(os.path.join(layout.refused_tls, name + ".pem"), 0o644)
        os.chmod(os.path.join(layout.refused_tls, name + ".key"), 0o600)
