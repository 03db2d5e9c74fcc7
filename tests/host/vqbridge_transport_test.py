"""vqbridge's native-messaging framing, handshake and channels, driven over its pipes."""
import struct
import time
import unittest

from nm_client import CLOSE, HOST_HANDSHAKE, SLOWDOWN, EventType, Host, TokenState, frame, handshake, settle

STORE_ERROR = b"Certificates storage is not accessible."
TOO_DEEP = "[json.exception.parse_error.101] parse error: nested deeper than 512 levels"


def nested(depth):
    """A JSON array nested `depth` levels deep."""
    return b"[" * depth + b"]" * depth


class HostTest(unittest.TestCase):
    def setUp(self):
        self.state = TokenState()
        self.addCleanup(self.state.cleanup)

    def host(self, *args, **env):
        host = Host(dict(self.state.env, **env), args)
        self.addCleanup(host.kill)
        return host

    def assertEndsWith(self, host, errors, frames):
        """Exit status 0, the error records other than the store's, and every frame."""
        self.assertEqual(0, host.wait())
        self.assertIsNone(host.stdout_error)
        self.assertEqual(b"", host.stdout_rest)
        self.assertEqual([e.encode() for e in errors], [e for e in host.log_lines("error") if e != STORE_ERROR])
        self.assertEqual(frames, host.frames)


class Framing(HostTest):
    def test_handshake_is_written_before_anything_is_read(self):
        host = self.host()
        self.assertEqual(HOST_HANDSHAKE, host.control())
        self.assertEqual(146, len(HOST_HANDSHAKE))
        host.end_input()
        self.assertEndsWith(host, ["Unexpected EOF during handshake"], [HOST_HANDSHAKE])

    def test_close_is_answered_and_frames_may_arrive_byte_by_byte(self):
        host = self.host()
        host.control()
        # No version members; paths only.
        for byte in handshake() + frame({"type": 1}):
            host.send(bytes([byte]))
        self.assertEqual(CLOSE, host.control())
        self.assertEqual(10, len(CLOSE))
        self.assertEndsWith(host, [], [HOST_HANDSHAKE, CLOSE])
        self.assertEqual(struct.pack("<I", 146) + HOST_HANDSHAKE + struct.pack("<I", 10) + CLOSE,
                         b"".join(struct.pack("<I", len(f)) + f for f in host.frames))

    def test_each_failure_is_one_error_record_and_a_clean_exit(self):
        cases = [
            ("EOF before the handshake", b"", "Unexpected EOF during handshake"),
            ("handshake of type 2", frame({"type": 2, "paths": {"loginPage": "", "errorPage": ""}}),
             "Wrong transport message: handshake was expected"),
            ("handshake without paths", frame({"type": 0}), "[json.exception.out_of_range.403] key 'paths' not found"),
            ("body cut short", handshake() + struct.pack("<I", 10) + b'{"type"', "FixedLengthSource: unexpected EOF"),
            ("zero-length frame", handshake() + struct.pack("<I", 0),
             "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - "
             "unexpected end of input; expected '[', '{', or a literal"),
            ("two values in a frame", handshake() + frame(b'{"type":1} {}'),
             "[json.exception.parse_error.101] parse error at line 1, column 12: syntax error while parsing value - "
             "unexpected '{'; expected end of input"),
            ("channel 2", handshake() + frame({"type": 2, "channel": 2, "payload": []}),
             "Wrong transport message: wrong data channel"),
            ("second handshake", handshake() + handshake(), "Wrong transport message: unexpected type of message"),
            ("type as text", handshake() + frame({"type": "1"}),
             "[json.exception.type_error.302] type must be number, but is string"),
            ("frame nested 513 deep", handshake() + frame(b'{"type":1,"x":' + nested(512) + b"}"), TOO_DEEP),
            ("EOF inside a length prefix", handshake() + b"\x02\x00", None),
        ]
        for name, data, error in cases:
            with self.subTest(name):
                host = self.host()
                host.send(data)
                host.end_input()
                started = time.monotonic()
                self.assertEndsWith(host, [error] if error else [], [HOST_HANDSHAKE])
                self.assertLess(time.monotonic() - started, 5 * SLOWDOWN)

    def test_white_space_after_the_value_and_an_empty_run(self):
        host = self.host()
        host.send(handshake() + frame(b' {"type" : 1}\n\t '))
        self.assertEndsWith(host, [], [HOST_HANDSHAKE, CLOSE])

    def test_a_frame_nested_512_deep_is_read(self):
        host = self.host()
        host.send(handshake() + frame(b'{"type":1,"x":' + nested(511) + b"}"))
        self.assertEndsWith(host, [], [HOST_HANDSHAKE, CLOSE])

    def test_page_paths_with_control_characters_refuse_the_handshake(self):
        # (login page, error page, refused); the proxy writes both into its redirects' headers.
        cases = [("/l\r\nSet-Cookie: a=b", "/e", True), ("/l", "/e\n", True), ("/l\r", "/e", True),
                 ("\x00", "/e", True), ("/l", "\t", True), ("/l", "/\x1f", True), ("/\x7f", "/e", True),
                 ("/a b~", "/\u00e9?x=%0D", False), ("", "", False)]
        for login, error, refused in cases:
            with self.subTest(login=login, error=error):
                host = self.host()
                host.send(handshake(login, error) + frame({"type": 1}))
                host.end_input()
                if refused:
                    self.assertEndsWith(host, ["Wrong transport message: control character in a page path"],
                                        [HOST_HANDSHAKE])
                else:
                    self.assertEndsWith(host, [], [HOST_HANDSHAKE, CLOSE])


class Channels(HostTest):
    # The records queued at start: version, system, the store's two, one token.
    START_RECORDS = 5

    def waiting_host(self):
        """A started host and its event client, with a waitForEvent pending past the start records."""
        host = self.host().start()
        events = host.events()
        for _ in range(self.START_RECORDS):
            self.assertEqual(EventType.logEntry, events.waitForEvent())
        events.send_waitForEvent()
        settle()
        return host, events

    def test_pending_wait_does_not_hold_up_the_api_and_close_drops_its_reply(self):
        host, _ = self.waiting_host()
        self.assertEqual("6.2.4", host.api().nativeInfo().version)
        self.assertTrue(host.payloads(1).empty())
        host.send(frame({"type": 1}))
        started = time.monotonic()
        self.assertEqual(CLOSE, host.control())
        self.assertEqual(0, host.wait())
        self.assertLess(time.monotonic() - started, 1 * SLOWDOWN)
        self.assertIsNone(host.payloads(1).get(timeout=1))  # the channel ended without a reply

    def test_end_of_input_still_answers_the_pending_wait_with_exit(self):
        host, events = self.waiting_host()
        host.end_input()
        self.assertEqual(EventType.exit, events.recv_waitForEvent())
        self.assertEqual(0, host.wait())
        self.assertEqual([], [e for e in host.log_lines("error") if e != STORE_ERROR])

    def test_a_bad_payload_ends_its_channel_only(self):
        host = self.host().start()
        api = host.api()
        host.send(frame({"type": 2, "channel": 1, "payload": {"not": "a message"}}))
        self.assertEqual("osx-x86_64+arm64", api.nativeInfo().platform)
        self.assertGreater(api.proxyInfo().port, 0)
        settle()
        host.end_input()
        self.assertEqual(0, host.wait())
        self.assertEqual([b"Expected '['; got '{'."], [e for e in host.log_lines("error") if e != STORE_ERROR])

    def test_a_payload_too_deep_ends_the_run_as_invalid_json_does(self):
        host, events = self.waiting_host()
        self.assertEqual("6.2.4", host.api().nativeInfo().version)
        try:  # deep enough to overflow a thread's stack in a recursive serialiser
            host.send(frame(b'{"type":2,"channel":0,"payload":' + nested(100000) + b"}"))
        except BrokenPipeError:  # the host reads no further than the 513th level
            pass
        self.assertEqual(EventType.exit, events.recv_waitForEvent())
        self.assertEqual(0, host.wait())
        self.assertEqual([TOO_DEEP.encode()], [e for e in host.log_lines("error") if e != STORE_ERROR])


class Composition(HostTest):
    def test_a_module_that_fails_is_logged_before_any_output(self):
        host = self.host(VQPKCS11_INJECT="C_GetSlotList=0x30")
        self.assertEndsWith(host, ["PKCS11: CKR_DEVICE_ERROR"], [])
        self.assertEqual(b"version - 6.2.4", host.log_lines("info")[0])

    def test_end_of_input_with_the_token_watch_running_ends_promptly(self):
        host = self.host().start()
        host.api().startEventLoop()
        self.state.ctl("remove", "1")
        started = time.monotonic()
        host.end_input()
        self.assertEqual(0, host.wait())
        self.assertLess(time.monotonic() - started, 2 * SLOWDOWN)
        self.assertEqual([], [e for e in host.log_lines("error") if e != STORE_ERROR])


if __name__ == "__main__":
    unittest.main()
