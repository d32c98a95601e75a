"""Does a pursuer trained under noisy sensing and randomised games hold up when it senses badly?

Two reds learn from scratch with red's recipe of best responses (:data:`ryn.exploit.RECIPES`) against
``--evader`` (``flee`` by default) for ``--steps`` env-steps each, on training seeds:

* ``exact``: in the ``balanced`` game with exact states, as every other example trains;
* ``robust``: under the sensing of :data:`NOISY` (range, angle and range-rate errors and a delay of
  a few steps) and over the default randomised games (:data:`ryn.randomization.DEFAULT_RANDOMIZATION`:
  budgets, caps, capture distance, separations and scenarios drawn per episode).

Each is then played on the held-out seeds 0..999 (1000 episodes per pair, 95 % Wilson intervals) in
``balanced`` against every built-in evader with exact states, under the default sensing (noise at
its documented sigmas) and under :data:`NOISY` (:data:`CONDITIONS`), beside ``intercept`` and ``zem``
(which plan under the same sensing). A loss is the exact capture rate minus a sensed one, in points. ``results.json`` under ``--out`` holds the table; the figures of
a run are on the documentation's sensing page.

    python examples/robust_pursuer.py [--steps 6000000] [--evader flee] [--out out/robust_pursuer]

Needs the ``rl`` and ``train`` extras of ryn-orbit (``pip install '.[rl,train]'`` in its source tree).
"""

from __future__ import annotations

import argparse
import json
import os
import time
from pathlib import Path
from typing import Any

import torch

from _ryn_py import policy_names
from ryn.checkpoint import load_policy, save_policy
from ryn.exploit import best_response
from ryn.league import PairResult, play_pair
from ryn.scenarios import scenario_settings

SCENARIO = "balanced"
#: The sensing both reds are evaluated under (and the robust one trains under): 0.5 km in range,
#: 20 mrad in angle, 5 m/s in range rate (ten to twenty times the defaults) and 3 steps (30 s) of delay.
NOISY = {"noise": True, "range_sigma_km": 0.5, "angle_sigma_rad": 0.02, "range_rate_sigma_kms": 5e-3,
         "delay_steps": 3}
TRAININGS: dict[str, dict[str, Any]] = {"exact": {}, "robust": {"sensing": NOISY, "randomize": "default"}}
#: The sensing of each evaluation.
CONDITIONS: dict[str, dict[str, Any] | None] = {"exact": None, "default": {"noise": True}, "heavy": NOISY}


def parse() -> argparse.Namespace:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--steps", type=int, default=6_000_000, help="training budget of each red, env-steps")
    p.add_argument("--evader", default="flee", help="the evader both reds train against")
    p.add_argument("--episodes", type=int, default=1000)
    p.add_argument("--seed", type=int, default=0, help="training seed (TRAIN_SEED + seed)")
    p.add_argument("--out", default="out/robust_pursuer")
    return p.parse_args()


def interval(r: PairResult) -> str:
    lo, hi = r.capture_rate_ci95
    return f"{100 * r.capture_rate:5.1f} [{100 * lo:4.1f}, {100 * hi:4.1f}]"


def train(args: argparse.Namespace, out: Path) -> dict[str, Any]:
    """Both reds, saved and loaded back as their checkpoints play."""
    reds: dict[str, Any] = {}
    for name, options in TRAININGS.items():
        tick = time.monotonic()
        response = best_response(args.evader, "red", args.steps, scenario=SCENARIO, seed=args.seed,
                                 env_options=options)
        path = save_policy(out / f"red_{name}.npz", response.policy.layers, response.policy.meta)
        reds[name] = load_policy(path)
        print(f"{name}: {response.steps:,d} env-steps in {time.monotonic() - tick:.0f} s "
              f"(load {os.getloadavg()[0]:.1f})", flush=True)
    return reds


def main() -> None:
    args = parse()
    torch.set_num_threads(1)
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    game = scenario_settings(SCENARIO, None)
    reds: dict[str, Any] = {**train(args, out), "intercept": "intercept", "zem": "zem"}
    table: dict[str, dict[str, Any]] = {}
    print(f"\nheld-out seeds 0..{args.episodes - 1}, {SCENARIO}; capture % " + " / ".join(CONDITIONS))
    for evader in policy_names("evader"):
        row = {}
        for name, red in reds.items():
            played = {label: play_pair(red, evader, args.episodes, 0, game, threads=1, sensing=sensing,
                                       names=(name, evader)) for label, sensing in CONDITIONS.items()}
            exact = played["exact"].capture_rate
            row[name] = {**{label: r.to_dict() for label, r in played.items()},
                         "loss_points": {label: round(100 * (exact - r.capture_rate), 1)
                                         for label, r in played.items() if label != "exact"}}
            print(f"{evader:<12} {name:<10} " + " / ".join(interval(r) for r in played.values()), flush=True)
        table[evader] = row
    record = {"args": vars(args), "conditions": CONDITIONS, "trainings": TRAININGS, "load": os.getloadavg(),
              "table": table}
    (out / "results.json").write_text(json.dumps(record, indent=1))


if __name__ == "__main__":
    main()
