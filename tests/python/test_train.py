"""The trainer: advantages and the held-out evaluation on numpy; on PyTorch, a rollout's bookkeeping of
episodes and reset steps, and training that a seed repeats bit for bit."""

from __future__ import annotations

import numpy as np
import pytest

import ryn.league as league
from ryn.episodes import play_episodes
from ryn.scenarios import scenario_settings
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


def test_first_episode_evaluation_plays_the_environments_coast() -> None:
    # In LEO, J2 moves the satellites enough to change red's distance-shaped returns: the evaluation
    # of a J2 environment returns the J2 games' and not the two-body games' of the same seeds.
    env = PursuerVectorEnv(20, evader="flee", scenario="j2_leo", observation="relative", num_threads=1)
    result = evaluate_first_episodes(env, lambda obs: np.zeros((len(obs), 3)), seed=0)
    game = scenario_settings("j2_leo")
    j2, kepler = (play_episodes("passive", "flee", 20, 0, game, threads=1, dynamics=d) for d in ("j2", "two_body"))
    np.testing.assert_array_equal(result["return"], j2.red_return)
    assert not np.array_equal(result["return"], kepler.red_return)


class _Countdown:
    """Next-step autoreset with known ends: copy 0's episodes terminate after 3 steps, copy 1's are
    cut by the time limit after 4; every step pays 1, a reset step 0."""

    num_envs = 2
    lengths = np.array([3, 4])

    def __init__(self) -> None:
        self.single_observation_space = np.zeros(4, np.float32)
        self.age = np.zeros(2, np.int64)
        self.pending = np.zeros(2, bool)

    def reset(self, *, seed: int | None = None) -> tuple[np.ndarray, dict]:
        self.age[:] = 0
        self.pending[:] = False
        return np.zeros((2, 4), np.float32), {}

    def step(self, actions: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, dict]:
        rewards = np.where(self.pending, 0.0, 1.0)
        self.age = np.where(self.pending, 0, self.age + 1)
        ended = ~self.pending & (self.age == self.lengths)
        self.pending = ended
        return np.zeros((2, 4), np.float32), rewards, ended & [True, False], ended & [False, True], {}


@pytest.mark.training
def test_a_rollout_leaves_out_reset_steps_and_closes_episodes_across_rollouts() -> None:
    import torch

    from ryn.train import PPOConfig, Rollout, _prepared_agent, collect_rollout

    env = _Countdown()
    agent = _prepared_agent(env, PPOConfig(hidden=(4,)), seed=0, agent=None)
    rollout = Rollout.empty(6, 2, 4)
    generator = torch.Generator().manual_seed(0)
    obs = collect_rollout(env, agent, rollout, env.reset()[0], generator)
    # Copy 0: steps 1-3, reset, steps 1-2; copy 1: steps 1-4, reset, step 1.
    np.testing.assert_array_equal(rollout.valid.T, [[1, 1, 1, 0, 1, 1], [1, 1, 1, 1, 0, 1]])
    np.testing.assert_array_equal(rollout.terminated.T, [[0, 0, 1, 0, 0, 0], [0] * 6])
    np.testing.assert_array_equal(rollout.done.T, [[0, 0, 1, 0, 0, 0], [0, 0, 0, 1, 0, 0]])
    assert (rollout.finished_returns, rollout.finished_lengths) == ([3.0, 4.0], [3, 4])
    collect_rollout(env, agent, rollout, obs, generator)
    # Steps 7-12: the episodes running across the rollouts' border end counted whole (copy 0 at
    # step 7, copy 1 at step 9), then copy 0's next at step 11.
    assert (rollout.finished_returns, rollout.finished_lengths) == ([3.0, 4.0, 3.0], [3, 4, 3])
    np.testing.assert_array_equal(rollout.valid.T, [[1, 0, 1, 1, 1, 0], [1, 1, 1, 0, 1, 1]])


@pytest.mark.training
def test_a_seed_repeats_training_bit_for_bit() -> None:
    """Two runs of a few hundred steps with one seed (a new agent, then a second call that goes on
    with its optimizer) end with the same weights to the bit; another seed does not."""
    import torch

    from ryn.train import PPOConfig, train

    config = PPOConfig(num_steps=16, minibatch_size=64, hidden=(16, 16), progress=False)

    def weights(seed: int) -> dict[str, torch.Tensor]:
        env = PursuerVectorEnv(8, evader="flee", observation="scaled", num_threads=1)
        agent = train(env, config, total_steps=384, seed=seed)
        agent = train(env, config, total_steps=128, seed=seed + 1, agent=agent)
        assert agent.steps_trained == 512
        return agent.state_dict()

    first, again, other = weights(3), weights(3), weights(4)
    assert first.keys() == again.keys()
    assert all(torch.equal(first[k], again[k]) for k in first)
    assert not any(torch.equal(first[k], other[k]) for k in first if k.endswith("weight"))
