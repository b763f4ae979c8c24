#!/usr/bin/env bash
# Sets up, builds and runs every test: the plain build, then the sanitizer passes.
#   bash scripts/test.sh            every pass
#   bash scripts/test.sh plain      one pass (plain, asan or tsan); several may be named
# TAVREL_JOBS sets the build and test parallelism (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
export PATH="$PWD/.venv/bin:$PATH"
jobs=${TAVREL_JOBS:-$(nproc)}
passes=("$@")
((${#passes[@]})) || passes=(plain asan tsan)

configure() {  # dir, build type, extra cmake args...
  local dir=$1 type=$2; shift 2
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" "$@" >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log"; return 1; }
}

build() {  # dir: compile lines go to a log, shown only on failure
  cmake --build "$1" -j "$jobs" >"$1.build.log" 2>&1 || { tail -n 80 "$1.build.log"; return 1; }
  if grep -q 'warning:' "$1.build.log"; then grep -A3 'warning:' "$1.build.log" | head -n 40; fi
}

run_ctest() {  # dir, ctest args...: prints failures and the summary only
  local dir=$1; shift
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 600 "$@" >"$dir.test.log" 2>&1 ||
    { grep -v -E '^ *(Start|[0-9]+/[0-9]+ Test) .*(Passed|$)' "$dir.test.log" | tail -n 120; return 1; }
  grep -E 'tests passed|Total Test time' "$dir.test.log"
}

for pass in "${passes[@]}"; do
  case $pass in
    plain)
      echo "== plain build"
      mkdir -p build; configure build RelWithDebInfo; build build
      run_ctest build ;;
    asan)
      echo "== address and undefined-behaviour sanitizers"
      mkdir -p build-asan
      configure build-asan RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
        -DTAVREL_SANITIZE=address,undefined -DTAVREL_BENCHMARKS=OFF
      build build-asan
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        run_ctest build-asan ;;
    tsan)
      echo "== thread sanitizer"
      mkdir -p build-tsan
      configure build-tsan RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
        -DTAVREL_SANITIZE=thread -DTAVREL_BENCHMARKS=OFF
      build build-tsan
      TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_ctest build-tsan -L threads ;;
    *) echo "unknown pass '$pass' (plain, asan, tsan)" >&2; exit 2 ;;
  esac
done
echo "test.sh: passes ${passes[*]}: all passed"
