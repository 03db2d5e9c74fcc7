#!/usr/bin/env bash
# libFuzzer targets of the parsers of outside input, built with clang in build-fuzz/.
#   scripts/fuzz.sh --list            the targets' names, one a line
#   scripts/fuzz.sh TARGET SECONDS    builds what is missing and fuzzes TARGET that long
#   scripts/fuzz.sh                   every target over its seeds and briefly beyond (CI)
# Exits non-zero on a crash, a leak or one input running over the time limit; the
# input is left in build-fuzz/artifacts/TARGET/. Inputs that reach new code are kept in
# build-fuzz/corpus/TARGET/, never in the seed corpus.
set -euo pipefail
cd "$(dirname "$0")/.."

fuzz_dir=tests/fuzz
build=${VQ_FUZZ_BUILD_DIR:-build-fuzz}
brief_seconds=${VQ_FUZZ_BRIEF_SECONDS:-10}
input_timeout=${VQ_FUZZ_INPUT_TIMEOUT:-10}  # seconds one input may take

# Targets whose faults need inputs longer than libFuzzer's default of 4096 bytes: a frame
# nested deep enough to exhaust a thread's stack takes some 200 KB; a chunk line or trailer
# that overflows the proxy's 12 KiB read buffer, over 12 KB.
declare -A max_len=([nm_transport]=262144 [proxy_request]=16384)

targets() { sed -n 's/^ *vq_add_fuzzer(\([a-z0-9_]*\).*/\1/p' "$fuzz_dir/CMakeLists.txt"; }

build_targets() {  # build_targets TARGET...
  if [[ ! -f $build/build.ninja ]]; then
    CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVQ_FUZZ=ON \
      -DVQ_BUILD_TESTS=OFF -DVQ_BUILD_BENCH=OFF >/dev/null
  fi
  local names=()
  for t in "$@"; do names+=("fuzz_$t"); done
  cmake --build "$build" -j "${VQ_FUZZ_JOBS:-$(nproc)}" --target "${names[@]}"
}

run_target() {  # run_target TARGET SECONDS
  local t=$1 seconds=$2
  local corpus=$build/corpus/$t artifacts=$build/artifacts/$t
  mkdir -p "$corpus" "$artifacts"
  local args=(-max_total_time="$seconds" -timeout="$input_timeout" -artifact_prefix="$artifacts/"
              -print_final_stats=1)
  [[ -f $fuzz_dir/$t.dict ]] && args+=(-dict="$fuzz_dir/$t.dict")
  [[ -n ${max_len[$t]:-} ]] && args+=(-max_len="${max_len[$t]}")
  # New inputs go into the first directory; the seeds are only read.
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    "$build/bin/fuzz_$t" "${args[@]}" "$corpus" "$fuzz_dir/corpus/$t"
}

case "${1:-}" in
  --list)
    targets
    ;;
  "")
    mapfile -t all < <(targets)
    started=$SECONDS
    build_targets "${all[@]}"
    echo "fuzz targets built in $((SECONDS - started)) s"
    # Targets side by side, as many at a time as there are cores; each one's output
    # goes to its log.
    mkdir -p "$build/logs"
    failed=()
    for ((first = 0; first < ${#all[@]}; first += $(nproc))); do
      pids=()
      batch=("${all[@]:first:$(nproc)}")
      for t in "${batch[@]}"; do
        run_target "$t" "$brief_seconds" >"$build/logs/$t.log" 2>&1 &
        pids+=("$!")
      done
      for i in "${!batch[@]}"; do
        t=${batch[i]}
        if wait "${pids[i]}"; then
          echo "fuzz $t: $(sed -n 's/^stat::number_of_executed_units: *//p' "$build/logs/$t.log") inputs, ok"
        else
          failed+=("$t")
          echo "fuzz $t: FAILED" >&2
          tail -n 60 "$build/logs/$t.log" >&2
        fi
      done
    done
    ((${#failed[@]} == 0))
    ;;
  *)
    t=$1
    seconds=${2:?usage: $0 [--list | TARGET SECONDS]}
    if ! targets | grep -qx "$t"; then
      echo "unknown target: $t" >&2
      exit 2
    fi
    build_targets "$t"
    run_target "$t" "$seconds"
    ;;
esac
