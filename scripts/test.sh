#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: on the
# embedded SQLite engine, on a throwaway PostgreSQL server (natively and over
# ODBC), on a throwaway MariaDB server, on a three-node Galera cluster,
# without binary logging and then with it, and on a three-node Patroni
# cluster whose leader is killed and switched over.
#
#   bash scripts/test.sh           everything (what CI runs)
#   bash scripts/test.sh --quick   the plain suite on SQLite and PostgreSQL
#                                  only: no MariaDB, Galera or Patroni, no crash
#                                  rounds, fuzz replay or sanitizer builds
source "$(dirname "$0")/common.sh"
QUICK=0
case "${1:-}" in
  --quick) QUICK=1 ;;
  "") ;;
  *) echo "usage: bash scripts/test.sh [--quick]" >&2; exit 2 ;;
esac
if [ "$QUICK" = 1 ]; then
  source "$(dirname "$0")/pg_cluster.sh"
  ensure_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${SERVER_TEST_PACKAGES[@]}"
  PG_BIN="$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)"
  build -DQUORSTOCK_BUILD_TESTS=ON -DQUORSTOCK_WERROR=ON
  trap pg_cluster_stop EXIT
  pg_cluster_start
  export QUORSTOCK_REQUIRE_PG=1
  unset QUORSTOCK_TEST_MARIADB QUORSTOCK_TEST_GALERA QUORSTOCK_REQUIRE_MARIADB \
    QUORSTOCK_REQUIRE_GALERA
  ctest --test-dir "$BUILD" --output-on-failure -j "$(nproc)" -LE 'crash|galera|patroni'
  exit
fi
source "$(dirname "$0")/pg_cluster.sh"
source "$(dirname "$0")/mariadb_cluster.sh"
source "$(dirname "$0")/patroni_cluster.sh"
ensure_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${SERVER_TEST_PACKAGES[@]}" \
  "${MARIADB_TEST_PACKAGES[@]}" "${PATRONI_TEST_PACKAGES[@]}"
PG_BIN="$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)"
command -v npm >/dev/null || ensure_packages nodejs npm
build -DQUORSTOCK_BUILD_TESTS=ON -DQUORSTOCK_WERROR=ON
(cd "$ROOT/tests/tsql" && npm ci --no-audit --no-fund --silent)

stop_servers() {
  rm -f "${LOG_STAMP:-}"
  pg_cluster_stop
  mariadb_server_stop
  galera_cluster_stop
  patroni_cluster_stop
}
trap stop_servers EXIT
# Nothing the run does may leave a driver log behind (see pg_cluster.sh).
LOG_STAMP="$(mktemp /tmp/quorstock-logstamp.XXXXXX)"
pg_cluster_start
mariadb_server_start
galera_cluster_start
export QUORSTOCK_REQUIRE_PG=1
export QUORSTOCK_REQUIRE_MARIADB=1
export QUORSTOCK_REQUIRE_GALERA=1
export QUORSTOCK_SQL_LOG="$BUILD/sql-statements.jsonl"
rm -f "$QUORSTOCK_SQL_LOG"
ctest --test-dir "$BUILD" --output-on-failure -j "$(nproc)" -LE patroni

# The Galera rounds again, on a cluster whose nodes keep a binary log: there
# a failed step is undone to its savepoint, where without one the whole
# transaction ends.
galera_cluster_stop
galera_cluster_start --log-bin
ctest --test-dir "$BUILD" --output-on-failure -L galera

# Failover on PostgreSQL under Patroni: hosts posting while the leader is
# killed and while it is switched over. Its cluster starts only once the
# Galera one is gone, so that the two never take memory at once.
galera_cluster_stop
# Suites outside the galera label that also use a cluster now skip (the
# sanitizer run below): there is none any more.
unset QUORSTOCK_TEST_GALERA QUORSTOCK_REQUIRE_GALERA
patroni_cluster_start
export QUORSTOCK_REQUIRE_PATRONI=1
ctest --test-dir "$BUILD" --output-on-failure -L patroni
patroni_cluster_stop

# The fuzz targets over their seed corpora (clang; scripts/fuzz.sh fuzzes
# them for longer).
build_fuzzers
ctest --test-dir "$FUZZ_BUILD" --output-on-failure -L fuzz

# Every statement the suite saw the service build must be valid T-SQL, and
# so must the documented SQL Server schema.
node "$ROOT/tests/tsql/check.js" "$QUORSTOCK_SQL_LOG" "$ROOT/schema/sqlserver_account.sql"

# The whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer,
# and the tests that run threads under ThreadSanitizer; any report fails the
# run. The examples and the Python host are left to the plain build: an
# uninstrumented host process cannot load an instrumented library. So are the
# crash rounds: they test what survives a kill, which no sanitizer adds to,
# and take minutes.
sanitizer_build() {
  local dir="$1" flags="$2"
  shift 2
  cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=None -DQUORSTOCK_BUILD_TESTS=ON \
    -DQUORSTOCK_WERROR=ON \
    "-DCMAKE_C_FLAGS=$flags" "-DCMAKE_CXX_FLAGS=$flags" \
    "-DCMAKE_EXE_LINKER_FLAGS=$flags" "-DCMAKE_SHARED_LINKER_FLAGS=$flags" >/dev/null
  cmake --build "$dir" "$@"
}
if [ "${QUORSTOCK_SANITIZERS:-1}" != 0 ]; then
  unset QUORSTOCK_SQL_LOG
  sanitizer_build "$ROOT/build-asan" \
    "-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -O1 -g1"
  # The sanitizer runtime intercepts dlopen, so a library the command loads
  # by name is not looked for along the command's own run path.
  LD_LIBRARY_PATH="$ROOT/build-asan${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1 \
  LSAN_OPTIONS="suppressions=$ROOT/tests/leak_suppressions.txt" \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$ROOT/build-asan" --output-on-failure -j "$(nproc)" -LE 'crash|galera|patroni' \
      -E '^(example_|examples_install|python_host_registry|python_package|readme_quick_start|docs_snippets|stock_bench_smoke)'

  sanitizer_build "$ROOT/build-tsan" "-fsanitize=thread -O1 -g1" --target quorstock \
    onhand_concurrency_test batch_concurrency_test host_transaction_test c_api_test
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir "$ROOT/build-tsan" --output-on-failure -j "$(nproc)" -L threads
fi

litter="$(find /tmp -maxdepth 1 \( -name 'psqlodbc_*' -o -name 'mylog_*' \) -newer "$LOG_STAMP")"
rm -f "$LOG_STAMP"
if [ -n "$litter" ]; then
  echo "the run left driver logs behind:" >&2
  echo "$litter" >&2
  exit 1
fi
