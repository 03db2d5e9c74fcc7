#!/usr/bin/python3
"""Step 3 of scripts/demo.sh: vqbridge as the browser's native-messaging launcher starts
it (an extension origin as its argument), in a private mount namespace whose trusted
store holds the demo's CA. Over the channel: handshake, startEventLoop, queryTokens,
queryCerts, login, connect to the local site, proxyInfo; then a page through the proxy
with curl, and a token removed and re-inserted. Prints one line per call (what a page's
extension would see, shortened); exits non-zero with the reason on the first failure.

  demo_host.py STATE_DIR SITE_PORT PIN      vqbridge's log goes to STATE_DIR/vqbridge.log

Settings from the environment (set by demo.sh): VQBRIDGE, VQTOKENCTL, VQ_IDL_PY_DIR,
VQPKCS11_STATE_DIR.
"""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "host"))

from nm_client import EventType, Host, namespace_prefix  # noqa: E402

ORIGIN = "chrome-extension://ajfllojjfflkiilghaaggffnlipmpjod/"
AUTH = "X-Vqbridge-Proxy-Auth"


def short(text, width=72):
    text = str(text)
    return text if len(text) <= width else text[:width - 3] + "..."


def say(what, value=""):
    print("%-16s %s" % (what, short(value)), flush=True)


def fail(reason):
    print("demo_host: %s" % reason, file=sys.stderr, flush=True)
    sys.exit(1)


def next_token_event(events):
    while True:
        kind = events.waitForEvent()
        if kind == EventType.tokenConnected:
            return "tokenConnected", events.tokenConnected()
        if kind == EventType.tokenDisconnected:
            return "tokenDisconnected", events.tokenDisconnected()
        events.logEntry()


def main():
    state, site, pin = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    store = "/var/opt/osmiraco/certs/root"
    prefix = namespace_prefix("cp '%s/ca/ca.pem' %s/ && chmod 644 %s/*" % (state, store, store))
    if not prefix:
        fail("this step needs a private mount namespace (unshare --map-root-user --mount) for the trusted "
             "store under /var/opt, which this process may not create")
    host = Host(dict(os.environ), args=[ORIGIN], prefix=prefix)
    try:
        host.start(login="/login", error="/error")
        say("handshake", "host %s, ours sent" % host.frames[0].decode())
        api, events = host.api(), host.events()
        api.startEventLoop()
        say("startEventLoop", "ok")
        tokens = api.queryTokens()
        if len(tokens) != 1:
            fail("queryTokens listed %d tokens, one expected" % len(tokens))
        token = tokens[0].guid
        say("queryTokens", token)
        # Step 1's certificate, and the one the plug-in's walk made.
        certs = api.queryCerts('{"tags":[0]}')
        subjects = [subprocess.run(["openssl", "x509", "-inform", "DER", "-noout", "-subject"], input=c.body,
                                   capture_output=True, check=True).stdout.decode().strip().split("=", 1)[1].strip()
                    for c in certs]
        subject = "CN = demo-user"
        if subject not in subjects:
            fail("queryCerts listed no certificate %s among %d: %s" % (subject, len(certs), "; ".join(subjects)))
        chosen = certs[subjects.index(subject)]
        say("queryCerts", "%d user certificates; %s, %s" % (len(certs), subject, chosen.guid))
        api.login(token, pin)
        say("login", "ok")
        api.connect("localhost", site, chosen.guid)
        say("connect", "localhost:%d with that certificate" % site)
        info = api.proxyInfo()
        say("proxyInfo", "port %d, secret of %d characters" % (info.port, len(info.auth)))

        # The secret goes to curl in a file of the state directory, not on its command line.
        header = os.path.join(state, "proxy-header")
        with open(os.open(header, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write("%s: %s\n" % (AUTH, info.auth))
        started = time.time()
        page = subprocess.run(["curl", "-sS", "--max-time", "20", "-x", "http://127.0.0.1:%d" % info.port,
                               "--proxy-header", "@" + header, "-w", "\n%{http_code} %{redirect_url}",
                               "http://localhost:%d/index.html" % site], capture_output=True)
        body, _, status = page.stdout.rpartition(b"\n")
        if page.returncode or b"GOST TLS 1.2" not in body:
            fail("the page through the proxy failed: curl exit %d, HTTP %s %s(vqbridge's log: %s/vqbridge.log)"
                 % (page.returncode, status.decode(), page.stderr.decode().strip(), state))
        page.stdout = body
        with open(os.path.join(state, "site.log")) as f:
            if "depth=0 " + subject not in f.read():
                fail("the site's log shows no client certificate %s" % subject)
        say("page", "%d bytes in %.0f ms; the site saw the client certificate %s"
            % (len(page.stdout), (time.time() - started) * 1000, subject))

        ctl = [os.environ["VQTOKENCTL"]]
        subprocess.run(ctl + ["remove", "1"], check=True, capture_output=True)
        removed = next_token_event(events)
        subprocess.run(ctl + ["insert", "0000000001", "1"], check=True, capture_output=True)
        inserted = next_token_event(events)
        if removed != ("tokenDisconnected", token) or inserted != ("tokenConnected", token):
            fail("token events %r, %r: the token's GUID expected in both" % (removed, inserted))
        say("token events", "%s, then %s (same GUID)" % (removed[0], inserted[0]))
        host.end_input()
        status = host.wait()
        if status:
            fail("vqbridge ended with status %d" % status)
    finally:
        host.kill()
        with open(os.path.join(state, "vqbridge.log"), "wb") as f:
            f.write(host.stderr)


if __name__ == "__main__":
    try:
        main()
    except Exception as e:  # a failed call or tool: its text is the reason
        fail("%s: %r" % (type(e).__name__, e))
