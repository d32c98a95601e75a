"""End-to-end training throughput of the RLlib self-play example against the SB3 example.

Runs, in turn and repeated (interleaved, so that the machine's load falls on all alike), the two
examples as they ship, each in a subprocess of the training environment's Python:

* ``examples/train_pursuer_sb3.py --timesteps N`` (env-steps/s = its trained steps over its training
  seconds, from its ``results.json``);
* ``examples/selfplay_rllib.py --iterations I --env-runners K`` for each K given (its own "env-steps/s
  end to end" line: sampling and learning, without Ray's start-up), in two modes:
  ``--side red --scenario default --observation relative``, the SB3 example's task (the pursuer
  alone against the random evader, default game, same PPO settings), and self-play (both sides
  learn, ``balanced``).

One self-play env-step moves both agents and trains both modules, one SB3 step one agent, so the
ratios are given per env-step and per agent-step. ``--connectors ryn,rllib`` also runs the RLlib
example with RLlib's default learner pipeline (``--learner-connector rllib``). Prints medians per
configuration and the load.

    .venv-train/bin/python bench/rllib_vs_sb3.py [--rounds 3] [--runners 0,1,2] [--connectors ryn,rllib]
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


#: RLlib modes: name -> (the example's extra arguments, agents that learn per env-step).
MODES: dict[str, tuple[list[str], int]] = {
    "red": (["--side", "red", "--scenario", "default", "--observation", "relative"], 1),
    "self-play": (["--side", "both"], 2),
}


def rllib_rate(iterations: int, runners: int, mode: str, out: Path, connector: str = "ryn") -> float:
    done = subprocess.run([sys.executable, str(ROOT / "examples" / "selfplay_rllib.py"), "--iterations", str(iterations),
                           "--env-runners", str(runners), *MODES[mode][0], "--learner-connector", connector,
                           "--out", str(out)],
                          check=True, capture_output=True, text=True)
    match = END_TO_END.search(done.stdout)
    if match is None:
        raise RuntimeError(f"no end-to-end line in the RLlib example's output:\n{done.stdout[-2000:]}")
    return float(match.group(3))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--runners", default="0,1,2", help="env runner counts of the RLlib example (0: sampling on the driver)")
    parser.add_argument("--modes", default=",".join(MODES), help=f"RLlib modes among {', '.join(MODES)}")
    parser.add_argument("--sb3-timesteps", type=int, default=400_000)
    parser.add_argument("--rllib-iterations", type=int, default=25)
    parser.add_argument("--connectors", default="ryn", help="learner pipelines of the RLlib example among ryn, rllib")
    args = parser.parse_args()
    runners = [int(r) for r in args.runners.split(",")]
    configs = [(mode, k, c) for mode in args.modes.split(",") for k in runners for c in args.connectors.split(",")]

    def label(mode: str, k: int, connector: str) -> str:
        return f"rllib {mode} x{k}" + ("" if connector == "ryn" else f" ({connector} pipeline)")

    rates: dict[str, list[float]] = {"sb3": [], **{label(*c): [] for c in configs}}
    agents = {"sb3": 1, **{label(*c): MODES[c[0]][1] for c in configs}}
    loads = [os.getloadavg()[0]]
    with tempfile.TemporaryDirectory() as tmp:
        for r in range(args.rounds):
            rates["sb3"].append(sb3_rate(args.sb3_timesteps, Path(tmp) / f"sb3_{r}"))
            for mode, k, connector in configs:
                rates[label(mode, k, connector)].append(
                    rllib_rate(args.rllib_iterations, k, mode, Path(tmp) / f"rllib_{r}_{mode}_{k}_{connector}", connector))
            loads.append(os.getloadavg()[0])
            print(f"round {r + 1}: " + ", ".join(f"{name} {values[-1]:,.0f}/s" for name, values in rates.items()), flush=True)
    sb3 = statistics.median(rates["sb3"])
    print(f"load average (1 min) during the runs: {min(loads):.2f}-{max(loads):.2f} on {os.cpu_count()} cores")
    print("| configuration | env-steps/s (median) | x SB3 per env-step | x SB3 per agent-step |")
    print("|---|---|---|---|")
    for name, values in rates.items():
        med = statistics.median(values)
        print(f"| {name} | {med:,.0f} | {med / sb3:.2f} | {agents[name] * med / sb3:.2f} |")


if __name__ == "__main__":
    main()
