#!/usr/bin/env bash
# Read load on a running vrax-node beside nginx serving the same answer bytes.
#
#   bench/node_load.sh [PATH/TO/vrax-node] [SECONDS]
#
# Prepares a 1,000-block chain (written directly; loading checks no proof of
# work) whose tip asks for six leading zeros, starts the node and nginx on
# free loopback ports, and runs wrk with 32 connections against
#   GET /api/balance/<address> and GET /api/chain
# on both. Then it keeps mining requests going one after another, each
# searching for seconds at that difficulty, and runs the same read load on the
# node meanwhile, reporting the 99th-percentile latency. Needs wrk, nginx,
# curl and python3.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
node_bin=${1:-$root/build/vrax-node}
seconds=${2:-10}
connections=32
threads=2
address=1BenchMinerAddress

for tool in wrk nginx curl python3; do
  command -v "$tool" >/dev/null ||
    { echo "node_load: $tool is missing (scripts/install-deps --bench)" >&2; exit 1; }
done
[[ -x $node_bin ]] || { echo "node_load: no vrax-node at $node_bin" >&2; exit 1; }

work=$(mktemp -d /tmp/vrax-load-XXXXXX)
chmod 755 "$work"
node_pid=""
nginx_pid=""
mine_pid=""
cleanup() {
  [[ -n $mine_pid ]] && kill "$mine_pid" 2>/dev/null || true
  [[ -n $node_pid ]] && kill -9 "$node_pid" 2>/dev/null || true
  [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/data" "$work/www" "$work/nginx"
python3 - "$work/data" "$address" <<'PY'
import json, os, sys
data, miner = sys.argv[1], sys.argv[2]
zeros = "0" * 64
chain = [{"index": 0, "timestamp": 1700000000, "transactions": [], "previous_hash": zeros,
          "nonce": 0, "hash": zeros, "difficulty": "0000"}]
for i in range(1, 1000):
    ts = 1700000000 + 600 * i
    txs = [{"sender": "coinbase", "recipient": miner, "amount": 50, "timestamp": ts}]
    for j in range(2):
        txs.append({"sender": miner, "recipient": "1Payee%d" % j, "amount": 1,
                    "timestamp": ts - j - 1, "signature": "%02x" % (i % 256) * 64})
    chain.append({"index": i, "timestamp": ts, "transactions": txs,
                  "previous_hash": zeros, "nonce": i,
                  "difficulty": "000000" if i == 999 else "0000",
                  "hash": ("%064x" % (i * 7919))})
with open(os.path.join(data, "chain.json"), "w") as f:
    f.write(json.dumps(chain))
with open(os.path.join(data, "mempool.json"), "w") as f:
    f.write("[]")
PY

"$node_bin" --port 0 --data-dir "$work/data" --pages-dir "$work" >"$work/node.out" 2>"$work/node.err" &
node_pid=$!
for _ in $(seq 1 300); do
  grep -q "listening on" "$work/node.out" 2>/dev/null && break
  sleep 0.1
done
node_url=$(sed -n 's/^listening on //p' "$work/node.out" | head -1)
[[ -n $node_url ]] || { echo "node_load: vrax-node did not start" >&2; cat "$work/node.err" >&2; exit 1; }

# nginx serves the node's own answers as static files.
curl -sf "$node_url/api/balance/$address" >"$work/www/balance"
curl -sf "$node_url/api/chain" >"$work/www/chain"
chmod -R a+rX "$work/www"
nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  default_type application/json;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
    location = /api/chain { try_files /chain =404; }
    location /api/balance/ { try_files /balance =404; }
  }
}
CONF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
nginx_pid=$!
nginx_url="http://127.0.0.1:$nginx_port"
for _ in $(seq 1 100); do
  curl -sf "$nginx_url/api/chain" -o /dev/null && break
  sleep 0.1
done
cmp -s <(curl -sf "$nginx_url/api/chain") "$work/www/chain" ||
  { echo "node_load: nginx does not serve the chain" >&2; exit 1; }

rate() { sed -n 's/^Requests\/sec: *\([0-9.]*\).*/\1/p'; }
p99() { awk '$1 == "99%" { print $2 }'; }
load() {  # url -> wrk output
  wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency "$1"
}

declare -A result
for target in balance chain; do
  path=/api/chain
  [[ $target == balance ]] && path=/api/balance/$address
  out_node=$(load "$node_url$path")
  out_nginx=$(load "$nginx_url$path")
  result[node_$target]=$(rate <<<"$out_node")
  result[nginx_$target]=$(rate <<<"$out_nginx")
  result[node_${target}_p99]=$(p99 <<<"$out_node")
  result[nginx_${target}_p99]=$(p99 <<<"$out_nginx")
  errors=$(grep -E "Non-2xx|Socket errors" <<<"$out_node" || true)
  [[ -n $errors ]] && echo "node $target: $errors"
done

# Mining requests one after another, each searching at six zeros (the tip's
# difficulty, which every block mined here inherits), while the same reads go on.
blocks_before=$(curl -sf "$node_url/api/chain" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))')
(
  while true; do
    curl -s -m 600 -X POST -H 'Content-Type: application/json' \
      -d "{\"address\":\"$address\"}" "$node_url/api/mine" >>"$work/mined.json" || true
    echo >>"$work/mined.json"
  done
) &
mine_pid=$!
sleep 0.5
declare -A mining
for target in balance chain; do
  path=/api/chain
  [[ $target == balance ]] && path=/api/balance/$address
  out=$(load "$node_url$path")
  mining[$target]=$(rate <<<"$out")
  mining[${target}_p99]=$(p99 <<<"$out")
  errors=$(grep -E "Non-2xx|Socket errors" <<<"$out" || true)
  [[ -n $errors ]] && echo "node $target while mining: $errors"
done
kill "$mine_pid" 2>/dev/null || true
mine_pid=""
blocks_after=$(curl -sf "$node_url/api/chain" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))')

echo
echo "VRAX node read load: $connections connections, ${seconds}s per run, $(nproc) cores"
printf '%-34s %14s %14s %8s\n' "" "node req/s" "nginx req/s" "ratio"
for target in balance chain; do
  ratio=$(python3 -c "print('%.2f' % (${result[node_$target]} / ${result[nginx_$target]}))")
  printf '%-34s %14s %14s %8s\n' "GET /api/$target" "${result[node_$target]}" \
    "${result[nginx_$target]}" "$ratio"
done
printf '%-34s %14s %14s\n' "p99 latency balance" "${result[node_balance_p99]}" \
  "${result[nginx_balance_p99]}"
printf '%-34s %14s %14s\n' "p99 latency chain" "${result[node_chain_p99]}" \
  "${result[nginx_chain_p99]}"
echo
echo "While mining requests search at difficulty 000000 one after another" \
  "($((blocks_after - blocks_before)) blocks found meanwhile):"
printf '%-34s %14s %14s\n' "" "req/s" "p99"
for target in balance chain; do
  printf '%-34s %14s %14s\n' "GET /api/$target" "${mining[$target]}" "${mining[${target}_p99]}"
done
