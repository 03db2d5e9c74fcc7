"""The browser extension's side of vqbridge's native-messaging channel, for tests.

Starts the real binary on pipes, parses everything it writes to stdout as frames
(anything else is a test failure), and offers the generated Thrift clients of both
services over the channel, written with Python's own Thrift library.

Settings from the environment (set by ctest): VQBRIDGE, VQ_IDL_PY_DIR, VQTOKENCTL,
VQTOKENFILL where tokens are to hold key pairs and certificates, and VQ_ASAN_RUNTIME in
sanitized builds (pkcs11-tool then loads the sanitized token module with it).
"""
import json
import os
import queue
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.environ["VQ_IDL_PY_DIR"])

from thrift.protocol import TJSONProtocol  # noqa: E402
from thrift.transport import TTransport  # noqa: E402

from api import ApiService, EventService  # noqa: E402
from api.ttypes import EventType, Exception as ApiException  # noqa: E402,F401

VQBRIDGE = os.environ["VQBRIDGE"]
VQTOKENCTL = os.environ["VQTOKENCTL"]
MODULE = os.path.join(os.path.dirname(VQTOKENCTL), "..", "lib", "libvqpkcs11.so")
TIMEOUT = 20
ENGINE = "/usr/lib/x86_64-linux-gnu/engines-3/gost.so"
# Time limits stretch in sanitized builds, whose exit alone scans the heap for leaks.
SLOWDOWN = 3 if os.environ.get("VQ_ASAN_RUNTIME") else 1

HOST_HANDSHAKE = (b'{"apiVersion":{"major":2,"minor":0,"patch":0},"paths":{"errorPage":"","loginPage":""},'
                  b'"transportVersion":{"major":2,"minor":0,"patch":0},"type":0}')
CLOSE = b'{"type":1}'


def gost_conf(directory):
    """An OpenSSL configuration in `directory` that loads the Debian GOST engine, for
    openssl and Python children only (never for our own processes)."""
    path = os.path.join(directory, "gost.cnf")
    with open(path, "w") as f:
        f.write("openssl_conf = openssl_init\n[openssl_init]\nengines = engine_section\n[engine_section]\n"
                "gost = gost_section\n[gost_section]\nengine_id = gost\ndynamic_path = %s\n"
                "default_algorithms = ALL\n" % ENGINE)
    return path


def pkcs11_tool(args, env):
    """pkcs11-tool on the software token; its stdout."""
    if os.environ.get("VQ_ASAN_RUNTIME"):
        env = dict(env, LD_PRELOAD=os.environ["VQ_ASAN_RUNTIME"], ASAN_OPTIONS="detect_leaks=0")
    return subprocess.run(["pkcs11-tool", "--module", MODULE, *args], env=env, capture_output=True, check=True,
                          timeout=TIMEOUT).stdout


def namespace_prefix(setup):
    """A command prefix that runs the host in a private mount namespace with an empty
    trusted store under a tmpfs on /var/opt, after the shell commands `setup`; None where
    such a namespace is refused."""
    if subprocess.run(["unshare", "--map-root-user", "--mount", "true"], capture_output=True).returncode:
        return None
    script = 'mount -t tmpfs tmpfs /var/opt && mkdir -p /var/opt/osmiraco/certs/root && %s && exec "$0" "$@"'
    return ["unshare", "--map-root-user", "--mount", "sh", "-c", script % setup]


def frame(message):
    """A frame of a JSON value (bytes are sent as they are)."""
    body = message if isinstance(message, bytes) else json.dumps(
        message, separators=(",", ":"), ensure_ascii=False).encode()
    return struct.pack("<I", len(body)) + body


def handshake(login="/l", error="/e", **extra):
    return frame(dict({"type": 0, "paths": {"loginPage": login, "errorPage": error}}, **extra))


class TokenState:
    """A software-token state directory of its own, with the factory PINs set
    explicitly so that tests don't depend on the defaults."""

    USER_PIN = "51930486"
    SO_PIN = "30692047"

    def __init__(self, copy_of=None):
        self.dir = tempfile.mkdtemp(prefix="vqbridge-test-")
        self.out = os.path.join(self.dir, "out")
        if copy_of:
            shutil.copytree(copy_of.dir, self.dir, dirs_exist_ok=True)
        self.env = dict(os.environ, VQPKCS11_STATE_DIR=self.dir, VQPKCS11_INIT_USER_PIN=self.USER_PIN,
                        VQPKCS11_INIT_SO_PIN=self.SO_PIN, TZ="UTC")

    def fill(self, slot, *items):
        """Key pairs and certificates of a test CA on the token in `slot` (see
        vqtokenfill); the certificates made land in `out`."""
        ca = os.path.join(self.dir, "ca")
        for d in (self.out, ca):
            os.makedirs(d, exist_ok=True)
        subprocess.run([os.environ["VQTOKENFILL"], "--module", MODULE, "--slot", str(slot), "--pin", self.USER_PIN,
                        "--ca", ca, "--out", self.out, *items], env=self.env, check=True,
                       capture_output=True, timeout=120)

    def ctl(self, *args):
        return subprocess.run([VQTOKENCTL, *args], env=self.env, check=True, capture_output=True,
                              timeout=TIMEOUT).stdout.decode()

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class Host:
    """One vqbridge process. `frames` records every frame it wrote, in order."""

    def __init__(self, env, args=(), prefix=()):
        self.proc = subprocess.Popen([*prefix, VQBRIDGE, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env)
        self.frames = []
        self.stdout_error = None
        self.stdout_rest = b""
        self._channels = {0: queue.Queue(), 1: queue.Queue()}
        self._control = queue.Queue()
        self._stderr = []
        self._readers = [threading.Thread(target=self._read_frames, daemon=True),
                         threading.Thread(target=self._read_stderr, daemon=True)]
        for t in self._readers:
            t.start()

    # Raw side.
    def send(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def end_input(self):
        self.proc.stdin.close()

    def control(self, timeout=TIMEOUT):
        """The next handshake or close frame (its text)."""
        return self._control.get(timeout=timeout)

    def start(self, **paths):
        """Reads the host's handshake first, then sends ours."""
        assert self.control() == HOST_HANDSHAKE
        self.send(handshake(**paths))
        return self

    def wait(self, timeout=TIMEOUT):
        """Exit status once the process and both readers are done."""
        status = self.proc.wait(timeout=timeout)
        for t in self._readers:
            t.join(timeout)
        for pipe in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                pipe.close()
            except OSError:  # our end of stdin, when the host is gone
                pass
        return status

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.wait()

    @property
    def stderr(self):
        return b"".join(self._stderr)

    def log_lines(self, level):
        """Texts of the stderr records at that level."""
        marker = b"][" + level.encode() + b"]: "
        return [line.split(marker, 1)[1] for line in self.stderr.split(b"\n") if marker in line]

    def _read_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.proc.stdout.read(n - len(data))
            if not chunk:
                break
            data += chunk
        return data

    def _read_frames(self):
        while True:
            prefix = self._read_exact(4)
            if len(prefix) < 4:
                self.stdout_rest = prefix
                break
            (length,) = struct.unpack("<I", prefix)
            body = self._read_exact(length)
            self.frames.append(body)
            if len(body) < length:
                self.stdout_error = "truncated frame"
                break
            try:
                message = json.loads(body)
            except ValueError as e:
                self.stdout_error = "not JSON: %r (%s)" % (body, e)
                break
            if message.get("type") == 2:
                self._channels[message["channel"]].put(message["payload"])
            else:
                self._control.put(body)
        for q in self._channels.values():
            q.put(None)

    def _read_stderr(self):
        for line in iter(self.proc.stderr.readline, b""):
            self._stderr.append(line)

    # Thrift side.
    def payloads(self, channel):
        return self._channels[channel]

    def api(self):
        return ApiService.Client(TJSONProtocol.TJSONProtocol(ChannelTransport(self, 0)))

    def events(self):
        return EventService.Client(TJSONProtocol.TJSONProtocol(ChannelTransport(self, 1)))


class ChannelTransport(TTransport.TTransportBase):
    """Each flushed Thrift message leaves as the payload of one data frame; replies
    of the channel are read back as TJSON text."""

    def __init__(self, host, channel, timeout=TIMEOUT):
        self.host, self.channel, self.timeout = host, channel, timeout
        self.wbuf, self.rbuf, self.rpos = b"", b"", 0

    def isOpen(self):
        return True

    def write(self, buf):
        self.wbuf += buf

    def flush(self):
        payload = json.loads(self.wbuf)
        self.wbuf = b""
        self.host.send(frame({"type": 2, "channel": self.channel, "payload": payload}))

    def read(self, sz):
        if self.rpos == len(self.rbuf):
            payload = self.host.payloads(self.channel).get(timeout=self.timeout)
            if payload is None:
                raise TTransport.TTransportException(TTransport.TTransportException.END_OF_FILE, "channel ended")
            self.rbuf = json.dumps(payload, separators=(",", ":"), ensure_ascii=False).encode()
            self.rpos = 0
        # TJSON reads a byte at a time: an offset, not a copy of the rest, keeps a large
        # reply linear.
        out = self.rbuf[self.rpos:self.rpos + sz]
        self.rpos += len(out)
        return out


def drain_log(events, count):
    """The next `count` events, which must be log entries; returns them."""
    entries = []
    for _ in range(count):
        assert events.waitForEvent() == EventType.logEntry
        entries.append(events.logEntry())
    return entries


def settle():
    """Time for the host's channel thread to take what was sent: input that a channel
    has not taken when the input ends is dropped."""
    time.sleep(0.5)
