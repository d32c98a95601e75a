"""The evolution strategy that fits the weights of red's flight model (:mod:`ryn.flight`)."""

from __future__ import annotations

import time
from collections.abc import Callable, Sequence
from typing import Any

import numpy as np


def centred_ranks(scores: np.ndarray) -> np.ndarray:
    """Ranks of ``scores`` scaled to [-0.5, 0.5], tied scores sharing their mean rank."""
    ranks = np.empty(scores.size)
    ranks[np.argsort(scores, kind="stable")] = np.arange(scores.size)
    for value in np.unique(scores):
        tied = scores == value
        ranks[tied] = ranks[tied].mean()
    centred: np.ndarray = ranks / max(1, scores.size - 1) - 0.5
    return centred


def fit_flight_model(
    score: Callable[[np.ndarray, int], float],
    start: Sequence[float] | np.ndarray,
    seconds: float,
    seed: int,
    pairs: int = 4,
    sigma: float = 0.15,
    learning_rate: float = 0.05,
    seed_stride: int = 1000,
    log: Callable[[str], None] | None = None,
    iterations: int | None = None,
) -> tuple[np.ndarray, list[dict[str, Any]]]:
    """Learn the weights of red's :class:`ryn.flight.FlightModel` with an evolution strategy.

    ``score(weights, seed)`` plays the games from ``seed`` and returns how well red did (higher is
    better). Each iteration draws ``pairs`` Gaussian directions, scores the weights moved by
    ``+- sigma`` along each on the same games (antithetic pairs and common seeds, so the game's luck
    cancels between a pair), ranks the ``2 pairs`` scores (centred ranks in [-0.5, 0.5], tied
    scores sharing their mean rank, so that equal scores move nothing) and moves the weights by
    ``learning_rate * sum(rank * direction) / (pairs * sigma)``; the next iteration plays new games
    (``seed + seed_stride``). It runs until ``seconds`` have passed, at least one iteration and at
    most ``iterations`` (None: no limit). Returns the weights and one record per iteration (the
    weights, the mean and best of the candidates' scores)."""
    rng = np.random.default_rng(seed)
    w = np.asarray(start, dtype=np.float64).copy()
    history: list[dict[str, Any]] = []
    started = time.monotonic()
    games = seed
    while not history or (time.monotonic() - started < seconds and (iterations is None or len(history) < iterations)):
        eps = rng.standard_normal((pairs, w.size))
        scores = np.array([score(w + sign * sigma * e, games) for e in eps for sign in (1.0, -1.0)])
        centred = centred_ranks(scores)
        step = (centred[0::2] - centred[1::2]) @ eps / (pairs * sigma)
        w = w + learning_rate * step
        history.append({"weights": [round(float(x), 4) for x in w], "mean_score": round(float(scores.mean()), 4),
                        "best_score": round(float(scores.max()), 4), "seconds": round(time.monotonic() - started, 1)})
        if log is not None:
            log(f"flight model: iteration {len(history)}, candidates' score mean {scores.mean():.3f} best "
                f"{scores.max():.3f}, weights {np.round(w, 3).tolist()}")
        games += seed_stride
    return w, history
