"""PNG figures of a rollout, drawn with matplotlib's Agg canvas (no display, no pyplot state).

Both figures name the pursuer and the evader in their title, and both use simulated seconds, the
unit of the summary.
"""

from __future__ import annotations

from pathlib import Path

import numpy as np
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.figure import Figure
from matplotlib.patches import Circle
from numpy.typing import NDArray

from .rollout import EpisodeResult, RolloutSummary

__all__ = [
    "MAX_EPISODE_LINES",
    "BAND_PERCENTILES",
    "matchup_title",
    "distance_envelope",
    "trajectory_figure",
    "distance_figure",
    "plot_relative_trajectory",
    "plot_distances",
]

#: The distance figure draws at most this many individual episodes (the first ones), faintly.
MAX_EPISODE_LINES = 100

#: Lower and upper percentile of the band around the median distance.
BAND_PERCENTILES = (10.0, 90.0)

_OUTCOME_COLOURS = {"captured": "tab:green", "fuel-out": "tab:orange", "time-out": "tab:gray"}


def _outcome(episode: EpisodeResult) -> str:
    return "captured" if episode.captured else "fuel-out" if episode.fuel_out else "time-out"


def matchup_title(summary: RolloutSummary) -> str:
    """``"hill pursuer vs random evader"``, with the interruption noted when there was one."""
    title = f"{summary.pursuer} pursuer vs {summary.evader} evader"
    if summary.interrupted:
        title += f" (interrupted: {summary.episodes} of {summary.episodes_requested} episodes)"
    return title


def distance_envelope(
    episodes: list[EpisodeResult], percentiles: tuple[float, float] = BAND_PERCENTILES
) -> tuple[NDArray[np.float64], NDArray[np.float64], NDArray[np.float64], NDArray[np.float64]]:
    """Median and percentile band of the distance over the episodes, step by step.

    Returns ``(times_s, median_km, low_km, high_km)`` on the time grid of the longest episode (all
    episodes of a rollout share the time step). An episode that has ended keeps its last distance,
    so the median drops below the capture distance once half of the episodes are captured.
    """
    if not episodes:
        empty = np.zeros(0)
        return empty, empty, empty, empty
    longest = max(episodes, key=lambda ep: len(ep.distances))
    table = np.empty((len(episodes), len(longest.distances)))
    for row, ep in zip(table, episodes):
        row[: len(ep.distances)] = ep.distances
        row[len(ep.distances):] = ep.distances[-1]
    low, median, high = np.percentile(table, [percentiles[0], 50.0, percentiles[1]], axis=0)
    return longest.times, median, low, high


def trajectory_figure(summary: RolloutSummary, episode: int = 0) -> Figure:
    """Red's path around blue in blue's LVLH frame for one episode: along-track (x) against radial (y)."""
    ep = summary.results[episode]
    capture_distance = summary.capture_distance_km
    rel = ep.relative_trajectory
    along, radial = rel[:, 1], rel[:, 0]
    fig = Figure(figsize=(6.4, 5.6), layout="constrained")
    FigureCanvasAgg(fig)
    ax = fig.add_subplot()
    ax.add_patch(
        Circle((0.0, 0.0), capture_distance, facecolor="tab:blue", alpha=0.15, edgecolor="tab:blue",
               label=f"capture distance ({capture_distance:g} km)")
    )
    ax.plot([0.0], [0.0], marker="o", color="tab:blue", linestyle="none", label=f"blue ({summary.evader} evader)")
    ax.plot(along, radial, color="tab:red", linewidth=1.5, label=f"red ({summary.pursuer} pursuer)")
    ax.plot(along[:1], radial[:1], marker="s", color="tab:red", linestyle="none", label="red start")
    end_marker = "*" if ep.captured else "x"
    ax.plot(along[-1:], radial[-1:], marker=end_marker, markersize=10, color="darkred", linestyle="none",
            label="capture" if ep.captured else "end")
    ax.set_aspect("equal", adjustable="datalim")
    ax.set_xlabel("along-track (km)")
    ax.set_ylabel("radial (km)")
    outcome = f"captured at {ep.time_to_capture_s:.0f} s" if ep.captured else f"{_outcome(ep)} at {ep.end_time_s:.0f} s"
    ax.set_title(f"{matchup_title(summary)}\nred relative to blue in blue's LVLH frame (seed {ep.seed}, {outcome})",
                 fontsize="medium")
    ax.grid(True, alpha=0.3)
    ax.legend(loc="best", fontsize="small")
    return fig


def distance_figure(summary: RolloutSummary) -> Figure:
    """Distance between the satellites against simulated time: median, percentile band and episodes.

    Up to :data:`MAX_EPISODE_LINES` episodes are drawn as faint lines coloured by outcome; the
    median and the :data:`BAND_PERCENTILES` band cover every episode (see :func:`distance_envelope`).
    """
    episodes = summary.results
    fig = Figure(figsize=(7.2, 4.8), layout="constrained")
    FigureCanvasAgg(fig)
    ax = fig.add_subplot()
    shown = episodes[:MAX_EPISODE_LINES]
    alpha = float(np.clip(6.0 / max(len(shown), 1), 0.08, 0.8))
    for ep in shown:
        ax.plot(ep.times, ep.distances, color=_OUTCOME_COLOURS[_outcome(ep)], linewidth=0.8, alpha=alpha)
    times, median, low, high = distance_envelope(episodes)
    lo_pct, hi_pct = BAND_PERCENTILES
    ax.fill_between(times, low, high, color="tab:purple", alpha=0.25, linewidth=0,
                    label=f"{lo_pct:g}-{hi_pct:g} % of episodes")
    ax.plot(times, median, color="black", linewidth=2.0, label="median")
    ax.axhline(summary.capture_distance_km, color="tab:blue", linestyle="--", linewidth=1.0,
               label=f"capture distance ({summary.capture_distance_km:g} km)")
    for label, colour in _OUTCOME_COLOURS.items():
        count = sum(_outcome(ep) == label for ep in episodes)
        if count:
            ax.plot([], [], color=colour, label=f"{label} ({count})")
    ax.set_xlabel("simulated time (s)")
    ax.set_ylabel("distance red-blue (km)")
    ax.set_ylim(bottom=0.0)
    count = len(episodes)
    detail = f"distance over time, {count} episode{'s' if count != 1 else ''}"
    if len(shown) < count:
        detail += f" (first {len(shown)} drawn)"
    detail += "; ended episodes keep their last distance"
    ax.set_title(f"{matchup_title(summary)}\n{detail}", fontsize="medium")
    ax.grid(True, alpha=0.3)
    ax.legend(loc="upper right", fontsize="small")
    return fig


def _save(fig: Figure, path: str | Path) -> Path:
    path = Path(path)
    fig.savefig(path, dpi=120)
    return path


def plot_relative_trajectory(summary: RolloutSummary, path: str | Path, episode: int = 0) -> Path:
    """Write :func:`trajectory_figure` of ``episode`` (default the first) as a PNG; returns ``path``."""
    return _save(trajectory_figure(summary, episode), path)


def plot_distances(summary: RolloutSummary, path: str | Path) -> Path:
    """Write :func:`distance_figure` as a PNG; returns ``path``."""
    return _save(distance_figure(summary), path)
