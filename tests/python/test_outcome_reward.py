"""The outcome reward: 1 for a capture plus potential-based shaping, the same in every environment
and autoreset mode, summing over an episode to what the end points alone decide."""

from __future__ import annotations

import numpy as np
import pytest

from ryn import EvaderEnv, PursuerEnv
from ryn.rewards import DISTANCE_SCALE_KM, SHAPING_SCALE
from ryn.vector import PursuerVectorEnv

W = SHAPING_SCALE / DISTANCE_SCALE_KM  # per km, with reward_phase_dist_weight 1
GAME = {"terminal_time": 1200.0}


def _episode_in_single_env(seed: int, action: np.ndarray) -> tuple[float, dict, float]:
    env = PursuerEnv(evader="random", reward="outcome", settings=GAME)
    _, info = env.reset(seed=seed)
    start, total = info["distance"], 0.0
    while True:
        _, reward, terminated, truncated, info = env.step(action)
        total += reward
        if terminated or truncated:
            return total, info, start


@pytest.mark.parametrize("seed, action", [(0, [0.0, 0.0, 0.0]), (1, [1.0, 0.0, 0.0]), (2, [0.0, -1.0, 0.2])],
                         ids=["coast", "radial", "retrograde"])
def test_an_episode_sums_to_its_outcome_and_the_distance_closed(seed: int, action: list[float]) -> None:
    total, info, start = _episode_in_single_env(seed, np.array(action))
    expected = float(info["end_reason"] == "captured") + W * (start - info["distance"])
    assert total == pytest.approx(expected, abs=1e-9)


@pytest.mark.parametrize("mode", ["next_step", "same_step", "disabled"])
def test_vector_copies_pay_what_single_environments_pay(mode: str) -> None:
    """Copy i of the vector env earns, episode for episode, what a single env seeded alike earns;
    a next-step reset pays nothing and fuel-outs pay nothing at the end."""
    n, seed = 4, 30
    env = PursuerVectorEnv(n, evader="random", reward="outcome", settings=GAME, autoreset_mode=mode, num_threads=1)
    env.reset(seed=seed)
    totals, ended = np.zeros(n), np.zeros(n, bool)
    action = np.tile([1.0, 0.0, 0.0], (n, 1))  # full radial burns: red runs dry before the time limit
    for _ in range(200):
        _, rewards, terminated, truncated, info = env.step(action)
        totals[~ended] += rewards[~ended]
        ended |= terminated | truncated
        if ended.all():
            break
    for i in range(n):
        single, single_info, _ = _episode_in_single_env(seed + i, action[i])
        assert totals[i] == pytest.approx(single, abs=1e-12)
    assert ended.all()


def test_the_evader_is_paid_minus_the_pursuer() -> None:
    from ryn.vector import PursuitEvasionVectorEnv

    env = PursuitEvasionVectorEnv(8, reward="outcome", num_threads=1)
    env.reset(seed=0)
    for _ in range(60):
        _, rewards, *_ = env.step(np.zeros((8, 2, 3)))
        np.testing.assert_array_equal(rewards[:, 0], -rewards[:, 1])
    # A capture pays red 1 beside the shaping, and blue minus that.
    from ryn.rewards import OutcomeReward

    paid = OutcomeReward(2)
    paid.start(np.array([8.0, 8.0]))
    np.testing.assert_allclose(paid.step(np.array([4.0, 9.0]), np.array([1, 2])),
                               [[-(1 + 4 * W), 1 + 4 * W], [W, -W]])
    # The same passive game seen from each side: blue earns exactly minus red's reward.
    red, blue = PursuerEnv(evader="passive", reward="outcome"), EvaderEnv(pursuer="passive", reward="outcome")
    red.reset(seed=4)
    blue.reset(seed=4)
    for _ in range(10):
        assert blue.step(np.zeros(3))[1] == -red.step(np.zeros(3))[1] != 0.0
    with pytest.raises(ValueError, match="reward must be one of 'game', 'outcome'"):
        PursuerEnv(reward="shaped")
