"""A small HTTP/1.1 server behind GOST TLS 1.2, the target of the proxy tests. Python's
ssl module serves the GOST suites when OPENSSL_CONF loads the Debian GOST engine; run it
in a process of its own with such a configuration.

  gost_http_server.py CERT KEY CA     prints the port on stdout, then serves until killed

Every response body is a JSON report of what the server received: method, target,
header fields in order, body length and SHA-256, the client certificate (DER, hex).
Paths:
  /size/N        a body of N bytes (report first, padded with spaces) instead
  /delay/MS      answers after MS milliseconds
  /trickle       the report in pieces of 7 bytes, 20 ms apart
  /chunked       the report in chunks
  /close         answers with Connection: close
  /interim       a 102 Processing before the answer
  /upgrade       101 Switching Protocols, then the end of the connection
  /stall         reads nothing more and never answers
  /stray/MS      a second response MS milliseconds after the answer (0: in the same write)
  /trailer/MS    "ok" in one chunk, then a trailer MS milliseconds later (0: in the same
                 write as the header)
  /long-chunked  "ok" as LONG_CHUNKED sends it: long chunk extensions and a long trailer
  /endless/KIND  a chunked body whose chunk line (KIND "line") or trailer section
                 ("trailer") never ends: ENDLESS bytes at most, or until the peer goes
A chunked request's trailer fields are reported too ("trailer").
"""
import hashlib
import json
import socketserver
import ssl
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CIPHERS = "LEGACY-GOST2012-GOST8912-GOST8912:GOST2001-GOST89-GOST89"
# Bytes that a never-ending chunk line or trailer section sends at most.
ENDLESS = 32 << 20


def trailer_fields(size):
    """Trailer fields of `size` bytes in all, each "X-Pad-N: aaa..." CRLF of 1 KiB at most."""
    fields = []
    while size > 0:
        name = "X-Pad-%d" % len(fields)
        length = min(1024, size)
        fields.append((name, "a" * (length - len(name) - 4)))
        size -= length
    return fields


# A chunked "ok" whose chunk lines carry 4 KiB extensions and whose trailer is 7 KiB.
LONG_TRAILER = trailer_fields(7 << 10)
LONG_EXTENSION = b";e=" + b"a" * ((4 << 10) - 3)
LONG_CHUNKED = b"2%s\r\nok\r\n0%s\r\n%s\r\n" % (
    LONG_EXTENSION, LONG_EXTENSION, b"".join(b"%s: %s\r\n" % (k.encode(), v.encode()) for k, v in LONG_TRAILER))


def endless(kind):
    """After a chunked header: a chunk line ("line") or a trailer section ("trailer") that
    does not end within ENDLESS bytes, in pieces of 64 KiB."""
    if kind == "line":
        yield b"1;e="
        piece = b"a" * 65536
    else:
        yield b"2\r\nok\r\n0\r\n"
        piece = (b"X-F: %s\r\n" % (b"a" * 1017)) * 64
    for _ in range(ENDLESS // len(piece)):
        yield piece


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def setup(self):
        # In the connection's own thread, so that a slow handshake holds up no other.
        self.request.do_handshake()
        super().setup()

    def log_message(self, *args):
        pass

    def read_body(self):
        """The body, and the trailer's fields of a chunked one (else None)."""
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    trailer = []
                    while (line := self.rfile.readline()) not in (b"\r\n", b""):
                        name, value = line.decode().rstrip("\r\n").split(":", 1)
                        trailer.append((name, value.strip()))
                    return body, trailer
                body += self.rfile.read(size)
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get("Content-Length", "0"))), None

    def report(self, body, trailer):
        cert = self.connection.getpeercert(binary_form=True)
        report = {
            "method": self.command, "target": self.path, "version": self.request_version,
            "headers": list(self.headers.items()), "length": len(body),
            "sha256": hashlib.sha256(body).hexdigest(), "cert": cert.hex() if cert else None,
        }
        if trailer is not None:
            report["trailer"] = trailer
        return json.dumps(report).encode()

    def write_apart(self, first, then, ms):
        """`first`, and `then` MS milliseconds later; in one write when MS is 0."""
        if not ms:
            self.wfile.write(first + then)
            return
        self.wfile.write(first)
        time.sleep(ms / 1000)
        self.wfile.write(then)

    def answer(self):
        if self.path == "/stall":
            time.sleep(3600)
        data = self.report(*self.read_body())
        path = self.path.split("?")[0]
        parts = path.split("/")
        if path.startswith("/delay/"):
            time.sleep(int(parts[2]) / 1000)
        if path.startswith("/stray/"):
            self.write_apart(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(data), data),
                             b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstray", int(parts[2]))
            return
        if path.startswith("/trailer/"):
            self.write_apart(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n",
                             b"0\r\nX-Sum: 1\r\n\r\n", int(parts[2]))
            return
        if path == "/long-chunked":
            self.wfile.write(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + LONG_CHUNKED)
            return
        if path.startswith("/endless/"):
            self.wfile.write(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
            try:
                for piece in endless(parts[2]):
                    self.wfile.write(piece)
            except OSError:
                pass  # the proxy ended the connection
            self.close_connection = True
            return
        if path.startswith("/size/"):
            data = data[:int(parts[2])].ljust(int(parts[2]), b" ")
        if path == "/upgrade":
            self.wfile.write(b"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: test\r\n\r\n")
            self.close_connection = True
            return
        if path == "/interim":
            self.wfile.write(b"HTTP/1.1 102 Processing\r\n\r\n")
            self.wfile.flush()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        if path == "/close":
            self.send_header("Connection", "close")
            self.close_connection = True
        if path == "/chunked":
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            if self.command != "HEAD":
                for i in range(0, len(data), 1000):
                    piece = data[i:i + 1000]
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                self.wfile.write(b"0\r\n\r\n")
            return
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command == "HEAD":
            return
        if path == "/trickle":
            for i in range(0, len(data), 7):
                self.wfile.write(data[i:i + 7])
                self.wfile.flush()
                time.sleep(0.02)
        else:
            self.wfile.write(data)

    do_GET = do_POST = do_PUT = do_HEAD = do_OPTIONS = answer


class Server(ThreadingHTTPServer):
    def server_bind(self):
        # Without the name lookup of HTTPServer, which waits for DNS.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = "localhost", self.server_address[1]

    def handle_error(self, request, client_address):
        print("connection failed: %s" % (sys.exc_info()[1],), file=sys.stderr, flush=True)


def main():
    cert, key, ca = sys.argv[1:4]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = context.maximum_version = ssl.TLSVersion.TLSv1_2
    context.set_ciphers(CIPHERS)
    context.load_cert_chain(cert, key)
    context.load_verify_locations(ca)
    context.verify_mode = ssl.CERT_REQUIRED
    server = Server(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
