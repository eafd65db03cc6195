#!/usr/bin/env bash
# Rebuilds docs/case-pairs.txt, the list of case pairs of the Basic
# Multilingual Plane and the engines that take each as one code: builds
# code_fold_test, lets it scan every character on SQLite, PostgreSQL and
# MariaDB through the account tables init creates, and writes the list from
# what the engines answered (scripts/case_pairs.py).
#
#   bash scripts/case_pairs.sh
#
# The servers of QUORSTOCK_TEST_PG and QUORSTOCK_TEST_MARIADB serve when both
# are set; otherwise it starts throwaway ones as the test command does. The
# list holds for the servers scanned, which its header names: after a change,
# read docs/account-tables.md and docs/engines.md again where they cite it.
source "$(dirname "$0")/common.sh"
source "$(dirname "$0")/pg_cluster.sh"
source "$(dirname "$0")/mariadb_cluster.sh"
ensure_packages "${BUILD_PACKAGES[@]}" libgtest-dev python3 unicode-data
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DQUORSTOCK_BUILD_TESTS=ON >/dev/null
cmake --build "$BUILD" --target code_fold_test

if [ -z "${QUORSTOCK_TEST_PG:-}" ] || [ -z "${QUORSTOCK_TEST_MARIADB:-}" ]; then
  ensure_packages "${SERVER_TEST_PACKAGES[@]}" "${MARIADB_TEST_PACKAGES[@]}"
  stop_servers() {
    pg_cluster_stop
    mariadb_server_stop
  }
  trap stop_servers EXIT
  pg_cluster_start
  mariadb_server_start
fi

DUMP="$(mktemp -d /tmp/quorstock-case-pairs.XXXXXX)"
# The scan fails wherever the list it checks is out of date, which is why
# it runs; what it found is in the dump either way.
QUORSTOCK_REQUIRE_PG=1 QUORSTOCK_REQUIRE_MARIADB=1 QUORSTOCK_CASE_PAIRS_DUMP="$DUMP" \
  "$BUILD/tests/code_fold_test" --gtest_filter='*EveryCasePair*' >"$DUMP/scan.log" 2>&1 || true
for engine in sqlite postgresql mariadb; do
  [ -s "$DUMP/$engine.txt" ] || { cat "$DUMP/scan.log"; echo "no scan of $engine" >&2; exit 1; }
done
python3 "$ROOT/scripts/case_pairs.py" "$DUMP" /usr/share/unicode >"$ROOT/docs/case-pairs.txt"
rm -rf "$DUMP"
echo "wrote docs/case-pairs.txt"
