#!/usr/bin/env bash
# The main job: the system at work on this machine, on a software token in a temporary
# state directory (nothing else to set up, no network). Builds, then:
#   1. a fresh token with a GOST 2012-256 key and certificate of a test CA made for this
#      run, a GOST TLS 1.2 web site and a time-stamp authority on 127.0.0.1;
#   2. the plug-in's operations through fbdriver;
#   3. vqbridge as the browser's native-messaging launcher starts it, its local proxy
#      fetching the site's page with the token's certificate, token events;
#   4. a summary.
# One line per step with its time; a failing step says what failed and where its log is,
# and ends the run with status 1.
#   scripts/demo.sh [--keep] [--quiet]
#     --keep   keep the state directory and print how to re-run the host against it
#     --quiet  only the step lines (no per-call lines, no build output)
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD

keep=0 quiet=0
for arg; do
  case $arg in
    --keep) keep=1 ;;
    --quiet) quiet=1 ;;
    *) echo "usage: $0 [--keep] [--quiet]" >&2; exit 2 ;;
  esac
done

pin=${VQDEMO_USER_PIN:-12345678}
suite=LEGACY-GOST2012-GOST8912-GOST8912
state=$(mktemp -d /tmp/vqdemo.XXXXXX)
bin=$root/build/bin
export VQPKCS11_STATE_DIR=$state/token VQPKCS11_INIT_USER_PIN=$pin VQPKCS11_INIT_SO_PIN=${VQDEMO_SO_PIN:-87654321}
children=()
failed=0

cleanup() {
  local pid
  for pid in "${children[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  if ((keep || failed)); then return; fi
  rm -rf "$state"
}
trap cleanup EXIT

now() { date +%s.%N; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }

# step N TITLE FUNCTION: runs FUNCTION in this shell, its stderr in $state/stepN.log and
# its detail lines (stdout) shown below the step's line, which FUNCTION sets with `result`.
summary=()
step() {
  local n=$1 title=$2 fn=$3 t0 status time log=$state/step$1.log
  t0=$(now)
  line=""
  "$fn" >"$log.details" 2>"$log"
  status=$?
  time=$(seconds "$t0" "$(now)")
  if ((status)); then
    failed=1
    printf '[%s] %-8s FAILED after %s s: %s\n    log: %s\n' "$n" "$title" "$time" \
      "$(grep -v '^[[:space:]]*$' "$log" | tail -n 1)" "$log"
    ((quiet)) || sed 's/^/    /' "$log.details"
    exit 1
  fi
  printf '[%s] %-8s %-74s %6s s\n' "$n" "$title" "$line" "$time"
  ((quiet)) || sed 's/^/    /' "$log.details"
  summary+=("$(printf '%-8s %6s s' "$title" "$time")")
}
result() { line="$*"; }

build() {
  # A build directory that exists keeps its build type: the tests' build serves as well.
  local type=()
  [[ -f build/CMakeCache.txt ]] || type=(-DCMAKE_BUILD_TYPE=Release)
  { bash scripts/install-deps.sh && cmake -S . -B build -G Ninja "${type[@]}" &&
    cmake --build build -j "$(nproc)"; } >&2 || return 1
  local tool
  for tool in vqbridge vqtokenctl vqtokenfill fbdriver; do
    [[ -x $bin/$tool ]] || { echo "build: $bin/$tool is missing" >&2; return 1; }
  done
  result "vqbridge, VelkorPlugin, the software token and its tools in build/"
}

# Waits for the first line of FILE that matches the extended regex and prints its first
# group (a port).
port_from() {
  local file=$1 regex=$2 i
  for i in $(seq 200); do
    if [[ -s $file ]] && [[ $(cat "$file") =~ $regex ]]; then
      echo "${BASH_REMATCH[1]}"
      return 0
    fi
    sleep 0.05
  done
  echo "no port in $file" >&2
  return 1
}

prepare() {
  mkdir -p "$state/ca" "$state/out" "$state/www" "$state/tsa"
  "$bin/vqtokenctl" reset || return 1
  "$bin/vqtokenfill" --module "$root/build/lib/libvqpkcs11.so" --slot 1 --pin "$pin" --ca "$state/ca" \
    --out "$state/out" pair:0a cert:0a:demo-user || return 1
  echo "token 0000000001 in slot 1: a GOST 2012-256 key pair, certificate CN=demo-user"
  echo "test CA: $(openssl x509 -in "$state/ca/ca.pem" -noout -subject) (GOST 2012-256)"
  # The Debian GOST engine serves the site and the authority, in their own processes only.
  cat >"$state/gost.cnf" <<EOF
openssl_conf = openssl_init
[openssl_init]
engines = engine_section
[engine_section]
gost = gost_section
[gost_section]
engine_id = gost
dynamic_path = /usr/lib/x86_64-linux-gnu/engines-3/gost.so
default_algorithms = ALL
EOF
  printf '<!doctype html><title>GOST site</title>\n<p>Served over GOST TLS 1.2 to the token'"'"'s certificate.\n' \
    >"$state/www/index.html"
  (cd "$state/www" && exec env OPENSSL_CONF="$state/gost.cnf" openssl s_server -engine gost \
    -accept 127.0.0.1:0 -cert "$state/ca/srv.pem" -key "$state/ca/srv.key" -CAfile "$state/ca/ca.pem" \
    -Verify 1 -tls1_2 -cipher "$suite" -WWW </dev/null >"$state/site.log" 2>&1) &
  children+=($!)
  site_port=$(port_from "$state/site.log" 'ACCEPT 127\.0\.0\.1:([0-9]+)') || return 1
  echo "GOST TLS 1.2 site: openssl s_server -WWW on 127.0.0.1:$site_port, client certificate required"
  python3 tests/support/tsa_server.py "$state/tsa" >"$state/tsa.log" 2>&1 &
  children+=($!)
  tsa_port=$(port_from "$state/tsa.log" '^([0-9]+)') || return 1
  echo "time-stamp authority: openssl ts -reply behind HTTP on 127.0.0.1:$tsa_port"
  result "token, test CA, GOST TLS site :$site_port, time-stamp authority :$tsa_port"
}

# The plug-in's page-facing operations through fbdriver, on the token of step 1: a new
# key pair certified by the test CA, a time-stamped signature, encryption (the walk is in
# scripts/demo_plugin.py).
plugin() {
  /usr/bin/python3 scripts/demo_plugin.py "$bin/fbdriver" "$root/build/lib/VelkorPlugin.so" "$pin" "$state" \
    "$tsa_port" || return 1
  result "a key pair, its request and certificate, a stamped signature, encryption"
}

host() {
  VQBRIDGE=$bin/vqbridge VQTOKENCTL=$bin/vqtokenctl VQ_IDL_PY_DIR=$root/build/idl/gen-py \
    PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 scripts/demo_host.py "$state" "$site_port" "$pin" || return 1
  result "native messaging, login, connect, a page via the proxy, token events"
}

t_start=$(now)
echo "==> state directory $state"
step 0 build build
step 1 prepare prepare
step 2 plug-in plugin
step 3 host host
total=$(seconds "$t_start" "$(now)")
printf '[4] %-8s %-74s %6s s\n' summary "all steps worked" "$total"
if ! ((quiet)); then
  for s in "${summary[@]}"; do echo "    $s"; done
fi
if ((keep)); then
  cat <<EOF
state kept in $state; re-run the host against it (native messaging on stdin/stdout):
  VQPKCS11_STATE_DIR=$state/token unshare --map-root-user --mount sh -c \\
    'mount -t tmpfs tmpfs /var/opt && mkdir -p /var/opt/osmiraco/certs/root &&
     cp $state/ca/ca.pem /var/opt/osmiraco/certs/root/ && exec "\$0" "\$@"' $bin/vqbridge
EOF
fi
