#!/usr/bin/env bash
# Runs the whole benchmark suite and rewrites docs/performance.md:
#   bash scripts/bench.sh [--quick] [--no-pg]
# Installs what is missing, builds Release in build-bench/, generates (or
# reuses) the benchmark accounts under build/bench-accounts/, then runs:
# every operation against its floor on SQLite (1k and 1M accounts) and, on
# a throwaway PostgreSQL cluster, over ODBC; instruction counts under
# callgrind; a million calls for resident memory; the command as a whole
# process against the sqlite3 shell. Results land in bench/results/.
# --quick: the small account only, a few iterations of everything; it
# leaves docs/ alone. Overrides: QUORSTOCK_BENCH_BUILD_DIR,
# QUORSTOCK_BENCH_ACCOUNTS, QUORSTOCK_BENCH_RESULTS; a QUORSTOCK_TEST_PG
# already set is used instead of a throwaway cluster.
source "$(dirname "$0")/common.sh"
source "$(dirname "$0")/pg_cluster.sh"

QUICK=0
PG=1
for arg in "$@"; do
  case "$arg" in
    --quick) QUICK=1 ;;
    --no-pg) PG=0 ;;
    *) echo "usage: bash scripts/bench.sh [--quick] [--no-pg]" >&2; exit 2 ;;
  esac
done

BENCH_PACKAGES=(libbenchmark-dev valgrind gnuplot-nox hyperfine sqlite3 python3)
PACKAGES=("${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${BENCH_PACKAGES[@]}")
[ "$PG" -eq 1 ] && PACKAGES+=("${SERVER_TEST_PACKAGES[@]}")
ensure_packages "${PACKAGES[@]}"

BUILD="${QUORSTOCK_BENCH_BUILD_DIR:-$ROOT/build-bench}"
ACCOUNTS="${QUORSTOCK_BENCH_ACCOUNTS:-$ROOT/build/bench-accounts}"
RESULTS="${QUORSTOCK_BENCH_RESULTS:-$ROOT/bench/results}"
# The benchmarks are built with the tests (the root adds bench/ with them);
# debug information costs no speed and gives callgrind its names. A
# compiler warning is the test build's business, not a reason to measure
# nothing.
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-g \
  -DQUORSTOCK_BUILD_TESTS=ON -DQUORSTOCK_WERROR=OFF >/dev/null
cmake --build "$BUILD" --target stock_bench quorstock
BENCH="$BUILD/bench/stock_bench"
mkdir -p "$RESULTS"

if [ "$QUICK" -eq 1 ]; then
  SIZES=1000
  COMMON=(--qs_quick --qs_sizes=$SIZES "--qs_accounts=$ACCOUNTS")
  CALLGRIND_CALLS=20
  MEMORY_CALLS=20000
  PROCESS_RUNS=20
else
  SIZES=1000,1000000
  COMMON=("--qs_sizes=$SIZES" "--qs_accounts=$ACCOUNTS")
  CALLGRIND_CALLS=200
  MEMORY_CALLS=1000000
  PROCESS_RUNS=200
fi

echo "== Accounts"
"$BENCH" --qs_mode=accounts "${COMMON[@]}"

PG_OPTION=--qs_pg=off
if [ "$PG" -eq 1 ]; then
  if [ -z "${QUORSTOCK_TEST_PG:-}" ]; then
    pg_cluster_start
    trap pg_cluster_stop EXIT
  fi
  PG_OPTION=--qs_pg=on
fi

echo "== Operations against their floors"
"$BENCH" "${COMMON[@]}" "$PG_OPTION" \
  "--benchmark_out=$RESULTS/bench.json" --benchmark_out_format=json

echo "== Instructions (callgrind)"
python3 "$ROOT/bench/callgrind.py" --bench "$BENCH" --out "$RESULTS/callgrind.json" \
  --dumps "$BUILD/callgrind" --calls "$CALLGRIND_CALLS" -- "${COMMON[@]}"

echo "== Memory"
"$BENCH" --qs_mode=memory "${COMMON[@]}" --qs_calls=$MEMORY_CALLS "--qs_out=$RESULTS/memory.json"

echo "== The command as a whole process"
python3 "$ROOT/bench/process_compare.py" --quorstock "$BUILD/quorstock" \
  --account "$("$BENCH" --qs_mode=accounts "${COMMON[@]}" --qs_sizes=1000)" \
  --out "$RESULTS/process.json" --runs "$PROCESS_RUNS"

echo "== Summary"
if [ "$QUICK" -eq 1 ]; then
  python3 "$ROOT/bench/summarize.py" --results "$RESULTS"
else
  python3 "$ROOT/bench/summarize.py" --results "$RESULTS" --docs "$ROOT/docs"
fi
