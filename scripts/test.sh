#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite twice: in the normal
# build (build/) and in an AddressSanitizer + UndefinedBehaviorSanitizer build
# (build-asan/), then every fuzz target briefly (build-fuzz/, clang). `--sanitize` runs
# only the sanitizer pass and the fuzz targets, `--fast` only the normal pass.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=all
case "${1:-}" in
  --sanitize) mode=sanitize ;;
  --fast) mode=fast ;;
  "") ;;
  *) echo "usage: $0 [--sanitize|--fast]" >&2; exit 2 ;;
esac

jobs=$(nproc)
started=$SECONDS
timings=""
stage() {  # stage NAME COMMAND...: runs a stage and records how long it took
  local name=$1 t0=$SECONDS
  shift
  echo "==> $name"
  "$@"
  timings+="$(printf '%-28s %5d s' "$name" $((SECONDS - t0)))"$'\n'
}
ctest_log=$(mktemp)
trap 'rm -f "$ctest_log"' EXIT

stage "install dependencies" bash scripts/install-deps.sh

pass() {  # pass BUILD_DIR [cmake args...]
  local dir=$1
  shift
  stage "configure $dir" cmake -S . -B "$dir" -G Ninja "$@"
  stage "build $dir" cmake --build "$dir" -j "$jobs"
  stage "test $dir" run_ctest "$dir"
}
run_ctest() {
  ctest --test-dir "$1" --output-on-failure -j "$jobs" --timeout 600 2>&1 | tee "$ctest_log"
  return "${PIPESTATUS[0]}"
}

if [[ $mode != sanitize ]]; then
  pass build -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
if [[ $mode != fast ]]; then
  # Benchmarks are not tests; leaving them out keeps the sanitizer pass short.
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1} \
  UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    pass build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVQ_SANITIZE=ON -DVQ_BUILD_BENCH=OFF
fi
if [[ $mode != fast ]]; then
  stage "fuzz targets" bash scripts/fuzz.sh
fi
printf '==> stage times\n%s%-28s %5d s\n' "$timings" "all stages" $((SECONDS - started))
# End with ctest's own summary of the last pass, so that the run closes on it.
sed -n '/tests passed/,$p' "$ctest_log"
