# Sourced by the test script: a throwaway PostgreSQL cluster in a temporary
# folder, on a loopback port, run by an unprivileged user. pg_cluster_start
# exports QUORSTOCK_TEST_PG_URL (a postgresql:// target without a database,
# for the native engine) and QUORSTOCK_TEST_PG (an ODBC connection string
# without a database); pg_cluster_stop removes everything again.

PG_BIN="$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)"

pg_as_owner() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

pg_cluster_start() {
  PG_DIR="$(mktemp -d /tmp/quorstock-pg.XXXXXX)"
  chmod 755 "$PG_DIR"
  [ "$(id -u)" -eq 0 ] && chown postgres "$PG_DIR"
  PG_PORT="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
  # A fresh random password per run; it lives only in this process's
  # environment and in a file readable by the cluster's owner.
  PG_PASSWORD="$(head -c 18 /dev/urandom | base64 | tr -d '/+=')"
  local pwfile="$PG_DIR/pw"
  printf '%s\n' "$PG_PASSWORD" > "$pwfile"
  chmod 600 "$pwfile"
  [ "$(id -u)" -eq 0 ] && chown postgres "$pwfile"
  pg_as_owner "$PG_BIN/initdb" -D "$PG_DIR/data" -U quorstock --pwfile="$pwfile" \
    --auth-host=scram-sha-256 --auth-local=scram-sha-256 -E UTF8 --locale=C.UTF-8 >"$PG_DIR/initdb.log" 2>&1 \
    || { cat "$PG_DIR/initdb.log"; return 1; }
  rm -f "$pwfile"
  pg_as_owner "$PG_BIN/pg_ctl" -D "$PG_DIR/data" -l "$PG_DIR/server.log" -w -t 60 start \
    -o "-p $PG_PORT -k $PG_DIR -c listen_addresses=127.0.0.1 -c max_connections=200 -c fsync=off" \
    >/dev/null || { cat "$PG_DIR/server.log"; return 1; }
  # The password is letters and digits only, so it stands in the URL as it is.
  export QUORSTOCK_TEST_PG_URL="postgresql://quorstock:$PG_PASSWORD@127.0.0.1:$PG_PORT/"
  export QUORSTOCK_TEST_PG="Driver={PostgreSQL Unicode};Server=127.0.0.1;Port=$PG_PORT;Uid=quorstock;Pwd=$PG_PASSWORD;"
  # psqlODBC notes the closing of a process's last connection in a log in
  # /tmp whenever its driver entry has CommLog on (Debian's has), whatever
  # the connection asked for. The runs here use a copy of the driver
  # entries with the driver's logs off.
  local odbc_dir="$PG_DIR/odbc" ini
  mkdir -p "$odbc_dir"
  for ini in odbcinst.ini odbc.ini; do
    if [ -f "/etc/$ini" ]; then
      sed -E 's/^[[:space:]]*(CommLog|Debug)[[:space:]]*=.*/\1=0/I' "/etc/$ini" >"$odbc_dir/$ini"
    fi
  done
  export ODBCSYSINI="$odbc_dir"
  # For the crash test, which restarts the server (as the data's owner).
  export QUORSTOCK_TEST_PG_DATA="$PG_DIR/data"
  export QUORSTOCK_TEST_PG_CTL="$PG_BIN/pg_ctl"
  echo "PostgreSQL test cluster on 127.0.0.1:$PG_PORT ($PG_DIR)"
}

pg_cluster_stop() {
  [ -n "${PG_DIR:-}" ] || return 0
  pg_as_owner "$PG_BIN/pg_ctl" -D "$PG_DIR/data" -m immediate stop >/dev/null 2>&1 || true
  rm -rf "$PG_DIR"
}
