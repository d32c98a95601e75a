"""The self-play trainer's warm starts run for real: imitating a script, and the evolution strategy
of red's flight model on a score with a known peak and on the games themselves."""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

import numpy as np
import pytest

from ryn.league import play_pair
from ryn.scenarios import scenario_settings
from ryn.selfplay import MixtureVectorEnv, collect_demonstrations, fit_actor, fit_flight_model, frozen_policy
from ryn.settings import settings_interface
from ryn.vector import PursuerVectorEnv

GAME = scenario_settings("balanced")
SEED = 1_000_000


def _red_mixture() -> MixtureVectorEnv:
    evaders = ("flee", "orbit_raise")
    envs = [PursuerVectorEnv(8, evader=e, observation="scaled", scenario="balanced", num_threads=1) for e in evaders]
    return MixtureVectorEnv("red", envs, list(evaders))


def _burn_cosine(actions: np.ndarray, labels: np.ndarray) -> float:
    """Mean cosine between actions and the teacher's labels over the steps where the teacher burns."""
    burn = np.linalg.norm(labels, axis=1) > 0.1
    a, b = actions[burn], labels[burn]
    return float(np.mean(np.sum(a * b, axis=1) / (np.linalg.norm(a, axis=1) * np.linalg.norm(b, axis=1) + 1e-12)))


@pytest.mark.training
def test_imitation_fits_the_teacher_and_its_actions_follow_the_teachers_burns() -> None:
    """Behaviour cloning of the intercept script: the regression loss falls, and on demonstrations
    from other games the imitated actor burns where and the way the teacher does."""
    import torch

    from ryn.train import PPOAgent

    settings = settings_interface(GAME).get_settings()
    x, y = collect_demonstrations("intercept", _red_mixture(), settings, 120, SEED)
    held_x, held_y = collect_demonstrations("intercept", _red_mixture(), settings, 120, SEED + 50_000)
    assert len(x) == 16 * 120 and (np.linalg.norm(y, axis=1) > 0.1).mean() > 0.1  # the teacher does burn
    torch.set_num_threads(1)  # as the trainer runs it
    torch.manual_seed(0)
    agent = PPOAgent(x.shape[1], (64, 64))
    before = agent.unit_actions(held_x)

    first = fit_actor(agent, x, y, epochs=1, batch=512, seed=0)
    last = fit_actor(agent, x, y, epochs=10, batch=512, seed=1)
    after = agent.unit_actions(held_x)
    assert last < 0.75 * first, (first, last)
    assert np.mean((after - held_y) ** 2) < 0.8 * np.mean((before - held_y) ** 2)
    assert _burn_cosine(before, held_y) < 0.2 < 0.7 < _burn_cosine(after, held_y)


def test_the_evolution_strategy_sees_through_the_luck_of_common_games() -> None:
    """Each iteration scores every candidate on the same games (the seed its score is given), new
    ones each time (``seed_stride`` apart), and moves by the scores' ranks: a luck of the games ten
    times the score's own spread changes no step, and a few iterations head for the peak."""
    peak = np.array([0.4, -0.3, 0.2])
    luck = np.random.default_rng(5).normal(scale=10.0, size=4)
    seen: list[int] = []

    def lucky(w: np.ndarray, seed: int) -> float:
        seen.append(seed)
        return -float(np.sum((w - peak) ** 2)) + float(luck[(seed - 40) // 300])

    def fit(score: Callable[[np.ndarray, int], float]) -> tuple[np.ndarray, list[dict[str, Any]]]:
        return fit_flight_model(score, np.zeros(3), seconds=1e9, seed=40, pairs=3, sigma=0.1, learning_rate=0.05,
                                seed_stride=300, iterations=4)

    w, history = fit(lucky)
    assert len(history) == 4 and sorted(set(seen)) == [40, 340, 640, 940] and len(seen) == 4 * 2 * 3
    plain, plain_history = fit(lambda w, seed: -float(np.sum((w - peak) ** 2)))
    np.testing.assert_array_equal(w, plain)
    assert [h["weights"] for h in history] == [h["weights"] for h in plain_history]
    assert np.linalg.norm(w - peak) < 0.3 * np.linalg.norm(peak)


def test_the_evolution_strategy_plays_red_with_each_candidates_flight_model() -> None:
    """One iteration on the games themselves, as self-play scores red's flight model: a zero-network
    red on the intercept base with the candidate's weights. The candidates' weights reach the
    games (they score differently) and the weights move by the scores' ranks."""
    cap = float(settings_interface(GAME).getFloat("dv_max_per_step_red"))
    layers = [(np.zeros((13, 3), np.float32), np.zeros(3, np.float32))]

    def red(weights: np.ndarray) -> object:
        return frozen_policy(layers, "red", cap, base="intercept", base_scale=0.1, settings=GAME,
                             base_flight=[float(v) for v in weights])

    scores: list[tuple[int, float]] = []

    def score(weights: np.ndarray, seed: int) -> float:
        rate = play_pair(red(weights), "orbit_raise", episodes=12, seed=seed, settings=GAME, threads=1).capture_rate
        scores.append((seed, rate))
        return rate

    start = np.zeros(3)
    w, history = fit_flight_model(score, start, seconds=0.0, seed=SEED, pairs=2, sigma=0.5, learning_rate=0.2)
    assert len(history) == 1 and len(scores) == 4 and {s for s, _ in scores} == {SEED}
    rates = [r for _, r in scores]
    assert len(set(rates)) > 1, rates
    assert history[0]["mean_score"] == pytest.approx(np.mean(rates), abs=1e-4)
    assert history[0]["best_score"] == pytest.approx(max(rates), abs=1e-4)
    assert not np.allclose(w, start) and np.all(np.isfinite(w))
