"""The validation league: the learners against the other side's scripts, their guarantees, the progress plot."""

from __future__ import annotations

import math
from collections.abc import Mapping, Sequence
from pathlib import Path
from typing import Any

from .policy_layer import EVADERS, PURSUERS, capture_rate

#: The scripted guarantees of the README's league tables (seeds 0..999), drawn on progress.png.
REFERENCE_GUARANTEES: dict[str, dict[str, float]] = {"balanced": {"red": 0.523, "blue": 0.523}}


def clearly_better(side: str, new: float, old: float, episodes: int) -> bool:
    """Whether a validation guarantee ``new`` beats the kept snapshot's ``old`` by more than one
    standard error of ``old`` over ``episodes`` episodes: red's higher, blue's lower.

    Picking the best of many noisy validations favours lucky ones; a snapshot replaces the kept one
    only when its edge is larger than the noise, so a snapshot no better than the kept one (a red
    whose fine-tuning drifted, say) is not taken on luck."""
    if episodes < 1:
        raise ValueError(f"episodes must be positive, got {episodes}")
    margin = math.sqrt(max(old * (1.0 - old), 0.0) / episodes)
    return new > old + margin if side == "red" else new < old - margin


def guarantees(rates: Mapping[str, Mapping[str, float]]) -> dict[str, float]:
    """Each side's guarantee from capture rates ``rates[side][opponent]``: red's worst (lowest)
    capture rate, blue's worst (highest) conceded rate, over the opponents listed."""
    out: dict[str, float] = {}
    if rates.get("red"):
        out["red"] = float(min(rates["red"].values()))
    if rates.get("blue"):
        out["blue"] = float(max(rates["blue"].values()))
    return out


def evaluate_against_scripts(
    policies: Mapping[str, Any], episodes: int, seed: int, settings: Mapping[str, Any], threads: int = 1
) -> dict[str, dict[str, float]]:
    """Capture rates of each given policy (``{"red": ..., "blue": ...}``) against every script of the
    other side, and of the two against each other (key ``"trained"``) when both are given."""
    rates: dict[str, dict[str, float]] = {}
    if "red" in policies:
        rates["red"] = {e: capture_rate(policies["red"], e, episodes, seed, settings, threads) for e in EVADERS}
    if "blue" in policies:
        rates["blue"] = {p: capture_rate(p, policies["blue"], episodes, seed, settings, threads) for p in PURSUERS}
    if "red" in policies and "blue" in policies:
        rates["trained"] = {"red_vs_blue": capture_rate(policies["red"], policies["blue"], episodes, seed, settings,
                                                        threads)}
    return rates


def plot_progress(history: Sequence[Mapping[str, Any]], path: str | Path,
                  reference: Mapping[str, float] | None = None, episodes: int | None = None) -> None:
    """Each side's validation guarantee against training time, one panel per side with its own
    reference line and 95 % intervals (:func:`ryn.plots.progress_figure`; matplotlib, headless).

    ``episodes`` is the validation league's episodes per pair (default: the one recorded in the
    history's points, else :class:`SelfPlayConfig`'s ``eval_episodes``)."""
    from ..plots import progress_figure, save_figure
    from .config import SelfPlayConfig

    if episodes is None:
        recorded = [int(h["episodes"]) for h in history if "episodes" in h]
        episodes = recorded[-1] if recorded else SelfPlayConfig.eval_episodes
    save_figure(progress_figure(history, episodes, reference), path, dpi=110)
