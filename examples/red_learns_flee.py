"""Red learns from scratch to catch a fleeing blue in the ``balanced`` game, and meets every evader.

Against ``flee`` (blue burns at its cap straight away from red until its 0.2 km/s are gone) the
balanced game is a fuel race that red, 2 % richer, wins only by burning at its cap straight at blue
from the first step and closing with what is left. PPO from scratch in red's LVLH axes never gets
there (no capture in 20M env-steps); this script trains with red's recipe of best responses
(:data:`ryn.exploit.RECIPES`, see :mod:`ryn.exploit`):

* the observation's vectors and the actions in line-of-sight axes (x towards blue): (1, 0, 0) burns
  at the cap at blue, a constant action, and the exploring noise across the line of sight starts 7
  times smaller than along it;
* a reserve of 1e-6 km/s its burns never spend (red running dry loses the game);
* whole episodes per rollout (64 copies x 361 steps), Monte-Carlo returns, the time limit an end;
* with ``--curriculum-start B``, red's budget starts at B km/s in the training games and anneals to
  the balanced game's 0.204 over the first ``--anneal-fraction`` of the budget (``ryn.curriculum``);
  ``--recipe`` takes fields of :class:`ryn.exploit.Recipe` as JSON over red's (``{"ppo": {...}}`` for
  PPO's);

for ``--steps`` env-steps on training seeds (2,000,000 on). ``--evaders A,B,...`` trains against the
mixture of those evaders instead of ``flee`` alone (one drawn per game, with ``--weights``, 1 each
by default; :class:`ryn.mixtures.MixturePolicy`). With ``--prioritize-every N`` the mixture's
weights are re-set every N env-steps from how often red catches each evader then (prioritised
fictitious self-play, :func:`ryn.exploit.prioritized_callback`: ``(1 - capture rate)^--power``, at
least ``--floor``, on 200 games of seeds from 3,000,000 each), so red meets most the evaders it
catches least. Every ``--eval-every`` env-steps the policy (the deterministic
one, as its checkpoint plays) meets its opponent on the held-out seeds 0..999 (1000 episodes, the
league's protocol): the learning curve, for reporting only, nothing is picked by it. At the end the
checkpoint is written (``red_flee.npz`` under ``--out``; ``red_<evaders>.npz`` for a mixture), loaded
back and played against every built-in evader on the same seeds beside ``intercept`` and ``zem``,
with 95 % Wilson intervals and each red's worst case; ``results.json`` holds it all.

    python examples/red_learns_flee.py [--steps 20000000] [--curriculum-start 0.24] [--out out/red_flee]
    python examples/red_learns_flee.py --evaders flee,orbit_raise,cw,sidestep --out out/red_mixture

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
from ryn.exploit import best_response, budget_curriculum, frozen_agent, prioritized_callback, side_recipe
from ryn.league import PairResult, play_pair
from ryn.mixtures import MixturePolicy
from ryn.scenarios import scenario_settings

SCENARIO = "balanced"
#: Seed of the draws of a mixture opponent's members.
MIXTURE_SEED = 7


def parse() -> argparse.Namespace:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--steps", type=int, default=20_000_000, help="training budget, env-steps")
    p.add_argument("--evaders", default="flee", help="evader, or comma-separated evaders of a mixture")
    p.add_argument("--weights", default=None, help="comma-separated weights of the mixture (default: 1 each)")
    p.add_argument("--prioritize-every", type=int, default=0,
                   help="env-steps between re-weightings of the mixture towards red's worst evaders (0: never)")
    p.add_argument("--power", type=float, default=2.0, help="the re-weighting's (1 - capture rate)^power")
    p.add_argument("--floor", type=float, default=0.05, help="the re-weighting's least weight")
    p.add_argument("--curriculum-start", type=float, default=None, help="red's training budget at first, km/s")
    p.add_argument("--anneal-fraction", type=float, default=0.5, help="share of --steps the budget anneals over")
    p.add_argument("--stages", type=int, default=10, help="stages of the budget's annealing")
    p.add_argument("--recipe", default="{}", help="ryn.exploit.Recipe fields as JSON, over red's")
    p.add_argument("--eval-every", type=int, default=1_000_000, help="env-steps between points of the curve")
    p.add_argument("--episodes", type=int, default=1000)
    p.add_argument("--seed", type=int, default=0, help="training seed (TRAIN_SEED + seed)")
    p.add_argument("--envs", type=int, default=None, help="training copies (default: the recipe's)")
    p.add_argument("--out", default="out/red_flee")
    return p.parse_args()


def interval(r: PairResult) -> str:
    lo, hi = r.capture_rate_ci95
    return f"{100 * r.capture_rate:5.1f} [{100 * lo:4.1f}, {100 * hi:4.1f}]"


def opponent(args: argparse.Namespace) -> Any:
    """One evader by name, or the mixture of several (weights 1 each unless given)."""
    names = args.evaders.split(",")
    weights = [float(w) for w in args.weights.split(",")] if args.weights else [1.0] * len(names)
    return names[0] if len(names) == 1 else MixturePolicy(names, weights, "blue", seed=MIXTURE_SEED)


def prioritizer(args: argparse.Namespace, rival: Any, game: dict[str, Any], recipe: Any,
                history: list[dict[str, Any]]) -> Any:
    """The callback that re-weights a mixture opponent, or None."""
    if args.prioritize_every <= 0 or not isinstance(rival, MixturePolicy):
        return None
    return prioritized_callback(rival, "red", game, recipe, args.prioritize_every, power=args.power,
                                floor=args.floor, history=history)


def curve_callback(args: argparse.Namespace, game: dict[str, Any], recipe: Any, curve: list[dict[str, Any]]) -> Any:
    """Plays the policy against its opponent on the held-out seeds every ``--eval-every`` env-steps."""
    state = {"next": args.eval_every, "clock": time.monotonic()}

    def callback(agent: Any, stats: dict[str, Any]) -> None:
        if stats["steps"] < state["next"]:
            return
        state["next"] += args.eval_every
        policy = frozen_agent(agent, "red", game, recipe.dead_zone, "curve", **recipe.actions())
        r = play_pair(policy, opponent(args), args.episodes, 0, game, threads=1)
        point = {"steps": int(stats["steps"]), "capture_rate": r.capture_rate, "ci95": list(r.capture_rate_ci95),
                 "fuel_outs": r.fuel_outs, "train_capture_rate": stats["capture_rate"], "log_std": stats["log_std"],
                 "wall_s": round(time.monotonic() - state["clock"], 1)}
        curve.append(point)
        print(f"{point['steps']:>10,d} steps  {args.evaders} {interval(r)}  training games {stats['capture_rate']:.3f}  "
              f"log_std {stats['log_std']:.2f}  {point['wall_s']:.0f} s", flush=True)

    return callback


def main() -> None:
    args = parse()
    torch.set_num_threads(1)
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    game = scenario_settings(SCENARIO, None)
    schedule = (None if args.curriculum_start is None
                else budget_curriculum(game, args.steps, args.curriculum_start, args.anneal_fraction, args.stages))
    recipe = side_recipe("red", json.loads(args.recipe))
    curve: list[dict[str, Any]] = []
    weights: list[dict[str, Any]] = []
    rival = opponent(args)
    callbacks = [c for c in (prioritizer(args, rival, game, recipe, weights), curve_callback(args, game, recipe, curve))
                 if c is not None]

    def callback(agent: Any, stats: dict[str, Any]) -> None:
        seen = len(weights)
        for c in callbacks:
            c(agent, stats)
        if len(weights) > seen:
            print(f"{stats['steps']:>10,d} steps  captures {weights[-1]['wins']} -> weights {weights[-1]['weights']}",
                  flush=True)

    tick = time.monotonic()
    response = best_response(rival, "red", args.steps, scenario=SCENARIO, seed=args.seed, num_envs=args.envs,
                             recipe=recipe, curriculum=schedule, callback=callback)
    wall = time.monotonic() - tick
    path = save_policy(out / f"red_{args.evaders.replace(',', '_')}.npz", response.policy.layers,
                       response.policy.meta)
    learned = load_policy(path)
    rows = {}
    print(f"\n{response.steps:,d} env-steps in {wall:.0f} s (load {os.getloadavg()}); "
          f"held-out seeds 0..{args.episodes - 1}")
    print(f"{'evader':<12} {'learned':>22} {'intercept':>22} {'zem':>22}")
    for evader in policy_names("evader"):
        results = {name: play_pair(red, evader, args.episodes, 0, game, threads=1)
                   for name, red in (("learned", learned), ("intercept", "intercept"), ("zem", "zem"))}
        rows[evader] = {name: r.to_dict() for name, r in results.items()}
        print(f"{evader:<12} " + " ".join(f"{interval(r):>22}" for r in results.values()))
    worst = {name: min(row[name]["capture_rate"] for row in rows.values()) for name in rows["flee"]}
    print(f"{'worst case':<12} " + " ".join(f"{100 * rate:>22.1f}" for rate in worst.values()))
    record = {"steps": response.steps, "wall_s": round(wall, 1), "train_seconds": round(response.seconds, 1),
              "load": os.getloadavg(), "args": vars(args), "recipe": learned.meta["training"]["recipe"],
              "curve": curve, "reweighting": weights, "table": rows, "worst_case": worst, "checkpoint": str(path)}
    (out / "results.json").write_text(json.dumps(record, indent=1))


if __name__ == "__main__":
    main()
