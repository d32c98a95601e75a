#!/usr/bin/env bash
# A two-node Ray cluster on this machine (loopback only), RLlib self-play and a brief run of the
# population trainer on it, and the cluster stopped afterwards, also when anything fails or the
# script is interrupted.
#
#   examples/ray_cluster_demo.sh [PYTHON] [extra arguments of selfplay_rllib.py]
#
# PYTHON defaults to .venv-train/bin/python (make train-demo's environment); its bin/ must hold
# `ray`. The head node and the worker node get one CPU each, so the two env runners land one per
# node. Each node runs as `ray start --block` in a process group of its own, and the cluster is
# stopped by signalling those two groups: `ray stop` would stop every Ray process on the machine,
# other users' clusters included.
#
# On a real cluster the same steps run on separate machines: `ray start --head --port=PORT` on the
# head, `ray start --address=HEAD_IP:PORT` on every worker, then
# `python examples/selfplay_rllib.py --address auto --env-runners K` on the head (K up to the
# cluster's CPUs), and `ray stop` on every machine at the end.
set -euo pipefail

PYTHON=${1:-.venv-train/bin/python}
shift || true
RAY="$(dirname "$PYTHON")/ray"
PORT=${RAY_DEMO_PORT:-6390}
ADDRESS="127.0.0.1:$PORT"
STORE=$((200 * 1024 * 1024))  # object store per node, bytes
LOGS=$(mktemp -d /tmp/ryn_ray_demo.XXXXXX)
GROUPS_STARTED=()
# Ray's address file and session directories go under the demo's own directory, not /tmp/ray.
export RAY_TMPDIR="$LOGS/ray"
mkdir -p "$RAY_TMPDIR"

stop_cluster() {
    local status=$?
    echo "stopping the cluster (process groups ${GROUPS_STARTED[*]:-none})"
    for group in "${GROUPS_STARTED[@]}"; do kill -TERM -- "-$group" 2>/dev/null || true; done
    for _ in $(seq 20); do
        alive=0
        for group in "${GROUPS_STARTED[@]}"; do kill -0 -- "-$group" 2>/dev/null && alive=1; done
        [ "$alive" = 0 ] && break
        sleep 1
    done
    for group in "${GROUPS_STARTED[@]}"; do kill -KILL -- "-$group" 2>/dev/null || true; done
    echo "node logs: $LOGS"
    exit "$status"
}
trap stop_cluster EXIT
trap 'exit 130' INT TERM

start_node() {  # start_node NAME ARGS...: `ray start --block` in a new process group
    local name=$1
    shift
    setsid "$RAY" start --block --node-ip-address=127.0.0.1 --num-cpus=1 --object-store-memory="$STORE" \
        --disable-usage-stats "$@" >"$LOGS/$name.log" 2>&1 &
    GROUPS_STARTED+=("$!")
}

wait_for_nodes() {  # wait_for_nodes N: until the cluster has N live nodes (at most 120 s)
    for _ in $(seq 120); do
        nodes=$("$PYTHON" - "$ADDRESS" 2>/dev/null <<'PY' || true
import sys, ray
ray.init(address=sys.argv[1], logging_level="ERROR", log_to_driver=False)
print(sum(1 for n in ray.nodes() if n["Alive"]))
PY
)
        [ "${nodes:-0}" -ge "$1" ] && return 0
        sleep 1
    done
    echo "the cluster did not reach $1 nodes; see $LOGS" >&2
    return 1
}

start_node head --head --port="$PORT" --include-dashboard=false
wait_for_nodes 1
start_node worker --address="$ADDRESS"
wait_for_nodes 2
echo "cluster up at $ADDRESS: 2 nodes, 1 CPU each"

"$PYTHON" examples/selfplay_rllib.py --address "$ADDRESS" --env-runners 2 "$@"
# The population trainer on the same cluster: each iteration's two best responses run as tasks,
# one per node (a brief run: one iteration of small responses).
"$(dirname "$PYTHON")/ryn" population --ray-address "$ADDRESS" --iterations 1 --steps 100000 --envs 64 \
    --eval-episodes 50 --league-episodes 50 --out "${POPULATION_OUT:-out/population_cluster}"
