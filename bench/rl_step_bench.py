"""Steps per second of PursuitEvasionEnv.step next to the raw _ryn_py loop, measured in one run.

Both loops play random actions in [-1, 1]^3 (scaled by the default per-step cap for the raw loop) and
start a new episode whenever one ends. The raw loop makes the calls a hand-written training loop
makes: get_observations, act, get_rewards, is_terminal and is_truncated. The environment step adds
the dict handling and the per-agent infos on top.

    python bench/rl_step_bench.py [--steps N] [--repeats R]
"""

from __future__ import annotations

import argparse
import time
from collections.abc import Callable

import numpy as np
from tqdm import tqdm

from _ryn_py import RYNInterface
from ryn import PursuerEnv, PursuitEvasionEnv

AGENTS = ("blue_sat", "red_sat")


def raw_loop(steps: int, actions: np.ndarray) -> float:
    """Seconds for ``steps`` steps of the bare core loop."""
    iface = RYNInterface()
    iface.init()
    caps = np.array([[iface.getFloat("dv_max_per_step_blue")], [iface.getFloat("dv_max_per_step_red")]])
    dv = actions * caps
    start = time.perf_counter()
    for i in range(steps):
        iface.get_observations()
        a = dv[i]
        iface.act(a)
        iface.get_rewards(a)
        if iface.is_terminal() or iface.is_truncated():
            iface.reset()
    return time.perf_counter() - start


def parallel_env_loop(steps: int, actions: np.ndarray) -> float:
    """Seconds for ``steps`` calls of PursuitEvasionEnv.step (resets included)."""
    env = PursuitEvasionEnv()
    env.reset(seed=0)
    action_dicts = [dict(zip(AGENTS, a)) for a in actions]
    start = time.perf_counter()
    for i in range(steps):
        env.step(action_dicts[i])
        if not env.agents:
            env.reset()
    return time.perf_counter() - start


def pursuer_env_loop(steps: int, actions: np.ndarray) -> float:
    """Seconds for ``steps`` calls of PursuerEnv.step with the random evader (resets included)."""
    env = PursuerEnv(evader="random")
    env.reset(seed=0)
    red = actions[:, 1]
    start = time.perf_counter()
    for i in range(steps):
        _, _, terminated, truncated, _ = env.step(red[i])
        if terminated or truncated:
            env.reset()
    return time.perf_counter() - start


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=100_000, help="steps per timed run (default 100000)")
    parser.add_argument("--repeats", type=int, default=5, help="timed runs per loop; the best is kept (default 5)")
    args = parser.parse_args()

    actions = np.random.default_rng(0).uniform(-1.0, 1.0, size=(args.steps, 2, 3))
    loops: dict[str, Callable[[int, np.ndarray], float]] = {
        "raw _ryn_py loop": raw_loop,
        "PursuitEvasionEnv.step": parallel_env_loop,
        "PursuerEnv.step (random evader)": pursuer_env_loop,
    }
    best: dict[str, float] = {}
    with tqdm(total=len(loops) * args.repeats, desc="timing", leave=False) as progress:
        for _ in range(args.repeats):  # interleave the loops so drifts of the machine hit all alike
            for name, loop in loops.items():
                best[name] = min(best.get(name, float("inf")), loop(args.steps, actions))
                progress.update()

    raw_rate = args.steps / best["raw _ryn_py loop"]
    print(f"{args.steps} steps per run, best of {args.repeats} runs, random actions, default settings")
    print(f"{'loop':<34}{'steps/s':>12}{'us/step':>10}{'vs raw':>8}")
    for name, seconds in best.items():
        rate = args.steps / seconds
        print(f"{name:<34}{rate:>12,.0f}{1e6 / rate:>10.2f}{rate / raw_rate:>8.2f}")


if __name__ == "__main__":
    main()
