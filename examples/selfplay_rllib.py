"""Self-play with RLlib: separate PPO policies for blue (evader) and red (pursuer) on PursuitEvasionEnv.

Blue's reward is zero-sum (minus red's), both observe the ``"relative"`` observation, and two env
runners play different episodes (each environment draws its first seed from the operating
system's entropy). The same script runs on a Ray cluster: start it on the head node.

    python examples/selfplay_rllib.py [--iterations N] [--env-runners K]

Needs ``pip install 'ryn[train]'`` (Ray RLlib and PyTorch).
"""

from __future__ import annotations

import argparse
from typing import Any

import ray
from ray.rllib.algorithms.ppo import PPOConfig
from ray.rllib.env.wrappers.pettingzoo_env import ParallelPettingZooEnv
from ray.tune.registry import register_env

from ryn import PursuitEvasionEnv

ENV_NAME = "ryn_pursuit_evasion"


def make_env(config: dict[str, Any]) -> ParallelPettingZooEnv:
    return ParallelPettingZooEnv(
        PursuitEvasionEnv(blue_reward="zero_sum", observation="relative", settings=config.get("settings"))
    )


def policy_of(agent_id: str, *args: Any, **kwargs: Any) -> str:
    return "blue" if agent_id == "blue_sat" else "red"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--iterations", type=int, default=5)
    parser.add_argument("--env-runners", type=int, default=2)
    args = parser.parse_args()

    ray.init(num_cpus=max(2, args.env_runners + 1), include_dashboard=False, log_to_driver=False)
    register_env(ENV_NAME, make_env)
    config = (
        PPOConfig()
        .environment(ENV_NAME, env_config={"settings": {"terminal_time": 1800}})
        .env_runners(num_env_runners=args.env_runners, rollout_fragment_length=200)
        .multi_agent(policies={"blue", "red"}, policy_mapping_fn=policy_of)
        .training(train_batch_size_per_learner=800, minibatch_size=200, num_epochs=4, lr=3e-4)
    )
    algo = config.build_algo()
    for i in range(1, args.iterations + 1):
        result = algo.train()
        returns = result["env_runners"].get("module_episode_returns_mean", {})
        episodes = result["env_runners"].get("num_episodes", 0)
        print(f"iteration {i}: episodes {episodes:3d}  "
              f"blue return {returns.get('blue', float('nan')):8.2f}  red return {returns.get('red', float('nan')):8.2f}")
    algo.stop()
    ray.shutdown()


if __name__ == "__main__":
    main()
