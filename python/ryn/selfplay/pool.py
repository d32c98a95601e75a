"""A learner's opponents: prioritised sampling of the hard ones, whole slices of copies, running scores."""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np

SIDES = ("red", "blue")
#: The score of an opponent not met yet (the learner's win rate, between 0 and 1).
PRIOR_SCORE = 0.5


def other(side: str) -> str:
    """The opposing side's name."""
    return "blue" if side == "red" else "red"


def hard_weights(scores: Sequence[float] | np.ndarray, power: float = 2.0, floor: float = 0.05) -> np.ndarray:
    """Sampling weights (summing to 1) of opponents from the learner's scores against them.

    ``scores`` are the learner's win rates in [0, 1] (NaN: not met yet, taken as
    :data:`PRIOR_SCORE`). The weight ``(1 - score) ** power + floor`` favours the opponents the
    learner does worst against; ``floor`` keeps the beaten ones in play, so they are not forgotten.
    """
    s = np.asarray(scores, dtype=np.float64)
    if s.ndim != 1 or s.size == 0:
        raise ValueError(f"scores must be a non-empty 1-d sequence, got shape {s.shape}")
    if power < 0 or floor < 0:
        raise ValueError(f"power and floor must be non-negative, got {power} and {floor}")
    s = np.clip(np.where(np.isnan(s), PRIOR_SCORE, s), 0.0, 1.0)
    w = (1.0 - s) ** power + floor
    total = w.sum()
    if total <= 0:  # every score 1 with no floor: sample evenly
        return np.full(s.size, 1.0 / s.size)
    weights: np.ndarray = w / total
    return weights


def allocate(num_envs: int, weights: Sequence[float] | np.ndarray, min_copies: int = 1) -> np.ndarray:
    """Copies per opponent (ints summing to ``num_envs``) in proportion to ``weights``.

    Opponents whose share would fall below ``min_copies`` get none (the lightest dropped first,
    their weight going to the others), so that no slice is too small to learn from; at least the
    heaviest opponent is kept. Shares are rounded by largest remainder (ties to the earlier one).
    """
    w = np.asarray(weights, dtype=np.float64)
    if w.ndim != 1 or w.size == 0 or np.any(w < 0) or not np.all(np.isfinite(w)) or w.sum() <= 0:
        raise ValueError(f"weights must be non-negative, finite and not all zero, got {w}")
    if num_envs < 1 or min_copies < 1:
        raise ValueError(f"num_envs and min_copies must be positive, got {num_envs} and {min_copies}")
    keep = w > 0
    while True:
        share = np.where(keep, w, 0.0)
        share = num_envs * share / share.sum()
        small = keep & (share < min_copies)
        if not small.any() or keep.sum() == 1:
            break
        # Drop the lightest of the too-small ones (the last of equals), then share again.
        candidates = np.flatnonzero(small)[::-1]
        keep[candidates[np.argmin(w[candidates])]] = False
    counts: np.ndarray = np.floor(share).astype(np.int64)
    remainder = share - counts
    order = np.argsort(-remainder, kind="stable")
    for i in order[: num_envs - int(counts.sum())]:
        counts[i] += 1
    return counts


@dataclass
class OpponentPool:
    """One learner's opponents and its running scores against them.

    ``specs`` maps a name to what a one-side vector environment takes as its opponent: a built-in
    name, or a frozen policy. ``scores`` are the learner's win rates (NaN until met), updated by
    :meth:`record` as a running average with weight ``ema`` on the newest phase.
    """

    specs: dict[str, Any] = field(default_factory=dict)
    scores: dict[str, float] = field(default_factory=dict)
    ema: float = 0.5

    def add(self, name: str, spec: Any, score: float | None = None) -> None:
        """Add (or replace the policy of) an opponent; a new one starts unmet unless ``score`` is given."""
        self.specs[name] = spec
        if score is not None:
            self.scores[name] = float(score)
        else:
            self.scores.setdefault(name, math.nan)

    def remove(self, name: str) -> None:
        self.specs.pop(name, None)
        self.scores.pop(name, None)

    @property
    def names(self) -> list[str]:
        return list(self.specs)

    def weights(self, power: float = 2.0, floor: float = 0.05) -> np.ndarray:
        return hard_weights([self.scores[n] for n in self.names], power, floor)

    def counts(self, num_envs: int, power: float = 2.0, floor: float = 0.05, min_copies: int = 1) -> dict[str, int]:
        """The learner's ``num_envs`` copies shared out among the opponents as the scores stand now."""
        return dict(zip(self.names, allocate(num_envs, self.weights(power, floor), min_copies).tolist()))

    def record(self, name: str, wins: int, episodes: int) -> None:
        """Fold in a phase's ``wins`` out of ``episodes`` against ``name`` (nothing if none ended)."""
        if episodes <= 0 or name not in self.scores:
            return
        rate = wins / episodes
        old = self.scores[name]
        self.scores[name] = rate if math.isnan(old) else (1.0 - self.ema) * old + self.ema * rate
