"""Time per step of the self-play trainer's environment: red's copies against the scripted evaders,
steering the ``intercept`` base (``MixtureVectorEnv``), with and without the flight model.

Each measurement runs in a child process of this Python with ``PYTHONPATH`` set to a source tree's
``python/`` folder, so two versions of the package (say a checkout of an older commit, made with
``git worktree add /tmp/old REV``) can be compared on one machine: the trees are measured in turn,
interleaved over the rounds, and the medians printed with the load. The compiled module is the
installed one for every tree.

    python bench/mixture_step_bench.py [--trees new=python,old=/tmp/old/python] [--rounds 5]
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
#: Red's copies per scripted evader (512 in all), as the trainer shares them out early on.
COUNTS = {"passive": 32, "random": 32, "flee": 128, "orbit_raise": 128, "cw": 128, "evade": 64}
WEIGHTS = [0.16, 0.17, 0.23]  # a flight model as make selfplay learned it


def measure(steps: int, flight: bool) -> float:
    """Median microseconds per step over ``steps`` steps after a warm-up (zero corrections)."""
    import numpy as np

    from ryn.selfplay import MixtureVectorEnv

    extra = {"base_flight": WEIGHTS} if flight else {}
    env = MixtureVectorEnv.build("red", {e: e for e in COUNTS}, COUNTS, base="intercept", base_scale=0.1, **extra)
    env.reset(seed=1_000_000)
    actions = np.zeros((env.num_envs, 3), np.float32)
    for _ in range(20):
        env.step(actions)
    times = []
    for _ in range(steps):
        start = time.perf_counter()
        env.step(actions)
        times.append(time.perf_counter() - start)
    return 1e6 * statistics.median(times)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--trees", default=f"this={ROOT / 'python'}", help="label=path/to/python,... to compare")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--steps", type=int, default=200)
    parser.add_argument("--child", choices=("base", "flight"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(measure(args.steps, args.child == "flight")))
        return
    trees = dict(item.split("=", 1) for item in args.trees.split(","))
    results: dict[str, list[float]] = {}
    loads = [os.getloadavg()[0]]
    for r in range(args.rounds):
        for label, path in trees.items():
            for mode in ("base", "flight"):
                env = {**os.environ, "PYTHONPATH": path, "OPENBLAS_NUM_THREADS": "1"}
                done = subprocess.run([sys.executable, __file__, "--child", mode, "--steps", str(args.steps)],
                                      env=env, capture_output=True, text=True)
                if done.returncode != 0:  # an older tree without the flight model
                    continue
                results.setdefault(f"{label} {mode}", []).append(json.loads(done.stdout))
        loads.append(os.getloadavg()[0])
        print(f"round {r + 1}: " + ", ".join(f"{k} {v[-1]:.0f} us" for k, v in results.items()), flush=True)
    print(f"load average (1 min): {min(loads):.2f}-{max(loads):.2f} on {os.cpu_count()} cores")
    first = statistics.median(next(iter(results.values())))
    print("| configuration | us per step (median) | x the first |")
    print("|---|---|---|")
    for name, values in results.items():
        med = statistics.median(values)
        print(f"| {name} | {med:,.0f} | {med / first:.2f} |")


if __name__ == "__main__":
    main()
