#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: on the
# embedded SQLite engine and on a throwaway PostgreSQL server over ODBC.
source "$(dirname "$0")/common.sh"
source "$(dirname "$0")/pg_cluster.sh"
ensure_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${SERVER_TEST_PACKAGES[@]}"
PG_BIN="$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)"
command -v npm >/dev/null || ensure_packages nodejs npm
build -DQUORSTOCK_BUILD_TESTS=ON
(cd "$ROOT/tests/tsql" && npm ci --no-audit --no-fund --silent)

pg_cluster_start
trap pg_cluster_stop EXIT
export QUORSTOCK_REQUIRE_PG=1
export QUORSTOCK_SQL_LOG="$BUILD/sql-statements.jsonl"
rm -f "$QUORSTOCK_SQL_LOG"
ctest --test-dir "$BUILD" --output-on-failure -j "$(nproc)"

# Every statement the suite saw the service build must be valid T-SQL, and
# so must the documented SQL Server schema.
node "$ROOT/tests/tsql/check.js" "$QUORSTOCK_SQL_LOG" "$ROOT/schema/sqlserver_account.sql"
