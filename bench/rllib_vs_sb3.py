"""End-to-end training throughput of the RLlib self-play example against the SB3 example.

Runs, in turn and repeated (interleaved, so that the machine's load falls on all alike), the two
examples as they ship, each in a subprocess of the training environment's Python:

* ``examples/train_pursuer_sb3.py --timesteps N`` (env-steps/s = its trained steps over its training
  seconds, from its ``results.json``);
* ``examples/selfplay_rllib.py --iterations I --env-runners K`` for each K given (its own "env-steps/s
  end to end" line: sampling and learning, without Ray's start-up).

One self-play env-step moves both agents and trains both modules, one SB3 step one agent, so the
ratios are given per env-step and per agent-step. Prints medians per configuration and the load.

    .venv-train/bin/python bench/rllib_vs_sb3.py [--rounds 3] [--runners 1,2]
"""

from __future__ import annotations

import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
END_TO_END = re.compile(r"(\d+) env-steps in ([\d.]+) s: (\d+) env-steps/s end to end")


def sb3_rate(timesteps: int, out: Path) -> float:
    subprocess.run([sys.executable, str(ROOT / "examples" / "train_pursuer_sb3.py"), "--timesteps", str(timesteps),
                    "--minutes", "30", "--out", str(out)], check=True, capture_output=True, text=True)
    training = json.loads((out / "results.json").read_text())["training"]
    return float(training["timesteps"]) / float(training["seconds"])


def rllib_rate(iterations: int, runners: int, out: Path) -> float:
    done = subprocess.run([sys.executable, str(ROOT / "examples" / "selfplay_rllib.py"), "--iterations", str(iterations),
                           "--env-runners", str(runners), "--out", str(out)], check=True, capture_output=True, text=True)
    match = END_TO_END.search(done.stdout)
    if match is None:
        raise RuntimeError(f"no end-to-end line in the RLlib example's output:\n{done.stdout[-2000:]}")
    return float(match.group(3))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--runners", default="1,2", help="env runner counts of the RLlib example")
    parser.add_argument("--sb3-timesteps", type=int, default=400_000)
    parser.add_argument("--rllib-iterations", type=int, default=25)
    args = parser.parse_args()
    runners = [int(r) for r in args.runners.split(",")]
    rates: dict[str, list[float]] = {"sb3": [], **{f"rllib x{k}": [] for k in runners}}
    loads = [os.getloadavg()[0]]
    with tempfile.TemporaryDirectory() as tmp:
        for r in range(args.rounds):
            rates["sb3"].append(sb3_rate(args.sb3_timesteps, Path(tmp) / f"sb3_{r}"))
            for k in runners:
                rates[f"rllib x{k}"].append(rllib_rate(args.rllib_iterations, k, Path(tmp) / f"rllib_{r}_{k}"))
            loads.append(os.getloadavg()[0])
            print(f"round {r + 1}: " + ", ".join(f"{name} {values[-1]:,.0f}/s" for name, values in rates.items()), flush=True)
    sb3 = statistics.median(rates["sb3"])
    print(f"load average (1 min) during the runs: {min(loads):.2f}-{max(loads):.2f} on {os.cpu_count()} cores")
    print("| configuration | env-steps/s (median) | x SB3 per env-step | x SB3 per agent-step |")
    print("|---|---|---|---|")
    for name, values in rates.items():
        med = statistics.median(values)
        agents = 1 if name == "sb3" else 2
        print(f"| {name} | {med:,.0f} | {med / sb3:.2f} | {agents * med / sb3:.2f} |")


if __name__ == "__main__":
    main()
