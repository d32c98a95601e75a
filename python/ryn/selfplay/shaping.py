"""The reward a learner trains on: the training settings' weights, and red's shaping around its environment.

The core's reward under :data:`TRAIN_SETTINGS` pays a capture and a little of the distance closed,
and nothing for running dry, which ends red's episode. Red's environment is wrapped in one of

* :class:`FuelOutPenalty`: red is charged :data:`FUEL_OUT_PENALTY` in the step it runs dry (blue's
  ``"evader"`` reward already pays blue the capture reward then);
* :class:`PotentialReward`: red's reward becomes the capture reward plus the distance closed each
  step, so that running dry and timing out at the same distance are worth the same.

Both take any vector environment with next-step autoreset (:class:`ryn.train.VectorEnvLike`) whose
step infos hold per-copy ``end_reason`` (the penalty), ``distance`` and ``captured`` (the potential).
"""

from __future__ import annotations

from typing import Any

import numpy as np

#: The training reward (the league plays the game's own): a capture is worth 10, the distance term
#: is small, time and fuel cost nothing (a per-step cost makes running dry, which ends the episode,
#: look attractive to red).
TRAIN_SETTINGS: dict[str, float] = {
    "reward_capture_weight": 10.0,
    "reward_phase_dist_weight": 0.01,
    "reward_time_weight": 0.0,
    "reward_fuel_weight": 0.0,
}
#: Charged to red in the step it runs out of fuel without capturing (blue's ``"evader"`` reward
#: already pays blue ``reward_capture_weight`` then).
FUEL_OUT_PENALTY = 10.0

Step = tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, dict[str, Any]]


class RewardWrapper:
    """A vector environment with the rewards of ``env`` changed by :meth:`step`; the rest passes through."""

    def __init__(self, env: Any) -> None:
        self.env = env
        self.num_envs = int(env.num_envs)
        self.single_observation_space = env.single_observation_space
        self.single_action_space = env.single_action_space

    def reset(self, *, seed: int | None = None,
              options: dict[str, Any] | None = None) -> tuple[np.ndarray, dict[str, Any]]:
        return self.env.reset(seed=seed, options=options)  # type: ignore[no-any-return]

    def step(self, actions: np.ndarray) -> Step:
        return self.env.step(actions)  # type: ignore[no-any-return]

    def close(self) -> None:
        close = getattr(self.env, "close", None)
        if callable(close):
            close()


class FuelOutPenalty(RewardWrapper):
    """Charges ``penalty`` in the step a copy's episode ends by running out of fuel."""

    def __init__(self, env: Any, penalty: float = FUEL_OUT_PENALTY) -> None:
        super().__init__(env)
        self.penalty = float(penalty)

    def step(self, actions: np.ndarray) -> Step:
        obs, rewards, terminated, truncated, info = self.env.step(actions)
        done = terminated | truncated
        if done.any() and "end_reason" in info:
            rewards = rewards - self.penalty * (done & (info["end_reason"] == "fuel_out"))
        return obs, rewards, terminated, truncated, info


class PotentialReward(RewardWrapper):
    """Replaces the reward by ``capture_reward`` on a capture plus
    ``weight * (previous distance - distance) / capture_distance``: over an episode it sums to the
    distance closed, whatever ended it. A copy's reset step (next-step autoreset) pays 0 and only
    restarts the distance."""

    def __init__(self, env: Any, capture_reward: float, weight: float, capture_distance: float) -> None:
        super().__init__(env)
        self.capture_reward = capture_reward
        self.weight = weight
        self.capture_distance = capture_distance
        self._distance = np.zeros(0)
        self._pending = np.zeros(0, bool)

    def reset(self, *, seed: int | None = None,
              options: dict[str, Any] | None = None) -> tuple[np.ndarray, dict[str, Any]]:
        obs, info = self.env.reset(seed=seed, options=options)
        self._distance = np.asarray(info.get("distance", np.zeros(self.num_envs)), dtype=np.float64).copy()
        self._pending = np.zeros(self.num_envs, bool)
        return obs, info

    def step(self, actions: np.ndarray) -> Step:
        obs, _, terminated, truncated, info = self.env.step(actions)
        distance = np.asarray(info["distance"], dtype=np.float64)
        shaped = (self.weight * (self._distance - distance) / self.capture_distance
                  + self.capture_reward * np.asarray(info["captured"]))
        rewards = np.where(self._pending, 0.0, shaped)
        self._distance = distance.copy()
        self._pending = terminated | truncated
        return obs, rewards, terminated, truncated, info


def shape_reward(env: Any, side: str, fuel_out_penalty: float = 0.0,
                 potential: tuple[float, float, float] | None = None) -> Any:
    """``env`` as ``side`` trains on it: red's with the ``potential`` reward ((capture reward,
    distance weight, capture distance km)) when given, else charged ``fuel_out_penalty``; blue's as it is."""
    if side != "red":
        return env
    if potential is not None:
        return PotentialReward(env, *potential)
    if fuel_out_penalty:
        return FuelOutPenalty(env, fuel_out_penalty)
    return env
