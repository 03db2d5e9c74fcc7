#!/usr/bin/python3
"""Step 2 of scripts/demo.sh: the plug-in as a page meets it, through fbdriver, on the token
in slot 1. One call at a time, each on what the ones before returned: devices, model and
serial, login, a new GOST 2012-256 key pair, its PKCS#10 request, the certificate the test
CA issues for it (openssl in a child), its import, a signature with a time stamp of the
local authority, its verification by the plug-in and by `openssl cms -verify`, encryption
to the new certificate and decryption, a digest, logout. Prints one line per step: the call,
what the page sees (shortened) and its time. The first step that fails ends the walk with
status 1 and a last line on stderr that names it; fbdriver's transcript is on stderr.

  demo_plugin.py FBDRIVER PLUGIN PIN STATE TSA_PORT

STATE is the demo's state directory: ca/ca.{pem,key} (the test CA), gost.cnf (loads the
Debian GOST engine, for the openssl children only), tsa/gost_ca.pem (the time-stamp
authority's root); the walk writes its files under STATE/plugin.
"""
import base64
import json
import os
import secrets
import subprocess
import sys
import time

DEVICE = 1  # the slot of the demo's token
TOKEN_INFO_MODEL, TOKEN_INFO_SERIAL = 4, 5
PUBLIC_KEY_ALGORITHM_GOST3410_2012_256 = 2
KEY_SPEC_SIGN_AND_EXCHANGE = 1
HASH_TYPE_GOST3411_12_256 = 2
CERT_CATEGORY_USER = 1
DATA_FORMAT_PLAIN = 0
DOCUMENT = "Payment order No. 42: 1000 roubles to the demo's supplier."
WIDTH = 50  # of the answer column


class Failed(Exception):
    pass


class Page:
    """fbdriver as a child, one call at a time: a line in, lines out until its settlement."""

    def __init__(self, fbdriver, plugin):
        env = {k: v for k, v in os.environ.items() if k not in ("OPENSSL_CONF", "http_proxy", "HTTP_PROXY")}
        self.driver = subprocess.Popen([fbdriver, plugin], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                       text=True, env=env)
        self.next_id = 0

    def call(self, method, *args):
        self.next_id += 1
        self.driver.stdin.write(json.dumps({"id": self.next_id, "call": method, "args": list(args)}) + "\n")
        self.driver.stdin.flush()
        for line in self.driver.stdout:
            print(line, end="", file=sys.stderr)
            message = json.loads(line)
            if message.get("id") != self.next_id:
                continue
            if "resolved" in message:
                return message["resolved"]
            raise Failed("rejected: " + json.dumps(message.get("rejected", message.get("failed")),
                                                   ensure_ascii=False))
        raise Failed("fbdriver ended without an answer")

    def close(self):
        self.driver.stdin.close()
        return self.driver.wait(timeout=30)


def shortened(text, width=WIDTH):
    return text if len(text) <= width else text[:width - 3] + "..."


def shown(value):
    if value == {"$undefined": True}:
        return "ok"
    text = json.dumps(value, ensure_ascii=False)
    if len(text) > WIDTH and isinstance(value, str):
        note = " (%d chars)" % len(value)
        return shortened(text, WIDTH - len(note)) + note
    return shortened(text)


def openssl(state, *args, data=None):
    """The Debian GOST engine's openssl, in a child; its output, or Failed with its reason."""
    env = dict(os.environ, OPENSSL_CONF=os.path.join(state, "gost.cnf"))
    out = subprocess.run(["openssl", *args], input=data, capture_output=True, env=env, timeout=60)
    if out.returncode:
        raise Failed("openssl %s: %s" % (args[0], out.stderr.decode(errors="replace").strip()))
    return out


def read(path):
    with open(path) as f:
        return f.read()


def walk(page, pin, state, tsa_port):
    work = os.path.join(state, "plugin")
    os.makedirs(work, exist_ok=True)
    ca_pem = read(os.path.join(state, "ca", "ca.pem"))
    tsa_ca_pem = read(os.path.join(state, "tsa", "gost_ca.pem"))
    found = {}

    def step(label, run, show=shown, signs=False):
        t0 = time.monotonic()
        try:
            value = run()
        except Failed as e:
            print("%-32s %s" % (label, shortened(str(e), WIDTH + 8)), flush=True)
            raise Failed("%s%s %s" % (label, ", signed on the token," if signs else "", e)) from None
        print("%-32s %-*s %6.2f s" % (label, WIDTH, show(value), time.monotonic() - t0), flush=True)
        return value

    def issue():
        request = os.path.join(work, "signer.csr")
        with open(request, "w") as f:
            f.write(found["request"])
        # The request's own signature is checked here, by a peer.
        openssl(state, "x509", "-req", "-in", request, "-CA", os.path.join(state, "ca", "ca.pem"), "-CAkey",
                os.path.join(state, "ca", "ca.key"), "-set_serial", "0x" + secrets.token_hex(8), "-days", "30",
                "-copy_extensions", "copy", "-out", os.path.join(work, "signer.pem"))
        out = openssl(state, "x509", "-in", os.path.join(work, "signer.pem"), "-noout", "-subject", "-serial",
                      "-nameopt", "oneline")
        subject, serial = out.stdout.decode().split("\n")[:2]
        line = "%s, %s" % (subject.replace("subject=", ""), serial.replace("=", " "))
        return read(os.path.join(work, "signer.pem")), line

    def peer_verify():
        with open(os.path.join(work, "signed.der"), "wb") as f:
            f.write(base64.b64decode(found["cms"]))
        out = openssl(state, "cms", "-verify", "-binary", "-inform", "DER", "-in", os.path.join(work, "signed.der"),
                      "-CAfile", os.path.join(state, "ca", "ca.pem"))
        if out.stdout.decode() != DOCUMENT:
            raise Failed("openssl cms -verify: the content is not the document signed")
        return out.stderr.decode().strip() + "; content: the text"

    def expect(value, wanted, what):
        if value != wanted:
            raise Failed("%s: %s instead of %s" % (what, json.dumps(value), json.dumps(wanted)))
        return value

    step("enumerateDevices()", lambda: page.call("enumerateDevices"))
    step("getDeviceInfo(1, MODEL)", lambda: page.call("getDeviceInfo", DEVICE, TOKEN_INFO_MODEL))
    step("getDeviceInfo(1, SERIAL)", lambda: page.call("getDeviceInfo", DEVICE, TOKEN_INFO_SERIAL))
    step("login(1, PIN)", lambda: page.call("login", DEVICE, pin))
    key = step("generateKeyPair(1, 2012-256 A)", lambda: page.call(
        "generateKeyPair", DEVICE, None, "demo", {"publicKeyAlgorithm": PUBLIC_KEY_ALGORITHM_GOST3410_2012_256,
                                                  "keySpec": KEY_SPEC_SIGN_AND_EXCHANGE}))
    subject = [{"rdn": "commonName", "value": "demo-signer"}, {"rdn": "organizationName", "value": "Demo"}]
    extensions = {"keyUsage": ["digitalSignature", "nonRepudiation", "keyEncipherment", "keyAgreement"],
                  "extKeyUsage": ["emailProtection", "clientAuth"]}
    found["request"] = step("createPkcs10(1, key, subject)", lambda: page.call(
        "createPkcs10", DEVICE, key, subject, extensions, {"hashAlgorithm": HASH_TYPE_GOST3411_12_256}),
        signs=True)
    certificate = step("CA: openssl x509 -req", issue, lambda issued: shortened(issued[1]))[0]
    handle = step("importCertificate(1, PEM, USER)",
                  lambda: page.call("importCertificate", DEVICE, certificate, CERT_CATEGORY_USER))
    tsp = {"url": "http://127.0.0.1:%s/gost" % tsa_port, "digestAlg": HASH_TYPE_GOST3411_12_256, "cert": True,
           "CA": [tsa_ca_pem]}
    found["cms"] = step("sign(1, cert, text, tspOptions)", lambda: page.call(
        "sign", DEVICE, handle, DOCUMENT, DATA_FORMAT_PLAIN,
        {"addSignTime": True, "addEssCert": True, "tspOptions": tsp}), signs=True)
    step("verify(1, CMS, {CA, tspOptions})", lambda: expect(page.call(
        "verify", DEVICE, found["cms"], {"requireCades": True, "CA": [ca_pem], "tspOptions": {"CA": [tsa_ca_pem]}}),
        True, "verify"))
    step("openssl cms -verify", peer_verify, shortened)
    enveloped = step("cmsEncrypt(1, \"\", cert, text)",
                     lambda: page.call("cmsEncrypt", DEVICE, "", [certificate], DOCUMENT, {}))
    step("cmsDecrypt(1, key, CMS)",
         lambda: expect(page.call("cmsDecrypt", DEVICE, key, enveloped, {}), DOCUMENT, "cmsDecrypt"))
    # The Debian engine's hash of the same text, in the page's form.
    reference = openssl(state, "dgst", "-md_gost12_256", "-binary", data=DOCUMENT.encode()).stdout
    step("digest(1, GOST 2012-256, text)", lambda: expect(
        page.call("digest", DEVICE, HASH_TYPE_GOST3411_12_256, DOCUMENT, {}), ":".join("%02x" % b for b in reference),
        "digest"))
    step("logout(1)", lambda: page.call("logout", DEVICE))


def main():
    fbdriver, plugin, pin, state, tsa_port = sys.argv[1:6]
    page = Page(fbdriver, plugin)
    try:
        walk(page, pin, state, tsa_port)
    except Failed as e:
        page.close()
        print("demo_plugin: %s" % e, file=sys.stderr)
        return 1
    if page.close():
        print("demo_plugin: fbdriver did not end cleanly", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
