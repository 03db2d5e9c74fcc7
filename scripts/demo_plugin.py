#!/usr/bin/python3
"""Step 2 of scripts/demo.sh: the plug-in as a page meets it, through fbdriver, on the token
in slot 1. Prints one line per call with what the page would see (shortened); a call the
plug-in does not have yet ("not implemented yet") is shown as such, any other rejection
ends the step with status 1.

  demo_plugin.py FBDRIVER PLUGIN PIN

The walk still to come, as the operations land: generateKeyPair (GOST 2012-256),
createPkcs10, the CA issuing the certificate, importCertificate, sign with a time stamp
of the local authority, verify (plug-in and openssl cms -verify), cmsEncrypt to the
token's certificate and cmsDecrypt.
"""
import json
import subprocess
import sys

DEVICE = 1  # the slot of the demo's token
TOKEN_INFO_MODEL, TOKEN_INFO_SERIAL = 4, 5
HASH_TYPE_GOST3411_12_256 = 2


def main():
    fbdriver, plugin, pin = sys.argv[1:4]
    calls = [
        ("enumerateDevices", []),
        ("getDeviceInfo", [DEVICE, TOKEN_INFO_MODEL]),
        ("getDeviceInfo", [DEVICE, TOKEN_INFO_SERIAL]),
        ("login", [DEVICE, pin]),
        ("digest", [DEVICE, HASH_TYPE_GOST3411_12_256, "hello", {}]),
        ("logout", [DEVICE]),
    ]
    # One call at a time: each waits for the one before to settle.
    lines = []
    for i, (method, args) in enumerate(calls, 1):
        lines.append(json.dumps({"id": i, "call": method, "args": args}))
        lines.append(json.dumps({"cmd": "wait", "ms": 300}))
    out = subprocess.run([fbdriver, plugin], input="\n".join(lines) + "\n", capture_output=True, text=True,
                         timeout=60)
    print(out.stdout, file=sys.stderr)
    answers = {}
    for line in out.stdout.splitlines():
        message = json.loads(line)
        if "id" in message and ("resolved" in message or "rejected" in message):
            answers[message["id"]] = message
    failed = False
    for i, (method, args) in enumerate(calls, 1):
        shown = "%s(%s)" % (method, ", ".join("PIN" if method == "login" and a == pin else json.dumps(a)
                                              for a in args))
        answer = answers.get(i)
        if answer is None:
            text, failed = "no answer", True
        elif "resolved" in answer:
            text = "ok" if answer["resolved"] == {"$undefined": True} else json.dumps(answer["resolved"])
        elif "not implemented yet" in json.dumps(answer["rejected"]):
            text = "not built yet"
        else:
            text, failed = "rejected: %s" % json.dumps(answer["rejected"]), True
        print("%-32s %s" % (shown, text if len(text) <= 60 else text[:57] + "..."), flush=True)
    if failed:
        print("demo_plugin: a call of the plug-in failed (fbdriver's output above)", file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
