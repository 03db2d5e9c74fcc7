#!/usr/bin/python3
"""A time-stamp authority for tests, on 127.0.0.1 only.

Usage: tsa_server.py DIR

Makes two authorities in DIR (a GOST 2012 and an RSA root, each with a time-stamping
certificate whose extended key usage is critical), prints the port it listens on and
answers POSTs. The last path segment chooses the reply:
  gost, rsa (ESS signing-certificate v2), gost-v1, rsa-v1 (v1): a reply of
  `openssl ts -reply` to the request (policy 1.2.3.4.1 unless it asks for 1.2.3.4.9);
  chunked: the rsa reply sent in chunks, with a 2 KiB chunk extension and a 2 KiB trailer;
  404, ctparam, empty, garbage, reject, big, silence, close: scripted failures;
  endless-line, endless-trailer, endless-chunks: a chunked 200 that never ends (a chunk
  line, a trailer section, or valid 1-byte chunks with 4000-byte extensions), sent for
  60 s at most;
  deaf: never reads the body nor answers.
Any absolute target (as a proxy receives) is served the same way. Each request is
appended to DIR/requests.log as a JSON line: the request line and the headers in order.
The Debian GOST engine is loaded only into the openssl child processes.
"""

import http.server
import itertools
import json
import os
import socketserver
import subprocess
import sys
import time
import urllib.parse

ENGINE = "/usr/lib/x86_64-linux-gnu/engines-3/gost.so"
AUTHORITIES = ("gost", "gost-v1", "rsa", "rsa-v1")


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def config(d):
    tsa = ""
    for name, md in (("gost", "md_gost12_256"), ("rsa", "sha256")):
        for suffix, ess in (("", "sha256"), ("-v1", "sha1")):
            tsa += f"""
[tsa_{name}{suffix}]
dir = {d}
serial = $dir/{name}{suffix}.serial
crypto_device = builtin
signer_cert = $dir/{name}_tsa.pem
certs = $dir/{name}_ca.pem
signer_key = $dir/{name}_tsa.key
signer_digest = {md}
default_policy = 1.2.3.4.1
other_policies = 1.2.3.4.1, 1.2.3.4.9
digests = md5, sha1, sha256, sha384, sha512, md_gost12_256, md_gost12_512, md_gost94
accuracy = secs:1
ordering = no
tsa_name = no
ess_cert_id_chain = no
ess_cert_id_alg = {ess}
"""
    return f"""openssl_conf = openssl_init
[openssl_init]
engines = engine_section
[engine_section]
gost = gost_section
[gost_section]
engine_id = gost
dynamic_path = {ENGINE}
default_algorithms = ALL
[req]
distinguished_name = dn
[dn]
[v3_ca]
basicConstraints = critical,CA:true
keyUsage = keyCertSign,cRLSign
[v3_tsa]
basicConstraints = CA:false
keyUsage = critical,digitalSignature,nonRepudiation
extendedKeyUsage = critical,timeStamping
[tsa]
default_tsa = tsa_rsa
{tsa}"""


def openssl(d, *args, stdin=None):
    env = dict(os.environ, OPENSSL_CONF=os.path.join(d, "openssl.cnf"))
    return subprocess.run(["openssl", *args], input=stdin, capture_output=True, env=env, check=True).stdout


def make_pki(d):
    write(os.path.join(d, "openssl.cnf"), config(d))
    for serial in AUTHORITIES:
        write(os.path.join(d, serial + ".serial"), "01\n")
    keys = {"gost": ["-algorithm", "gost2012_256", "-pkeyopt", "paramset:A"],
            "rsa": ["-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"]}
    for name, keyargs in keys.items():
        p = lambda f: os.path.join(d, f"{name}_{f}")
        for who in ("ca", "tsa"):
            openssl(d, "genpkey", *keyargs, "-out", p(who + ".key"))
        openssl(d, "req", "-x509", "-new", "-key", p("ca.key"), "-subj", f"/CN=Test {name} TSA root",
                "-days", "30", "-extensions", "v3_ca", "-out", p("ca.pem"))
        openssl(d, "req", "-new", "-key", p("tsa.key"), "-subj", f"/CN=Test {name} TSA", "-out", p("tsa.csr"))
        openssl(d, "x509", "-req", "-in", p("tsa.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
                "-set_serial", "2", "-days", "30", "-extfile", os.path.join(d, "openssl.cnf"),
                "-extensions", "v3_tsa", "-out", p("tsa.pem"))


def der_length(n):
    if n < 0x80:
        return bytes([n])
    b = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(b)]) + b


def tlv(tag, body):
    return bytes([tag]) + der_length(len(body)) + body


# status rejection (2), status text "refused", failure info badAlg (bit 0).
REJECTION = tlv(0x30, tlv(0x30, tlv(0x02, b"\x02") + tlv(0x30, tlv(0x0C, b"refused")) + tlv(0x03, b"\x07\x80")))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self):
        entry = {"line": self.requestline, "headers": [[k, v] for k, v in self.headers.items()]}
        with open(os.path.join(self.server.dir, "requests.log"), "a") as f:
            f.write(json.dumps(entry) + "\n")

    def reply(self, status, body, content_type="application/timestamp-reply"):
        self.send_response(status)
        if content_type:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def chunked(self, pieces):
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        try:
            for piece in pieces:
                self.wfile.write(piece)
        except (BrokenPipeError, ConnectionResetError):
            pass
        self.close_connection = True

    def endless(self, unit):
        """unit repeated, in pieces of about 64 KiB, for 60 s."""
        unit = unit * max(1, 65536 // len(unit))
        end = time.monotonic() + 60
        while time.monotonic() < end:
            yield unit

    def do_POST(self):
        mode = urllib.parse.urlsplit(self.path).path.rstrip("/").rsplit("/", 1)[-1]
        if mode == "deaf":
            self.record()
            time.sleep(60)
            self.close_connection = True
            return
        length = int(self.headers.get("Content-Length", "0"))
        query = self.rfile.read(length)
        self.record()
        if mode == "404":
            self.reply(404, b"not here", "text/plain")
        elif mode == "ctparam":
            self.reply(200, REJECTION, "application/timestamp-reply; charset=binary")
        elif mode == "empty":
            self.reply(200, b"")
        elif mode == "garbage":
            self.reply(200, b"\x01\x02garbage")
        elif mode == "reject":
            self.reply(200, REJECTION)
        elif mode == "big":
            self.reply(200, b"\x30" * (9 * 1024 * 1024))
        elif mode == "endless-line":
            self.chunked(itertools.chain([b"1;"], self.endless(b"a")))
        elif mode == "endless-trailer":
            field = b"X-Field: " + b"a" * 100 + b"\r\n"
            self.chunked(itertools.chain([b"1\r\n0\r\n0\r\n"], self.endless(field)))
        elif mode == "endless-chunks":
            self.chunked(self.endless(b"1;e=" + b"x" * 4000 + b"\r\n0\r\n"))
        elif mode == "silence":
            time.sleep(60)
        elif mode == "close":
            self.send_response(200)
            self.send_header("Content-Type", "application/timestamp-reply")
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"\x30\x82\x03\xe4")
            self.wfile.flush()
            self.close_connection = True
        else:
            d = self.server.dir
            path = os.path.join(d, f"query-{os.getpid()}-{time.monotonic_ns()}.tsq")
            with open(path, "wb") as f:
                f.write(query)
            try:
                section = "tsa_" + (mode if mode in AUTHORITIES else "rsa")
                body = openssl(d, "ts", "-reply", "-queryfile", path, "-section", section)
            except subprocess.CalledProcessError as e:
                self.reply(500, e.stderr, "text/plain")
                return
            finally:
                os.unlink(path)
            if mode != "chunked":
                self.reply(200, body)
                return
            half = len(body) // 2
            extension = b";name=" + b"x" * 2042
            trailer = b"".join(b"X-Trailer-%02d: " % i + b"t" * 111 + b"\r\n" for i in range(16))
            self.chunked([b"%x" % half + extension + b"\r\n" + body[:half] + b"\r\n",
                          b"%x\r\n" % (len(body) - half) + body[half:] + b"\r\n",
                          b"0\r\n" + trailer + b"\r\n"])


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def main():
    d = os.path.abspath(sys.argv[1])
    make_pki(d)
    server = Server(("127.0.0.1", 0), Handler)
    server.dir = d
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
