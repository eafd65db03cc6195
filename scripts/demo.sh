#!/usr/bin/env bash
# Installs what is missing, builds, creates a demo account in a fresh file
# and walks through a few real calls.
source "$(dirname "$0")/common.sh"
ensure_packages "${BUILD_PACKAGES[@]}"
build -DQUORSTOCK_BUILD_TESTS=OFF

Q="$BUILD/quorstock"
DB="$(mktemp -d)/demo.db"
export QUORSTOCK_DB="$DB"
run() { printf '$ quorstock'; printf ' %q' "$@"; echo; "$Q" "$@"; echo; }

run init --demo
echo "# The account's settings"
run call giStrsQuanDecDgt
run call strSumCurQuantityMethod
echo "# On-hand and available stock of A01 in warehouse 01, and over all warehouses"
run call GetYWQuantity 01 A01 "" ""
run call GetQuantity 01 A01 "" ""
run call GetSumQuantity A01 "" ""
echo "# Receive 12.5 more of A01 into warehouse 01, then check against its limits"
run call ModifyCurrentQuantity 01 A01 "" "" 12.5 0
run call GetYWQuantity 01 A01 "" ""
run call CheckSafeLowTopStock 01 A01 "" "" 400 0 0 0 0
echo "# Batch 501 (item B01, tracked in two units): what may still go, and a draw"
run call GetAllowOutQuantity 501
run call BatchAllowOut 501 36 2
run call BatchModifySumOut 501 6 1
run call GetSumOutQuantity 501
echo "# Drawing more than batch 503 holds is refused"
run call ModifyInVouchSumOut 503 251 0
echo "The demo account is $DB; try: QUORSTOCK_DB=$DB $Q ops"
