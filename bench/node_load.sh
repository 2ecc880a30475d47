#!/usr/bin/env bash
# The node under load beside nginx (as many workers as cores) serving the
# node's own answer bytes, in one run:
#
#   bench/node_load.sh [PATH/TO/vrax-node] [SECONDS]
#
# 1. Reads: wrk with 32 connections on GET /api/balance/<address> and
#    GET /api/chain, node and nginx in turn (three rounds each, averaged), for
#    a 1,000-block chain of one coinbase a block and one of a coinbase and
#    ten payments a block.
# 2. Slow clients: 10,000 connections that send a request head one byte a
#    second and never end it (opened again when closed), while an honest
#    client asks GET /api/mempool 20 times a second on a new connection each
#    time; node and nginx (client_header_timeout 10 s, as the node's head
#    deadline), each allowed 2,000 connections more than the crowd; then the
#    node at its default cap of 10,000, where each newcomer closes the
#    connection idle for longest and the crowd opens it again at once. The
#    node's resident memory at the peak, and with 10,000 connections that
#    send nothing.
# 3. Mining: one request searches at eight zeros while 1,000 connections
#    post /api/mine (again a second after each answer); an honest client
#    asks a balance 100 times a second; then wrk reads balances meanwhile.
#
# Needs wrk, nginx, curl and python3 (scripts/install-deps --bench) and the
# http_load program built beside vrax-node (cmake --build build --target
# http_load). Set SLOW_CONNECTIONS to change the 10,000. Prints the load
# average before and after: run it on a quiet machine.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
node_bin=${1:-$root/build/vrax-node}
seconds=${2:-10}
load_bin=${HTTP_LOAD:-$(dirname "$node_bin")/http_load}
slow_connections=${SLOW_CONNECTIONS:-10000}
connections=32
threads=2
address=1BenchMinerAddress

for tool in wrk nginx curl python3; do
  command -v "$tool" >/dev/null ||
    { echo "node_load: $tool is missing (scripts/install-deps --bench)" >&2; exit 1; }
done
[[ -x $node_bin ]] || { echo "node_load: no vrax-node at $node_bin" >&2; exit 1; }
[[ -x $load_bin ]] || { echo "node_load: no http_load at $load_bin (build its target)" >&2; exit 1; }
# Every connection is a file: the node, nginx and the load each hold 10,000.
ulimit -n "$(ulimit -Hn)"
if (($(ulimit -n) < slow_connections + 1000)); then
  echo "node_load: the open-file limit ($(ulimit -n)) is below $((slow_connections + 1000))" >&2
  exit 1
fi

work=$(mktemp -d /tmp/vrax-load-XXXXXX)
chmod 755 "$work"
node_pid=""
nginx_pid=""
bg_pids=()
cleanup() {
  for p in "${bg_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [[ -n $node_pid ]] && kill -9 "$node_pid" 2>/dev/null || true
  [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

load_before=$(cut -d' ' -f1-3 /proc/loadavg)

# chain DIR PAYMENTS TIP_DIFFICULTY: 1,000 blocks written directly (loading
# checks no proof of work), each with a coinbase and PAYMENTS payments.
chain() {
  mkdir -p "$1"
  python3 - "$1" "$address" "$2" "$3" <<'PY'
import json, os, sys
data, miner, payments, tip = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
zeros = "0" * 64
chain = [{"index": 0, "timestamp": 1700000000, "transactions": [], "previous_hash": zeros,
          "nonce": 0, "hash": zeros, "difficulty": "0000"}]
for i in range(1, 1000):
    ts = 1700000000 + 600 * i
    txs = [{"sender": "coinbase", "recipient": miner, "amount": 50, "timestamp": ts}]
    for j in range(payments):
        txs.append({"sender": miner, "recipient": "1Payee%05d" % (i * 10 + j), "amount": 1,
                    "timestamp": ts - j - 1, "signature": "%02x" % ((i + j) % 256) * 64})
    chain.append({"index": i, "timestamp": ts, "transactions": txs,
                  "previous_hash": zeros, "nonce": i,
                  "difficulty": tip if i == 999 else "0000",
                  "hash": ("%064x" % (i * 7919))})
with open(os.path.join(data, "chain.json"), "w") as f:
    f.write(json.dumps(chain))
with open(os.path.join(data, "mempool.json"), "w") as f:
    f.write("[]")
PY
}

# start_node DATA_DIR [OPTIONS...]: sets node_pid and node_url.
start_node() {
  local data=$1
  shift
  "$node_bin" --port 0 --data-dir "$data" --pages-dir "$work" "$@" \
    >"$work/node.out" 2>"$work/node.err" &
  node_pid=$!
  node_url=""
  for _ in $(seq 1 300); do
    node_url=$(sed -n 's/^listening on //p' "$work/node.out" 2>/dev/null | head -1)
    [[ -n $node_url ]] && break
    sleep 0.1
  done
  [[ -n $node_url ]] || { echo "node_load: vrax-node did not start" >&2; cat "$work/node.err" >&2; exit 1; }
  node_port=${node_url##*:}
}
# A node stops after the requests in progress, and a search at eight zeros
# may run for minutes: a second signal ends it at once.
stop_node() {
  kill "$node_pid" 2>/dev/null || true
  for _ in $(seq 50); do
    kill -0 "$node_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill "$node_pid" 2>/dev/null || true
  wait "$node_pid" 2>/dev/null || true
  node_pid=""
}

nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
nginx_url="http://127.0.0.1:$nginx_port"
# start_nginx WWW: serves WWW/balance, WWW/chain and WWW/mempool at the node's paths.
start_nginx() {
  mkdir -p "$work/nginx"
  cat >"$work/nginx/nginx.conf" <<CONF
worker_processes auto;
worker_rlimit_nofile $(ulimit -n);
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log crit;
events { worker_connections $((slow_connections + 2000)); }
http {
  access_log off;
  default_type application/json;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  keepalive_timeout 5s;
  client_header_timeout 10s;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port backlog=4096;
    root $1;
    location = /api/chain { try_files /chain =404; }
    location = /api/mempool { try_files /mempool =404; }
    location /api/balance/ { try_files /balance =404; }
  }
}
CONF
  nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
  nginx_pid=$!
  for _ in $(seq 1 100); do
    curl -sf "$nginx_url/api/chain" -o /dev/null && break
    sleep 0.1
  done
  cmp -s <(curl -sf "$nginx_url/api/chain") "$1/chain" ||
    { echo "node_load: nginx does not serve the chain" >&2; exit 1; }
}
stop_nginx() {
  kill "$nginx_pid" 2>/dev/null || true
  wait "$nginx_pid" 2>/dev/null || true
  nginx_pid=""
}

rate() { sed -n 's/^Requests\/sec: *\([0-9.]*\).*/\1/p'; }
p99() { awk '$1 == "99%" { print $2 }'; }
wrk_run() {  # url -> wrk output
  wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency "$1"
}
mean() { python3 -c "import sys; v=[float(x) for x in sys.argv[1:]]; print('%.0f' % (sum(v)/len(v)))" "$@"; }
ratio() { python3 -c "print('%.2f' % ($1 / $2))"; }
field() { sed -n "s/^$1=//p" <<<"$2"; }

declare -A read_rate
# 1. Reads.
for kind in coinbase payments; do
  payments=0
  [[ $kind == payments ]] && payments=10
  chain "$work/$kind" "$payments" 0000
  start_node "$work/$kind"
  www="$work/www-$kind"
  mkdir -p "$www"
  curl -sf "$node_url/api/balance/$address" >"$www/balance"
  curl -sf "$node_url/api/chain" >"$www/chain"
  curl -sf "$node_url/api/mempool" >"$www/mempool"
  chmod -R a+rX "$www"
  read_rate[${kind}_chain_bytes]=$(stat -c %s "$www/chain")
  start_nginx "$www"
  for target in balance chain; do
    path=/api/chain
    [[ $target == balance ]] && path=/api/balance/$address
    node_runs=()
    nginx_runs=()
    for round in 1 2 3; do
      out=$(wrk_run "$node_url$path")
      node_runs+=("$(rate <<<"$out")")
      errors=$(grep -E "Non-2xx|Socket errors" <<<"$out" || true)
      [[ -n $errors ]] && echo "node $kind $target: $errors"
      nginx_runs+=("$(wrk_run "$nginx_url$path" | rate)")
    done
    read_rate[${kind}_${target}_node]=$(mean "${node_runs[@]}")
    read_rate[${kind}_${target}_nginx]=$(mean "${nginx_runs[@]}")
  done
  stop_nginx
  stop_node
done

# 2. Slow clients, and memory.
slow_seconds=$((seconds * 3))
start_node "$work/coinbase"
idle_out=$("$load_bin" idle --port "$node_port" --connections "$slow_connections" --pid "$node_pid")
stop_node
start_node "$work/coinbase" --max-connections $((slow_connections + 2000))
slow_node=$("$load_bin" slow --port "$node_port" --connections "$slow_connections" \
  --seconds "$slow_seconds" --pid "$node_pid")
counts_node=$(curl -sf "$node_url/api/server" || echo "{}")
stop_node
start_node "$work/coinbase"
slow_capped=$("$load_bin" slow --port "$node_port" --connections "$slow_connections" \
  --seconds "$slow_seconds" --pid "$node_pid")
counts_capped=$(curl -sf "$node_url/api/server" || echo "{}")
stop_node
start_nginx "$work/www-coinbase"
slow_nginx=$("$load_bin" slow --port "$nginx_port" --connections "$slow_connections" \
  --seconds "$slow_seconds")
stop_nginx

# 3. Mining: a search at eight zeros, a flood of mining requests, reads.
chain "$work/mining" 0 00000000
start_node "$work/mining"
curl -s -m 3600 -X POST -H 'Content-Type: application/json' \
  -d "{\"address\":\"$address\"}" "$node_url/api/mine" >"$work/mined.json" 2>/dev/null &
bg_pids+=($!)
sleep 1
flood() {
  "$load_bin" flood --port "$node_port" --connections 1000 --seconds "$1" \
    --path /api/mine --body "{\"address\":\"1Flood\"}" --pause-ms 1000 \
    --probe-path "/api/balance/$address" --probe-rate 100 --probe-keep-alive
}
flood_out=$(flood "$slow_seconds")
flood "$((seconds + 6))" >/dev/null &
flood_pid=$!
sleep 3
wrk_flood=$(wrk_run "$node_url/api/balance/$address")
wait "$flood_pid" || true
mined=$(python3 -c "import os; print(os.path.getsize('$work/mined.json'))")
stop_node

load_after=$(cut -d' ' -f1-3 /proc/loadavg)

echo
echo "VRAX node under load beside nginx: $(nproc) cores; load average $load_before before, $load_after after"
echo
printf '%-44s %12s %12s %7s\n' "reads (wrk, $connections connections, ${seconds}s x 3)" "node req/s" "nginx req/s" "ratio"
for kind in coinbase payments; do
  label="1,000 blocks, one coinbase a block"
  [[ $kind == payments ]] && label="1,000 blocks, ten payments a block"
  for target in balance chain; do
    n=${read_rate[${kind}_${target}_node]}
    g=${read_rate[${kind}_${target}_nginx]}
    what="GET /api/$target"
    [[ $target == chain ]] && what="GET /api/chain ($((read_rate[${kind}_chain_bytes] / 1024)) KiB)"
    printf '  %-42s %12s %12s %7s\n' "$what, $label" "$n" "$g" "$(ratio "$n" "$g")"
  done
done
echo
echo "$slow_connections slow-header connections (a byte a second), ${slow_seconds}s; an honest client asks"
echo "GET /api/mempool 20 times a second, each on a new connection:"
printf '  %-42s %12s %12s %14s\n' "" "node" "nginx" "node, capped"
row() {  # label field
  printf '  %-42s %12s %12s %14s\n' "$1" "$(field "$2" "$slow_node")" "$(field "$2" "$slow_nginx")" \
    "$(field "$2" "$slow_capped")"
}
printf '  %-42s %12s %12s %14s\n' "honest requests answered" \
  "$(field probe_answered "$slow_node")/$(field probe_sent "$slow_node")" \
  "$(field probe_answered "$slow_nginx")/$(field probe_sent "$slow_nginx")" \
  "$(field probe_answered "$slow_capped")/$(field probe_sent "$slow_capped")"
row "honest latency p50 (ms)" probe_p50_ms
row "honest latency p99 (ms)" probe_p99_ms
row "honest latency max (ms)" probe_max_ms
row "slow connections open (least after ramp)" min_open_after_ramp
row "slow connections closed by the server" closed_by_server
echo "  (node: --max-connections $((slow_connections + 2000)) and nginx: worker_connections $((slow_connections + 2000));"
echo "   node, capped: the default 10,000, so each newcomer closes the connection idle for longest)"
echo "  node's counters after: $counts_node"
echo "  capped node's counters after: $counts_capped"
echo
rss0=$(field rss_before_kib "$idle_out")
rss1=$(field rss_open_kib "$idle_out")
echo "node memory: $((rss0 / 1024)) MB idle; $((rss1 / 1024)) MB with $(field opened "$idle_out") connections that send nothing" \
  "(+$(((rss1 - rss0) / 1024)) MB); peak $(($(field rss_peak_kib "$slow_node") / 1024)) MB" \
  "with $slow_connections slow-header ones"
echo
echo "while one request searches at 00000000 and 1,000 connections post /api/mine (again 1 s after each answer):"
printf '  %-42s %s\n' "mining answers" "$(grep '^answers_' <<<"$flood_out" | tr '\n' ' ')"
printf '  %-42s %s\n' "honest balance, 100/s on one connection" \
  "$(field probe_answered "$flood_out")/$(field probe_sent "$flood_out") answered, p50 $(field probe_p50_ms "$flood_out") ms, p99 $(field probe_p99_ms "$flood_out") ms, max $(field probe_max_ms "$flood_out") ms"
printf '  %-42s %s\n' "then wrk on balances ($connections connections)" \
  "$(rate <<<"$wrk_flood") req/s, p99 $(p99 <<<"$wrk_flood")"
if [[ $mined -gt 0 ]]; then echo "  (the search found its block during the run)"; fi
