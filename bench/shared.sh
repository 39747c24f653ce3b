# What the benchmarks of lists and sizes share, sourced by them. The caller sets work (a folder of
# its own with www/ served and www/alive holding "ok"), srv_ns and cli_ns, and the arrays srv and
# cli (the prefixes of the server's and the downloaders' commands) and host; it ends, by their
# ids, what these add to its arrays pids and namespaces, and nginx with stop_nginx.

# nginx on $host and a free port ($port), its log one line per request:
# "msec request_time connection connection_requests method uri status bytes_sent".
# nginx_server_extra goes inside its server block.
nginx_pid=
stop_nginx() {
  if [[ -n $nginx_pid ]]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  nginx_pid=
}
start_nginx() {
  local conf="$work/nginx/nginx.conf" user_line=""
  ((EUID == 0)) && user_line="user root;"
  for _ in $(seq 20); do
    port=$((20000 + RANDOM % 40000))
    cat >"$conf" <<CONF
$user_line
daemon off;
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 4096; }
http {
  log_format lists '\$msec \$request_time \$connection \$connection_requests \$request_method \$uri \$status \$bytes_sent';
  access_log $work/nginx/access.log lists;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  default_type application/octet-stream;
  sendfile on;
  keepalive_requests 100000;
  server {
    listen $host:$port;
    root $work/www;
    ${nginx_server_extra:-}
  }
}
CONF
    : >"$work/nginx/error.log"
    "${srv[@]}" /usr/sbin/nginx -p "$work/nginx/" -c "$conf" -e "$work/nginx/error.log" &
    nginx_pid=$!
    for _ in $(seq 100); do
      kill -0 "$nginx_pid" 2>/dev/null || break
      if [[ "$("${cli[@]}" curl -sf "http://$host:$port/alive" 2>/dev/null)" == ok ]]; then
        return 0
      fi
      sleep 0.05
    done
    stop_nginx
  done
  echo "bench: nginx did not start" >&2
  cat "$work/nginx/error.log" >&2
  exit 1
}


# The 50 ms line: namespace $srv_ns holds the server on
# 10.77.0.1, namespace $cli_ns the downloaders on 10.77.0.2, each on a tap of its own vde switch,
# the two switches joined by wirefilter -d 25 (25 ms each way; this kernel has no netem). The
# addresses live only inside these two namespaces. The caller sets work, srv_ns and cli_ns, and
# ends what setup_delay adds to its arrays pids and namespaces.
setup_delay() {
  command -v wirefilter >/dev/null && command -v vde_switch >/dev/null || {
    echo "bench: vde2 (vde_switch, wirefilter) is not installed"
    return 1
  }
  ip netns add "$srv_ns" 2>/dev/null || {
    echo "bench: cannot make a network namespace here"
    return 1
  }
  namespaces+=("$srv_ns")
  ip netns add "$cli_ns" || return 1
  namespaces+=("$cli_ns")
  local ns addr side
  for side in s c; do
    if [[ $side == s ]]; then ns=$srv_ns addr=10.77.0.1; else ns=$cli_ns addr=10.77.0.2; fi
    ip -n "$ns" link set lo up
    ip -n "$ns" tuntap add dev tap0 mode tap
    ip -n "$ns" addr add "$addr/24" dev tap0
    ip -n "$ns" link set tap0 up
    ip netns exec "$ns" vde_switch --daemon --hub --tap tap0 --sock "$work/vde-$side" \
      --pidfile "$work/vde-$side.pid" </dev/null >"$work/vde-$side.log" 2>&1
    # The daemon writes its id a moment after the call returns.
    for _ in $(seq 100); do
      [[ -s $work/vde-$side.pid ]] && break
      sleep 0.02
    done
    [[ -s $work/vde-$side.pid ]] || return 1
    pids+=("$(cat "$work/vde-$side.pid")")
  done
  # wirefilter ends when its standard input does: a fifo that a sleep holds open.
  mkfifo "$work/wirefilter.in"
  sleep infinity >"$work/wirefilter.in" &
  pids+=($!)
  wirefilter -v "$work/vde-s:$work/vde-c" -d 25 <"$work/wirefilter.in" >"$work/wirefilter.log" 2>&1 &
  pids+=($!)
  # No ARP round trips inside the measurements.
  local mac_s mac_c
  mac_s=$(ip -n "$srv_ns" -o link show tap0 | grep -o 'link/ether [^ ]*' | cut -d' ' -f2)
  mac_c=$(ip -n "$cli_ns" -o link show tap0 | grep -o 'link/ether [^ ]*' | cut -d' ' -f2)
  ip -n "$cli_ns" neigh replace 10.77.0.1 lladdr "$mac_s" dev tap0 nud permanent
  ip -n "$srv_ns" neigh replace 10.77.0.2 lladdr "$mac_c" dev tap0 nud permanent
  return 0
}
