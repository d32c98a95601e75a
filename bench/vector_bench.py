"""Environment-steps per second of the ways to step many pursuit games, measured interleaved in one run.

Loops (random actions, default settings, episodes restart as each API does it):

* raw ``_ryn_py`` loop: one ``RYNInterface``, ``act`` + ``get_observations`` + ``get_rewards`` + flags;
* ``PursuerEnv.step`` and ``PursuitEvasionEnv.step`` (single environments);
* Gymnasium ``SyncVectorEnv`` of 64 ``PursuerEnv``;
* ``PursuerVectorEnv`` (C++ batch) at N = 256 and 4096 with 1 and 2 threads, and the core batch
  it wraps (``RYNBatch.step_unit``) at N = 4096 with 2 threads;
* the same at N = 4096, 2 threads, with the learnable observations (``relative``, ``scaled``) and
  with the scripted evaders ``random``, ``flee`` and ``cw``, all computed in C++;
* the league (every built-in pursuer against every built-in evader, 2 threads), as live env-steps
  per second.

The ratios that the targets name are printed at the end.

Each loop runs for about ``--seconds`` per repeat; repeats are interleaved (every loop once, then
again) and the median of the repeats is reported with its ratio to the raw loop. The machine's load
(``/proc/loadavg``) is printed before and after: compare ratios, not absolute figures, on a shared
machine.

    python bench/vector_bench.py [--seconds S] [--repeats R]
"""

from __future__ import annotations

import argparse
import statistics
import time
from collections.abc import Callable

import numpy as np
from gymnasium.vector import SyncVectorEnv

from _ryn_py import RYNInterface
from ryn import PursuerEnv, PursuitEvasionEnv
from ryn.league import play
from ryn.vector import PursuerVectorEnv

Loop = Callable[[float], float]  # runs for about `seconds`, returns env-steps per second


def timed(step: Callable[[], int], seconds: float) -> float:
    """Call ``step`` (which returns the env-steps it made) until ``seconds`` have passed."""
    done = 0
    start = time.perf_counter()
    while (elapsed := time.perf_counter() - start) < seconds:
        for _ in range(16):
            done += step()
    return done / elapsed


def raw_loop() -> Loop:
    iface = RYNInterface()
    iface.init()
    caps = np.array([[iface.getFloat("dv_max_per_step_blue")], [iface.getFloat("dv_max_per_step_red")]])
    actions = np.random.default_rng(0).uniform(-1, 1, (1024, 2, 3)) * caps
    k = 0

    def step() -> int:
        nonlocal k
        a = actions[k % 1024]
        k += 1
        iface.get_observations()
        iface.act(a)
        iface.get_rewards(a)
        if iface.is_terminal() or iface.is_truncated():
            iface.reset()
        return 1

    return lambda s: timed(step, s)


def pursuer_env(evader: str = "passive") -> Loop:
    env = PursuerEnv(evader=evader)
    env.reset(seed=0)
    actions = np.random.default_rng(0).uniform(-1, 1, (1024, 3)).astype(np.float32)
    k = 0

    def step() -> int:
        nonlocal k
        _, _, term, trunc, _ = env.step(actions[k % 1024])
        k += 1
        if term or trunc:
            env.reset()
        return 1

    return lambda s: timed(step, s)


def parallel_env() -> Loop:
    env = PursuitEvasionEnv()
    env.reset(seed=0)
    rng = np.random.default_rng(0)
    actions = [{"blue_sat": a[0], "red_sat": a[1]} for a in rng.uniform(-1, 1, (1024, 2, 3)).astype(np.float32)]
    k = 0

    def step() -> int:
        nonlocal k
        _, _, term, trunc, _ = env.step(actions[k % 1024])
        k += 1
        if term["red_sat"] or trunc["red_sat"]:
            env.reset()
        return 1

    return lambda s: timed(step, s)


def batched(step_batch: Callable[[np.ndarray], object], n: int, batches: int) -> Loop:
    """``step_batch`` called with one of ``batches`` arrays of (n, 3) random actions in turn."""
    actions = np.random.default_rng(0).uniform(-1, 1, (batches, n, 3)).astype(np.float32)
    k = 0

    def step() -> int:
        nonlocal k
        step_batch(actions[k % batches])
        k += 1
        return n

    return lambda s: timed(step, s)


def sync_vector(n: int) -> Loop:
    env = SyncVectorEnv([lambda: PursuerEnv(evader="passive") for _ in range(n)])
    env.reset(seed=0)
    return batched(env.step, n, 16)


def cpp_vector(n: int, threads: int, evader: str = "passive", observation: str = "raw") -> Loop:
    env = PursuerVectorEnv(n, evader=evader, num_threads=threads, observation=observation)  # type: ignore[arg-type]
    env.reset(seed=0)
    return batched(env.step, n, 4)


def league(episodes: int, threads: int) -> Loop:
    """The whole league once per repeat (its own length), as live env-steps per second."""

    def run(_: float) -> float:
        result = play(episodes=episodes, threads=threads)
        return result.steps / result.wall_time_s

    return run


def cpp_batch(n: int, threads: int) -> Loop:
    """The core batch alone (``RYNBatch.step_unit``), without the Gymnasium wrapper's infos."""
    env = PursuerVectorEnv(n, evader="passive", num_threads=threads)
    env.reset(seed=0)
    return batched(env.batch.step_unit, n, 4)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=1.0, help="time per loop per repeat")
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()

    loops: dict[str, Loop] = {
        "raw _ryn_py loop": raw_loop(),
        "PursuerEnv.step": pursuer_env(),
        "PursuitEvasionEnv.step": parallel_env(),
        "SyncVectorEnv, 64 PursuerEnv": sync_vector(64),
        "PursuerVectorEnv N=256, 1 thread": cpp_vector(256, 1),
        "PursuerVectorEnv N=256, 2 threads": cpp_vector(256, 2),
        "PursuerVectorEnv N=4096, 1 thread": cpp_vector(4096, 1),
        "PursuerVectorEnv N=4096, 2 threads": cpp_vector(4096, 2),
        "RYNBatch.step_unit N=4096, 2 threads": cpp_batch(4096, 2),
        "PursuerEnv.step, random evader": pursuer_env("random"),
        "PursuerVectorEnv 4096/2, relative": cpp_vector(4096, 2, observation="relative"),
        "PursuerVectorEnv 4096/2, scaled": cpp_vector(4096, 2, observation="scaled"),
        "PursuerVectorEnv 4096/2, flee": cpp_vector(4096, 2, evader="flee"),
        "PursuerVectorEnv 4096/2, cw": cpp_vector(4096, 2, evader="cw"),
        "league, 2 threads": league(512, 2),
    }
    print("load before:", open("/proc/loadavg").read().strip())
    rates: dict[str, list[float]] = {name: [] for name in loops}
    for _ in range(args.repeats):
        for name, loop in loops.items():
            rates[name].append(loop(args.seconds))
    print("load after: ", open("/proc/loadavg").read().strip())

    median = {name: statistics.median(r) for name, r in rates.items()}
    raw = median["raw _ryn_py loop"]
    sync = median["SyncVectorEnv, 64 PursuerEnv"]
    print(f"{'loop':<38}{'env-steps/s':>14}{'us/env-step':>13}{'x raw':>8}{'x sync64':>10}")
    for name, rate in median.items():
        print(f"{name:<38}{rate:>14,.0f}{1e6 / rate:>13.3f}{rate / raw:>8.2f}{rate / sync:>10.1f}")

    base = median["PursuerVectorEnv N=4096, 2 threads"]
    print("\nratios (target):")
    for name, against, target in [
        ("PursuerVectorEnv 4096/2, relative", base, ">= 0.85"),
        ("PursuerVectorEnv 4096/2, scaled", base, ">= 0.85"),
        ("PursuerEnv.step, random evader", median["PursuerEnv.step"], ">= 0.85"),
        ("PursuerVectorEnv 4096/2, flee", base, ">= 0.5"),
        ("PursuerVectorEnv 4096/2, cw", base, ">= 0.25"),
        ("league, 2 threads", base, ">= 0.3"),
    ]:
        print(f"  {name:<36}{median[name] / against:>6.2f}  ({target})")


if __name__ == "__main__":
    main()
