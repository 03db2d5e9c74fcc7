"""vqbridge's ApiService driven over its pipes: host information, certificate queries,
login and connect, each answer checked against independent tools (openssl for DER,
nettle-hash's Streebog for GUIDs, pkcs11-tool for the token's contents)."""
import base64
import glob
import os
import re
import subprocess
import unittest

from thrift.Thrift import TApplicationException

from nm_client import (ENGINE, TIMEOUT, ApiException, EventType, Host, TokenState, gost_conf, namespace_prefix,
                       pkcs11_tool)
from vqbridge_events_test import streebog512, token_guids

SOURCE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
BASE64 = re.compile(r"[A-Za-z0-9+/]{43}=")


def der_of_pem(path):
    return subprocess.run(["openssl", "x509", "-in", path, "-outform", "DER"], capture_output=True, check=True,
                          timeout=TIMEOUT).stdout


def builtin_roots():
    """DER of the host's built-in roots, by the trusted-store GUID computed here."""
    roots = {}
    for path in glob.glob(os.path.join(SOURCE_DIR, "host", "certs", "builtin-root-*.pem")):
        der = der_of_pem(path)
        roots["1#1#" + base64.b64encode(streebog512(der)).decode()] = der
    return roots


# Chromium ends the channel on a message from the host larger than this.
MESSAGE_LIMIT = 1024 * 1024


def large_roots(directory, count, env, padding=150000):
    """`count` self-signed GOST roots in `directory` (large*.pem), each with an extension of
    `padding` bytes; `env` loads the Debian GOST engine for openssl."""
    config = os.path.join(directory, "large.cnf")
    with open(config, "w") as f:
        f.write("[req]\ndistinguished_name=dn\nx509_extensions=ext\nprompt=no\n[dn]\nCN=Large root\n"
                "[ext]\nbasicConstraints=critical,CA:true\nkeyUsage=keyCertSign\n1.2.3.4=DER:0483%06x%s\n"
                % (padding, "ab" * padding))
    for i in range(count):
        subprocess.run(["openssl", "req", "-x509", "-new", "-newkey", "gost2012_256", "-pkeyopt", "paramset:A",
                        "-nodes", "-keyout", "/dev/null", "-config", config, "-set_serial", str(i + 1), "-days", "2",
                        "-out", os.path.join(directory, "large%d.pem" % i)],
                       env=env, check=True, capture_output=True, timeout=TIMEOUT)
    os.remove(config)


class ApiTest(unittest.TestCase):
    def setUp(self):
        self.state = TokenState()
        self.addCleanup(self.state.cleanup)

    def start(self, prefix=(), **env):
        host = Host(dict(self.state.env, **env), prefix=prefix)
        self.addCleanup(host.kill)
        return host.start()

    def assertFails(self, call, code, text):
        with self.assertRaises(ApiException) as failure:
            call()
        self.assertEqual((code, text), (failure.exception.code, failure.exception.additionalInfo))


class HostInformation(ApiTest):
    def test_native_and_proxy_info(self):
        auths = []
        for _ in range(2):
            host = self.start()
            api = host.api()
            info = api.nativeInfo()
            self.assertEqual(("osx-x86_64+arm64", "6.2.4"), (info.platform, info.version))
            proxy = api.proxyInfo()
            self.assertRegex(proxy.auth, BASE64)
            self.assertGreater(proxy.port, 0)
            auths.append(proxy.auth)
            host.end_input()
            self.assertEqual(0, host.wait())
        self.assertNotEqual(auths[0], auths[1])


class QueryCerts(ApiTest):
    def test_filters_over_the_trusted_store(self):
        roots = builtin_roots()
        self.assertEqual(6, len(roots))
        host = self.start()
        api = host.api()
        trusted = sorted(roots)
        cases = [
            ("{}", []), ("[]", []), ("0", []), ('{"tags":null}', []), ('{"tags":[7]}', []), ('{"tags":[]}', []),
            ('{"tags":[1]}', trusted), ('{"tags":1}', trusted), ('{"tags":true}', trusted),
            ('{"tags":[1.9]}', trusted), ('{"tags":{"a":1}}', trusted), ('{"tags":[1,1,7]}', trusted),
            ('{"tags":[1],"tokenGuids":["unknown"]}', trusted), ('{"tags":[0]}', []),
            ('{"tags":[0],"tokenGuids":"unknown"}', []),
        ]
        for query, guids in cases:
            with self.subTest(query):
                certs = api.queryCerts(query)
                self.assertEqual(guids, sorted(c.guid for c in certs))
                for cert in certs:
                    self.assertEqual((roots[cert.guid], [1], None), (cert.body, cert.tags, cert.tokenGuid))

    def test_failures_and_a_parser_text_cut_inside_a_character(self):
        host = self.start()
        api = host.api()
        general, wrong_arguments = 0, 1
        cases = [
            ("", wrong_arguments, "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error "
             "while parsing value - unexpected end of input; expected '[', '{', or a literal"),
            # The parser's "last read" holds the first byte of the two: the text is repaired.
            ("\u00e9", wrong_arguments, "[json.exception.parse_error.101] parse error at line 1, column 1: syntax "
             "error while parsing value - invalid literal; last read: '\ufffd'"),
            ('{"tags":["1"]}', general, "[json.exception.type_error.302] type must be number, but is string"),
            ('{"tags":[0],"tokenGuids":[1]}', general, "[json.exception.type_error.302] type must be string, but is "
             "number"),
        ]
        for query, code, text in cases:
            with self.subTest(query):
                self.assertFails(lambda: api.queryCerts(query), code, text)
        self.assertEqual("6.2.4", api.nativeInfo().version)  # the channel still answers
        host.end_input()
        self.assertEqual(0, host.wait())
        logged = [e.decode() for e in host.log_lines("error") if b"storage" not in e]
        self.assertEqual([text for _, code, text in cases if code == general], logged)


class Login(ApiTest):
    def test_login_failures_and_success(self):
        host = self.start()
        api = host.api()
        guid = list(token_guids(self.state.env).values())[0]
        self.assertFails(lambda: api.login("unknown", ""), 3, "")
        self.assertFails(lambda: api.login("unknown", "1234"), 1, "Token with such guid is absent")
        self.assertFails(lambda: api.login(guid, "00000000"), 3, "PKCS11: CKR_PIN_INCORRECT")
        api.login(guid, TokenState.USER_PIN)
        self.assertFails(lambda: api.login(guid, TokenState.USER_PIN), 0, "PKCS11: CKR_USER_ALREADY_LOGGED_IN")
        self.assertFails(lambda: api.connect("example.test", 443, "unknown"), 1, "Token with such guid is absent")
        host.end_input()
        self.assertEqual(0, host.wait())
        self.assertEqual([b"PKCS11: CKR_USER_ALREADY_LOGGED_IN"],
                         [e for e in host.log_lines("error") if b"storage" not in e])

    def test_locked_pin(self):
        api = self.start(VQPKCS11_INJECT="C_Login=0xA4").api()
        guid = list(token_guids(self.state.env).values())[0]
        self.assertFails(lambda: api.login(guid, TokenState.USER_PIN), 4, "PKCS11: CKR_PIN_LOCKED")

        api = self.start().api()
        for _ in range(10):
            with self.assertRaises(ApiException):
                api.login(guid, "00000000")
        self.assertFails(lambda: api.login(guid, TokenState.USER_PIN), 4, "PKCS11: CKR_PIN_LOCKED")


def token_cert_guid(der, token_guid):
    return "1#2#" + base64.b64encode(streebog512(streebog512(der) + token_guid.encode())).decode()


@unittest.skipUnless(os.path.exists(ENGINE), "no GOST engine")
class LargeAnswers(ApiTest):
    """Five large roots fit in one message to the browser, six do not."""

    def test_an_answer_over_the_browser_limit_is_an_error_and_the_channel_lives_on(self):
        roots = os.path.join(self.state.dir, "roots")
        os.makedirs(roots)
        large_roots(roots, 6, dict(os.environ, OPENSSL_CONF=gost_conf(self.state.dir)))
        for count, fits in [(5, True), (6, False)]:
            with self.subTest(count=count):
                copy = " ".join("'%s/large%d.pem'" % (roots, i) for i in range(count))
                prefix = namespace_prefix("cp %s /var/opt/osmiraco/certs/root/ && chmod 644 /var/opt/osmiraco/certs/root/*"
                                          % copy)
                if not prefix:
                    self.skipTest("no private mount namespace")
                host = self.start(prefix)
                api = host.api()
                if fits:
                    self.assertEqual(6 + count, len(api.queryCerts('{"tags":[1]}')))
                else:
                    with self.assertRaises(TApplicationException) as failure:
                        api.queryCerts('{"tags":[1]}')
                    self.assertEqual(TApplicationException.INTERNAL_ERROR, failure.exception.type)
                    self.assertRegex(failure.exception.message, r"^The reply of \d+ bytes exceeds the "
                                     r"native-messaging limit of 1048576 bytes$")
                self.assertEqual("6.2.4", api.nativeInfo().version)
                self.assertEqual([], api.queryCerts('{"tags":[0]}'))
                host.end_input()
                self.assertEqual(0, host.wait())
                sizes = sorted(len(f) for f in host.frames)
                self.assertLessEqual(sizes[-1], MESSAGE_LIMIT)
                self.assertEqual(fits, sizes[-1] > 1000000)
                self.assertEqual(0 if fits else 1, sum(b"exceeds the native-messaging limit" in e
                                                       for e in host.log_lines("error")))


@unittest.skipUnless(os.environ.get("VQTOKENFILL"), "no token fixture")
class TokenCerts(ApiTest):
    LISTED = ["alice", "alice-shared", "bob", "mismatch"]

    @classmethod
    def setUpClass(cls):
        # Filled once; each test works on a copy.
        cls.filled = TokenState()
        # A GOST certificate for a key made elsewhere, stored under the CKA_ID of a token pair.
        cls.filled.fill(1, "standard", "pair:20", "foreign:20:mismatch:gost")

    @classmethod
    def tearDownClass(cls):
        cls.filled.cleanup()

    def setUp(self):
        self.state = TokenState(copy_of=self.filled)
        self.addCleanup(self.state.cleanup)
        self.der = {}
        for name in self.LISTED:
            with open(os.path.join(self.state.out, name + ".der"), "rb") as f:
                self.der[name] = f.read()

    def read_back(self, cka_id):
        """The DER of the first certificate object with that CKA_ID, as pkcs11-tool reads it."""
        return pkcs11_tool(["--read-object", "--type", "cert", "--id", cka_id], self.state.env)

    def cert_guids(self, token_guid):
        return {token_cert_guid(der, token_guid): name for name, der in self.der.items()}

    def test_query_certs_lists_the_token_certificates_then_the_trusted_ones(self):
        host = self.start()
        api = host.api()
        token = token_guids(self.state.env)["0000000001"]
        guids = self.cert_guids(token)
        self.assertIn(self.read_back("0a"), [self.der["alice"], self.der["alice-shared"]])
        self.assertEqual(self.der["bob"], self.read_back("0b"))

        certs = api.queryCerts('{"tags":[1,0]}')
        user = [c for c in certs if c.tags == [0]]
        self.assertEqual(sorted(guids), sorted(c.guid for c in user))
        self.assertEqual(certs[:len(user)], user)
        self.assertEqual(6, len(certs) - len(user))
        for cert in user:
            self.assertEqual((92, self.der[guids[cert.guid]], token), (len(cert.guid), cert.body, cert.tokenGuid))

        for query, count in [('{"tags":[0],"tokenGuids":[]}', 4), ('{"tags":[0],"tokenGuids":["%s"]}' % token, 4),
                             ('{"tags":[0],"tokenGuids":["unknown"]}', 0), ('{"tags":0}', 4)]:
            with self.subTest(query):
                self.assertEqual(count, len(api.queryCerts(query)))

    def test_a_local_root_is_listed_with_the_built_in_ones(self):
        ca = os.path.join(self.state.dir, "ca", "ca.pem")
        prefix = namespace_prefix("cp '%s' /var/opt/osmiraco/certs/root/ && chmod 644 /var/opt/osmiraco/certs/root/*" % ca)
        if not prefix:
            self.skipTest("no private mount namespace")
        api = self.start(prefix).api()
        der = der_of_pem(ca)
        roots = dict(builtin_roots(), **{"1#1#" + base64.b64encode(streebog512(der)).decode(): der})
        certs = api.queryCerts('{"tags":[1]}')
        self.assertEqual(sorted(roots), sorted(c.guid for c in certs))
        for cert in certs:
            self.assertEqual(roots[cert.guid], cert.body)

    def test_connect_keys_and_certificate_guids_across_reinsertion(self):
        host = self.start()
        api, events = host.api(), host.events()
        token = token_guids(self.state.env)["0000000001"]
        by_name = {name: guid for guid, name in self.cert_guids(token).items()}

        self.assertFails(lambda: api.connect("example.test", 443, "unknown"), 1, "Token with such guid is absent")
        self.assertFails(lambda: api.connect("example.test", 443, by_name["alice"]), 2, "")
        api.login(token, TokenState.USER_PIN)
        # The key search of the first connect stays, on this token object, until re-insertion.
        self.assertFails(lambda: api.connect("example.test", 443, by_name["alice"]), 2, "")
        api.connect("example.test", 443, by_name["bob"])
        self.assertFails(lambda: api.connect("example.test", 443, by_name["mismatch"]), 5,
                         "Private key and the certificate do not match")

        api.startEventLoop()
        self.state.ctl("remove", "1")
        self.state.ctl("insert", "0000000001", "4")  # another slot
        kinds = []
        while EventType.tokenConnected not in kinds:
            kinds.append(events.waitForEvent())
        self.assertEqual(token, events.tokenConnected())
        self.assertFails(lambda: api.connect("example.test", 443, by_name["bob"]), 2, "")  # not logged in
        api.login(token, TokenState.USER_PIN)
        api.connect("example.test", 443, by_name["alice"])
        self.assertEqual(sorted(by_name.values()), sorted(c.guid for c in api.queryCerts('{"tags":[0]}')))

        host.end_input()
        self.assertEqual(0, host.wait())
        pems = [subprocess.run(["openssl", "x509", "-inform", "DER"], input=self.der[name], capture_output=True,
                               check=True, timeout=TIMEOUT).stdout for name in ("bob", "alice")]
        for pem in pems:
            self.assertIn(b"][info]: \n" + pem, host.stderr)
        # Only the fixture's certificate object that is not DER, once per token object built.
        errors = [e for e in host.log_lines("error") if b"storage" not in e]
        self.assertEqual(2, len(errors), errors)
        self.assertIn(b"asn1", errors[0])


if __name__ == "__main__":
    unittest.main()
