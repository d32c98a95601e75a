"""Train a pursuer with PPO (Stable-Baselines3) on the C++ vector environment, then evaluate it.

Red learns against the random evader on 64 copies stepped in C++ (``ryn.sb3.make_sb3_vec_env``)
with the ``"relative"`` observation. The trained policy, the baseline Hill pursuer and a random
policy then play the same 100 fixed seeds of ``PursuerEnv`` against the random evader, on the
default game; the script prints capture rate, mean return, mean delta-v used and how the episodes
ended (captured, fuel out, time limit) for each, and writes a learning curve.

    python examples/train_pursuer_sb3.py [--timesteps N] [--minutes M] [--out DIR]

With the defaults (8M steps, about 4 minutes on two free cores) the trained pursuer captures 99-100 %
of the evaluation episodes; one minute (about 2M steps) already gives 98-99 %.

Choices that matter, most important first:

* Initial action noise (``log_std_init=-1``). With SB3's default unit standard deviation the
  clipped Gaussian requests close to the full 0.01 km/s every step, so early episodes end by fuel-out
  after about 20 steps and the policy learns mostly from running dry. A standard deviation of 0.37
  leaves room to explore without emptying the tank.
* The training reward (``TRAIN_REWARD``, reward weights only: the game itself is the default one, in
  training and evaluation). The default reward pays -1 per step at 10 km and only +10 for a capture,
  and a fuel-out ends the episode at no cost, so missing after a fast pass and running dry costs
  little; policies trained on it plateau at 85-96 % capture, all misses fuel-outs. A heavier fuel
  term alone hardly helps; what does is making a miss expensive: the distance term at 0.1 and the
  capture at 50. The fuel term at -30 per km/s (the whole 0.2 km/s budget costs 6) then trims the
  delta-v used (about 0.117 km/s against 0.127 without it; the Hill pursuer uses 0.065).
* 64 copies with 128 steps each per update: the same 8192 samples per update as 16 x 512, at twice
  the steps per second (the per-call Python overhead is shared by more copies).
* A linear learning-rate decay over ``--timesteps``: the last evaluations vary less from run to run.

Needs the ``rl`` and ``sb3`` extras of ryn-orbit (``pip install '.[rl,sb3]'`` in its source tree).
"""

from __future__ import annotations

import argparse
import json
import time
from collections import Counter
from pathlib import Path
from typing import Any, Callable

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt
import numpy as np
import torch
from stable_baselines3 import PPO
from stable_baselines3.common.callbacks import BaseCallback
from stable_baselines3.common.vec_env import VecMonitor

from ryn import PursuerEnv
from ryn.policies import HillPursuer
from ryn.sb3 import make_sb3_vec_env

EVAL_SEEDS = range(10_000, 10_100)
END_REASONS = ("captured", "fuel_out", "time_limit")
# Training reward weights (see the module docstring); every other setting keeps its default.
TRAIN_REWARD = {"reward_phase_dist_weight": 0.1, "reward_capture_weight": 50.0, "reward_fuel_weight": -30.0}


class Progress(BaseCallback):
    """Learning curve (timesteps, mean return, capture rate of the last 100 episodes) and a time budget."""

    def __init__(self, minutes: float) -> None:
        super().__init__()
        self.deadline = time.monotonic() + 60.0 * minutes
        self.curve: list[tuple[int, float, float]] = []
        self.successes: list[bool] = []

    def _on_step(self) -> bool:
        for info in self.locals["infos"]:
            if "is_success" in info:
                self.successes.append(info["is_success"])
        if self.n_calls % 50 == 0 and self.model.ep_info_buffer:
            returns = [ep["r"] for ep in self.model.ep_info_buffer]
            rate = float(np.mean(self.successes[-100:])) if self.successes else 0.0
            self.curve.append((self.num_timesteps, float(np.mean(returns)), rate))
        return time.monotonic() < self.deadline


def evaluate(act: Callable[[PursuerEnv, np.ndarray], np.ndarray], observation: str) -> dict[str, Any]:
    """Capture rate, mean return, mean red delta-v used and end reasons over the fixed seeds (default game)."""
    ends: Counter[str] = Counter()
    returns, dv_used = [], []
    for seed in EVAL_SEEDS:
        env = PursuerEnv(evader="random", observation=observation)  # type: ignore[arg-type]
        obs, info = env.reset(seed=seed)
        env.action_space.seed(seed)  # the random policy plays the same actions every run
        budget = info["dv_remain"]
        total, done = 0.0, False
        while not done:
            obs, reward, terminated, truncated, info = env.step(act(env, obs))
            total += reward
            done = terminated or truncated
        ends[info["end_reason"]] += 1
        returns.append(total)
        dv_used.append(budget - info["dv_remain"])
    return {"capture_rate": ends["captured"] / len(EVAL_SEEDS), "mean_return": float(np.mean(returns)),
            "mean_dv_used_kms": float(np.mean(dv_used)), "end_reasons": {k: ends[k] for k in END_REASONS}}


def hill_action(env: PursuerEnv, _obs: np.ndarray) -> np.ndarray:
    """The baseline pursuer's request from both satellites' raw observations, in the action's units."""
    iface = env.interface
    time_left = iface.getFloat("terminal_time") - iface.get_current_time()
    return HillPursuer()(iface.get_observations(), time_left) / iface.getFloat("dv_max_per_step_red")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--timesteps", type=int, default=8_000_000,
                        help="training steps (the learning rate decays to 0 over them)")
    parser.add_argument("--minutes", type=float, default=8.0, help="training time budget (stops earlier if reached)")
    parser.add_argument("--envs", type=int, default=64)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--out", type=Path, default=Path("out/train_sb3"))
    args = parser.parse_args()
    args.out.mkdir(parents=True, exist_ok=True)
    # A 64x64 network gains nothing from a second thread, and on shared cores the pool costs time
    # (about 10 % fewer steps per minute with two threads on a two-core machine).
    torch.set_num_threads(1)

    venv = VecMonitor(make_sb3_vec_env(args.envs, evader="random", observation="relative", settings=TRAIN_REWARD))
    venv.seed(args.seed)
    model = PPO("MlpPolicy", venv, n_steps=max(1, 8192 // args.envs), batch_size=2048, n_epochs=5,
                learning_rate=lambda remaining: 3e-4 * remaining, gamma=0.995, gae_lambda=0.95, ent_coef=0.0,
                policy_kwargs={"log_std_init": -1.0}, seed=args.seed, verbose=0, device="cpu")
    progress = Progress(args.minutes)
    start = time.monotonic()
    model.learn(total_timesteps=args.timesteps, callback=progress)
    train_s = time.monotonic() - start
    model.save(args.out / "pursuer_ppo")

    results: dict[str, Any] = {
        "trained": evaluate(lambda env, obs: model.predict(obs, deterministic=True)[0], "relative"),
        "hill baseline": evaluate(hill_action, "raw"),
        "random policy": evaluate(lambda env, obs: env.action_space.sample(), "raw"),
    }
    results["training"] = {"timesteps": model.num_timesteps, "seconds": round(train_s, 1), "reward": TRAIN_REWARD}
    print(f"trained {model.num_timesteps:,} steps in {train_s / 60:.1f} min; "
          f"evaluation on {len(EVAL_SEEDS)} seeds, default game and reward")
    print(f"{'policy':<16}{'capture rate':>14}{'mean return':>14}{'dv used km/s':>14}"
          + "".join(f"{k:>12}" for k in END_REASONS))
    for name in ("trained", "hill baseline", "random policy"):
        r = results[name]
        print(f"{name:<16}{r['capture_rate']:>13.0%}{r['mean_return']:>14.1f}{r['mean_dv_used_kms']:>14.4f}"
              + "".join(f"{r['end_reasons'][k]:>12}" for k in END_REASONS))
    (args.out / "results.json").write_text(json.dumps(results, indent=2))

    if progress.curve:
        steps, ret, rate = zip(*progress.curve)
        fig, ax = plt.subplots(figsize=(7, 4))
        ax.plot(steps, ret, label="mean episode return")
        ax.set_xlabel("training steps")
        ax.set_ylabel("return (training reward)")
        twin = ax.twinx()
        twin.plot(steps, rate, color="tab:red", label="capture rate")
        twin.set_ylabel("capture rate (last 100 episodes)")
        twin.set_ylim(0, 1)
        ax.set_title("PPO pursuer vs random evader (C++ vector environment)")
        fig.tight_layout()
        fig.savefig(args.out / "learning_curve.png", dpi=100)
    print(f"wrote {args.out / 'results.json'} and {args.out / 'learning_curve.png'}")


if __name__ == "__main__":
    main()
