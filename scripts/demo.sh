#!/usr/bin/env bash
# Installs what is missing, builds, creates a demo account in a fresh file
# and walks through a few real calls.
source "$(dirname "$0")/common.sh"
ensure_packages "${BUILD_PACKAGES[@]}"
build -DQUORSTOCK_BUILD_TESTS=OFF

Q="$BUILD/quorstock"
DB="$(mktemp -d)/demo.db"
export QUORSTOCK_DB="$DB"
run() { echo "\$ quorstock $*"; "$Q" "$@"; echo; }

run init --demo
run call giStrsQuanDecDgt
run call strSumCurQuantityMethod
run call GetInformation AA iNumDecDgt
echo "The demo account is $DB; try: QUORSTOCK_DB=$DB $Q ops"
