# Sourced by the test script: a throwaway MariaDB server and a throwaway
# three-node Galera cluster, each in a temporary folder, on loopback ports,
# run by an unprivileged user. mariadb_server_start exports
# QUORSTOCK_TEST_MARIADB and galera_cluster_start exports QUORSTOCK_TEST_GALERA
# (connection URLs without a database: a test appends one after the last
# "/"); mariadb_server_stop and galera_cluster_stop remove everything again.
#
# The tests' user, quorstock, holds ALL PRIVILEGES ON *.*: each test creates
# and drops a database of its own (CREATE, DROP), builds and changes its tables
# (ALTER, INDEX, REFERENCES), creates and calls stored functions (CREATE
# ROUTINE, ALTER ROUTINE, EXECUTE) and reads and writes rows (SELECT, INSERT,
# UPDATE, DELETE). A server that writes a binary log refuses a function from a
# user without SUPER unless log_bin_trust_function_creators is on, so these
# servers turn it on, although only a Galera cluster started with --log-bin
# keeps one.
#
# The servers read no option file (--no-defaults), so nothing from
# /etc/mysql reaches them. Each has an administrator account for the user
# who started it, reached over its socket only and authenticated by the
# socket's peer (unix_socket), so no password is needed to watch a server
# and no root account listens on TCP.

MARIADB_SERVER_BIN=/usr/sbin/mariadbd
GALERA_PROVIDER=/usr/lib/galera/libgalera_smm.so

# Throwaway data: a commit reaches the operating system but is not flushed to
# disk, which a killed server survives and only a crashed machine does not.
MARIADB_SERVER_OPTIONS=(--bind-address=127.0.0.1 --skip-name-resolve
  --character-set-server=utf8mb4 --max-connections=300
  --log-bin-trust-function-creators=1
  --innodb-flush-log-at-trx-commit=2 --innodb-doublewrite=0)

# Prints $1 free loopback ports, all different: every socket stays bound
# until the last is.
mariadb_free_ports() {
  python3 -c 'import socket, sys
socks = [socket.socket() for _ in range(int(sys.argv[1]))]
for s in socks: s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in socks))' "$1"
}

# Milliseconds since the epoch.
mariadb_now_ms() {
  local us="${EPOCHREALTIME//[.,]/}"
  echo $((us / 1000))
}

# A folder in /tmp that the server's user may enter.
mariadb_make_dir() {
  local dir
  dir="$(mktemp -d "/tmp/$1.XXXXXX")"
  chmod 755 "$dir"
  [ "$(id -u)" -eq 0 ] && chown mysql "$dir"
  echo "$dir"
}

# Installs a fresh data folder $1 with the tests' user quorstock@127.0.0.1
# and @localhost, password $2.
mariadb_install() {
  local data="$1" password="$2"
  local dir
  dir="$(dirname "$data")"
  # The statements run during the installation, before the server ever
  # listens; the password is on disk only until then.
  local users="$dir/users.sql"
  (
    umask 077
    cat >"$users" <<EOF
FLUSH PRIVILEGES;
CREATE USER 'quorstock'@'127.0.0.1' IDENTIFIED BY '$password';
CREATE USER 'quorstock'@'localhost' IDENTIFIED BY '$password';
GRANT ALL PRIVILEGES ON *.* TO 'quorstock'@'127.0.0.1', 'quorstock'@'localhost';
EOF
  )
  local as_user=()
  [ "$(id -u)" -eq 0 ] && as_user=(--user=mysql)
  mariadb-install-db --no-defaults --datadir="$data" "${as_user[@]}" \
    --auth-root-authentication-method=socket --auth-root-socket-user="$(id -un)" \
    --skip-test-db --skip-name-resolve --extra-file="$users" \
    "${MARIADB_SERVER_OPTIONS[@]}" >"$dir/install.log" 2>&1
  local status=$?
  rm -f "$users"
  [ "$status" -eq 0 ] || { cat "$dir/install.log"; return 1; }
}

# Writes two executables into the server's folder $1. kill kills the server
# and whatever runs on its behalf (a state transfer's helpers), if they
# still run. start kills the same (as a crash would), starts mariadbd with
# the options in "${@:2}" and those given to start itself, and returns once
# the server takes connections.
mariadb_write_scripts() {
  local node="$1"
  shift
  local as_owner=""
  [ "$(id -u)" -eq 0 ] && as_owner="runuser -u mysql --"
  # runuser's session starts with a soft limit of 1024 open files, which
  # would shrink the table cache; the server may raise it up to the hard
  # limit, if it asks for no more (one table cache instance, not eight).
  local files
  files="$(ulimit -Hn)"
  if [ "$files" = unlimited ] || [ "$files" -gt 65536 ]; then files=65536; fi
  local options
  printf -v options '%q ' "$MARIADB_SERVER_BIN" --no-defaults --datadir="$node/data" \
    --socket="$node/mariadbd.sock" --pid-file="$node/mariadbd.pid" \
    --log-error="$node/server.log" --tmpdir="$node/tmp" \
    --open-files-limit="$files" --table-open-cache-instances=1 \
    "${MARIADB_SERVER_OPTIONS[@]}" "$@"
  cat >"$node/kill" <<EOF
#!/bin/bash
node=$(printf '%q' "$node")
[ -s "\$node/group" ] || exit 0
group="\$(cat "\$node/group")"
# The number may name someone else's processes by now: only a group that
# still runs something of this server's is killed.
if pgrep -g "\$group" -f "\$node/" >/dev/null; then kill -9 -- "-\$group" 2>/dev/null; fi
for _ in \$(seq 300); do kill -0 -- "-\$group" 2>/dev/null || break; sleep 0.1; done
rm -f "\$node/group"
EOF
  cat >"$node/start" <<EOF
#!/bin/bash
node=$(printf '%q' "$node")
"\$node/kill"
# Not a job of this shell's, setsid makes itself the leader of a new
# process group, whose number is therefore the one started here.
setsid $as_owner $options "\$@" </dev/null >>"\$node/server.log" 2>&1 &
echo \$! >"\$node/group"
for _ in \$(seq 1200); do
  if mariadb-admin --no-defaults --socket="\$node/mariadbd.sock" \\
    --user=$(printf '%q' "$(id -un)") ping >/dev/null 2>&1; then exit 0; fi
  kill -0 \$! 2>/dev/null || break
  sleep 0.1
done
echo "mariadbd in \$node did not start:" >&2
tail -n 30 "\$node/server.log" >&2
exit 1
EOF
  chmod 755 "$node/kill" "$node/start"
}

# Runs the statement $2 on the server in folder $1 as its administrator and
# prints the rows, tab-separated.
mariadb_admin_query() {
  mariadb --no-defaults --socket="$1/mariadbd.sock" --user="$(id -un)" -N -B -e "$2"
}

mariadb_server_start() {
  local started
  started="$(mariadb_now_ms)"
  MARIADB_DIR="$(mariadb_make_dir quorstock-mariadb)"
  local node="$MARIADB_DIR/server"
  mkdir -p "$node/tmp"
  [ "$(id -u)" -eq 0 ] && chown -R mysql "$node"
  local port
  port="$(mariadb_free_ports 1)"
  # A fresh random password per run; it lives only in this process's
  # environment (and as a hash in the server's data).
  local password
  password="$(head -c 18 /dev/urandom | base64 | tr -d '/+=')"
  mariadb_install "$node/data" "$password" || return 1
  mariadb_write_scripts "$node" --port="$port"
  "$node/start" || return 1
  export QUORSTOCK_TEST_MARIADB="mariadb://quorstock:$password@127.0.0.1:$port/"
  export QUORSTOCK_TEST_MARIADB_SOCKET="$node/mariadbd.sock"
  # For the crash test: RESTART kills the server at once and starts it again
  # (run as root or as the user who started it); PIDFILE names the server's
  # process, DATA its data.
  export QUORSTOCK_TEST_MARIADB_DATA="$node/data"
  export QUORSTOCK_TEST_MARIADB_PIDFILE="$node/mariadbd.pid"
  export QUORSTOCK_TEST_MARIADB_RESTART="$node/start"
  echo "MariaDB test server on 127.0.0.1:$port ($MARIADB_DIR), started in" \
    "$(( $(mariadb_now_ms) - started )) ms"
}

# Kills the test server at once and starts it again, as after a crash.
mariadb_server_restart() {
  "$MARIADB_DIR/server/start"
}

mariadb_server_stop() {
  [ -n "${MARIADB_DIR:-}" ] || return 0
  if [ -x "$MARIADB_DIR/server/kill" ]; then "$MARIADB_DIR/server/kill"; fi
  rm -rf "$MARIADB_DIR"
  unset MARIADB_DIR
}

# Prints the cluster size and the state the Galera node in folder $1 sees
# ("3, Synced"), or nothing while it takes no connections.
galera_node_state() {
  mariadb_admin_query "$1" "SHOW STATUS WHERE Variable_name IN
    ('wsrep_cluster_size', 'wsrep_local_state_comment')" 2>/dev/null |
    sort | awk -F '\t' '{printf "%s%s", (NR > 1 ? ", " : ""), $2}'
}

galera_uuid() {
  cat /proc/sys/kernel/random/uuid
}

# galera_cluster_start [--log-bin]: without an argument the nodes keep no
# binary log, their default, and replicate from the one the server emulates;
# with --log-bin every node writes one, and logs what it applies from the
# others too (log_slave_updates), each under a server id of its own.
galera_cluster_start() {
  local log_bin=0
  case "${1:-}" in
    --log-bin) log_bin=1 ;;
    "") ;;
    *) echo "usage: galera_cluster_start [--log-bin]" >&2; return 2 ;;
  esac
  local started
  started="$(mariadb_now_ms)"
  GALERA_DIR="$(mariadb_make_dir quorstock-galera)"
  # Per node: the client port, the group communication port, and the ports
  # that receive an incremental and a full state transfer.
  local ports
  read -r -a ports <<<"$(mariadb_free_ports 12)"
  local password
  password="$(head -c 18 /dev/urandom | base64 | tr -d '/+=')"
  # Unique while the folder exists, and short: Galera takes no name longer
  # than 31 characters.
  local cluster="quorstock-${GALERA_DIR##*.}"
  local address="gcomm://127.0.0.1:${ports[1]},127.0.0.1:${ports[5]},127.0.0.1:${ports[9]}"
  local n
  for n in 1 2 3; do mkdir -p "$GALERA_DIR/node$n/tmp"; done
  [ "$(id -u)" -eq 0 ] && chown -R mysql "$GALERA_DIR"
  mariadb_install "$GALERA_DIR/node1/data" "$password" || return 1
  # The usual start, one node founding the cluster and the others joining it
  # one by one, copies the founder's data to each newcomer (a full state
  # transfer, 10 to 15 s a node). Instead all three start from the same
  # installation (which holds the users already) and are told that they
  # were, at the same position, the members of a cluster that went down
  # whole: the cluster's state (grastate.dat) and its last membership
  # (gvwstate.dat, one made-up member identifier per node). Once all three
  # are in touch they restore that cluster, with nothing to transfer.
  local state members=() i
  state="$(galera_uuid)"
  for n in 1 2 3; do members+=("$(galera_uuid)"); done
  for n in 1 2 3; do
    local node="$GALERA_DIR/node$n"
    [ "$n" -eq 1 ] || cp -a "$GALERA_DIR/node1/data" "$node/data"
    printf '# GALERA saved state\nversion: 2.1\nuuid:    %s\nseqno:   0\nsafe_to_bootstrap: 0\n' \
      "$state" >"$node/data/grastate.dat"
    {
      printf 'my_uuid: %s\n#vwbeg\nview_id: 3 %s 1\nbootstrap: 0\n' \
        "${members[n - 1]}" "${members[0]}"
      printf 'member: %s 0\n' "${members[@]}"
      printf '#vwend\n'
    } >"$node/data/gvwstate.dat"
    [ "$(id -u)" -eq 0 ] && chown mysql "$node/data/grastate.dat" "$node/data/gvwstate.dat"
    i=$(( (n - 1) * 4 ))
    local provider="base_host=127.0.0.1;base_port=${ports[i + 1]}"
    provider+=";gmcast.listen_addr=tcp://127.0.0.1:${ports[i + 1]}"
    provider+=";ist.recv_addr=127.0.0.1:${ports[i + 2]};gcache.size=32M"
    local binary_log=()
    if [ "$log_bin" -eq 1 ]; then
      binary_log=(--log-bin=binlog --log-slave-updates=ON --server-id="$n")
    fi
    mariadb_write_scripts "$node" --port="${ports[i]}" "${binary_log[@]}" \
      --binlog-format=ROW --default-storage-engine=InnoDB --innodb-autoinc-lock-mode=2 \
      --wsrep-on=ON --wsrep-provider="$GALERA_PROVIDER" \
      --wsrep-cluster-name="$cluster" --wsrep-cluster-address="$address" \
      --wsrep-node-name="node$n" --wsrep-node-address=127.0.0.1 \
      --wsrep-provider-options="$provider" \
      --wsrep-sst-method=rsync --wsrep-sst-receive-address="127.0.0.1:${ports[i + 3]}"
  done
  # A node takes connections only once the cluster is there, so the three
  # start together.
  local starts=()
  for n in 1 2 3; do
    "$GALERA_DIR/node$n/start" &
    starts+=($!)
  done
  local failed=0 start
  for start in "${starts[@]}"; do wait "$start" || failed=1; done
  [ "$failed" -eq 0 ] || return 1
  local synced=0
  for _ in $(seq 600); do
    synced=0
    for n in 1 2 3; do
      [ "$(galera_node_state "$GALERA_DIR/node$n")" = "3, Synced" ] && synced=$((synced + 1))
    done
    [ "$synced" -eq 3 ] && break
    sleep 0.1
  done
  if [ "$synced" -ne 3 ]; then
    echo "The Galera test cluster did not come together:" >&2
    for n in 1 2 3; do
      echo "node $n: $(galera_node_state "$GALERA_DIR/node$n")" >&2
      tail -n 20 "$GALERA_DIR/node$n/server.log" >&2
    done
    return 1
  fi
  local urls=() pidfiles=() restarts=()
  for n in 1 2 3; do
    urls+=("mariadb://quorstock:$password@127.0.0.1:${ports[(n - 1) * 4]}/")
    pidfiles+=("$GALERA_DIR/node$n/mariadbd.pid")
    restarts+=("$GALERA_DIR/node$n/start")
  done
  export QUORSTOCK_TEST_GALERA="${urls[*]}"
  # For the tests that kill a node (SIGKILL to the process its pid file
  # names) and start it again (its start command kills what is left and
  # starts the node, which rejoins the others with a full state transfer).
  export QUORSTOCK_TEST_GALERA_PIDFILES="${pidfiles[*]}"
  export QUORSTOCK_TEST_GALERA_RESTARTS="${restarts[*]}"
  echo "Galera test cluster on 127.0.0.1:${ports[0]},${ports[4]},${ports[8]} ($GALERA_DIR)," \
    "binary logging $([ "$log_bin" -eq 1 ] && echo on || echo off)," \
    "started in $(( $(mariadb_now_ms) - started )) ms"
}

galera_cluster_stop() {
  [ -n "${GALERA_DIR:-}" ] || return 0
  local n
  for n in 1 2 3; do
    if [ -x "$GALERA_DIR/node$n/kill" ]; then "$GALERA_DIR/node$n/kill"; fi
  done
  rm -rf "$GALERA_DIR"
  unset GALERA_DIR
}
