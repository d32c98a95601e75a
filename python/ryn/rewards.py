"""The training reward, an option of the environments beside the game's own (``reward="outcome"``).

The game's reward (the default, ``reward="game"``) pays red every step for closeness and charges
time and fuel; running dry ends the episode and costs nothing, so a learner that burns everything
looks good to it and loses every game. The outcome reward pays what the game is decided by:

    r_red = [captured]  +  w * (d_prev - d) / L

with ``d`` the distance after the step and ``d_prev`` before it (km), ``L`` = 10 km and ``w`` the
setting ``reward_phase_dist_weight`` scaled by :data:`SHAPING_SCALE` (0.1 per unit of the setting:
0.1 with the default 1). The second term is potential-based shaping (Ng, Harada and Russell, 1999)
with potential ``-w d / L``: over an episode it sums to ``w (d_0 - d_end) / L`` whatever the path, so
it cannot be farmed by coming and going, and it leaves the ranking of policies by capture unchanged
up to that bounded term. A fuel-out or a time-out pays nothing: both are games red lost. Blue's
outcome reward is minus red's (zero-sum).
"""

from __future__ import annotations

import numpy as np

__all__ = ["REWARDS", "SHAPING_SCALE", "OutcomeReward", "check_reward"]

#: The rewards an environment may pay.
REWARDS = ("game", "outcome")
#: Distance scale of the shaping (km) and weight per unit of ``reward_phase_dist_weight``.
DISTANCE_SCALE_KM = 10.0
SHAPING_SCALE = 0.1
_CAPTURED = 1  # the core's end reason code


def check_reward(reward: str) -> str:
    if reward not in REWARDS:
        raise ValueError(f"reward must be one of {', '.join(map(repr, REWARDS))}, got {reward!r}")
    return reward


class OutcomeReward:
    """The outcome reward of N copies, from the core's infos: call :meth:`start` with the distances
    of copies that begin an episode, then :meth:`step` after each step."""

    def __init__(self, num_envs: int, dist_weight: float = 1.0) -> None:
        self.weight = SHAPING_SCALE * float(dist_weight) / DISTANCE_SCALE_KM
        self.previous = np.zeros(num_envs)

    def start(self, distance: np.ndarray, mask: np.ndarray | None = None) -> None:
        """Copies of ``mask`` (None: all) begin an episode at ``distance`` (km)."""
        if mask is None:
            self.previous = np.array(distance, dtype=np.float64)
        else:
            self.previous[mask] = np.asarray(distance, dtype=np.float64)[mask]

    def step(self, distance: np.ndarray, end_reason: np.ndarray, reset_now: np.ndarray | None = None) -> np.ndarray:
        """(N, 2) rewards, blue's then red's, for a step that ended at ``distance`` with ``end_reason``;
        copies of ``reset_now`` (a next-step reset: no transition) get 0 and start again there."""
        d = np.asarray(distance, dtype=np.float64)
        red = (np.asarray(end_reason) == _CAPTURED) + self.weight * (self.previous - d)
        if reset_now is not None:
            red = np.where(reset_now, 0.0, red)
        self.previous = d.copy()
        return np.stack([-red, red], axis=1)
