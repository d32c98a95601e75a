"""Memory per copy of the C++ batch: resident set size before and after building and resetting it.

Measures, each in a fresh process, the growth of the resident set size (``VmRSS`` of
``/proc/self/status``, Linux) per copy for N copies (default 200,000, default settings, one thread):

* ``batch``: ``_ryn_py.RYNBatch(N)``, then ``reset()`` of every copy, then one step;
* ``vector``: ``ryn.vector.PursuerVectorEnv(N)``, then ``reset(seed=0)`` (which rebuilds the batch
  with the new seed), then a plain ``reset()`` and one step.

The resident size counts the pages actually touched, so it is what the copies cost in RAM, including
what the allocator keeps after a free; page-granular allocation makes small N noisy, so use N in
the hundreds of thousands.

    python bench/batch_memory.py [--num-envs N]
"""

from __future__ import annotations

import argparse
import subprocess
import sys

import numpy as np


def rss_bytes() -> int:
    with open("/proc/self/status", encoding="ascii") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmRSS in /proc/self/status")


def measure(what: str, n: int) -> list[tuple[str, float]]:
    """(stage, bytes per copy since the start) after each stage of ``what``."""
    from _ryn_py import RYNBatch
    from ryn.vector import PursuerVectorEnv

    before = rss_bytes()
    stages: list[tuple[str, float]] = []

    def mark(stage: str) -> None:
        stages.append((stage, (rss_bytes() - before) / n))

    if what == "batch":
        batch = RYNBatch(n, num_threads=1)
        mark("built")
        batch.reset()
        mark("reset")
        batch.step(np.zeros((n, 2, 3)))
        mark("stepped")
    else:
        env = PursuerVectorEnv(n, num_threads=1)
        mark("built")
        env.reset(seed=0)
        mark("reset(seed=0)")
        env.reset()
        env.step(np.zeros((n, 3)))
        mark("reset() and stepped")
    return stages


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--num-envs", type=int, default=200_000)
    parser.add_argument("--only", choices=["batch", "vector"], help=argparse.SUPPRESS)  # one measurement, in this process
    args = parser.parse_args()
    if args.only:
        print(", ".join(f"{stage} {per_copy:,.0f}" for stage, per_copy in measure(args.only, args.num_envs)))
        return
    print(f"N = {args.num_envs:,}: resident memory growth per copy (bytes), each line a fresh process")
    for what in ("batch", "vector"):
        out = subprocess.run([sys.executable, __file__, "--num-envs", str(args.num_envs), "--only", what],
                             capture_output=True, text=True, check=True).stdout.strip()
        print(f"  {what:7s} {out}")


if __name__ == "__main__":
    main()
