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
                  reference: Mapping[str, float] | None = None) -> None:
    """Each side's validation guarantee against training time (matplotlib, headless)."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(7.5, 4.2))
    try:
        minutes = [h["minutes"] for h in history]
        for side, colour, label in (("red", "tab:red", "trained red: worst capture rate vs scripted evaders"),
                                    ("blue", "tab:blue", "trained blue: worst conceded rate vs scripted pursuers")):
            ys = [h["guarantee"].get(side, math.nan) for h in history]
            if not all(math.isnan(y) for y in ys):
                ax.plot(minutes, ys, marker="o", color=colour, label=label)
        by_value: dict[float, list[str]] = {}
        for side, value in (reference or {}).items():
            by_value.setdefault(value, []).append(side)
        for value, sides in by_value.items():
            ax.axhline(value, color="grey", linestyle=":", linewidth=1)
            ax.text(minutes[-1] if minutes else 0, value, f"best scripts' guarantee ({', '.join(sides)}) {value:.3f}",
                    va="bottom", ha="right", fontsize=8, color="grey")
        ax.set_xlabel("training time (min)")
        ax.set_ylabel("capture rate")
        ax.set_ylim(0, 1)
        ax.set_title("self-play: each side's guarantee against the scripts (validation league)")
        ax.legend(loc="best", fontsize=8)
        fig.tight_layout()
        fig.savefig(path, dpi=100)
    finally:
        plt.close(fig)
