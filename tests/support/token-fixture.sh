#!/bin/sh
# Fills a software token from the shell, as vqtest::TokenFixture does from C++.
#   token-fixture.sh BUILD_DIR STATE_DIR CA_DIR OUT_DIR [ITEM...]
# Resets STATE_DIR (slots 1, 4 and 9; token 0000000001 in slot 1 with user PIN 12345678,
# SO PIN 87654321), makes the test CA and server certificate in CA_DIR unless it holds
# one, and puts ITEMs (default: standard; see token_fixture.h and `vqtokenfill`) on the
# token in slot 1. Certificates land in OUT_DIR. Then use the token with
#   VQPKCS11_STATE_DIR=STATE_DIR
set -eu
[ $# -ge 4 ] || { sed -n '2,10p' "$0" >&2; exit 2; }
build=$1 state=$2 ca=$3 out=$4
shift 4
[ $# -gt 0 ] || set -- standard
mkdir -p "$state" "$ca" "$out"
VQPKCS11_INIT_USER_PIN=12345678 VQPKCS11_INIT_SO_PIN=87654321 \
  "$build/bin/vqtokenctl" --dir "$state" reset
VQPKCS11_STATE_DIR=$state "$build/bin/vqtokenfill" --module "$build/lib/libvqpkcs11.so" --slot 1 \
  --pin 12345678 --ca "$ca" --out "$out" "$@"
