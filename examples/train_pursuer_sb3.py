"""Train a pursuer with PPO (Stable-Baselines3) on the C++ vector environment, then evaluate it.

Red learns against the random evader on 16 copies stepped in C++ (``ryn.sb3.make_sb3_vec_env``)
with the ``"relative"`` observation. The trained policy, the baseline Hill pursuer and a random
policy then play the same 100 fixed seeds of ``PursuerEnv`` against the random evader; the script
prints capture rate, mean return and mean delta-v used for each, and writes a learning curve.

    python examples/train_pursuer_sb3.py [--timesteps N] [--minutes M] [--out DIR]

Needs ``pip install 'ryn[train]'`` (Stable-Baselines3 and PyTorch).
"""

from __future__ import annotations

import argparse
import json
import time
from pathlib import Path
from typing import Any, Callable

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt
import numpy as np
from stable_baselines3 import PPO
from stable_baselines3.common.callbacks import BaseCallback
from stable_baselines3.common.vec_env import VecMonitor

from ryn import PursuerEnv
from ryn.policies import HillPursuer
from ryn.sb3 import make_sb3_vec_env

EVAL_SEEDS = range(10_000, 10_100)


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


def evaluate(act: Callable[[PursuerEnv, np.ndarray], np.ndarray], observation: str) -> dict[str, float]:
    """Capture rate, mean return and mean red delta-v used over the fixed seeds."""
    captures, returns, dv_used = 0, [], []
    for seed in EVAL_SEEDS:
        env = PursuerEnv(evader="random", observation=observation)  # type: ignore[arg-type]
        obs, info = env.reset(seed=seed)
        budget = info["dv_remain"]
        total, done = 0.0, False
        while not done:
            obs, reward, terminated, truncated, info = env.step(act(env, obs))
            total += reward
            done = terminated or truncated
        captures += info["end_reason"] == "captured"
        returns.append(total)
        dv_used.append(budget - info["dv_remain"])
    return {"capture_rate": captures / len(EVAL_SEEDS), "mean_return": float(np.mean(returns)),
            "mean_dv_used_kms": float(np.mean(dv_used))}


def hill_action(env: PursuerEnv, _obs: np.ndarray) -> np.ndarray:
    """The baseline pursuer's request (km/s) from both satellites' states, in the action's units."""
    iface = env.interface
    states = iface.get_sat_states()
    view = np.array([np.r_[states[n].r_j2000, states[n].v_j2000] for n in ("blue_sat", "red_sat")])
    time_left = iface.getFloat("terminal_time") - iface.get_current_time()
    return HillPursuer()(view, time_left) / iface.getFloat("dv_max_per_step_red")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--timesteps", type=int, default=3_000_000, help="upper bound on training steps")
    parser.add_argument("--minutes", type=float, default=15.0, help="training time budget")
    parser.add_argument("--envs", type=int, default=16)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--out", type=Path, default=Path("out/train_sb3"))
    args = parser.parse_args()
    args.out.mkdir(parents=True, exist_ok=True)

    venv = VecMonitor(make_sb3_vec_env(args.envs, evader="random", observation="relative"))
    venv.seed(args.seed)
    model = PPO("MlpPolicy", venv, n_steps=512, batch_size=2048, n_epochs=5, learning_rate=3e-4, gamma=0.995,
                gae_lambda=0.95, ent_coef=0.0, seed=args.seed, verbose=0, device="cpu")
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
    results["training"] = {"timesteps": model.num_timesteps, "seconds": round(train_s, 1)}
    print(f"trained {model.num_timesteps:,} steps in {train_s / 60:.1f} min")
    print(f"{'policy':<16}{'capture rate':>14}{'mean return':>14}{'dv used km/s':>14}")
    for name in ("trained", "hill baseline", "random policy"):
        r = results[name]
        print(f"{name:<16}{r['capture_rate']:>13.0%}{r['mean_return']:>14.1f}{r['mean_dv_used_kms']:>14.4f}")
    (args.out / "results.json").write_text(json.dumps(results, indent=2))

    if progress.curve:
        steps, ret, rate = zip(*progress.curve)
        fig, ax = plt.subplots(figsize=(7, 4))
        ax.plot(steps, ret, label="mean episode return")
        ax.set_xlabel("training steps")
        ax.set_ylabel("return")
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
