"""Debian's Chromium, headless, with the test extension of extension/ and vqbridge as its
native-messaging host, installed in the profile's NativeMessagingHosts folder. The host
starts as Chromium starts it (the extension's origin as its argument), in a private mount
namespace whose trusted store holds the test CA and a few large roots. The extension
reports each step to a loopback endpoint of this test; its page is served over GOST TLS
1.2 by gost_http_server.py, which reports the client certificate it received."""
import base64
import hashlib
import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import threading
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import quote

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "host"))

from nm_client import ENGINE, HOST_HANDSHAKE, SLOWDOWN, VQBRIDGE, TokenState, gost_conf, namespace_prefix  # noqa: E402
from vqbridge_api_test import large_roots, token_cert_guid  # noqa: E402
from vqbridge_events_test import token_guids  # noqa: E402
from vqbridge_proxy_test import Child  # noqa: E402

CHROMIUM = shutil.which("chromium")
HOST_NAME = "vq.vqbridge.e2e"
STEP_TIMEOUT = 20 * SLOWDOWN


def extension_id(manifest):
    """Chromium's ID of an extension with a fixed key: the first 128 bits of the key's
    SHA-256, each hex digit written as a letter from 'a'."""
    key = base64.b64decode(manifest["key"])
    return "".join(chr(ord("a") + int(c, 16)) for c in hashlib.sha256(key).hexdigest()[:32])


class Reports(ThreadingHTTPServer):
    """The extension's POST /STEP requests, JSON bodies, in arrival order; POST /trace
    bodies are kept apart for the failure message."""

    def __init__(self):
        self.steps = queue.Queue()
        self.trace = []
        super().__init__(("127.0.0.1", 0), self.Handler)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def next(self, expected):
        try:
            step, value = self.steps.get(timeout=STEP_TIMEOUT)
        except queue.Empty:
            raise AssertionError("no step reported within %d s, %s expected" % (STEP_TIMEOUT, expected)) from None
        if step != expected:
            raise AssertionError("step %s reported %r, %s expected" % (step, value, expected))
        return value

    class Handler(BaseHTTPRequestHandler):
        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            self.send_response(204)
            self.send_header("Access-Control-Allow-Origin", "*")
            self.end_headers()
            step, value = self.path.lstrip("/"), json.loads(body or b"null")
            if step == "trace":
                self.server.trace.append(value)
            else:
                self.server.steps.put((step, value))

        def log_message(self, *args):
            pass


@unittest.skipUnless(CHROMIUM and os.environ.get("VQTOKENFILL") and os.path.exists(ENGINE),
                     "no chromium, token fixture or GOST engine")
class ChromiumTest(unittest.TestCase):
    def setUp(self):
        if not namespace_prefix("true"):
            self.skipTest("no private mount namespace")
        self.state = TokenState()
        self.addCleanup(self.state.cleanup)
        self.state.fill(1, "pair:0a", "cert:0a:alice")
        self.ca = os.path.join(self.state.dir, "ca")
        with open(os.path.join(self.state.out, "alice.der"), "rb") as f:
            self.alice = f.read()
        self.gost_env = dict(os.environ, OPENSSL_CONF=gost_conf(self.state.dir))
        self.roots = os.path.join(self.state.dir, "roots")
        os.makedirs(self.roots)
        shutil.copy(os.path.join(self.ca, "ca.pem"), self.roots)
        # Together more than the browser takes in one message from the host.
        large_roots(self.roots, 8, self.gost_env)

        site = Child(["/usr/bin/python3", os.path.join(HERE, "..", "host", "gost_http_server.py"), "srv.pem",
                      "srv.key", "ca.pem"], self.gost_env, self.ca, r"^(\d+)$")
        self.addCleanup(site.stop)
        self.site = site.port
        self.reports = Reports()
        self.addCleanup(self.reports.server_close)
        self.addCleanup(self.reports.shutdown)

        with open(os.path.join(HERE, "extension", "manifest.json")) as f:
            self.extension_id = extension_id(json.load(f))
        self.origin = "chrome-extension://%s/" % self.extension_id
        self.install_extension()
        self.install_host()

    def install_extension(self):
        self.extension = os.path.join(self.state.dir, "extension")
        shutil.copytree(os.path.join(HERE, "extension"), self.extension)
        with open(os.path.join(self.extension, "config.json"), "w") as f:
            json.dump({"hostName": HOST_NAME, "reportPort": self.reports.server_address[1],
                       "pin": TokenState.USER_PIN, "site": self.site}, f)

    def install_host(self):
        """The host manifest in the profile, naming a launcher that records the arguments
        Chromium passes, then runs vqbridge with them in the namespace."""
        self.profile = os.path.join(self.state.dir, "profile")
        hosts = os.path.join(self.profile, "NativeMessagingHosts")
        os.makedirs(hosts)
        self.host_log = os.path.join(self.state.dir, "vqbridge.log")
        self.host_args = os.path.join(self.state.dir, "vqbridge.args")
        launcher = os.path.join(self.state.dir, "vqbridge-launcher")
        store = "/var/opt/osmiraco/certs/root"
        setup = ("mount -t tmpfs tmpfs /var/opt && mkdir -p %s && cp '%s'/* %s/ && chmod 644 %s/* && "
                 'exec "$0" "$@"' % (store, self.roots, store, store))
        exports = "".join("export %s='%s'\n" % (k, self.state.env[k]) for k in self.state.env
                          if k.startswith("VQPKCS11_") or k.startswith("ASAN_") or k.startswith("UBSAN_"))
        with open(launcher, "w") as f:
            f.write("#!/bin/sh\n%sprintf '%%s\\n' \"$@\" > '%s'\n"
                    "exec unshare --map-root-user --mount sh -c '%s' '%s' \"$@\" 2>>'%s'\n"
                    % (exports, self.host_args, setup, VQBRIDGE, self.host_log))
        os.chmod(launcher, 0o755)
        with open(os.path.join(hosts, HOST_NAME + ".json"), "w") as f:
            json.dump({"name": HOST_NAME, "description": "vqbridge for the browser test", "path": launcher,
                       "type": "stdio", "allowed_origins": [self.origin]}, f)

    def start_chromium(self):
        home = os.path.join(self.state.dir, "home")
        os.makedirs(home)
        env = {k: v for k, v in os.environ.items() if k not in ("OPENSSL_CONF", "LD_PRELOAD")}
        env.update(HOME=home, TZ="UTC")
        self.chromium_log = open(os.path.join(self.state.dir, "chromium.log"), "wb")
        self.addCleanup(self.chromium_log.close)
        # A session of its own, so that what it starts (zygotes, renderers, the host) ends
        # with it.
        self.chromium = subprocess.Popen(
            [CHROMIUM, "--headless=new", "--no-sandbox", "--user-data-dir=" + self.profile, "--no-first-run",
             "--disable-gpu", "--enable-logging=stderr", "--disable-extensions-except=" + self.extension, "--load-extension=" + self.extension,
             "about:blank"], env=env, stdin=subprocess.DEVNULL, stdout=self.chromium_log,
            stderr=subprocess.STDOUT, start_new_session=True)
        self.addCleanup(self.stop_chromium)

    def stop_chromium(self):
        try:
            os.killpg(self.chromium.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.chromium.wait()

    def diagnostics(self):
        logs = ["--- extension trace"] + [str(t) for t in self.reports.trace]
        for path in (self.host_log, self.chromium_log.name):
            if os.path.exists(path):
                with open(path, "rb") as f:
                    # Without the browser's complaints about the missing session bus.
                    lines = [line for line in f.read().decode(errors="replace").splitlines() if "dbus" not in line]
                    logs.append("--- %s\n%s" % (path, "\n".join(lines[-40:])))
        return "\n".join(logs)

    def test_extension_reaches_a_gost_site_through_vqbridge(self):
        self.start_chromium()
        try:
            self.walk_through()
        except BaseException as e:
            raise AssertionError("%s\n%s" % (e, self.diagnostics())) from e

    def walk_through(self):
        token = token_guids(self.state.env)["0000000001"]
        steps = self.reports

        self.assertEqual(json.loads(HOST_HANDSHAKE), steps.next("handshake"))
        with open(self.host_args) as f:
            self.assertEqual([self.origin], f.read().splitlines())

        connected = steps.next("connected")
        self.assertEqual([token], connected["tokens"])
        self.assertEqual((token_cert_guid(self.alice, token), token), (connected["cert"], connected["certTokenGuid"]))
        self.assertGreater(connected["proxyPort"], 0)
        self.assertGreater(connected["authLength"], 0)

        # All roots in one answer would exceed the limit: an error, and the channel lives on.
        large = steps.next("largeAnswer")
        self.assertEqual("application", large["error"], large)
        self.assertIn("exceeds the native-messaging limit", large["fields"]["1"])
        self.assertTrue(large["nativeInfo"]["2"])

        page = steps.next("page")
        self.assertEqual("http://localhost:%d/page?from=chromium" % self.site, page["url"])
        received = json.loads(page["text"])
        self.assertEqual(("GET", "/page?from=chromium"), (received["method"], received["target"]))
        self.assertEqual(self.alice.hex(), received["cert"])
        self.assertNotIn("x-vqbridge-proxy-auth", [name.lower() for name, _ in received["headers"]])

        login = steps.next("login")
        self.assertEqual("%slogin.html?url=%s" % (self.origin, quote("http://127.0.0.1:%d/x" % self.site, safe="")),
                         login["url"])

        steps.next("ready")
        self.state.ctl("remove", "1")
        self.assertEqual(token, steps.next("tokenDisconnected"))


if __name__ == "__main__":
    unittest.main()
