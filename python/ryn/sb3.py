"""Stable-Baselines3 on the C++ vector environment, without a process per copy.

``make_sb3_vec_env(...)`` returns a Stable-Baselines3 ``VecEnv`` over one
:class:`ryn.vector.PursuerVectorEnv` in same-step autoreset mode, which is SB3's own convention:
when a copy's episode ends, ``step_wait`` returns the first observation of its next episode, and
the info of that copy carries ``"terminal_observation"`` (the last observation of the ended
episode), ``"TimeLimit.truncated"`` (ended by the time limit, not by capture or fuel-out) and
``"is_success"`` (blue captured), which SB3 logs as the success rate. Wrap it in ``VecMonitor`` for
episode returns and lengths, and in ``VecNormalize`` as usual.

Only :func:`make_sb3_vec_env` needs Stable-Baselines3 (``pip install '.[sb3]'``; its ``VecEnv``
lives in :mod:`ryn.sb3_vec_env`, which imports SB3); the conversion it uses, :func:`sb3_step`, is
plain numpy.
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

import numpy as np

from .settings import SettingValue

__all__ = ["make_sb3_vec_env", "sb3_step"]


def sb3_step(
    obs: np.ndarray, rewards: np.ndarray, terminated: np.ndarray, truncated: np.ndarray, info: Mapping[str, Any]
) -> tuple[np.ndarray, np.ndarray, np.ndarray, list[dict[str, Any]]]:
    """A same-step-autoreset vector step in SB3's form: ``(obs, rewards float32, dones, infos list)``."""
    dones = np.logical_or(terminated, truncated)
    infos: list[dict[str, Any]] = [{} for _ in range(len(dones))]
    if dones.any():
        final_obs = info["final_obs"]
        captured = info["final_info"]["captured"]
        for i in np.flatnonzero(dones):
            infos[i]["terminal_observation"] = final_obs[i]
            infos[i]["TimeLimit.truncated"] = bool(truncated[i] and not terminated[i])
            infos[i]["is_success"] = bool(captured[i])
    return obs, rewards.astype(np.float32), dones, infos


def make_sb3_vec_env(
    num_envs: int = 16,
    *,
    evader: str = "random",
    settings: Mapping[str, SettingValue] | None = None,
    observation: str = "relative",
    num_threads: int = 1,
    side: str = "red",
    pursuer: str = "hill",
    scenario: str | None = None,
) -> Any:
    """A Stable-Baselines3 ``VecEnv`` of ``num_envs`` copies stepped in C++.

    ``side="red"`` (default) trains the pursuer against ``evader``; ``side="blue"`` trains the evader
    against ``pursuer`` (blue's reward ``"evader"``, as :class:`ryn.EvaderEnv`). ``observation``
    defaults to ``"relative"``, the form that learns without observation normalisation.
    ``seed(s)`` seeds copy ``i`` with ``s + i`` at the next reset.
    """
    from gymnasium.vector import AutoresetMode

    from .sb3_vec_env import RynVecEnv
    from .vector import EvaderVectorEnv, PursuerVectorEnv

    if side not in ("red", "blue"):
        raise ValueError(f"side must be 'red' or 'blue', got {side!r}")
    common: dict[str, Any] = {
        "settings": settings,
        "autoreset_mode": AutoresetMode.SAME_STEP,
        "num_threads": num_threads,
        "observation": observation,
        "scenario": scenario,
    }
    venv = (PursuerVectorEnv(num_envs, evader=evader, **common) if side == "red"
            else EvaderVectorEnv(num_envs, pursuer=pursuer, **common))
    return RynVecEnv(venv)
