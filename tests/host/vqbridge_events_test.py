"""vqbridge's event service and token GUIDs, driven over its pipes; tokens come and go
through vqtokenctl in another process, and GUIDs are computed here independently
(nettle-hash's Streebog over the identity pkcs11-tool reads)."""
import base64
import os
import re
import subprocess
import time
import unittest

from nm_client import TIMEOUT, ApiException, EventType, Host, TokenState, namespace_prefix, pkcs11_tool, settle
DETECT = re.compile(r"Detect attaching of (Velkor [A-Za-z ]+) \(\d+\.\d+\.\d+\.\d+\)"
                    r"\[\d+ KB free of \d+ KB\]\. Rest User PIN attempts: 10/10")


def streebog512(data):
    return subprocess.run(["nettle-hash", "-a", "streebog512", "--raw"], input=data, capture_output=True,
                          check=True, timeout=TIMEOUT).stdout


def token_guids(env):
    """Token GUIDs of the tokens pkcs11-tool lists, by serial number."""
    listing = pkcs11_tool(["-L"], env).decode()
    guids = {}
    for slot in listing.split("\nSlot ")[1:]:
        fields = dict(re.findall(r"^\s+(token manufacturer|token model|serial num)\s*: (.*)$", slot, re.M))
        if not fields:
            continue
        parts = [fields["token manufacturer"], fields["token model"], fields["serial num"]]
        identity = "#".join("%d#%s" % (len(p.encode()), p) for p in parts).encode()
        guids[fields["serial num"]] = "1#" + base64.b64encode(streebog512(identity)).decode()
    return guids


class EventsTest(unittest.TestCase):
    def setUp(self):
        self.state = TokenState()
        self.addCleanup(self.state.cleanup)
        self.state.ctl("create", "0000000042", "--profile", "net", "--slot", "4")

    def start(self, prefix=()):
        host = Host(self.state.env, prefix=prefix)
        self.addCleanup(host.kill)
        return host.start()

    def assertFails(self, call, text):
        with self.assertRaises(ApiException) as failure:
            call()
        self.assertEqual((0, text), (failure.exception.code, failure.exception.additionalInfo))

    def next_events(self, events, token_events):
        """Events up to the given number of token events: ("log", text) or (type, GUID)."""
        seen = []
        while token_events:
            kind = events.waitForEvent()
            if kind == EventType.logEntry:
                seen.append(("log", events.logEntry().message))
            else:
                getter = {EventType.tokenConnected: events.tokenConnected,
                          EventType.tokenDisconnected: events.tokenDisconnected}[kind]
                seen.append((kind, getter()))
                token_events -= 1
        return seen


class StartAndTokens(EventsTest):
    @unittest.skipIf(os.path.exists("/var/opt/osmiraco"), "this machine has a trusted store")
    def test_start_records_then_token_events_with_the_guids_of_query_tokens(self):
        started = time.time_ns()
        host = self.start()
        events, api = host.events(), host.api()
        self.assertFails(events.logEntry, "Wrong event type")

        entries = [events.logEntry() for _ in range(6) if events.waitForEvent() == EventType.logEntry]
        self.assertEqual([3, 3, 1, 1, 3, 3], [e.level for e in entries])
        self.assertEqual("version - 6.2.4", entries[0].message)
        self.assertIn(b"][info]: " + entries[1].message.encode() + b"\n", host.stderr)
        self.assertEqual(["Certificates storage is not accessible."] * 2, [e.message for e in entries[2:4]])
        self.assertEqual(["Velkor Sigma", "Velkor Sigma Bluetooth"],
                         sorted(DETECT.fullmatch(e.message).group(1) for e in entries[4:]))
        for entry in entries:
            self.assertEqual(0, entry.timestamp % 1000)
            self.assertTrue(started - 2 * 10**9 < entry.timestamp <= time.time_ns() + 10**9)
        self.assertFails(events.tokenConnected, "Wrong event type")
        self.assertEqual(entries[-1], events.logEntry())  # the current event's, again

        guids = token_guids(self.state.env)
        self.assertEqual(sorted(guids.values()), sorted(t.guid for t in api.queryTokens()))
        for guid in guids.values():
            self.assertEqual((90, "1#", "=="), (len(guid), guid[:2], guid[-2:]))
        net = guids["0000000042"]

        api.startEventLoop()
        self.assertFails(api.startEventLoop, "Event loop has been already started")

        self.state.ctl("remove", "4")
        self.assertEqual([(EventType.tokenDisconnected, net)], self.next_events(events, 1))
        self.assertEqual([guids["0000000001"]], [t.guid for t in api.queryTokens()])
        self.assertFails(events.tokenConnected, "Wrong event type")

        self.state.ctl("insert", "0000000042", "9")
        seen = self.next_events(events, 1)
        self.assertEqual([("log", True), (EventType.tokenConnected, net)],
                         [(k, bool(DETECT.fullmatch(v))) if k == "log" else (k, v) for k, v in seen])

        # Another slot, the same GUID: the old object goes, then the new one comes.
        self.state.ctl("move", "9", "4")
        seen = self.next_events(events, 2)
        self.assertEqual([(EventType.tokenDisconnected, net), (EventType.tokenConnected, net)],
                         [e for e in seen if e[0] != "log"])
        connected = seen.index((EventType.tokenConnected, net))
        self.assertTrue(any(k == "log" and DETECT.fullmatch(v) for k, v in seen[:connected]), seen)
        self.assertEqual(sorted(guids.values()), sorted(t.guid for t in api.queryTokens()))
        self.assertEqual(guids, token_guids(self.state.env))


class LogTexts(EventsTest):
    def test_invalid_utf8_reaches_the_extension_repaired_and_the_channel_lives_on(self):
        prefix = namespace_prefix(': > "/var/opt/osmiraco/certs/root/$(printf "bad\\377.pem")"')
        if not prefix:
            self.skipTest("no private mount namespace")
        host = self.start(prefix)
        events = host.events()
        messages = [events.logEntry().message for _ in range(6) if events.waitForEvent() == EventType.logEntry]
        self.assertEqual(1, sum("bad\ufffd.pem" in m for m in messages), messages)
        self.assertEqual(2, sum(bool(DETECT.fullmatch(m)) for m in messages), messages)
        self.assertIn(b"bad\xff.pem", host.stderr)
        events.send_waitForEvent()
        settle()
        host.end_input()
        self.assertEqual(EventType.exit, events.recv_waitForEvent())
        self.assertEqual(0, host.wait())


if __name__ == "__main__":
    unittest.main()
