"""RLlib (new API stack) on the C++ vector environment: self-play with one core batch per env runner.

RLlib's ``MultiAgentEnvRunner`` steps a ``VectorMultiAgentEnv``: ``num_envs_per_env_runner``
copies of a multi-agent game, each with its own RLlib episode, with Gymnasium's next-step autoreset
(the step after a copy's episode ended returns that copy's first observation, reward 0, flags
false; RLlib starts a new episode for it and sends it no actions). That is exactly the contract of
:class:`ryn.vector.PursuitEvasionVectorEnv` in ``"next_step"`` mode, so:

* :class:`RynVectorMultiAgentEnv` (a ``VectorMultiAgentEnv``) steps all copies of an env runner in
  one C++ call; copy ``i`` has agents ``"blue_sat"`` and ``"red_sat"``, like
  :class:`ryn.PursuitEvasionEnv`, and plays whole games (no episode is cut: a copy whose game ends
  early starts its next game at the next step, while the others go on);
* :class:`RynEnvRunner` is RLlib's ``MultiAgentEnvRunner`` building that environment instead of
  wrapping ``num_envs_per_env_runner`` Python environments in ``SyncVectorMultiAgentEnv``; sampling
  by timesteps steps the copies as arrays and hands RLlib per-game episode chunks
  (:func:`bulk_episode`);
* :class:`RynPPOLearnerConnector` is PPO's learner pipeline in one piece, from the chunks' arrays;
* :func:`policy_mapping_fn` maps ``"blue_sat"`` to the module ``"blue"`` and ``"red_sat"`` to ``"red"``.

Typical use (see ``examples/selfplay_rllib.py``)::

    from ray.rllib.algorithms.ppo import PPOConfig
    from ryn.rllib import RynEnvRunner, env_config, policy_mapping_fn

    config = (
        PPOConfig()
        .environment(env="ryn_selfplay", env_config=env_config())
        .env_runners(env_runner_cls=RynEnvRunner, num_envs_per_env_runner=64)
        .multi_agent(policies={"blue", "red"}, policy_mapping_fn=policy_mapping_fn)
    )

The env runner reads ``env_config`` (the keyword arguments of :class:`RynVectorMultiAgentEnv`:
``observation``, ``blue_reward``, ``scenario``, ``settings``, ``num_threads``, and ``side`` /
``opponent``: self-play, or one side learning alone against a built-in policy run in C++); the
``env`` name is only a label. With a seed (``config.debugging(seed=s)``) the runner's copy ``i``
starts from seed ``s + worker_index + i`` (the env runner's seed as RLlib derives it, plus the
copy); without one each runner draws its seed from the OS.

The names without Ray (the conversions, the bulk sampler's bookkeeping, :func:`env_config`,
:class:`SideVectorEnv`, :func:`learner_rows`) live in :mod:`ryn.rllib.adapter` and import with
numpy alone. The Ray ones (:class:`RynVectorMultiAgentEnv`, :class:`RynEnvRunner`,
:class:`RynPPOLearnerConnector`, :func:`bulk_episode`) live in :mod:`ryn.rllib.runner`, which is
imported on first access to one of them and needs Ray RLlib and PyTorch (``pip install
'.[rllib]'``), Ray of a release within :data:`RAY_VERSIONS`. Trained modules are exported as
:mod:`ryn.checkpoint` files (see ``examples/selfplay_rllib.py``).
"""

from __future__ import annotations

import importlib
from typing import TYPE_CHECKING, Any

from .adapter import (
    AGENT_IDS,
    DEFAULTS,
    END_INFO_KEYS,
    MODULE_OF_AGENT,
    OPPONENTS,
    RAY_VERSIONS,
    RLLIB_EXTRA,
    EpisodeTally,
    Fragment,
    Segment,
    SideVectorEnv,
    actions_array,
    agents_of_side,
    check_ray_version,
    env_config,
    learner_rows,
    policy_mapping_fn,
    reset_dicts,
    step_dicts,
)

if TYPE_CHECKING:
    from .runner import RynEnvRunner, RynPPOLearnerConnector, RynVectorMultiAgentEnv, bulk_episode

__all__ = [
    "AGENT_IDS",
    "DEFAULTS",
    "END_INFO_KEYS",
    "MODULE_OF_AGENT",
    "OPPONENTS",
    "RAY_VERSIONS",
    "EpisodeTally",
    "Fragment",
    "RynEnvRunner",
    "RynPPOLearnerConnector",
    "RynVectorMultiAgentEnv",
    "Segment",
    "SideVectorEnv",
    "actions_array",
    "agents_of_side",
    "bulk_episode",
    "check_ray_version",
    "env_config",
    "learner_rows",
    "policy_mapping_fn",
    "reset_dicts",
    "step_dicts",
]

#: The names that need Ray, found in :mod:`ryn.rllib.runner` on first access.
RAY_NAMES: frozenset[str] = frozenset({"RynEnvRunner", "RynPPOLearnerConnector", "RynVectorMultiAgentEnv", "bulk_episode"})


def __getattr__(name: str) -> Any:
    if name not in RAY_NAMES:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    try:
        import ray
    except ModuleNotFoundError as missing:
        raise ModuleNotFoundError(f"{RLLIB_EXTRA} ({missing.name} is missing)", name=missing.name) from missing
    check_ray_version(ray.__version__)  # before RLlib's modules, which another release may have moved
    try:
        runner = importlib.import_module(".runner", __name__)
    except ModuleNotFoundError as missing:
        if missing.name not in ("torch", "gymnasium"):
            raise
        raise ModuleNotFoundError(f"{RLLIB_EXTRA} ({missing.name} is missing)", name=missing.name) from missing
    return getattr(runner, name)


def __dir__() -> list[str]:
    return sorted(set(globals()) | RAY_NAMES)
