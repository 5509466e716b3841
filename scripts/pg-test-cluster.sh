#!/usr/bin/env bash
# A throw-away PostgreSQL cluster for the backend tests.
#
#   pg-test-cluster.sh start DIR   initialises DIR (must not exist), starts the
#                                  server on 127.0.0.1 on a free port and prints
#                                  the connection string on stdout
#   pg-test-cluster.sh restart DIR restarts it on the same port (a fast
#                                  shutdown: every connection is cut) and
#                                  waits until it accepts connections again
#   pg-test-cluster.sh stop DIR    stops it and removes DIR
#
# PostgreSQL refuses to run as root, so under root the cluster runs as the
# unprivileged "nobody". The superuser gets a random password; the cluster
# listens on loopback only.
set -euo pipefail
cmd="${1:-}"
dir="${2:-}"
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start|restart|stop DIR" >&2; exit 2; }

bindir="$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)"
[ -x "$bindir/initdb" ] || { echo "PostgreSQL server binaries not found (install postgresql)" >&2; exit 1; }

as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u nobody -- "$@"
  else
    "$@"
  fi
}

case "$cmd" in
start)
  mkdir -m 700 "$dir"
  [ "$(id -u)" -eq 0 ] && chown nobody "$dir"
  password="$(head -c 18 /dev/urandom | base64 | tr '+/' '-_')"
  as_owner bash -c "umask 077; printf '%s\n' '$password' > '$dir/pwfile'"
  as_owner "$bindir/initdb" -D "$dir/data" -U brindova --pwfile="$dir/pwfile" \
    --auth=scram-sha-256 --no-sync -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1 \
    || { cat "$dir/initdb.log" >&2; exit 1; }
  rm -f "$dir/pwfile"
  for _ in 1 2 3 4 5 6 7 8; do
    port=$(( 20000 + RANDOM % 40000 ))
    if as_owner "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 30 \
        -o "-p $port -k $dir -c listen_addresses=127.0.0.1 -c fsync=on -c max_connections=200" \
        start >/dev/null 2>&1; then
      echo "postgresql://brindova:$password@127.0.0.1:$port/postgres"
      exit 0
    fi
  done
  cat "$dir/server.log" >&2 || true
  exit 1
  ;;
restart)
  # pg_ctl starts it again with the options it was started with.
  as_owner "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -m fast -w -t 30 restart \
    >/dev/null 2>&1 || { cat "$dir/server.log" >&2 || true; exit 1; }
  ;;
stop)
  if [ -d "$dir/data" ]; then
    as_owner "$bindir/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$dir"
  ;;
*)
  echo "usage: $0 start|restart|stop DIR" >&2
  exit 2
  ;;
esac
