"""Train a pursuer with ryn's own PPO (ryn.train) on the C++ vector environment; time it to 95 % capture.

Red learns against the random evader on ``--envs`` copies of ``PursuerVectorEnv`` (``"relative"``
observation, training seeds from 1,000,000 on). Every ``--eval-every`` seconds of training time the
deterministic policy (the clipped mean) plays the first episode of 1000 copies seeded 0..999 of the
default game (the held-out seeds); the time spent evaluating is not counted. The script prints the
learning curve and the training time to the first evaluation at ``--target`` capture (95 %),
writes ``results.json``, ``learning_curve.png`` and the checkpoint ``pursuer.npz``
(:mod:`ryn.checkpoint`, loadable without PyTorch), and evaluates the reloaded checkpoint once more.

    python examples/ppo_pursuer.py [--steps N] [--minutes M] [--stop-at-target] [--out DIR]

Choices, as in ``train_pursuer_sb3.py`` (see its docstring): the training reward weights of
``TRAIN_REWARD`` (a miss costs much, fuel a little; the game itself is the default one), an initial
action standard deviation of 0.37 (log-std -1), gamma 0.995. Tuned for time to 95 % on two shared
cores, most important first:

* 256 copies x 32 steps = 8192 samples per update, 4 epochs of 2048-sample minibatches, learning rate
  1e-3 (decaying over ``--steps``): many small updates reach 95 % in about 0.3M steps, against about
  1.4M with 1024 copies, 8192-sample minibatches and 3e-4, which step twice as fast per sample;
* one PyTorch thread and one thread stepping the copies: on cores shared with other processes a
  second thread sometimes stalls whole updates, and at this size it gains little when it does not.

Measured on this project's 2-core machine while other work loaded it (load average 3.8-5.5), seeds
0, 1, 2 interleaved with ``bench/sb3_time_to_capture.py`` (the SB3 example's configuration timed the
same way): 95 % after 6.4, 6.1 and 4.2 s of training (279k, 270k, 262k steps) against 25.1, 24.6
and 31.0 s (459k, 456k, 556k steps) for SB3, 0.24x at the medians. The default 4M steps took 66 s
and reached 99.8 % (998 of 1000: 2 fuel-outs).

Needs the ``rl`` and ``train`` extras of ryn-orbit (``pip install '.[rl,train]'`` in its source tree).
"""

from __future__ import annotations

import argparse
import json
import time
from collections import Counter
from pathlib import Path
from typing import Any, Callable

import numpy as np
import torch

from _ryn_py import RYNInterface
from ryn.checkpoint import load_policy
from ryn.observation import RELATIVE_SIZE
from ryn.train import PPOAgent, PPOConfig, config_record, evaluate_first_episodes, train
from ryn.vector import PursuerVectorEnv

TRAIN_REWARD = {"reward_phase_dist_weight": 0.1, "reward_capture_weight": 50.0, "reward_fuel_weight": -30.0}
TRAIN_SEED = 1_000_000
EVAL_EPISODES = 1000


def evaluate(act: Callable[[np.ndarray], np.ndarray], env: PursuerVectorEnv) -> dict[str, Any]:
    """Capture rate and end reasons of the first episodes of the copies seeded 0..999 (default game)."""
    out = evaluate_first_episodes(env, act, seed=0)
    reasons = Counter(str(r) for r in out["end_reason"])
    return {"capture_rate": float(out["captured"].mean()), "mean_return": float(out["return"].mean()),
            "mean_length": float(out["length"].mean()), "end_reasons": dict(reasons)}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=4_000_000, help="training steps (the learning rate decays to 0 over them)")
    parser.add_argument("--minutes", type=float, default=3.0, help="training time budget (stops earlier if reached)")
    parser.add_argument("--stop-at-target", action="store_true", help="stop at the first evaluation at --target")
    parser.add_argument("--target", type=float, default=0.95)
    parser.add_argument("--eval-every", type=float, default=2.0,
                        help="seconds of training between evaluations (each takes about 0.2 s, not counted)")
    parser.add_argument("--envs", type=int, default=256)
    parser.add_argument("--num-steps", type=int, default=32)
    parser.add_argument("--epochs", type=int, default=4)
    parser.add_argument("--minibatch", type=int, default=2048)
    parser.add_argument("--lr", type=float, default=1e-3)
    parser.add_argument("--log-std", type=float, default=-1.0)
    parser.add_argument("--threads", type=int, default=1, help="PyTorch threads")
    parser.add_argument("--env-threads", type=int, default=1, help="threads stepping the copies (0: the hardware's)")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--log-dir", default=None, help="TensorBoard directory")
    parser.add_argument("--out", type=Path, default=Path("out/ppo_pursuer"))
    args = parser.parse_args()
    args.out.mkdir(parents=True, exist_ok=True)

    config = PPOConfig(num_steps=args.num_steps, update_epochs=args.epochs, minibatch_size=args.minibatch,
                       learning_rate=args.lr, log_std_init=args.log_std, torch_threads=args.threads,
                       log_dir=args.log_dir, progress=False)
    env = PursuerVectorEnv(args.envs, evader="random", observation="relative", settings=TRAIN_REWARD,
                           num_threads=args.env_threads)
    eval_env = PursuerVectorEnv(EVAL_EPISODES, evader="random", observation="relative")
    curve: list[dict[str, Any]] = []
    reached: dict[str, Any] = {}
    next_eval = [args.eval_every]

    def on_update(agent: Any, stats: dict[str, Any]) -> bool:
        if stats["train_seconds"] < next_eval[0]:
            return True
        next_eval[0] = stats["train_seconds"] + args.eval_every
        result = evaluate(agent.unit_actions, eval_env)
        point = {"train_seconds": round(stats["train_seconds"], 2), "steps": stats["total_steps"],
                 "capture_rate": result["capture_rate"], "train_mean_return": stats["mean_return"],
                 "end_reasons": result["end_reasons"]}
        curve.append(point)
        print(f"{point['train_seconds']:7.1f} s {point['steps']:>11,} steps  capture {point['capture_rate']:6.1%}  "
              f"train return {stats['mean_return']:7.1f}  sps {stats['steps_per_second']:,.0f}  "
              f"{result['end_reasons']}", flush=True)
        if not reached and result["capture_rate"] >= args.target:
            reached.update(point)
            return not args.stop_at_target
        return True

    torch.manual_seed(TRAIN_SEED + args.seed)
    agent = PPOAgent(RELATIVE_SIZE, config.hidden, config.log_std_init)
    untrained = evaluate(agent.unit_actions, eval_env)
    curve.append({"train_seconds": 0.0, "steps": 0, "capture_rate": untrained["capture_rate"],
                  "train_mean_return": None, "end_reasons": untrained["end_reasons"]})
    print(f"untrained: capture {untrained['capture_rate']:.1%} {untrained['end_reasons']}")
    start = time.monotonic()
    agent = train(env, config, total_steps=args.steps, minutes=args.minutes, callback=on_update,
                  seed=TRAIN_SEED + args.seed, agent=agent)
    wall = time.monotonic() - start

    cap = RYNInterface().getFloat("dv_max_per_step_red")
    path = agent.save(args.out / "pursuer.npz", side="red", observation="relative",
                      settings={**TRAIN_REWARD, "dv_max_per_step_red": cap},
                      training={"config": config_record(config), "evader": "random", "seed": TRAIN_SEED + args.seed,
                                "num_envs": args.envs})
    final = evaluate(load_policy(path).act, eval_env)

    print(f"trained {agent.steps_trained:,} steps in {agent.train_seconds:.1f} s of training "
          f"({wall:.1f} s with evaluations)")
    if reached:
        print(f"time to {args.target:.0%} capture on seeds 0..{EVAL_EPISODES - 1}: {reached['train_seconds']:.1f} s "
              f"({reached['steps']:,} steps)")
    else:
        print(f"{args.target:.0%} capture not reached")
    print(f"checkpoint {path}: capture {final['capture_rate']:.1%} {final['end_reasons']}")
    results = {"time_to_target_s": reached.get("train_seconds"), "steps_to_target": reached.get("steps"),
               "target": args.target, "train_seconds": agent.train_seconds, "steps": agent.steps_trained,
               "final": final, "curve": curve, "config": config_record(config), "num_envs": args.envs,
               "train_reward": TRAIN_REWARD}
    (args.out / "results.json").write_text(json.dumps(results, indent=2))
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return
    if curve:
        fig, ax = plt.subplots(figsize=(7, 4))
        ax.plot([p["train_seconds"] for p in curve], [p["capture_rate"] for p in curve], marker="o")
        ax.axhline(args.target, color="grey", linestyle=":")
        ax.set_xlabel("training time (s)")
        ax.set_ylabel(f"capture rate, seeds 0..{EVAL_EPISODES - 1}")
        ax.set_ylim(0, 1)
        ax.set_title("ryn.train PPO pursuer vs random evader")
        fig.tight_layout()
        fig.savefig(args.out / "learning_curve.png", dpi=100)
    print(f"wrote {args.out / 'results.json'}, {args.out / 'learning_curve.png'}")


if __name__ == "__main__":
    main()
