"""vqbridge's local proxy between a browser (curl, or raw sockets) and GOST TLS 1.2 servers
of the Debian GOST engine: `openssl s_server -WWW` and gost_http_server.py, each in a child
process with a configuration that loads the engine. The host runs in a private mount
namespace that trusts the fixture's test CA, with a software token holding a key pair
and its certificate; its Python client logs in and registers the credentials."""
import hashlib
import json
import os
import re
import resource
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from gost_http_server import LONG_CHUNKED, LONG_TRAILER, endless
from nm_client import ENGINE, SLOWDOWN, TIMEOUT, Host, TokenState, gost_conf, namespace_prefix
from vqbridge_api_test import token_cert_guid
from vqbridge_events_test import token_guids

HERE = os.path.dirname(os.path.abspath(__file__))
SUITE = "LEGACY-GOST2012-GOST8912-GOST8912"
AUTH = "X-Vqbridge-Proxy-Auth"


class Child:
    """A target server in a child process; `port` from the first line it prints that
    `pattern` matches."""

    def __init__(self, argv, env, cwd, pattern):
        self.proc = subprocess.Popen(argv, env=env, cwd=cwd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        deadline = time.time() + TIMEOUT
        while time.time() < deadline:
            line = self.proc.stdout.readline().decode()
            match = re.search(pattern, line)
            if match:
                self.port = int(match.group(1))
                # What it prints later must not fill the pipe.
                threading.Thread(target=self.proc.stdout.read, daemon=True).start()
                return
            if not line:
                break
        raise RuntimeError("target did not start: %r" % argv)

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()
        self.proc.stdin.close()


class Response:
    def __init__(self, status, reason, version, headers, body):
        self.status, self.reason, self.version, self.headers, self.body = status, reason, version, headers, body
        self.trailer = []

    def header(self, name):
        values = [v for k, v in self.headers if k.lower() == name.lower()]
        return values[0] if values else None

    def report(self):
        return json.loads(self.body)


def read_fields(f):
    """Header or trailer fields up to the empty line, as (name, value) pairs."""
    fields = []
    while True:
        line = f.readline().decode()
        if line in ("\r\n", ""):
            return fields
        name, value = line.rstrip("\r\n").split(":", 1)
        fields.append((name, value.strip()))


def read_response(f, head=False):
    """The next response on a buffered socket file, or None at the end of the stream."""
    line = f.readline()
    if not line:
        return None
    version, status, reason = (line.decode().rstrip("\r\n").split(" ", 2) + [""])[:3]
    response = Response(int(status), reason, version, read_fields(f), b"")
    if head or response.status in (204, 304) or 100 <= response.status < 200:
        return response
    if (response.header("Transfer-Encoding") or "").lower() == "chunked":
        while True:
            size = int(f.readline().split(b";")[0], 16)
            if size == 0:
                response.trailer = read_fields(f)
                break
            response.body += f.read(size)
            f.readline()
    elif response.header("Content-Length") is not None:
        response.body = f.read(int(response.header("Content-Length")))
    else:
        response.body = f.read()
    return response


@unittest.skipUnless(os.environ.get("VQTOKENFILL") and os.path.exists(ENGINE), "no token fixture or GOST engine")
class ProxyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.state = TokenState()
        cls.state.fill(1, "pair:0a", "cert:0a:alice")
        cls.ca = os.path.join(cls.state.dir, "ca")
        with open(os.path.join(cls.state.out, "alice.der"), "rb") as f:
            cls.alice = f.read()
        cls.prefix = namespace_prefix(
            "cp '%s/ca.pem' /var/opt/osmiraco/certs/root/ && chmod 644 /var/opt/osmiraco/certs/root/*" % cls.ca)
        if not cls.prefix:
            cls.state.cleanup()
            raise unittest.SkipTest("no private mount namespace")
        cls.env = dict(os.environ, OPENSSL_CONF=gost_conf(cls.state.dir))
        cls.make_certificates()
        cls.children = []
        server = os.path.join(HERE, "gost_http_server.py")
        for name, cert in [("py", "srv"), ("other", "other"), ("unknown", "unknown")]:
            child = cls.child(["/usr/bin/python3", server, cert + ".pem", cert + ".key", "ca.pem"], r"^(\d+)$")
            setattr(cls, name, child.port)
        with open(os.path.join(cls.ca, "file.txt"), "wb") as f:
            f.write(b"s_server file\n" * 1000)
        cls.www = cls.child(["openssl", "s_server", "-engine", "gost", "-accept", "127.0.0.1:0", "-cert", "srv.pem",
                             "-key", "srv.key", "-CAfile", "ca.pem", "-Verify", "1", "-tls1_2", "-cipher", SUITE,
                             "-WWW"], r"ACCEPT 127\.0\.0\.1:(\d+)").port
        cls.token = token_guids(cls.state.env)["0000000001"]
        cls.cert_guid = token_cert_guid(cls.alice, cls.token)
        cls.host, cls.port, cls.auth = cls.start_host()

    @classmethod
    def tearDownClass(cls):
        cls.host.kill()
        for child in cls.children:
            child.stop()
        cls.state.cleanup()

    @classmethod
    def openssl(cls, *args):
        subprocess.run(["openssl", *args], env=cls.env, cwd=cls.ca, check=True, capture_output=True, timeout=TIMEOUT)

    @classmethod
    def make_certificates(cls):
        """A server certificate of the test CA for another name, and one of an unknown CA."""
        for name in ("other", "unknown", "stranger"):
            cls.openssl("genpkey", "-algorithm", "gost2012_256", "-pkeyopt", "paramset:A", "-out", name + ".key")
        cls.openssl("req", "-x509", "-new", "-key", "stranger.key", "-subj", "/CN=Stranger CA", "-days", "2",
                    "-out", "stranger.pem")
        with open(os.path.join(cls.ca, "other.ext"), "w") as f:
            f.write("subjectAltName=DNS:other.test\n")
        for name, issuer in [("other", "ca"), ("unknown", "stranger")]:
            cls.openssl("req", "-new", "-key", name + ".key", "-subj", "/CN=" + name, "-out", name + ".csr")
            extfile = ["-extfile", "other.ext"] if name == "other" else ["-extfile", "srv.ext"]
            cls.openssl("x509", "-req", "-in", name + ".csr", "-CA", issuer + ".pem", "-CAkey", issuer + ".key",
                        "-set_serial", "7", "-days", "2", "-out", name + ".pem", *extfile)

    @classmethod
    def child(cls, argv, pattern):
        child = Child(argv, cls.env, cls.ca, pattern)
        cls.children.append(child)
        return child

    @classmethod
    def start_host(cls, args=(), prefix_extra=(), state=None, connect=True):
        state = state or cls.state
        host = Host(state.env, args=args, prefix=[*cls.prefix, *prefix_extra])
        try:
            host.start()
            api = host.api()
            api.login(cls.token, TokenState.USER_PIN)
            if connect:
                for name, port in [("localhost", cls.py), ("127.0.0.1", cls.py), ("localhost", cls.other),
                                   ("localhost", cls.unknown), ("localhost", cls.www)]:
                    api.connect(name, port, cls.cert_guid)
            info = api.proxyInfo()
        except BaseException:
            host.kill()
            raise
        host.api_client = api
        return host, info.port, info.auth

    # Browser side.
    def connect(self, port=None):
        sock = socket.create_connection(("127.0.0.1", port or self.port), timeout=TIMEOUT)
        self.addCleanup(sock.close)
        return sock, sock.makefile("rb")

    def request(self, target, method="GET", headers=(), body=b"", auth=True, version="HTTP/1.1", host=None):
        lines = ["%s %s %s" % (method, target, version)]
        if host is not False:
            lines.append("Host: %s" % (host or re.sub(r"^http://([^/?]*).*$", r"\1", target)))
        if auth:
            lines.append("%s: %s" % (AUTH, self.auth if auth is True else auth))
        lines += ["%s: %s" % h for h in headers]
        if body and not any(k.lower() in ("content-length", "transfer-encoding") for k, _ in headers):
            lines.append("Content-Length: %d" % len(body))
        return ("\r\n".join(lines) + "\r\n\r\n").encode() + body

    def exchange(self, *requests, head=False):
        sock, f = self.connect()
        sock.sendall(b"".join(requests))
        responses = [read_response(f, head) for _ in requests]
        return responses, sock, f

    def url(self, path, port=None, name="localhost"):
        return "http://%s:%d%s" % (name, port or self.py, path)

    def curl(self, url, *args, port=None, auth=None):
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        started = time.time()
        result = subprocess.run(["curl", "-sS", "-x", "http://127.0.0.1:%d" % (port or self.port), "--proxy-header",
                                 "%s: %s" % (AUTH, auth or self.auth), "-D", "-", url, *args], env=env,
                                capture_output=True, timeout=TIMEOUT)
        return result, time.time() - started

    def errors_since(self, count):
        return self.host.log_lines("error")[count:]

    def errors_settled(self, count):
        """The error records after the first `count`, once one has come and 0.2 s passed."""
        deadline = time.time() + TIMEOUT
        while not self.errors_since(count) and time.time() < deadline:
            time.sleep(0.05)
        time.sleep(0.2)
        return self.errors_since(count)


class Setup(ProxyTest):
    def test_redirects_and_errors_before_the_target_is_reached(self):
        location = "/e?url=http%3A%2F%2Flocalhost%3A8443%2Fa%3Fb%3D1&errorCode=1"
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(4)
        self.addCleanup(listener.close)
        silent = listener.getsockname()[1]
        cases = [
            (self.request("http://localhost:8443/a?b=1", auth=False), 307, "No proxy auth data", location),
            (self.request("http://localhost:8443/a?b=1", auth=False, headers=[(AUTH, self.auth + "A")]), 307,
             "Wrong proxy auth data", location),
            (self.request("http://localhost:%d/x" % silent, auth=False, headers=[(AUTH.lower(), self.auth)]), 307,
             "Temporary Redirect", "/l?url=http%%3A%%2F%%2Flocalhost%%3A%d%%2Fx" % silent),
            (self.request(self.url("/", self.unknown)), 307, "Temporary Redirect",
             "/e?url=http%%3A%%2F%%2Flocalhost%%3A%d%%2F&errorCode=2" % self.unknown),
            (self.request(self.url("/", self.other)), 307, "unspecified certificate verification error",
             "/e?url=http%%3A%%2F%%2Flocalhost%%3A%d%%2F&errorCode=1" % self.other),
            (self.request("http://h:0443?q", auth=False, host="h"), 307, "No proxy auth data",
             "/e?url=http%3A%2F%2Fh%3A0443%3Fq&errorCode=1"),
            (self.request("http://h", auth=False, host="h"), 307, "No proxy auth data",
             "/e?url=http%3A%2F%2Fh%3A80&errorCode=1"),
        ]
        for target, message in [("/index.html", "no scheme"), ("h:80", "no scheme"), ("https://h/", "unknown scheme"),
                                ("HTTP://h/", "unknown scheme"), ("://h/", "unknown scheme"),
                                ("http://:80/", "empty host"), ("http://h:0/", "wrong port"),
                                ("http://h:/", "wrong port"), ("http://h:65536/", "wrong port"),
                                ("http://h:80a/", "wrong port")]:
            cases.append((self.request(target, auth=False, host="h"), 400, "Wrong URI: " + message, None))
        # All on one keep-alive connection: each redirected request is followed by the next.
        responses, _, f = self.exchange(*[c[0] for c in cases])
        for (_, status, reason, location), response in zip(cases, responses):
            with self.subTest(reason):
                self.assertEqual(("HTTP/1.1", status, reason), (response.version, response.status, response.reason))
                expected = [("Content-Length", "0"), ("Server", "vqbridge/6.2.4")]
                if location is not None:
                    expected.append(("Location", location))
                self.assertEqual(expected, response.headers)
        # The target without a credential saw a TCP connection.
        listener.settimeout(TIMEOUT)
        listener.accept()[0].close()
        # The verification failure's record is written before its answer but read by another thread:
        # wait for it so that it cannot land in a later test's count.
        deadline = time.time() + TIMEOUT
        while not any(b"certificate verification" in line for line in self.host.log_lines("error")):
            self.assertLess(time.time(), deadline, "no record of the verification failure")
            time.sleep(0.05)

        # HTTP/1.0 without keep-alive: the answer closes the connection.
        responses, _, f = self.exchange(self.request("/x", auth=False, version="HTTP/1.0"))
        self.assertEqual(("Connection", "close"), responses[0].headers[-1])
        self.assertEqual(b"", f.read())

    def test_a_large_post_without_credential_is_drained_before_the_redirect(self):
        body = b"x" * (1 << 20)
        sock, f = self.connect()
        sock.sendall(self.request("http://localhost:1/big", method="POST", auth=False, body=body))
        self.assertEqual(307, read_response(f).status)
        sock.sendall(self.request("http://localhost:1/", auth=False))
        self.assertEqual(307, read_response(f).status)
        # The redirected client's next request reaches its target.
        sock.sendall(self.request(self.url("/next")))
        self.assertEqual("/next", read_response(f).report()["target"])

    def test_unreachable_targets_close_the_connection_with_one_record(self):
        for target in ["http://127.0.0.1:1/", "http://no-such-host.invalid:%d/" % self.py]:
            with self.subTest(target):
                before = len(self.host.log_lines("error"))
                responses, _, f = self.exchange(self.request(target))
                self.assertIsNone(responses[0])
                records = self.errors_settled(before)
                self.assertEqual(1, len(records), records)


class Relay(ProxyTest):
    def test_request_rewriting_as_the_target_sees_it(self):
        cases = [
            (self.url("/a?b=1"), "localhost:%d" % self.py, [], "/a?b=1", "localhost:%d" % self.py),
            (self.url("/a"), "h", [("User-Agent", "Browser/1")], "/a", "h:80"),
            (self.url(""), "h:443", [], "/", "h"),
            (self.url("?q"), "h:0443", [], "?q", "h"),
            (self.url("/x", name="127.0.0.1"), "h:0", [], "/x", "h:0"),
        ]
        requests = [self.request(url, host=host, headers=[*headers, (AUTH.upper(), "again")])
                    for url, host, headers, _, _ in cases]
        responses, _, _ = self.exchange(*requests[:4])
        responses += self.exchange(requests[4])[0]
        for (url, _, headers, target, host), response in zip(cases, responses):
            with self.subTest(url):
                report = response.report()
                self.assertEqual((200, target, self.alice.hex()), (response.status, report["target"],
                                                                   bytes.fromhex(report["cert"]).hex()))
                agent = ("Browser/1 " if headers else "") + "VelkorBridge/6.2.4"
                self.assertEqual([["Host", host], ["User-Agent", agent]], report["headers"][-2:])
                self.assertNotIn(AUTH.lower(), [k.lower() for k, _ in report["headers"]])
        responses, _, _ = self.exchange(self.request(self.url("", name="127.0.0.1"), method="OPTIONS"))
        self.assertEqual("*", responses[0].report()["target"])

    def test_pipelining_and_failures_in_place(self):
        first, second = self.request(self.url("/delay/200")), self.request(self.url("/2"))
        responses, sock, f = self.exchange(first, second)
        self.assertEqual(["/delay/200", "/2"], [r.report()["target"] for r in responses])

        sock.sendall(self.request(self.url("/delay/200")) + self.request(self.url("/3"), host=False) +
                     self.request(self.url("/4")) + self.request(self.url("/5"), host="h:x"))
        answers = [read_response(f) for _ in range(4)]
        self.assertEqual([200, 400, 200, 400], [r.status for r in answers])
        self.assertEqual("There must be exactly one Host field in HTTP header", answers[1].reason)
        self.assertEqual("Wrong port value in HTTP header Host field", answers[3].reason)

        before = len(self.host.log_lines("error"))
        sock.sendall(self.request(self.url("/6", name="LOCALHOST")))
        self.assertIsNone(read_response(f))
        time.sleep(0.2)
        self.assertEqual([b"DIFFERENT TARGET"], self.errors_since(before))

    def test_bodies_both_ways(self):
        def post(sock, f, size):
            body = os.urandom(size)
            sock.sendall(self.request(self.url("/post"), method="POST", body=body, headers=[("Content-Length", size)]))
            report = read_response(f).report()
            self.assertEqual((size, hashlib.sha256(body).hexdigest()), (report["length"], report["sha256"]))

        # The first request of a connection has no body limit; later ones 1 MiB.
        sock, f = self.connect()
        post(sock, f, 3 << 20)
        try:
            sock.sendall(self.request(self.url("/post"), method="POST", body=b"y" * 2000000))
            ended = read_response(f) is None
        except (BrokenPipeError, ConnectionResetError):
            ended = True  # the proxy may end the connection before the whole body is sent
        self.assertTrue(ended)

        sock, f = self.connect()
        for size in [0, 1, 4095, 4096, 4097]:
            post(sock, f, size)
        for size in [1, 5000, 3 << 20]:
            sock.sendall(self.request(self.url("/size/%d" % size)))
            self.assertEqual(size, len(read_response(f).body))
        body = os.urandom(10000)
        chunked = b"".join(b"%x\r\n%s\r\n" % (len(body[i:i + 3000]), body[i:i + 3000]) for i in range(0, 10000, 3000))
        sock.sendall(self.request(self.url("/chunked"), method="POST", body=chunked + b"0\r\n\r\n",
                                  headers=[("Transfer-Encoding", "chunked")]))
        response = read_response(f)
        self.assertEqual("chunked", response.header("Transfer-Encoding"))
        self.assertEqual(hashlib.sha256(body).hexdigest(), response.report()["sha256"])

        # HEAD, then GET; an interim response ahead of the final one; the trickle.
        sock.sendall(self.request(self.url("/size/100"), method="HEAD"))
        self.assertEqual("100", read_response(f, head=True).header("Content-Length"))
        sock.sendall(self.request(self.url("/chunked"), method="HEAD") + self.request(self.url("/interim")))
        self.assertEqual(200, read_response(f, head=True).status)
        self.assertEqual(102, read_response(f).status)
        self.assertEqual("/interim", read_response(f).report()["target"])
        sock.sendall(self.request(self.url("/trickle")))
        sent = time.monotonic()
        f.peek(1)
        header_after = time.monotonic() - sent
        self.assertEqual("/trickle", read_response(f).report()["target"])
        # A slow body does not hold its header back.
        self.assertLess(header_after, (time.monotonic() - sent) / 2)

    def test_trailers_follow_the_last_chunk_without_the_secret(self):
        # Whether a chunked body's end arrives with its header or after the header has gone
        # out, its trailer follows the last chunk, never joins the header and loses every
        # secret field; and the connection serves the next request.
        head = self.request(self.url("/post"), method="POST", headers=[("Transfer-Encoding", "chunked")])
        fields = "X-Sum: 1\r\n%s: %s\r\n%s: %s\r\nHost: other\r\n" % (AUTH, self.auth, AUTH.lower(), self.auth)
        for body in [b"", b"hello"]:
            chunks = b"%x\r\n%s\r\n" % (len(body), body) if body else b""
            for trailer, relayed in [(fields, [["X-Sum", "1"], ["Host", "other"]]), ("", [])]:
                for later in [False, True]:
                    with self.subTest(body=body, trailer=relayed != [], later=later):
                        sock, f = self.connect()
                        end = ("0\r\n%s\r\n" % trailer).encode()
                        if later:
                            sock.sendall(head + chunks)
                            time.sleep(0.2)
                            sock.sendall(end)
                        else:
                            sock.sendall(head + chunks + end)
                        report = read_response(f).report()
                        names = [k.lower() for k, _ in report["headers"]]
                        self.assertEqual((1, 0), (names.count("host"), names.count(AUTH.lower())), names)
                        self.assertEqual((len(body), relayed), (report["length"], report["trailer"]))
                        sock.sendall(self.request(self.url("/next")))
                        self.assertEqual("/next", read_response(f).report()["target"])

        # The target's trailer, the same way to the browser.
        for path in ["/trailer/0", "/trailer/200"]:
            with self.subTest(path):
                responses, sock, f = self.exchange(self.request(self.url(path)))
                response = responses[0]
                self.assertEqual((b"ok", None, [("X-Sum", "1")]), (response.body, response.header("X-Sum"),
                                                                  response.trailer))
                sock.sendall(self.request(self.url("/next")))
                self.assertEqual("/next", read_response(f).report()["target"])

    def test_a_response_no_request_waits_for_ends_the_connection(self):
        # A second response to one request, with the first one or later, is not kept for
        # the browser's next request: the connection ends, with a record.
        for path in ["/stray/0", "/stray/200"]:
            with self.subTest(path):
                before = len(self.host.log_lines("error"))
                responses, sock, f = self.exchange(self.request(self.url(path)))
                self.assertEqual(path, responses[0].report()["target"])
                sock.settimeout(2 * SLOWDOWN)
                self.assertEqual(b"", f.read())
                deadline = time.time() + TIMEOUT
                while b"Unexpected response from the server" not in self.errors_since(before):
                    self.assertLess(time.time(), deadline, self.errors_since(before))
                    time.sleep(0.05)


class Clients(ProxyTest):
    def test_connection_close_and_http_1_0_targets(self):
        responses, _, f = self.exchange(self.request(self.url("/close")), self.request(self.url("/never")))
        self.assertEqual(("/close", "close"), (responses[0].report()["target"], responses[0].header("Connection")))
        self.assertIsNone(responses[1])

        # 101 is a final answer: the connection ends after it.
        responses, _, _ = self.exchange(self.request(self.url("/upgrade")), self.request(self.url("/never")))
        self.assertEqual(101, responses[0].status)
        self.assertIsNone(responses[1])

        responses, _, f = self.exchange(self.request(self.url("/file.txt", self.www), version="HTTP/1.0"))
        self.assertEqual(b"s_server file\n" * 1000, responses[0].body)
        self.assertEqual(b"", f.read())

    def test_curl_as_the_browser(self):
        result, _ = self.curl(self.url("/a?b=1"))
        self.assertEqual(0, result.returncode, result.stderr)
        self.assertIn(b"HTTP/1.1 200 OK", result.stdout)
        self.assertEqual("/a?b=1", json.loads(result.stdout.split(b"\r\n\r\n", 1)[1])["target"])

        body = os.path.join(self.state.dir, "body")
        with open(body, "wb") as f:
            f.write(os.urandom(2 << 20))
        # curl would send the body anyway after its wait: make the wait long enough to notice.
        wait = 5 * SLOWDOWN
        result, elapsed = self.curl(self.url("/post"), "-H", "Expect: 100-continue", "--expect100-timeout",
                                    str(wait), "--data-binary", "@" + body)
        self.assertIn(b"HTTP/1.1 100 Continue", result.stdout)
        self.assertEqual(2 << 20, json.loads(result.stdout.split(b"\r\n\r\n")[-1])["length"])
        self.assertLess(elapsed, wait - 1)

        result, _ = self.curl(self.url("/a?b=1", 8443), auth="wrong")
        self.assertIn(b"HTTP/1.1 307 Wrong proxy auth data", result.stdout)

    def test_a_slow_target_delays_no_other_connection(self):
        slow, _ = self.connect()
        slow.sendall(self.request(self.url("/delay/1500")))
        started = time.time()
        responses, _, _ = self.exchange(self.request(self.url("/quick")))
        self.assertEqual(200, responses[0].status)
        self.assertLess(time.time() - started, 1.0 * SLOWDOWN)


class Lifetime(ProxyTest):
    def test_port_option_and_removed_token(self):
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            wanted = probe.getsockname()[1]
        state = TokenState(copy_of=self.state)
        self.addCleanup(state.cleanup)
        host, port, auth = self.start_host(args=["-p", str(wanted)], state=state)
        self.addCleanup(host.kill)
        self.assertEqual(wanted, port)

        sock, f = self.connect(port)
        sock.sendall(self.request(self.url("/1"), auth=auth))
        self.assertEqual(200, read_response(f).status)
        host.api_client.startEventLoop()
        state.ctl("remove", "1")
        time.sleep(1)
        sock.sendall(self.request(self.url("/2"), auth=auth))
        response = read_response(f)
        self.assertEqual((502, "Connection closed"), (response.status, response.reason))
        self.assertIsNone(read_response(f))

    def test_closing_stdin_ends_open_connections(self):
        host, port, auth = self.start_host()
        self.addCleanup(host.kill)
        idle = []
        for _ in range(3):
            sock, f = self.connect(port)
            sock.sendall(self.request(self.url("/1"), auth=auth))
            self.assertEqual(200, read_response(f).status)
            idle.append(sock)
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(1)
        self.addCleanup(silent.close)
        host.api_client.connect("localhost", silent.getsockname()[1], self.cert_guid)
        stuck, _ = self.connect(port)
        stuck.sendall(self.request(self.url("/", silent.getsockname()[1]), auth=auth))
        silent.settimeout(TIMEOUT)
        self.addCleanup(silent.accept()[0].close)
        started = time.time()
        host.end_input()
        self.assertEqual(0, host.wait())
        self.assertLess(time.time() - started, 2 * SLOWDOWN)

    def test_closing_stdin_ends_a_body_stuck_on_its_target(self):
        host, port, auth = self.start_host()
        self.addCleanup(host.kill)
        sock, _ = self.connect(port)
        size = 1 << 30
        sock.sendall(self.request(self.url("/stall"), method="POST", auth=auth, headers=[("Content-Length", size)]))
        # The proxy takes no more of the body once its writes to the target, which reads nothing, wait.
        sock.settimeout(1)
        sent, piece = 0, b"x" * 65536
        try:
            while sent < size:
                sent += sock.send(piece)
        except socket.timeout:
            pass
        self.assertLess(sent, size)
        started = time.time()
        host.end_input()
        self.assertEqual(0, host.wait(timeout=5 * SLOWDOWN))
        self.assertLess(time.time() - started, 2 * SLOWDOWN)

    def test_connections_without_the_secret_neither_starve_nor_stay(self):
        idle_count = 2000
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < idle_count + 200:
            if hard < idle_count + 200:
                self.skipTest("too few descriptors for the idle connections")
            resource.setrlimit(resource.RLIMIT_NOFILE, (idle_count + 200, hard))
            self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        limit = 3 * SLOWDOWN
        # The host starts with the usual soft limit, far below the connections, and a higher hard one.
        host, port, auth = self.start_host(prefix_extra=["env", "VQ_TEST_AUTH_DEADLINE_MS=%d" % (limit * 1000),
                                                         "prlimit", "--nofile=1024:4096"])
        self.addCleanup(host.kill)
        errors = len(host.log_lines("error"))

        def served():
            result, _ = self.curl(self.url("/served"), "-m", str(5 * SLOWDOWN), port=port, auth=auth)
            self.assertIn(b"HTTP/1.1 200 OK", result.stdout, result.stderr)

        started = time.time()
        # Silent, with half a header, and redirected for want of the secret, then idle.
        silent = []
        while len(silent) < idle_count:
            for _ in range(100):
                silent.append(socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT))
                self.addCleanup(silent[-1].close)
            # Connections are accepted in order: once this one is answered, all before it are in, and the next
            # batch fits the listen queue.
            probe, probe_file = self.connect(port)
            probe.sendall(self.request(self.url("/"), auth=False, version="HTTP/1.0"))
            self.assertEqual(307, read_response(probe_file).status)
        partial, _ = self.connect(port)
        partial.sendall(self.request(self.url("/"), auth=auth)[:20])
        redirected, redirected_file = self.connect(port)
        redirected.sendall(self.request(self.url("/"), auth=False))
        self.assertEqual(307, read_response(redirected_file).status)
        # A connection that has shown the secret keeps no time limit.
        kept, kept_file = self.connect(port)
        kept.sendall(self.request(self.url("/kept"), auth=auth))
        self.assertEqual(200, read_response(kept_file).status)
        served()
        self.assertLess(time.time() - started, limit, "too slow to open the connections")
        silent[0].settimeout(0)
        self.assertRaises(BlockingIOError, silent[0].recv, 1)

        deadline = started + limit + 3 * SLOWDOWN
        for sock in [*silent, partial, redirected]:
            sock.settimeout(max(0.01, deadline - time.time()))
            self.assertEqual(b"", sock.recv(1))
        kept.sendall(self.request(self.url("/still"), auth=auth))
        self.assertEqual(200, read_response(kept_file).status)
        served()
        # One record a second at most for all of them, and no other.
        time.sleep(1.5)
        self.assertEqual([], host.log_lines("error")[errors:])
        closed = [line for line in host.log_lines("warning") if b"showed no secret" in line]
        self.assertTrue(1 <= len(closed) <= limit + 1, closed)

    # UBSan's vptr check probes memory through a pipe; with every descriptor taken it
    # cannot, and reports Boost's error categories as objects with an invalid vptr.
    @unittest.skipIf(os.environ.get("VQ_ASAN_RUNTIME"), "sanitizer runtime needs descriptors")
    def test_accept_goes_on_after_running_out_of_descriptors(self):
        host, port, auth = self.start_host(prefix_extra=["prlimit", "--nofile=64"])
        self.addCleanup(host.kill)
        socks = []
        for _ in range(100):
            socks.append(socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT))

        def refused():
            return any(b"accept: Too many open files" in e for e in host.log_lines("error"))

        # Held until accepting fails: a sanitized host accepts slowly.
        deadline = time.time() + TIMEOUT
        while not refused() and time.time() < deadline:
            time.sleep(0.05)
        self.assertTrue(refused())
        # One record while it lasts, not one for every retry.
        time.sleep(0.5)
        self.assertEqual(1, sum(b"accept: Too many open files" in e for e in host.log_lines("error")))
        for s in socks:
            s.close()
        time.sleep(0.5)
        sock, f = self.connect(port)
        sock.sendall(self.request(self.url("/after"), auth=auth))
        self.assertEqual(200, read_response(f).status)


def peak_kib(pid):
    """The process's peak resident size (VmHWM), in KiB."""
    with open("/proc/%d/status" % pid) as f:
        return int(next(line for line in f if line.startswith("VmHWM:")).split()[1])


class Bounds(ProxyTest):
    def test_long_chunk_extensions_and_trailers_are_relayed_both_ways(self):
        sock, f = self.connect()
        sock.sendall(self.request(self.url("/post"), method="POST", headers=[("Transfer-Encoding", "chunked")]) +
                     LONG_CHUNKED)
        report = read_response(f).report()
        self.assertEqual((2, [list(field) for field in LONG_TRAILER]), (report["length"], report["trailer"]))
        sock.sendall(self.request(self.url("/long-chunked")))
        response = read_response(f)
        self.assertEqual((b"ok", LONG_TRAILER), (response.body, response.trailer))
        sock.sendall(self.request(self.url("/next")))
        self.assertEqual("/next", read_response(f).report()["target"])

    def test_an_endless_chunk_line_or_trailer_ends_the_connection_in_bounded_memory(self):
        # From a client without the secret (its body drained), one with it (relayed), and
        # from a target: each ends its connection with one record once the read buffer is
        # full, and the host's peak memory barely moves.
        pid = self.host.proc.pid

        def post(auth):
            return self.request(self.url("/post"), method="POST", auth=auth,
                                headers=[("Transfer-Encoding", "chunked")])

        cases = [(who, kind, request) for kind in ["line", "trailer"]
                 for who, request in [("client without the secret", post(False)),
                                      ("client with the secret", post(True)),
                                      ("target", self.request(self.url("/endless/" + kind)))]]
        for who, kind, request in cases:
            with self.subTest(who=who, kind=kind):
                with open("/proc/%d/clear_refs" % pid, "w") as f:
                    f.write("5")  # the peak back to the present size
                peak = peak_kib(pid)
                before = len(self.host.log_lines("error"))
                sock, _ = self.connect()
                received = b""
                try:
                    sock.sendall(request)
                    for piece in (endless(kind) if who != "target" else []):
                        sock.sendall(piece)
                    while piece := sock.recv(65536):
                        received += piece
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the proxy ended the connection with our bytes unread
                if who == "target":
                    self.assertTrue(received.startswith(b"HTTP/1.1 200 OK\r\n"), received[:100])
                else:
                    self.assertEqual(b"", received)
                self.assertLess(peak_kib(pid) - peak, 8 << 10)
                records = self.errors_settled(before)
                self.assertEqual([True], [r.startswith(b"buffer overflow") for r in records], records)
                responses, _, _ = self.exchange(self.request(self.url("/after")))
                self.assertEqual("/after", responses[0].report()["target"])


if __name__ == "__main__":
    unittest.main()
