# Sourced by the scripts that need a throwaway PostgreSQL cluster:
#
#   source scripts/private-cluster.sh
#   start_private_cluster FOLDER [PORT]  # sets cluster_uri; stopped and FOLDER removed on exit
#
# The cluster lives in FOLDER, listens only on a Unix socket there (and, with
# PORT, on 127.0.0.1:PORT too), and runs as user nobody when started as root.
# Its superuser is postgres, trusted.

# The newest installed server's programs, or empty.
private_cluster_bin() { ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1; }

start_private_cluster() {
  cluster_folder=$1
  local listen="listen_addresses=''" port_option=""
  [ -n "${2:-}" ] && { listen="listen_addresses=127.0.0.1"; port_option="-c port=$2"; }
  cluster_bin=$(private_cluster_bin)
  [ -n "$cluster_bin" ] || { echo "the PostgreSQL server is missing (bash scripts/install-deps.sh)" >&2; return 1; }
  chmod 755 "$cluster_folder"
  cluster_as_server=()
  if [ "$(id -u)" -eq 0 ]; then
    chown nobody: "$cluster_folder"
    cluster_as_server=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
  fi
  trap stop_private_cluster EXIT
  "${cluster_as_server[@]}" "$cluster_bin/initdb" -D "$cluster_folder/data" -U postgres --auth=trust -E UTF8 \
    --locale=C.UTF-8 --no-sync >"$cluster_folder/initdb.log"
  "${cluster_as_server[@]}" "$cluster_bin/pg_ctl" -D "$cluster_folder/data" -l "$cluster_folder/server.log" -w \
    -o "-k $cluster_folder -c $listen $port_option" start >/dev/null
  cluster_uri="postgresql:///postgres?host=$cluster_folder&user=postgres${2:+&port=$2}"
}

stop_private_cluster() {
  "${cluster_as_server[@]}" "$cluster_bin/pg_ctl" -D "$cluster_folder/data" -m immediate stop >/dev/null 2>&1 || true
  rm -rf "$cluster_folder"
}
