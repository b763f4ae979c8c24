#!/usr/bin/env bash
# Sets up, builds and runs every test: the plain build, then the sanitizer passes.
#   bash scripts/test.sh            every pass
#   bash scripts/test.sh plain      one pass (format, plain, asan, tsan or python); several may be named
# Every build treats warnings as errors.
# TAVREL_JOBS, else CMAKE_BUILD_PARALLEL_LEVEL, sets the build and test parallelism (default: all
# cores).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${TAVREL_JOBS:-${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}}
passes=("$@")
((${#passes[@]})) || passes=(format plain asan tsan python)
# Only the python pass tests the installed module; the others need the tools alone.
case " ${passes[*]} " in
  *" python "*) bash scripts/setup.sh ;;
  *) bash scripts/setup.sh --tools-only ;;
esac
export PATH="$PWD/.venv/bin:$PATH"

configure() {  # dir, build type, extra cmake args...
  local dir=$1 type=$2; shift 2
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DTAVREL_WERROR=ON "$@" \
    >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log"; return 1; }
}

build() {  # dir: compile lines go to a log, shown only on failure
  cmake --build "$1" -j "$jobs" >"$1.build.log" 2>&1 ||
    { grep -m 20 -A6 -E 'error:|warning:' "$1.build.log" || tail -n 80 "$1.build.log"; return 1; }
}

run_ctest() {  # dir, ctest args...: prints failures and the summary only
  local dir=$1; shift
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 600 "$@" >"$dir.test.log" 2>&1 ||
    { grep -v -E '^ *(Start|[0-9]+/[0-9]+ Test) .*(Passed|$)' "$dir.test.log" | tail -n 120; return 1; }
  grep -E 'tests passed|Total Test time' "$dir.test.log"
}

run_pytest() {  # pytest args...: exit 5 means that no test ran at all, which fails the pass
  local rc=0
  python -m pytest -q -p no:cacheprovider "$@" || rc=$?
  if ((rc == 5)); then echo "pytest: no test ran" >&2; fi
  return "$rc"
}

build_python_support() {  # dir: the test-only extension and the simulated arm program
  cmake --build "$1" -j "$jobs" --target _pytavrel_testing sim_arm >"$1.python.log" 2>&1 ||
    { tail -n 80 "$1.python.log"; return 1; }
}

for pass in "${passes[@]}"; do
  case $pass in
    format)
      echo "== format"
      bash scripts/check_format.sh ;;
    plain)
      echo "== plain build"
      python3 scripts/check_layers.py
      mkdir -p build; configure build RelWithDebInfo; build build
      run_ctest build ;;
    asan)
      echo "== address and undefined-behaviour sanitizers"
      mkdir -p build-asan
      configure build-asan RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
        -DTAVREL_SANITIZE=address,undefined -DTAVREL_BENCHMARKS=OFF
      build build-asan
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        run_ctest build-asan
      # The Python tests once more, against the module of this tree, with the sanitizer
      # runtimes preloaded into the interpreter. Leak checking stays off: the interpreter keeps
      # its types and function records until the process ends.
      echo "== python tests on the sanitized module"
      build_python_support build-asan
      LD_PRELOAD="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)" \
        PYTHONMALLOC=malloc ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
        UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        PYTHONPATH="$PWD/build-asan/python" TAVREL_TESTING_MODULE_DIR="$PWD/build-asan/tests/python" \
        TAVREL_SIM_ARM="$PWD/build-asan/sim/sim_arm" run_pytest tests/python ;;
    tsan)
      echo "== thread sanitizer"
      mkdir -p build-tsan
      configure build-tsan RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
        -DTAVREL_SANITIZE=thread -DTAVREL_BENCHMARKS=OFF
      build build-tsan
      TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_ctest build-tsan -L threads ;;
    python)
      echo "== python module"  # setup.sh installed the module of this tree
      mkdir -p build; configure build RelWithDebInfo; build_python_support build
      TAVREL_EXPECT_INSTALLED=1 TAVREL_TESTING_MODULE_DIR="$PWD/build/tests/python" \
        TAVREL_SIM_ARM="$PWD/build/sim/sim_arm" run_pytest tests/python ;;
    *) echo "unknown pass '$pass' (format, plain, asan, tsan, python)" >&2; exit 2 ;;
  esac
done
echo "test.sh: passes ${passes[*]}: all passed"
