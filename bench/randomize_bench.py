"""Env-steps per second of a vector environment with and without domain randomisation, interleaved.

``PursuerVectorEnv`` (``flee`` evader, ``scaled`` observations) at ``--envs`` copies on
``--threads`` threads, in the default game (one-hour episodes: a reset every 360 steps) and in short
episodes (100 s: a reset every 10 steps, where the draws cost most), each without ``randomize``, with
every range pinned to the default game's value (the same game: the draws' own cost), with
``randomize="default"`` (three scenarios, six ranges) and with all seven ranges (these two change the
game, so their episodes end otherwise and their orbits cost otherwise); and resets of every copy of
the core batch alone, where the draws are made. Every loop runs about
``--seconds`` per repeat; repeats are interleaved and the medians and their ratios to the loop
without randomisation are printed, with the machine's load before and after.

    python bench/randomize_bench.py [--envs N] [--threads T] [--seconds S] [--repeats R]
"""

from __future__ import annotations

import argparse
import statistics
import time
from collections.abc import Callable
from typing import Any

import numpy as np

from _ryn_py import RYNBatch
from ryn.randomization import DEFAULT_RANDOMIZATION, check_randomize, core_randomize
from ryn.vector import PursuerVectorEnv

# The default ranges without the scenarios, and blue's budget too: every value drawn.
ALL_RANGES: dict[str, Any] = {**{k: v for k, v in DEFAULT_RANDOMIZATION.items() if k != "scenarios"},
                              "dv_init_blue": (0.19, 0.21)}
# Every range pinned to the default game's value: the same game, so the difference is the draws' cost.
PINNED: dict[str, Any] = {key: (value, value) for key, value in {
    "dv_init_red": 0.2, "dv_init_blue": 0.2, "dv_max_per_step_red": 0.01, "dv_max_per_step_blue": 0.01,
    "capture_distance": 5.0, "dist_init_offset_min": 1.0, "dist_init_offset_max": 20.0}.items()}
MODES: dict[str, Any] = {"off": None, "pinned": PINNED, "default": "default", "all ranges": ALL_RANGES}
GAMES: dict[str, dict[str, float]] = {"one-hour episodes": {}, "100 s episodes": {"terminal_time": 100.0}}


def loop(n: int, threads: int, settings: dict[str, float], randomize: Any) -> Callable[[float], float]:
    env = PursuerVectorEnv(n, evader="flee", settings=settings, observation="scaled", num_threads=threads,
                           randomize=randomize)
    env.reset(seed=1)
    actions = np.random.default_rng(0).uniform(-1.0, 1.0, (64, n, 3))

    def run(seconds: float) -> float:
        done = 0
        start = time.perf_counter()
        while (elapsed := time.perf_counter() - start) < seconds:
            env.step(actions[done // n % 64])
            done += n
        return done / elapsed

    return run


def reset_loop(n: int, threads: int, randomize: Any) -> Callable[[float], float]:
    """Resets of every copy of a core batch per second: where the draws are made."""
    batch = RYNBatch(n, num_threads=threads, autoreset="disabled",
                     randomize=core_randomize(check_randomize(randomize), {}, None))

    def run(seconds: float) -> float:
        done = 0
        start = time.perf_counter()
        while (elapsed := time.perf_counter() - start) < seconds:
            batch.reset()
            done += n
        return done / elapsed

    return run


def load() -> str:
    with open("/proc/loadavg", encoding="ascii") as f:
        return " ".join(f.read().split()[:3])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--envs", type=int, default=4096)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--seconds", type=float, default=1.0)
    parser.add_argument("--repeats", type=int, default=7)
    args = parser.parse_args()
    loops = {(game, mode): loop(args.envs, args.threads, settings, randomize)
             for game, settings in GAMES.items() for mode, randomize in MODES.items()}
    for mode, randomize in MODES.items():
        loops[("resets alone", mode)] = reset_loop(args.envs, args.threads, randomize)
    print(f"load before: {load()}")
    rates: dict[tuple[str, str], list[float]] = {key: [] for key in loops}
    for _ in range(args.repeats):
        for key, run in loops.items():
            rates[key].append(run(args.seconds))
    print(f"load after: {load()}")
    for game in (*GAMES, "resets alone"):
        base = statistics.median(rates[(game, "off")])
        for mode in MODES:
            median = statistics.median(rates[(game, mode)])
            print(f"{game:18s} {mode:11s} {median / 1e6:7.3f} M per s  x{median / base:.3f}")


if __name__ == "__main__":
    main()
