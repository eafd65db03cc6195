#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: on the
# embedded SQLite engine and on a throwaway PostgreSQL server over ODBC.
source "$(dirname "$0")/common.sh"
source "$(dirname "$0")/pg_cluster.sh"
ensure_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${SERVER_TEST_PACKAGES[@]}"
PG_BIN="$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)"
build -DQUORSTOCK_BUILD_TESTS=ON

pg_cluster_start
trap pg_cluster_stop EXIT
export QUORSTOCK_REQUIRE_PG=1
ctest --test-dir "$BUILD" --output-on-failure -j "$(nproc)"
