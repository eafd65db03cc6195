#!/usr/bin/env bash
# Runs the whole benchmark suite and rewrites docs/performance.md:
#   bash scripts/bench.sh [--quick] [--no-pg] [--no-mariadb]
#                         [--mariadb-only | --ledger-only | --pg-only | --patroni-only]
# Installs what is missing, builds Release in build-bench/, generates (or
# reuses) the benchmark accounts under build/bench-accounts/, then runs:
# every operation against its floor on SQLite (1k and 1M accounts) and, on
# a throwaway PostgreSQL cluster, through the native engine (against a
# libpq floor) and over ODBC; instruction counts under
# callgrind; a million calls for resident memory; the command as a whole
# process against the sqlite3 shell; on a throwaway MariaDB server every
# operation against the floor over its client library, and on a throwaway
# three-node Galera cluster postings per second through one node and
# through all three; and 1 to 16 host processes posting in transactions
# against their floor on each engine; the movement ledger's cost (postings
# with the ledger against the same without it, the balance as of a time
# against a plain sum, on SQLite and PostgreSQL; the history's peak memory);
# and on a throwaway Patroni cluster of three PostgreSQL nodes postings per
# second through its leader against a single server, then the gap a
# failover and a switchover leave under posting hosts.
# Results land in bench/results/.
# --quick: the small account only, a few iterations of everything; it
# leaves docs/ alone. --mariadb-only: the MariaDB part alone, whose
# sections of docs/performance.md are rewritten in place (the rest of the
# page keeps the figures of its own run). --ledger-only: the same for the
# movement ledger's part (a few minutes), --pg-only for the PostgreSQL
# operation tables, native and over ODBC, --patroni-only for the Patroni
# part (a few minutes each). Overrides:
# QUORSTOCK_BENCH_BUILD_DIR, QUORSTOCK_BENCH_ACCOUNTS,
# QUORSTOCK_BENCH_RESULTS; a QUORSTOCK_TEST_PG, QUORSTOCK_TEST_MARIADB or
# QUORSTOCK_TEST_GALERA already set is used instead of a throwaway server,
# and so are QUORSTOCK_TEST_PG_URL (the native engine, with
# QUORSTOCK_TEST_PG) and QUORSTOCK_TEST_PATRONI (with the rest of what
# scripts/patroni_cluster.sh exports).
source "$(dirname "$0")/common.sh"
source "$(dirname "$0")/pg_cluster.sh"
source "$(dirname "$0")/patroni_cluster.sh"
if [ -f "$(dirname "$0")/mariadb_cluster.sh" ]; then
  source "$(dirname "$0")/mariadb_cluster.sh"
fi

QUICK=0
PG=1
MARIADB=1
OTHERS=1
LEDGER=1
PATRONI=1
ONLY=
for arg in "$@"; do
  case "$arg" in
    --quick) QUICK=1 ;;
    --no-pg) PG=0 ;;
    --no-mariadb) MARIADB=0 ;;
    --mariadb-only | --ledger-only | --pg-only | --patroni-only)
      part="${arg#--}"
      part="${part%-only}"
      if [ -n "$ONLY" ] && [ "$ONLY" != "$part" ]; then
        echo "bench.sh: --mariadb-only, --ledger-only, --pg-only and --patroni-only exclude each other" >&2
        exit 2
      fi
      ONLY="$part" ;;
    *) echo "usage: bash scripts/bench.sh [--quick] [--no-pg] [--no-mariadb] [--mariadb-only | --ledger-only | --pg-only | --patroni-only]" >&2
       exit 2 ;;
  esac
done
# The Patroni part is PostgreSQL's too.
if [ "$PG" -eq 0 ]; then
  if [ "$ONLY" = patroni ]; then
    echo "bench.sh: --patroni-only and --no-pg leave nothing to run" >&2
    exit 2
  fi
  PATRONI=0
fi
case "$ONLY" in
  mariadb) OTHERS=0; LEDGER=0; PG=0; PATRONI=0 ;;
  ledger) OTHERS=0; MARIADB=0; PATRONI=0 ;;
  pg) OTHERS=0; LEDGER=0; MARIADB=0; PATRONI=0 ;;
  patroni) OTHERS=0; LEDGER=0; MARIADB=0; PG=0 ;;
esac
# The PostgreSQL operation tables: part of a whole run, or alone.
PG_TABLES=0
if [ "$PG" -eq 1 ] && { [ "$OTHERS" -eq 1 ] || [ "$ONLY" = pg ]; }; then
  PG_TABLES=1
fi
if [ "$ONLY" = pg ] && [ "$PG" -eq 0 ]; then
  echo "bench.sh: --pg-only and --no-pg leave nothing to run" >&2
  exit 2
fi
if [ "$ONLY" = mariadb ] && [ "$MARIADB" -eq 0 ]; then
  echo "bench.sh: --mariadb-only and --no-mariadb leave nothing to run" >&2
  exit 2
fi

BENCH_PACKAGES=(libbenchmark-dev valgrind gnuplot-nox hyperfine sqlite3 python3)
# The server, the cluster's replication library and what its nodes copy
# their state with.
MARIADB_PACKAGES=(mariadb-server galera-4 rsync)
PACKAGES=("${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${BENCH_PACKAGES[@]}" libmariadb-dev)
[ "$PG" -eq 1 ] && PACKAGES+=("${SERVER_TEST_PACKAGES[@]}")
[ "$MARIADB" -eq 1 ] && PACKAGES+=("${MARIADB_PACKAGES[@]}")
[ "$PATRONI" -eq 1 ] && PACKAGES+=("${SERVER_TEST_PACKAGES[@]}" "${PATRONI_TEST_PACKAGES[@]}")
ensure_packages "${PACKAGES[@]}"

# Whatever servers this run started go when it ends, however it ends.
CLEANUP=()
cleanup() {
  local i
  for ((i = ${#CLEANUP[@]} - 1; i >= 0; i--)); do ${CLEANUP[$i]} || true; done
}
trap cleanup EXIT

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

# Concurrent hosts: 1 to 16 processes in rounds of a few seconds, the sides
# taking turns; --quick leaves the settings to the benchmark's own quick
# ones (1, 4 and 16 hosts, one 1-second round each, the 1k account). The
# servers' accounts have 100k rows: filling a million over a client takes
# several minutes per server (QUORSTOCK_BENCH_CONC_SERVER_ROWS overrides).
CONC=()
CONC_SERVER=()
if [ "$QUICK" -eq 0 ]; then
  CONC=(--qs_conc_hosts=1,2,4,8,16 --qs_conc_seconds=2 --qs_conc_rounds=3 --qs_conc_rows=1000000)
  CONC_SERVER=(--qs_conc_rows=${QUORSTOCK_BENCH_CONC_SERVER_ROWS:-100000})
fi

# The library's revision, kept with the figures: a page rewritten in part
# later still says what each part measured.
REVISION="$(git --no-optional-locks -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo unknown)"
if ! git --no-optional-locks -C "$ROOT" diff --quiet HEAD -- dataaccess stock platform host \
  errors schema include cli 2>/dev/null; then
  REVISION="$REVISION with local changes"
fi
CONTEXT="--benchmark_context=revision=$REVISION"

PG_OPTION=--qs_pg=off
if [ "$PG" -eq 1 ] && { [ "$OTHERS" -eq 1 ] || [ "$LEDGER" -eq 1 ] || [ "$PG_TABLES" -eq 1 ]; }; then
  if [ -z "${QUORSTOCK_TEST_PG:-}" ]; then
    pg_cluster_start
    CLEANUP+=(pg_cluster_stop)
  fi
  PG_OPTION=--qs_pg=on
fi

if [ "$OTHERS" -eq 1 ]; then
  echo "== Accounts"
  "$BENCH" --qs_mode=accounts "${COMMON[@]}"

  echo "== Operations against their floors"
  "$BENCH" "${COMMON[@]}" --qs_pg=off --qs_pgnative=off --qs_mariadb=off "$CONTEXT" \
    "--benchmark_out=$RESULTS/bench.json" --benchmark_out_format=json
fi

# PostgreSQL's operation tables, through the native engine against its
# libpq floor and over ODBC against the ODBC floor, in a file of their own
# that --pg-only rewrites.
if [ "$PG_TABLES" -eq 1 ]; then
  PGNATIVE_OPTION=--qs_pgnative=off
  [ -n "${QUORSTOCK_TEST_PG_URL:-}" ] && PGNATIVE_OPTION=--qs_pgnative=on
  echo "== PostgreSQL: operations against their floors (native and ODBC)"
  "$BENCH" --qs_sqlite=off --qs_pg=on "$PGNATIVE_OPTION" --qs_mariadb=off "${COMMON[@]}" \
    "$CONTEXT" "--benchmark_out=$RESULTS/bench-pg.json" --benchmark_out_format=json
fi

if [ "$OTHERS" -eq 1 ]; then
  echo "== Instructions (callgrind)"
  python3 "$ROOT/bench/callgrind.py" --bench "$BENCH" --out "$RESULTS/callgrind.json" \
    --dumps "$BUILD/callgrind" --calls "$CALLGRIND_CALLS" -- "${COMMON[@]}"

  echo "== Memory"
  "$BENCH" --qs_mode=memory "${COMMON[@]}" --qs_calls=$MEMORY_CALLS "--qs_out=$RESULTS/memory.json"

  echo "== The command as a whole process"
  python3 "$ROOT/bench/process_compare.py" --quorstock "$BUILD/quorstock" \
    --account "$("$BENCH" --qs_mode=accounts "${COMMON[@]}" --qs_sizes=1000)" \
    --out "$RESULTS/process.json" --runs "$PROCESS_RUNS"

  echo "== Concurrent hosts: SQLite"
  "$BENCH" --qs_mode=concurrency --qs_conc_engine=sqlite "${CONC[@]}" "${COMMON[@]}" \
    "--qs_out=$RESULTS/conc-sqlite.json"
  if [ "$PG" -eq 1 ]; then
    echo "== Concurrent hosts: PostgreSQL"
    "$BENCH" --qs_mode=concurrency --qs_conc_engine=pg "${CONC[@]}" "${CONC_SERVER[@]}" \
      "${COMMON[@]}" "--qs_out=$RESULTS/conc-pg.json"
  fi
fi

# The movement ledger: the postings and the balance as of a time on every
# SQLite size and on PostgreSQL, their instructions on the small account,
# and the history's peak memory over ledgers of growing size.
if [ "$LEDGER" -eq 1 ]; then
  LEDGER_HISTORY=10000,100000,1000000
  [ "$QUICK" -eq 1 ] && LEDGER_HISTORY=1000,10000
  echo "== Movement ledger: postings and the balance as of a time"
  "$BENCH" --qs_mode=ledger "${COMMON[@]}" "$PG_OPTION" "$CONTEXT" \
    "--benchmark_out=$RESULTS/ledger.json" --benchmark_out_format=json
  echo "== Movement ledger: instructions (callgrind)"
  python3 "$ROOT/bench/callgrind.py" --ledger --bench "$BENCH" \
    --out "$RESULTS/ledger-callgrind.json" --dumps "$BUILD/callgrind-ledger" \
    --calls "$CALLGRIND_CALLS" -- "${COMMON[@]}" --qs_sizes=1000 "$PG_OPTION"
  echo "== Movement ledger: the history's memory"
  "$BENCH" --qs_mode=ledger_memory "${COMMON[@]}" --qs_sizes=1000 \
    "--qs_history=$LEDGER_HISTORY" "--qs_out=$RESULTS/ledger-memory.json"
fi

# MariaDB: a plain server for the floor comparison, a three-node Galera
# cluster for the postings under conflict. Without scripts/mariadb_cluster.sh
# only servers named in the environment are used.
if [ "$MARIADB" -eq 1 ]; then
  if [ -z "${QUORSTOCK_TEST_MARIADB:-}" ] && declare -F mariadb_server_start >/dev/null; then
    mariadb_server_start
    CLEANUP+=(mariadb_server_stop)
  fi
  if [ -n "${QUORSTOCK_TEST_MARIADB:-}" ]; then
    echo "== MariaDB: operations against their floors"
    "$BENCH" --qs_sqlite=off --qs_pg=off --qs_pgnative=off --qs_mariadb=on "${COMMON[@]}" "$CONTEXT" \
      "--benchmark_out=$RESULTS/bench-mariadb.json" --benchmark_out_format=json
    echo "== Concurrent hosts: MariaDB"
    "$BENCH" --qs_mode=concurrency --qs_conc_engine=mariadb "${CONC[@]}" "${CONC_SERVER[@]}" \
      "${COMMON[@]}" "--qs_out=$RESULTS/conc-mariadb.json"
  else
    echo "== MariaDB: no server (QUORSTOCK_TEST_MARIADB unset, no scripts/mariadb_cluster.sh)"
  fi
  if [ -z "${QUORSTOCK_TEST_GALERA:-}" ] && declare -F galera_cluster_start >/dev/null; then
    galera_cluster_start
    CLEANUP+=(galera_cluster_stop)
  fi
  if [ -n "${QUORSTOCK_TEST_GALERA:-}" ]; then
    echo "== Galera: postings per second through one node and through all"
    "$BENCH" --qs_mode=galera "${COMMON[@]}" "--qs_out=$RESULTS/galera.json"
    echo "== Concurrent hosts: Galera"
    "$BENCH" --qs_mode=concurrency --qs_conc_engine=galera "${CONC[@]}" "${CONC_SERVER[@]}" \
      "${COMMON[@]}" "--qs_out=$RESULTS/conc-galera.json"
  else
    echo "== Galera: no cluster (QUORSTOCK_TEST_GALERA unset, no scripts/mariadb_cluster.sh)"
  fi
fi

# PostgreSQL under Patroni: the cluster and, for the comparison, a single
# plain server (the one the other parts started, when they did).
if [ "$PATRONI" -eq 1 ]; then
  if [ -z "${QUORSTOCK_TEST_PG_URL:-}" ]; then
    pg_cluster_start
    CLEANUP+=(pg_cluster_stop)
  fi
  if [ -z "${QUORSTOCK_TEST_PATRONI:-}" ]; then
    patroni_cluster_start
    CLEANUP+=(patroni_cluster_stop)
  fi
  echo "== PostgreSQL under Patroni: postings per second and the failover gap"
  QUORSTOCK_BENCH_REVISION="$REVISION" "$BENCH" --qs_mode=patroni "${COMMON[@]}" \
    "--qs_out=$RESULTS/patroni.json"
fi

echo "== Summary"
SUMMARY=(python3 "$ROOT/bench/summarize.py" --results "$RESULTS")
[ -n "$ONLY" ] && SUMMARY+=("--$ONLY-only")
[ "$QUICK" -eq 0 ] && SUMMARY+=(--docs "$ROOT/docs")
"${SUMMARY[@]}"
