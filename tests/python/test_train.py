"""The numpy parts of the trainer (no PyTorch needed): advantages and the held-out evaluation."""

from __future__ import annotations

import numpy as np
import pytest

import ryn.league as league
from ryn.train import _gae, evaluate_first_episodes
from ryn.vector import PursuerVectorEnv


def direct_advantages(rewards: np.ndarray, values: np.ndarray, terminated: np.ndarray, done: np.ndarray,
                      gamma: float, lam: float) -> np.ndarray:
    """GAE written as its definition: A_t = sum_k (gamma lam)^k delta_{t+k}, cut after an episode end."""
    steps, n = rewards.shape
    delta = rewards + gamma * values[1:] * (1.0 - terminated) - values[:-1]
    out = np.zeros_like(rewards)
    for i in range(n):
        for t in range(steps):
            total, weight = 0.0, 1.0
            for k in range(t, steps):
                total += weight * delta[k, i]
                if done[k, i]:
                    break
                weight *= gamma * lam
            out[t, i] = total
    return out


# Columns: per step (copy 0, copy 1) whether the step terminated and whether it ended the episode
# (a time-limit cut ends it without terminating: it bootstraps from the final observation's value).
@pytest.mark.parametrize(
    ("terminated", "done"),
    [
        pytest.param([[0, 0]] * 5, [[0, 0]] * 5, id="no-end"),
        pytest.param([[0, 0], [1, 0], [0, 0], [0, 0], [0, 0]], [[0, 0], [1, 0], [0, 0], [0, 0], [0, 0]], id="termination"),
        pytest.param([[0, 0], [0, 0], [0, 0], [0, 0], [0, 0]], [[0, 0], [0, 1], [0, 0], [0, 0], [0, 0]], id="time-limit-cut"),
        pytest.param([[0, 1], [0, 0], [1, 0], [0, 0], [0, 1]], [[0, 1], [0, 0], [1, 1], [0, 0], [0, 1]], id="mixed"),
    ],
)
def test_advantages_equal_their_definition(terminated: list[list[int]], done: list[list[int]]) -> None:
    rng = np.random.default_rng(3)
    rewards = rng.normal(size=(5, 2))
    values = rng.normal(size=(6, 2))
    term = np.array(terminated, dtype=float)
    ended = np.array(done, dtype=float)
    got = _gae(rewards, values, term, ended, 0.99, 0.95)
    np.testing.assert_allclose(got, direct_advantages(rewards, values, term, ended, 0.99, 0.95), rtol=1e-12)


def test_first_episode_evaluation_agrees_with_the_league() -> None:
    # Red firing nothing against the orbit-raising evader: the held-out evaluation of the trainer and
    # the league's pair count the same captures on the same seeds.
    env = PursuerVectorEnv(40, evader="orbit_raise", observation="relative", num_threads=1)
    result = evaluate_first_episodes(env, lambda obs: np.zeros((len(obs), 3)), seed=0)
    pair = league.play_pair("passive", "orbit_raise", episodes=40, seed=0, threads=1)
    assert int(result["captured"].sum()) == pair.captures > 0
    assert set(result["end_reason"]) <= {"captured", "time_limit"}
    assert (result["length"] > 0).all()
