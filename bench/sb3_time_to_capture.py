"""Time to 95 % capture of the Stable-Baselines3 example, measured as examples/ppo_pursuer.py measures its own.

Trains exactly the configuration of ``examples/train_pursuer_sb3.py`` (64 copies, 128 steps each,
batch 2048, 5 epochs, learning rate 3e-4 decaying over 8M steps, gamma 0.995, log-std -1, its
training reward, one PyTorch thread) and every ``--eval-every`` seconds of training time plays the
deterministic policy on the first episodes of ``PursuerVectorEnv`` copies seeded 0..999 (default
game, random evader), the held-out seeds of ``ppo_pursuer.py``. Evaluation time is not counted.

    python bench/sb3_time_to_capture.py [--minutes M] [--eval-every S] [--out FILE]

Stops at the first evaluation at ``--target`` unless ``--keep-going``. Needs the ``rl`` and ``sb3`` extras (``pip install '.[rl,sb3]'``).
"""

from __future__ import annotations

import argparse
import importlib.util
import json
import time
from pathlib import Path
from typing import Any

import numpy as np
import torch
from stable_baselines3 import PPO
from stable_baselines3.common.callbacks import BaseCallback
from stable_baselines3.common.vec_env import VecMonitor

from ryn.sb3 import make_sb3_vec_env
from ryn.train import evaluate_first_episodes
from ryn.vector import PursuerVectorEnv

_EXAMPLE = Path(__file__).resolve().parent.parent / "examples" / "train_pursuer_sb3.py"


def _example_reward() -> dict[str, float]:
    spec = importlib.util.spec_from_file_location("train_pursuer_sb3", _EXAMPLE)
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return dict(module.TRAIN_REWARD)


class TimedEvaluation(BaseCallback):
    def __init__(self, eval_every: float, target: float, keep_going: bool, minutes: float) -> None:
        super().__init__()
        self.eval_every, self.target, self.keep_going = eval_every, target, keep_going
        self.budget = 60.0 * minutes
        self.eval_env = PursuerVectorEnv(1000, evader="random", observation="relative")
        self.curve: list[dict[str, Any]] = []
        self.reached: dict[str, Any] = {}
        self.paused = 0.0
        self.next_eval = eval_every

    def _on_training_start(self) -> None:
        self.start = time.perf_counter()

    def train_seconds(self) -> float:
        return time.perf_counter() - self.start - self.paused

    def _on_step(self) -> bool:
        now = self.train_seconds()
        if now < self.next_eval:
            return now < self.budget
        tick = time.perf_counter()
        out = evaluate_first_episodes(self.eval_env, lambda o: self.model.predict(o, deterministic=True)[0], seed=0)
        rate = float(np.mean(out["captured"]))
        self.curve.append({"train_seconds": round(now, 2), "steps": self.num_timesteps, "capture_rate": rate})
        print(f"{now:7.1f} s {self.num_timesteps:>11,} steps  capture {rate:6.1%}", flush=True)
        self.paused += time.perf_counter() - tick
        self.next_eval = now + self.eval_every
        if not self.reached and rate >= self.target:
            self.reached = dict(self.curve[-1])
            return self.keep_going and now < self.budget
        return now < self.budget


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--minutes", type=float, default=5.0)
    parser.add_argument("--eval-every", type=float, default=20.0)
    parser.add_argument("--target", type=float, default=0.95)
    parser.add_argument("--keep-going", action="store_true")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--out", type=Path, default=Path("out/sb3_time_to_capture.json"))
    args = parser.parse_args()
    torch.set_num_threads(1)
    envs = 64
    venv = VecMonitor(make_sb3_vec_env(envs, evader="random", observation="relative", settings=_example_reward()))
    venv.seed(args.seed)
    model = PPO("MlpPolicy", venv, n_steps=8192 // envs, batch_size=2048, n_epochs=5,
                learning_rate=lambda remaining: 3e-4 * remaining, gamma=0.995, gae_lambda=0.95, ent_coef=0.0,
                policy_kwargs={"log_std_init": -1.0}, seed=args.seed, verbose=0, device="cpu")
    timer = TimedEvaluation(args.eval_every, args.target, args.keep_going, args.minutes)
    model.learn(total_timesteps=8_000_000, callback=timer)
    result = {"time_to_target_s": timer.reached.get("train_seconds"), "steps_to_target": timer.reached.get("steps"),
              "target": args.target, "curve": timer.curve}
    args.out.parent.mkdir(parents=True, exist_ok=True)
    args.out.write_text(json.dumps(result, indent=2))
    print(f"SB3 example configuration: time to {args.target:.0%} capture {result['time_to_target_s']} s "
          f"({result['steps_to_target']} steps); wrote {args.out}")


if __name__ == "__main__":
    main()
