"""Stable-Baselines3 on the C++ vector environment, without a process per copy.

``make_sb3_vec_env(...)`` returns a Stable-Baselines3 ``VecEnv`` over one
:class:`ryn.vector.PursuerVectorEnv` in same-step autoreset mode, which is SB3's own convention:
when a copy's episode ends, ``step_wait`` returns the first observation of its next episode, and
the info of that copy carries ``"terminal_observation"`` (the last observation of the ended
episode), ``"TimeLimit.truncated"`` (ended by the time limit, not by capture or fuel-out) and
``"is_success"`` (blue captured), which SB3 logs as the success rate. Wrap it in ``VecMonitor`` for
episode returns and lengths, and in ``VecNormalize`` as usual.

Only :func:`make_sb3_vec_env` needs Stable-Baselines3 (``pip install 'ryn[train]'``); the
conversion it uses, :func:`sb3_step`, is plain numpy.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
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
    from stable_baselines3.common.vec_env import VecEnv

    from .vector import EvaderVectorEnv, PursuerVectorEnv

    if side not in ("red", "blue"):
        raise ValueError(f"side must be 'red' or 'blue', got {side!r}")

    class RynVecEnv(VecEnv):  # type: ignore[misc]
        def __init__(self) -> None:
            common: dict[str, Any] = {
                "settings": settings,
                "autoreset_mode": AutoresetMode.SAME_STEP,
                "num_threads": num_threads,
                "observation": observation,
                "scenario": scenario,
            }
            self.venv = (
                PursuerVectorEnv(num_envs, evader=evader, **common)
                if side == "red"
                else EvaderVectorEnv(num_envs, pursuer=pursuer, **common)
            )
            super().__init__(num_envs, self.venv.single_observation_space, self.venv.single_action_space)
            self._actions: np.ndarray = np.zeros((num_envs, 3), dtype=np.float32)

        def reset(self) -> np.ndarray:
            seed = self._seeds[0] if self._seeds and self._seeds[0] is not None else None
            obs, _ = self.venv.reset(seed=seed)
            self._reset_seeds()
            self._reset_options()
            return obs

        def step_async(self, actions: np.ndarray) -> None:
            self._actions = np.asarray(actions, dtype=np.float32).reshape(num_envs, 3)

        def step_wait(self) -> tuple[np.ndarray, np.ndarray, np.ndarray, list[dict[str, Any]]]:
            return sb3_step(*self.venv.step(self._actions))

        def close(self) -> None:
            self.venv.close()

        def get_attr(self, attr_name: str, indices: Any = None) -> list[Any]:
            return [getattr(self.venv, attr_name)] * len(self._get_indices(indices))

        def set_attr(self, attr_name: str, value: Any, indices: Any = None) -> None:
            setattr(self.venv, attr_name, value)

        def env_method(self, method_name: str, *args: Any, indices: Any = None, **kwargs: Any) -> list[Any]:
            return [getattr(self.venv, method_name)(*args, **kwargs)] * len(self._get_indices(indices))

        def env_is_wrapped(self, wrapper_class: type, indices: Any = None) -> Sequence[bool]:
            return [False] * len(self._get_indices(indices))

    return RynVecEnv()
