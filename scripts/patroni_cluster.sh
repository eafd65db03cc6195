# Sourced by the test script: a throwaway PostgreSQL cluster of three nodes
# managed by Patroni, with a one-member etcd as the store Patroni elects its
# leader through, all on loopback ports, in a temporary folder, run by an
# unprivileged user (postgres when started as root). Replication is
# synchronous: a commit returns once a second node has its WAL, and only that
# node may take over.
#
#   patroni_cluster_start     starts etcd and the three nodes, waits until
#                             they are healthy (below) and exports:
#     QUORSTOCK_TEST_PATRONI  postgresql://quorstock:PASSWORD@H:P,H:P,H:P/
#                             quorstock?target_session_attrs=read-write; a
#                             test puts a database of its own in place of the
#                             path's "quorstock" (the user may create them)
#     QUORSTOCK_TEST_PATRONI_DIR     the folder
#     QUORSTOCK_TEST_PATRONI_NODES   "127.0.0.1:PORT" of nodes 1, 2 and 3, to
#                                    reach one node as the same user
#     QUORSTOCK_TEST_PATRONI_REST    Patroni's REST API per node
#                                    (http://127.0.0.1:PORT; GET /cluster)
#     QUORSTOCK_TEST_PATRONI_PIDFILES            Patroni's pid per node
#     QUORSTOCK_TEST_PATRONI_POSTMASTER_PIDFILES the server's postmaster.pid
#                                    per node (its first line is the pid)
#     QUORSTOCK_TEST_PATRONI_CTL     an executable taking the commands below,
#                                    for a test that is no shell script
#   patroni_cluster_stop      kills everything and removes the folder
#   patroni_leader            prints the leader's node number (1 to 3)
#   patroni_kill_leader       SIGKILLs the leader's Patroni and server (every
#                             process of the node, as a crashed machine) and
#                             prints the node's number; the synchronous
#                             standby takes over once the leader key expires
#   patroni_kill_node N       the same for node N, whatever its role
#   patroni_start_node N      starts node N's Patroni again, if it is down
#   patroni_switchover [N]    a planned switchover to node N, or to the node
#                             Patroni chooses; only the synchronous standby
#                             may take over, so naming another fails
#   patroni_wait_healthy      once a node that is up leads, starts those that
#                             are down, then waits for a leader and two
#                             replicas streaming from it on its timeline, one
#                             of them synchronous (a killed leader comes back
#                             as a replica, through pg_rewind where its WAL
#                             went further than the new leader's), and
#                             prints the leader's number
#   patroni_members           prints "node role state timeline" per member
#
# The same commands, for a test that is no shell script:
#   "$QUORSTOCK_TEST_PATRONI_CTL" leader | kill-leader | kill-node N |
#     start-node N | switchover [N] | wait-healthy | members
#
# Every password is random per run and none is printed or passed in a
# process's arguments: Patroni's configuration files hold the server's own,
# the tests' one lives in this shell's environment, and the folder is the
# cluster owner's alone (mode 0700).

# What the test script installs for this cluster.
# shellcheck disable=SC2034
PATRONI_TEST_PACKAGES=(patroni etcd-server postgresql)

PATRONI_SCRIPT="$(readlink -f "${BASH_SOURCE[0]}")"
PATRONI_PG_BIN="$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)"
PATRONI_DIR="${PATRONI_DIR:-${QUORSTOCK_TEST_PATRONI_DIR:-}}"

# setpriv changes the user and then is the command itself (runuser would
# stay as its parent), so a pid recorded before it is Patroni's or etcd's
# own, which a test may signal.
PATRONI_AS_OWNER=()
if [ "$(id -u)" -eq 0 ]; then
  PATRONI_AS_OWNER=(setpriv --reuid=postgres --regid=postgres --init-groups --)
fi
patroni_owner() {
  if [ "$(id -u)" -eq 0 ]; then echo postgres; else id -un; fi
}
# What a server started here sees of the environment: nothing of the
# caller's but a path and a locale; each gets its own folder as HOME, so no
# ~/.pgpass or ~/.psqlrc of anyone's is read.
PATRONI_CLEAN_ENV=(env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8)

# Prints $1 free loopback ports, all different: every socket stays bound
# until the last is.
patroni_free_ports() {
  python3 -c 'import socket, sys
socks = [socket.socket() for _ in range(int(sys.argv[1]))]
for s in socks: s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in socks))' "$1"
}

patroni_now_ms() {
  local us="${EPOCHREALTIME//[.,]/}"
  echo $((us / 1000))
}

# The file "ports" in the folder holds etcd's client and peer ports, then
# per node the server's and the REST API's.
patroni_check_dir() {
  [ -n "${PATRONI_DIR:-}" ] && [ -s "$PATRONI_DIR/ports" ] && return 0
  echo "no Patroni test cluster (QUORSTOCK_TEST_PATRONI_DIR)" >&2
  return 1
}

patroni_check_node() {
  case "${1:-}" in
    1 | 2 | 3) return 0 ;;
  esac
  echo "no node '${1:-}': the nodes are 1, 2 and 3" >&2
  return 2
}

# Prints the pids of the processes working in folder $1 or below it. Every
# process of a node works in the node's folder or in the data folder within
# (Patroni is started there, the server and its backends work in their data
# folder, pg_basebackup and pg_rewind inherit Patroni's), so this finds them
# all, those Patroni starts in sessions of their own too.
patroni_pids_in() {
  find /proc -mindepth 2 -maxdepth 2 -name cwd \( -lname "$1" -o -lname "$1/*" \) \
    2>/dev/null | cut -d / -f 3
}

# SIGKILLs every process working in folder $1 and returns once none is
# left; a server may fork a backend between a listing and the kill, so it
# lists again.
patroni_kill_in() {
  local pids
  for _ in $(seq 200); do
    pids="$(patroni_pids_in "$1")"
    [ -n "$pids" ] || return 0
    # shellcheck disable=SC2086
    kill -9 $pids 2>/dev/null || true
    sleep 0.05
  done
  echo "processes in $1 outlived SIGKILL: $pids" >&2
  return 1
}

patroni_node_up() {
  [ -n "$(patroni_pids_in "$PATRONI_DIR/node$1")" ]
}

# Asks the nodes' REST APIs about the cluster: "$1" is one of
#   members              one line per member, "node role state timeline"
#                        (a killed member is listed until its key expires)
#   leader               the number of the node that leads and answers
#   wait-leader [NOT [WANT]]   waits for a leader that answers, other than
#                        node NOT (0: any) and, given WANT, node WANT
#   wait-healthy         waits for a leader and two replicas streaming from
#                        it on its timeline, one of them synchronous, and
#                        prints the leader's number
# The waits give up after three minutes, saying what they last saw.
patroni_ask() {
  patroni_check_dir || return 1
  python3 - "$PATRONI_DIR" "$@" <<'EOF'
import json, sys, time, urllib.request

folder, command, args = sys.argv[1], sys.argv[2], sys.argv[3:]
with open(folder + "/ports") as f:
    ports = f.read().split()
rest = {n: ports[2 * n + 1] for n in (1, 2, 3)}


def get(n, path):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{rest[n]}{path}", timeout=2) as r:
            return json.load(r)
    except Exception:
        return None


def members():
    for n in (1, 2, 3):
        cluster = get(n, "/cluster")
        if cluster is not None:
            return [dict(m, node=int(m["name"].removeprefix("node"))) for m in cluster["members"]]
    return []


# The member named leader, if its own Patroni answers as the running
# primary: a killed leader stays named until its key expires.
def leader(listed):
    for m in listed:
        if m["role"] == "leader":
            status = get(m["node"], "/patroni")
            if status and status.get("role") in ("master", "primary") and status.get("state") == "running":
                return m, status
    return None, None


# What keeps the cluster from being healthy, or None once it is (then the
# leader is in healthy_leader).
healthy_leader = []


def unhealthy():
    listed = members()
    if not listed:
        return "no node answers"
    lead, status = leader(listed)
    if lead is None:
        return "no leader"
    others = [m for m in listed if m is not lead]
    roles = sorted(m["role"] for m in others if m.get("state") == "running"
                   and m.get("timeline") == lead.get("timeline"))
    if roles != ["replica", "sync_standby"]:
        return (f"node {lead['node']} leads on timeline {lead.get('timeline')}; the others: " +
                ", ".join(f"node {m['node']} {m['role']} {m.get('state')} timeline {m.get('timeline')}"
                          for m in others))
    streams = {r.get("application_name"): r.get("sync_state")
               for r in status.get("replication", []) if r.get("state") == "streaming"}
    wanted = {m["name"]: "sync" if m["role"] == "sync_standby" else "async" for m in others}
    if streams != wanted:
        return f"node {lead['node']} leads; streaming from it: {streams or 'none'}"
    healthy_leader.append(lead["node"])
    return None


def wait(done, what):
    deadline = time.monotonic() + 180
    while True:
        why = done()
        if why is None:
            return 0
        if time.monotonic() > deadline:
            print(f"The Patroni test cluster did not {what}: {why}", file=sys.stderr)
            return 1
        time.sleep(0.1)


if command == "members":
    for m in members():
        print(m["node"], m["role"], (m.get("state") or "-").replace(" ", "_"), m.get("timeline", "-"))
elif command == "leader":
    lead, _ = leader(members())
    if lead is None:
        print("the Patroni test cluster has no leader", file=sys.stderr)
        sys.exit(1)
    print(lead["node"])
elif command == "wait-leader":
    old = int(args[0]) if args else 0
    want = int(args[1]) if len(args) > 1 else 0

    def new_leader():
        lead, _ = leader(members())
        if lead is None:
            return "no leader"
        if lead["node"] == old or want and lead["node"] != want:
            return f"node {lead['node']} leads"
        return None
    sys.exit(wait(new_leader, "change its leader"))
elif command == "wait-healthy":
    if wait(unhealthy, "become healthy"):
        sys.exit(1)
    print(healthy_leader[-1])
else:
    sys.exit(f"unknown question {command}")
EOF
}

patroni_members() {
  patroni_ask members
}

patroni_leader() {
  patroni_ask leader
}

patroni_kill_node() {
  patroni_check_dir && patroni_check_node "${1:-}" || return
  patroni_kill_in "$PATRONI_DIR/node$1"
}

# The failover case: the leader's Patroni and its server go at once, so the
# leader key in etcd is no longer renewed and expires after ttl seconds;
# the synchronous standby then takes over. Every process of the server goes,
# not the postmaster alone, so that the clients' connections are cut at once
# as by a crashed machine, not when each backend notices.
patroni_kill_leader() {
  local leader
  leader="$(patroni_leader)" || return 1
  patroni_kill_node "$leader" || return 1
  echo "$leader"
}

patroni_start_node() {
  patroni_check_dir && patroni_check_node "${1:-}" || return
  patroni_node_up "$1" && return 0
  local node="$PATRONI_DIR/node$1"
  # In a session of its own, so that the node takes no signal meant for
  # the group of the shell that started it (a Ctrl-C of the test run), and
  # no child of that shell's, so that it outlives the shell and its death
  # is no job the shell reports.
  (
    (
      # shellcheck disable=SC2016
      cd "$node" &&
        exec setsid bash -c 'echo $$ >"$1"; shift; exec "$@"' _ "$node/patroni.pid" \
          "${PATRONI_CLEAN_ENV[@]}" HOME="$node" "${PATRONI_AS_OWNER[@]}" patroni "$node/patroni.yml" \
          </dev/null >>"$node/patroni.log" 2>&1
    ) &
  )
}

patroni_wait_healthy() {
  patroni_check_dir || return 1
  local n up=() down=()
  for n in 1 2 3; do
    if patroni_node_up "$n"; then up+=("$n"); else down+=("$n"); fi
  done
  # A killed leader started again before its key expires would find the key
  # still its own and lead again, and the failover a test waits for would
  # not happen: a node that is down starts once another leads. (With two
  # down there may be none to lead: only the synchronous standby may.)
  if [ "${#down[@]}" -eq 1 ]; then
    patroni_ask wait-leader "${down[0]}" || return 1
  fi
  for n in "${down[@]}"; do patroni_start_node "$n" || return 1; done
  patroni_ask wait-healthy && return 0
  patroni_members >&2
  for n in 1 2 3; do
    echo "--- node $n" >&2
    tail -n 15 "$PATRONI_DIR/node$n/patroni.log" >&2
  done
  return 1
}

# A planned switchover: the leader stops, the candidate is promoted and the
# old leader follows it. patronictl answers 0 also when Patroni refused, so
# the new leader is what tells.
patroni_switchover() {
  patroni_check_dir || return 1
  local candidate=()
  if [ -n "${1:-}" ]; then
    patroni_check_node "$1" || return
    candidate=(--candidate "node$1")
  fi
  local leader
  leader="$(patroni_leader)" || return 1
  local output status=0
  output="$(cd "$PATRONI_DIR" && "${PATRONI_CLEAN_ENV[@]}" HOME="$PATRONI_DIR/node$leader" \
    "${PATRONI_AS_OWNER[@]}" patronictl -c "$PATRONI_DIR/node$leader/patroni.yml" \
    switchover --leader "node$leader" "${candidate[@]}" --force 2>&1)" || status=$?
  if [ "$status" -ne 0 ] || grep -q -i "failed" <<<"$output"; then
    echo "The switchover from node $leader was refused:" >&2
    echo "$output" >&2
    return 1
  fi
  patroni_ask wait-leader "$leader" "${1:-0}"
}

# Writes node $1's Patroni configuration.
patroni_write_config() {
  local n="$1" scope="$2" superuser_pw="$3" replication_pw="$4" rest_pw="$5"
  local node="$PATRONI_DIR/node$n" owner ports
  owner="$(patroni_owner)"
  read -r -a ports <"$PATRONI_DIR/ports"
  local etcd="${ports[0]}" pg="${ports[2 * n]}" rest="${ports[2 * n + 1]}"
  cat >"$node/patroni.yml" <<EOF
scope: $scope
namespace: /quorstock/
name: node$n
restapi:
  listen: 127.0.0.1:$rest
  connect_address: 127.0.0.1:$rest
  # Asked of a change (a switchover); reading the state needs none.
  authentication:
    username: patroni
    password: "$rest_pw"
etcd3:
  host: 127.0.0.1:$etcd
bootstrap:
  dcs:
    # A dead leader's key expires after ttl. loop_wait + 2 * retry_timeout
    # stays within it, or a leader that only waited on etcd could lose its
    # key while it still takes writes.
    ttl: 10
    loop_wait: 2
    retry_timeout: 4
    # Patroni's default: a replica more than 1 MiB of WAL behind the
    # position the leader last recorded is not promoted. The synchronous
    # standby holds every acknowledged commit whatever this says; it falls
    # that far behind only with WAL of transactions not yet committed (a
    # large load), and then no node takes over until the old leader is
    # back: an outage, never a loss. The tests write small transactions.
    maximum_lag_on_failover: 1048576
    # A commit returns once the synchronous standby has its WAL, and no
    # other node may be promoted: no acknowledged commit is lost at
    # failover. Not strict: with no standby left the leader goes on alone.
    synchronous_mode: true
    synchronous_mode_strict: false
    postgresql:
      use_pg_rewind: true
      use_slots: true
      parameters:
        max_connections: 200
        synchronous_commit: "on"
        # A replica that lost its leader, or has none yet, asks again every
        # half second instead of every five: following a new leader, at
        # start and after a failover, is that much quicker.
        wal_retrieve_retry_interval: 500ms
        # Throwaway data: WAL reaches the operating system but is not
        # flushed to disk. A killed process, all these tests do, loses
        # nothing by it, the kernel still writes what it was given; only
        # a crashed machine would, and failover is not at stake there.
        # full_page_writes stays on: pg_rewind refuses a source without it.
        fsync: "off"
postgresql:
  listen: 127.0.0.1:$pg
  connect_address: 127.0.0.1:$pg
  data_dir: $node/data
  bin_dir: $PATRONI_PG_BIN
  pgpass: $node/pgpass
  use_unix_socket: true
  authentication:
    superuser:
      username: $owner
      password: "$superuser_pw"
    replication:
      username: replicator
      password: "$replication_pw"
  parameters:
    unix_socket_directories: $node
    logging_collector: "on"
    log_directory: $node/log
  # Patroni comes over the socket as the system user it runs as; everyone
  # else over TCP with a password, the tests' user too.
  pg_hba:
    - local all $owner peer
    - host replication replicator 127.0.0.1/32 scram-sha-256
    - host all all 127.0.0.1/32 scram-sha-256
  basebackup:
    - checkpoint: fast
EOF
}

# Makes the folder "template": a new server holding the replication user,
# the tests' user and its database, shut down cleanly. Every node starts
# from a copy, so no replica needs a base backup; the first node Patroni
# promotes leads, and the others stream from it what it wrote since.
patroni_make_template() {
  local password="$1" superuser_pw="$2" replication_pw="$3"
  local owner log="$PATRONI_DIR/initdb.log"
  owner="$(patroni_owner)"
  printf '%s\n' "$superuser_pw" >"$PATRONI_DIR/superuser.pw"
  [ "$(id -u)" -eq 0 ] && chown postgres "$PATRONI_DIR/superuser.pw"
  local status=0
  (cd "$PATRONI_DIR" && "${PATRONI_CLEAN_ENV[@]}" HOME="$PATRONI_DIR" "${PATRONI_AS_OWNER[@]}" \
    "$PATRONI_PG_BIN/initdb" -D "$PATRONI_DIR/template" -U "$owner" \
    --pwfile="$PATRONI_DIR/superuser.pw" -E UTF8 --locale=C.UTF-8 \
    --auth-local=peer --auth-host=scram-sha-256 --no-sync --no-instructions) >"$log" 2>&1 ||
    status=$?
  rm -f "$PATRONI_DIR/superuser.pw"
  [ "$status" -eq 0 ] || { cat "$log" >&2; return 1; }
  # The single-user server reads one statement a line from its input, so
  # the passwords stay out of its arguments. It reports an error and goes
  # on, hence the look at what it wrote.
  printf '%s\n' \
    "CREATE ROLE replicator LOGIN REPLICATION PASSWORD '$replication_pw';" \
    "CREATE ROLE quorstock LOGIN CREATEDB PASSWORD '$password';" \
    "CREATE DATABASE quorstock OWNER quorstock;" |
    (cd "$PATRONI_DIR" && "${PATRONI_CLEAN_ENV[@]}" HOME="$PATRONI_DIR" "${PATRONI_AS_OWNER[@]}" \
      "$PATRONI_PG_BIN/postgres" --single -D "$PATRONI_DIR/template" -c fsync=off \
      -c log_min_error_statement=panic postgres) >>"$log" 2>&1 || status=$?
  if [ "$status" -ne 0 ] || grep -q -E "(ERROR|FATAL|PANIC): " "$log"; then
    cat "$log" >&2
    return 1
  fi
}

patroni_cluster_start() {
  local started
  started="$(patroni_now_ms)"
  [ -n "$PATRONI_PG_BIN" ] || { echo "PostgreSQL is not installed" >&2; return 1; }
  PATRONI_DIR="$(mktemp -d /tmp/quorstock-patroni.XXXXXX)"
  [ "$(id -u)" -eq 0 ] && chown postgres "$PATRONI_DIR"
  local password superuser_pw replication_pw rest_pw
  password="$(head -c 18 /dev/urandom | base64 | tr -d '/+=')"
  superuser_pw="$(head -c 18 /dev/urandom | base64 | tr -d '/+=')"
  replication_pw="$(head -c 18 /dev/urandom | base64 | tr -d '/+=')"
  rest_pw="$(head -c 18 /dev/urandom | base64 | tr -d '/+=')"
  # The template takes longest and needs no port: it is made while the rest
  # is set up and etcd starts.
  patroni_make_template "$password" "$superuser_pw" "$replication_pw" &
  local template=$!
  patroni_free_ports 8 >"$PATRONI_DIR/ports"
  local ports
  read -r -a ports <"$PATRONI_DIR/ports"
  # Unique while the folder exists.
  local scope="quorstock-${PATRONI_DIR##*.}"
  local n
  mkdir "$PATRONI_DIR/etcd"
  for n in 1 2 3; do
    mkdir -p "$PATRONI_DIR/node$n/log"
    patroni_write_config "$n" "$scope" "$superuser_pw" "$replication_pw" "$rest_pw"
  done
  cat >"$PATRONI_DIR/ctl" <<EOF
#!/bin/bash
# Runs a command of the Patroni test cluster in this folder; see
# $PATRONI_SCRIPT.
PATRONI_DIR=$(printf '%q' "$PATRONI_DIR") exec bash $(printf '%q' "$PATRONI_SCRIPT") "\$@"
EOF
  chmod 755 "$PATRONI_DIR/ctl"
  [ "$(id -u)" -eq 0 ] && chown -R postgres "$PATRONI_DIR/ports" "$PATRONI_DIR/ctl" \
    "$PATRONI_DIR/etcd" "$PATRONI_DIR/node1" "$PATRONI_DIR/node2" "$PATRONI_DIR/node3"
  # One etcd member: Patroni elects through it, and no test kills it, so
  # one is enough. Started as the nodes are (patroni_start_node).
  ( (
    cd "$PATRONI_DIR/etcd" &&
      exec setsid "${PATRONI_CLEAN_ENV[@]}" HOME="$PATRONI_DIR/etcd" \
        ETCD_NAME=etcd ETCD_DATA_DIR="$PATRONI_DIR/etcd/data" \
        ETCD_LISTEN_CLIENT_URLS="http://127.0.0.1:${ports[0]}" \
        ETCD_ADVERTISE_CLIENT_URLS="http://127.0.0.1:${ports[0]}" \
        ETCD_LISTEN_PEER_URLS="http://127.0.0.1:${ports[1]}" \
        ETCD_INITIAL_ADVERTISE_PEER_URLS="http://127.0.0.1:${ports[1]}" \
        ETCD_INITIAL_CLUSTER="etcd=http://127.0.0.1:${ports[1]}" \
        ETCD_INITIAL_CLUSTER_TOKEN="$scope" ETCD_LOGGER=zap ETCD_LOG_LEVEL=warn \
        "${PATRONI_AS_OWNER[@]}" etcd </dev/null >>"$PATRONI_DIR/etcd/etcd.log" 2>&1
  ) & )
  wait "$template" || return 1
  # cp keeps the owner and the mode (0700) the server insists on.
  cp -a "$PATRONI_DIR/template" "$PATRONI_DIR/node1/data"
  cp -a "$PATRONI_DIR/template" "$PATRONI_DIR/node2/data"
  mv "$PATRONI_DIR/template" "$PATRONI_DIR/node3/data"
  local etcd_up=0 answer
  for _ in $(seq 600); do
    if answer="$(exec 2>/dev/null 3<>"/dev/tcp/127.0.0.1/${ports[0]}" &&
      printf 'GET /health HTTP/1.0\r\n\r\n' >&3 && cat <&3)" &&
      [[ "$answer" == *'"health":"true"'* ]]; then
      etcd_up=1
      break
    fi
    sleep 0.05
  done
  if [ "$etcd_up" -ne 1 ]; then
    echo "etcd did not start:" >&2
    tail -n 20 "$PATRONI_DIR/etcd/etcd.log" >&2
    return 1
  fi
  for n in 1 2 3; do patroni_start_node "$n"; done
  local leader
  leader="$(patroni_wait_healthy)" || return 1
  local nodes=() rest=() pidfiles=() postmasters=()
  for n in 1 2 3; do
    nodes+=("127.0.0.1:${ports[2 * n]}")
    rest+=("http://127.0.0.1:${ports[2 * n + 1]}")
    pidfiles+=("$PATRONI_DIR/node$n/patroni.pid")
    postmasters+=("$PATRONI_DIR/node$n/data/postmaster.pid")
  done
  local hosts="${nodes[*]}"
  export QUORSTOCK_TEST_PATRONI="postgresql://quorstock:$password@${hosts// /,}/quorstock?target_session_attrs=read-write"
  export QUORSTOCK_TEST_PATRONI_DIR="$PATRONI_DIR"
  export QUORSTOCK_TEST_PATRONI_NODES="${nodes[*]}"
  export QUORSTOCK_TEST_PATRONI_REST="${rest[*]}"
  export QUORSTOCK_TEST_PATRONI_PIDFILES="${pidfiles[*]}"
  export QUORSTOCK_TEST_PATRONI_POSTMASTER_PIDFILES="${postmasters[*]}"
  export QUORSTOCK_TEST_PATRONI_CTL="$PATRONI_DIR/ctl"
  echo "Patroni test cluster on ${hosts// /,} ($PATRONI_DIR), leader node $leader," \
    "started in $(( $(patroni_now_ms) - started )) ms"
}

patroni_cluster_stop() {
  [ -n "${PATRONI_DIR:-}" ] || return 0
  # The Patronis first, so that none starts a server again; then whatever
  # else works in the folder, etcd among it.
  local n
  for n in 1 2 3; do patroni_kill_in "$PATRONI_DIR/node$n" || true; done
  patroni_kill_in "$PATRONI_DIR" || true
  rm -rf "$PATRONI_DIR"
  unset PATRONI_DIR QUORSTOCK_TEST_PATRONI QUORSTOCK_TEST_PATRONI_DIR \
    QUORSTOCK_TEST_PATRONI_NODES QUORSTOCK_TEST_PATRONI_REST QUORSTOCK_TEST_PATRONI_PIDFILES \
    QUORSTOCK_TEST_PATRONI_POSTMASTER_PIDFILES QUORSTOCK_TEST_PATRONI_CTL
}

# Run as a command (the folder's ctl does so): one of the helpers above.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -uo pipefail
  command="${1:-}"
  shift || true
  case "$command" in
    leader) patroni_leader ;;
    kill-leader) patroni_kill_leader ;;
    kill-node) patroni_kill_node "$@" ;;
    start-node) patroni_start_node "$@" ;;
    switchover) patroni_switchover "$@" ;;
    wait-healthy) patroni_wait_healthy ;;
    members) patroni_members ;;
    *)
      echo "usage: $0 leader|kill-leader|kill-node N|start-node N|switchover [N]|wait-healthy|members" >&2
      exit 2
      ;;
  esac
fi
