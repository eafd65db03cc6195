#!/usr/bin/env bash
# Fuzzes every libFuzzer target in fuzz/ for a bounded time:
#
#   bash scripts/fuzz.sh [SECONDS_PER_TARGET]      (default 60)
#
# Installs what is missing, builds the targets with clang in build-fuzz/
# (QUORSTOCK_FUZZ_BUILD_DIR) and runs each from its seed corpus
# fuzz/corpus/<target>/ and a work corpus outside the repository,
# $QUORSTOCK_FUZZ_WORK/<target>/ (default ${TMPDIR:-/tmp}/quorstock-fuzz),
# which grows from run to run. Prints the executions per target. A crash, a
# broken property, a leak or a hang (10 s for one input) fails the target;
# its input is left in $QUORSTOCK_FUZZ_WORK/artifacts/ and the log beside it.
# Reproduce with `build-fuzz/fuzz/<target> FILE`; once fixed, the input
# belongs in the seed corpus and its case in the regular tests.
source "$(dirname "$0")/common.sh"
SECONDS_PER_TARGET="${1:-60}"
case "$SECONDS_PER_TARGET" in
  '' | *[!0-9]*) echo "usage: $0 [seconds-per-target]" >&2; exit 2 ;;
esac
WORK="${QUORSTOCK_FUZZ_WORK:-${TMPDIR:-/tmp}/quorstock-fuzz}"

ensure_packages "${BUILD_PACKAGES[@]}" "${FUZZ_PACKAGES[@]}"
build_fuzzers

mkdir -p "$WORK/artifacts"
failed=0
summary=()
for seeds in "$ROOT"/fuzz/corpus/*/; do
  target="$(basename "$seeds")"
  mkdir -p "$WORK/$target"
  log="$WORK/artifacts/$target.log"
  echo "== $target: ${SECONDS_PER_TARGET} s"
  status=ok
  "$FUZZ_BUILD/fuzz/$target" -max_total_time="$SECONDS_PER_TARGET" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$WORK/artifacts/$target-" \
    "$WORK/$target" "$seeds" >"$log" 2>&1 || status="FAILED (see $log)"
  executions="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
  corpus="$(find "$WORK/$target" -type f | wc -l)"
  [ "$status" = ok ] || { failed=1; grep -E -m 5 'property broken|ERROR|^  ' "$log" || true; }
  summary+=("$(printf '%-22s %12s executions  %6s work inputs  %s' "$target" "${executions:-?}" \
    "$corpus" "$status")")
done
echo
printf '%s\n' "${summary[@]}"
exit "$failed"
