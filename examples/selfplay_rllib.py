"""Self-play with RLlib: PPO modules for blue (evader) and red (pursuer) on the C++ vector environment.

``--side red`` (or ``blue``) trains that side alone against a built-in opponent run in C++
(``--opponent``, by default the random evader for red, as the SB3 example, and ``intercept`` for
blue), with one module.

Each env runner steps ``--envs`` copies of the ``balanced`` game in one C++ call per step
(``ryn.rllib.RynEnvRunner``): both modules act on all copies at once and the steps are handed to
RLlib as per-game episodes. The learner turns the episodes into PPO's batch with one piece,
``ryn.rllib.RynPPOLearnerConnector`` (the same batch as RLlib's default pipeline, from arrays;
``--learner-connector rllib`` keeps RLlib's own). Both sides observe ``"scaled"`` (13 values); blue's reward is
``"evader"`` (minus red's, plus the capture reward when red runs dry). The script prints per
iteration the env-steps per second (end to end: sampling, learning and weight sync), the episodes
finished, both modules' mean returns and how the games ended, and at the end writes RLlib's
checkpoint (``--out/checkpoint``) and each side's policy as ``.npz`` (``--out/blue.npz``,
``--out/red.npz``, checkpoints of ``ryn.checkpoint`` that ``ryn league --pursuers hill,OUT/red.npz`` and
``ryn rollout`` play without PyTorch).

    python examples/selfplay_rllib.py [--iterations N] [--env-runners K] [--envs N] [--address auto]

Without ``--address`` the script starts Ray on this machine; ``--address auto`` (or ``HOST:PORT``)
joins a running cluster, started with ``ray start`` (``examples/ray_cluster_demo.sh``), whose env
runners may sit on any of its nodes.

Needs the ``rl`` and ``rllib`` extras of ryn-orbit (``pip install '.[rl,rllib]'`` in its source tree).
"""

from __future__ import annotations

import argparse
import json
import socket
import time
from pathlib import Path
from typing import Any

import numpy as np
import ray
import torch
from ray.rllib.algorithms.ppo import PPOConfig
from ray.rllib.core.rl_module.default_model_config import DefaultModelConfig

from _ryn_py import RYNInterface
from ryn.checkpoint import load_policy, save_policy
from ryn.scenarios import scenario_settings
from ryn.settings import apply_settings
from ryn.rllib import MODULE_OF_AGENT, RynEnvRunner, RynPPOLearnerConnector, agents_of_side, env_config, policy_mapping_fn

OBSERVATION = "scaled"
HIDDEN = [64, 64]
# Initial log standard deviation of both policies' Gaussians: with RLlib's 0 (std 1) the clipped
# requests are near the full cap every step and red runs dry within about 25 steps.
LOG_STD_INIT = -1.0
GAMMA = 0.995
LAMBDA = 0.95


def set_log_std(learner: Any, modules: list[str], value: float) -> None:
    """Sets the bias of the log-std half of each pi head to ``value`` (and its weights to 0)."""
    for module_id in modules:
        last = _actor_linears(learner.module[module_id])[-1]
        with torch.no_grad():
            last.bias[3:] = value
            last.weight[3:] = 0.0


def _actor_linears(module: Any) -> list[torch.nn.Linear]:
    """The linear layers from observation to action-distribution inputs of an RLlib PPO module, in order."""
    encoder = module.encoder
    actor = getattr(encoder, "actor_encoder", None) or encoder.encoder
    layers: list[torch.nn.Linear] = []
    for part in (actor, module.pi):
        for sub in part.modules():
            if isinstance(sub, torch.nn.Linear):
                layers.append(sub)
            elif isinstance(sub, (torch.nn.ReLU, torch.nn.SiLU, torch.nn.ELU)):
                raise ValueError(f"the export supports tanh hidden layers, found {type(sub).__name__}")
    return layers


def game_settings(scenario: str) -> dict[str, Any]:
    """The scenario's settings with both per-step caps spelled out (the checkpoint scales by them)."""
    settings: dict[str, Any] = dict(scenario_settings(scenario))
    iface = RYNInterface()
    apply_settings(iface, settings)
    for side in ("blue", "red"):
        settings[f"dv_max_per_step_{side}"] = float(iface.getFloat(f"dv_max_per_step_{side}"))
    return settings


def export_policy(algo: Any, module_id: str, path: Path, settings_note: dict[str, Any], observation: str) -> float:
    """Writes one module's mean network as a ryn checkpoint (.npz, it plays in the league and the
    rollout); returns the largest difference of its actions from RLlib's own clipped mean."""
    module = algo.get_module(module_id)
    linears = _actor_linears(module)
    layers = [(lin.weight.detach().numpy().T.copy(), lin.bias.detach().numpy().copy()) for lin in linears]
    # The last layer gives the Gaussian's mean then its log std: keep the mean.
    w_last, b_last = layers[-1]
    layers[-1] = (w_last[:, :3], b_last[:3])
    meta = {
        "side": module_id,
        "observation": observation,
        "action": {"squash": "clip"},
        "settings": settings_note["settings"],
        "scenario": settings_note.get("scenario"),
        "training": {"algorithm": "rllib-ppo", **{k: v for k, v in settings_note.items() if k not in ("settings", "scenario")}},
    }
    save_policy(path, layers, meta)
    # Check the export against the module on a few observations.
    obs = np.random.default_rng(0).uniform(-1, 1, (64, layers[0][0].shape[0])).astype(np.float32)
    with torch.no_grad():
        logits = module.forward_inference({"obs": torch.from_numpy(obs)})["action_dist_inputs"].numpy()
    return float(np.abs(load_policy(path).act(obs) - np.clip(logits[:, :3], -1.0, 1.0)).max())


def parse_args(argv: list[str] | None = None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--iterations", type=int, default=5)
    parser.add_argument("--env-runners", type=int, default=1, help="remote env runners (0: sample on the driver)")
    parser.add_argument("--envs", type=int, default=64, help="copies per env runner")
    parser.add_argument("--fragment", type=int, default=128, help="steps per copy per sample")
    parser.add_argument("--minibatch", type=int, default=2048, help="PPO minibatch (at most the iteration's batch)")
    parser.add_argument("--epochs", type=int, default=5, help="PPO epochs per iteration")
    parser.add_argument("--scenario", default="balanced")
    parser.add_argument("--side", choices=("both", "red", "blue"), default="both", help="the sides that learn")
    parser.add_argument("--opponent", default=None, help="built-in policy of the other side (with --side red or blue)")
    parser.add_argument("--observation", default=OBSERVATION, choices=("relative", "scaled"))
    parser.add_argument("--learner-connector", choices=("ryn", "rllib"), default="ryn",
                        help="PPO's learner batch from ryn.rllib.RynPPOLearnerConnector or RLlib's default pieces")
    parser.add_argument("--seed", type=int, default=1_000_000, help="training seeds start here (0..99,999 are for evaluation)")
    parser.add_argument("--address", default=None, help="a running Ray cluster ('auto' or HOST:PORT); default: start Ray here")
    parser.add_argument("--out", type=Path, default=Path("out/selfplay_rllib"))
    return parser.parse_args(argv)


def ppo_learner_connector(obs_space: Any, act_space: Any) -> RynPPOLearnerConnector:
    """PPO's learner pipeline in one piece, with the example's discounts."""
    return RynPPOLearnerConnector(obs_space, act_space, gamma=GAMMA, lambda_=LAMBDA)


def build_config(args: argparse.Namespace) -> PPOConfig:
    """The example's PPO configuration: one module per learning side on RynEnvRunner."""
    batch = max(1, args.env_runners) * args.envs * args.fragment  # env steps per iteration
    modules = [MODULE_OF_AGENT[a] for a in agents_of_side(args.side)]
    cfg = env_config(scenario=args.scenario, side=args.side, opponent=args.opponent, observation=args.observation)
    config = (
        PPOConfig()
        .environment(env="ryn_selfplay", env_config=cfg)
        .env_runners(
            env_runner_cls=RynEnvRunner, num_env_runners=args.env_runners, num_envs_per_env_runner=args.envs,
            rollout_fragment_length=args.fragment, num_cpus_per_env_runner=1,
        )
        .multi_agent(policies=set(modules), policy_mapping_fn=policy_mapping_fn)
        .rl_module(model_config=DefaultModelConfig(fcnet_hiddens=HIDDEN, fcnet_activation="tanh"))
        # PPO as the SB3 example runs it: clipped objective without a KL term, gradients clipped at norm 0.5.
        .training(train_batch_size_per_learner=batch, minibatch_size=min(args.minibatch, batch),
                  num_epochs=args.epochs, lr=3e-4, gamma=GAMMA, lambda_=LAMBDA, entropy_coeff=0.0,
                  use_kl_loss=False, grad_clip=0.5)
        .debugging(seed=args.seed)
    )
    if args.learner_connector == "ryn":
        config.learners(add_default_connectors_to_learner_pipeline=False, learner_connector=ppo_learner_connector)
    return config


def build_algo(args: argparse.Namespace) -> tuple[Any, list[str]]:
    """The example's PPO algorithm (Ray already started) with both policies' initial log std set
    and synced to the env runners; and the ids of the modules that learn."""
    modules = [MODULE_OF_AGENT[a] for a in agents_of_side(args.side)]
    algo = build_config(args).build_algo()
    algo.learner_group.foreach_learner(lambda learner: set_log_std(learner, modules, LOG_STD_INIT))
    algo.env_runner_group.sync_weights(from_worker_or_learner_group=algo.learner_group, inference_only=True)
    return algo, modules


def iteration_row(i: int, result: dict[str, Any], seconds: float, last_steps: int, modules: list[str]) -> dict[str, Any]:
    """One iteration's line of the history: env steps and their rate, episodes, returns, how games ended."""
    runners = result["env_runners"]
    steps = int(runners.get("num_env_steps_sampled_lifetime", 0))
    returns = runners.get("module_episode_returns_mean", {})
    return {
        "iteration": i, "env_steps": steps - last_steps, "env_steps_lifetime": steps, "seconds": round(seconds, 3),
        "env_steps_per_s": round((steps - last_steps) / seconds, 1),
        "episodes": int(runners.get("num_episodes", 0)),
        "episode_len_mean": float(runners.get("episode_len_mean", float("nan"))),
        **{f"{m}_return": float(returns.get(m, float("nan"))) for m in modules},
        # A reason seen in an earlier iteration but not in this one is reported as NaN.
        "ends": {k: int(v) for k, v in runners.get("end_reason", {}).items() if v == v},
    }


def main() -> None:
    args = parse_args()
    args.out.mkdir(parents=True, exist_ok=True)
    torch.set_num_threads(1)

    if args.address:
        ray.init(address=args.address, log_to_driver=False)
    else:
        # "local": a new Ray instance here, whatever a RAY_ADDRESS or an earlier cluster's address file says.
        ray.init(address="local", num_cpus=max(1, args.env_runners), include_dashboard=False, log_to_driver=False)
    nodes = [n for n in ray.nodes() if n["Alive"]]
    print(f"Ray {ray.__version__}: {len(nodes)} node(s), {int(ray.cluster_resources().get('CPU', 0))} CPUs; "
          f"driver on {socket.gethostname()}")

    algo, modules = build_algo(args)
    history = []
    last_steps = 0
    total_start = time.perf_counter()
    for i in range(1, args.iterations + 1):
        start = time.perf_counter()
        result = algo.train()
        row = iteration_row(i, result, time.perf_counter() - start, last_steps, modules)
        last_steps = row["env_steps_lifetime"]
        history.append(row)
        print(f"iteration {i:3d}: {row['env_steps']:6d} env-steps in {row['seconds']:5.2f} s = {row['env_steps_per_s']:7.0f}/s  "
              f"episodes {row['episodes']:4d}  length {row['episode_len_mean']:6.1f}  "
              + "".join(f"{m} return {row[f'{m}_return']:8.2f}  " for m in modules) + f"ends {row['ends']}", flush=True)
    total = time.perf_counter() - total_start
    print(f"{last_steps} env-steps in {total:.1f} s: {last_steps / total:.0f} env-steps/s end to end")

    checkpoint = algo.save_to_path(str((args.out / "checkpoint").resolve()))
    cfg = algo.config.env_config
    note = {"settings": game_settings(args.scenario), "scenario": args.scenario, "trained_env_steps": last_steps,
            "ray": ray.__version__, "opponent": cfg["opponent"]}
    for side in modules:
        diff = export_policy(algo, side, args.out / f"{side}.npz", note, args.observation)
        print(f"wrote {args.out / f'{side}.npz'} (largest difference from RLlib's mean: {diff:.2e})")
    print(f"wrote RLlib checkpoint {checkpoint}")
    (args.out / "history.json").write_text(json.dumps(history, indent=1))
    algo.stop()
    ray.shutdown()


if __name__ == "__main__":
    main()
