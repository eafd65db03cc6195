#!/usr/bin/env bash
# Checks the Patroni test cluster of scripts/patroni_cluster.sh itself, with
# psql as the only client: a writer commits numbered rows, one transaction
# each, through the multi-host URI and notes every number whose COMMIT
# returned. Meanwhile the leader is killed (SIGKILL of its Patroni and
# server) and, once the cluster is whole again, switched over. After each,
# every noted row must be on every node: the new leader and both replicas,
# the old leader among them once rejoined. Rows whose COMMIT was cut off may
# be there or not; nothing is asserted about them.
#
#   bash scripts/patroni_smoke.sh
#
# Prints the longest time the writer went without a commit around each
# event, whether the old leader was rewound and what the writer was told
# when it failed. Takes about a minute and a half, start and stop included.
set -euo pipefail
source "$(dirname "$0")/patroni_cluster.sh"

PSQL="$PATRONI_PG_BIN/psql"
WORK="$(mktemp -d /tmp/quorstock-patroni-smoke.XXXXXX)"
WRITER=""
finish() {
  if [ -n "$WRITER" ]; then kill "$WRITER" 2>/dev/null || true; wait "$WRITER" 2>/dev/null || true; fi
  patroni_cluster_stop
  rm -rf "$WORK"
}
trap finish EXIT

patroni_cluster_start
read -r -a NODES <<<"$QUORSTOCK_TEST_PATRONI_NODES"
# psql takes the password from its environment, where no other user sees
# it, and the URI without it.
credentials="${QUORSTOCK_TEST_PATRONI%%@*}"
export PGPASSWORD="${credentials##*:}"
URI="${credentials%:*}@${QUORSTOCK_TEST_PATRONI#*@}"
# The URI of node $1 alone.
node_uri() {
  local path="${URI#*@*/}"
  echo "${credentials%:*}@${NODES[$1 - 1]}/${path%%\?*}"
}
sql() {
  "$PSQL" -X -q -A -t -v ON_ERROR_STOP=1 "$@"
}

sql "$URI" -c "CREATE TABLE smoke (id integer PRIMARY KEY)"

# The writer: one connection and one transaction per row, as a client that
# reconnects after every failure would. Each line of the log: the number,
# the time the attempt ended and whether its COMMIT returned.
writer() {
  local i=0
  while [ ! -e "$WORK/stop" ]; do
    i=$((i + 1))
    if sql "$URI" -c "INSERT INTO smoke VALUES ($i)" 2>"$WORK/error"; then
      echo "$i $EPOCHREALTIME ok"
    else
      echo "$i $EPOCHREALTIME failed $(head -n 1 "$WORK/error")"
    fi
  done >"$WORK/log"
}
writer &
WRITER=$!

# Waits until the writer has committed $1 rows more than it had.
wait_commits() {
  local before
  before="$(grep -c ' ok$' "$WORK/log" || true)"
  while [ "$(grep -c ' ok$' "$WORK/log" || true)" -lt $((before + $1)) ]; do
    kill -0 "$WRITER" || { echo "the writer stopped" >&2; return 1; }
    sleep 0.1
  done
}

# The longest time between two commits that returned, from $1 on (seconds
# since the epoch) to the end of the log.
longest_gap() {
  awk -v from="$1" '$3 == "ok" { t = $2 + 0; if (last != "" && t > from && t - last > gap) gap = t - last; last = t }
    END { printf "%.1f s", gap }' "$WORK/log"
}

# Every acknowledged row must be on node $1 once it has replayed what the
# leader had written by now.
check_node() {
  local n="$1" leader_lsn="$2" uri
  uri="$(node_uri "$n")"
  local replayed=0
  for _ in $(seq 600); do
    if [ "$(sql "$uri" -c "SELECT pg_is_in_recovery() AND
        pg_last_wal_replay_lsn() < '$leader_lsn'::pg_lsn")" = f ]; then
      replayed=1
      break
    fi
    sleep 0.1
  done
  if [ "$replayed" -ne 1 ]; then
    echo "FAIL: node $n did not replay the leader's WAL up to $leader_lsn" >&2
    return 1
  fi
  sql "$uri" -c "SELECT id FROM smoke" | sort >"$WORK/node$n"
  local missing
  missing="$(comm -23 "$WORK/acked" "$WORK/node$n" | head -n 5 | tr '\n' ' ')"
  if [ -n "$missing" ]; then
    echo "FAIL: node $n lacks acknowledged rows: $missing" >&2
    return 1
  fi
}

check_all() {
  # The writer goes on meanwhile: rows after the last one it had logged
  # were not decided yet.
  cp "$WORK/log" "$WORK/decided"
  awk '$3 == "ok" { print $1 }' "$WORK/decided" | sort >"$WORK/acked"
  local last
  last="$(tail -n 1 "$WORK/decided" | cut -d ' ' -f 1)"
  local lsn n
  lsn="$(sql "$URI" -c "SELECT pg_current_wal_lsn()")"
  for n in 1 2 3; do check_node "$n" "$lsn"; done
  echo "  $(wc -l <"$WORK/acked") acknowledged rows on all three nodes"
  # A row whose COMMIT did not return but that is there, and what its
  # client was told.
  local id
  for id in $(comm -13 "$WORK/acked" "$WORK/node1"); do
    [ "$id" -le "$last" ] || continue
    grep -q "^$id$" "$WORK/reported" 2>/dev/null && continue
    echo "$id" >>"$WORK/reported"
    echo "  row $id is there, its client was told: $(awk -v id="$id" '$1 == id {
      $1 = $2 = $3 = ""; sub(/^ +/, ""); print }' "$WORK/decided")"
  done
}

started="$(patroni_now_ms)"
at() {
  echo "($(( ($(patroni_now_ms) - started) / 1000 )) s)"
}
wait_commits 10
killed_at="$EPOCHREALTIME"
old="$(patroni_kill_leader)"
echo "killed the leader, node $old $(at)"
wait_commits 10
leader="$(patroni_wait_healthy)"
echo "node $leader leads; node $old rejoined as a replica $(at)" \
  "($(grep -q "running pg_rewind" "$PATRONI_DIR/node$old/patroni.log" && echo "through pg_rewind" ||
    echo "without pg_rewind: its WAL had not gone past the new leader's"))"
echo "  longest time without a commit around the failover: $(longest_gap "$killed_at")"
check_all

switched_at="$EPOCHREALTIME"
patroni_switchover
wait_commits 10
leader="$(patroni_wait_healthy)"
echo "switched over to node $leader $(at)"
echo "  longest time without a commit around the switchover: $(longest_gap "$switched_at")"
touch "$WORK/stop"
wait "$WRITER"
WRITER=""
check_all
echo "What the writer was told when it failed, and how often:"
awk '$3 == "failed" { $1 = $2 = $3 = ""; sub(/^ +/, ""); print }' "$WORK/log" |
  sed -E 's/port [0-9]+/port P/g; s/"[0-9.]+"/"H"/g' | sort | uniq -c | sort -rn | sed 's/^/  /'
echo "Patroni smoke check passed in $(( ($(patroni_now_ms) - started) / 1000 )) s after the start"
