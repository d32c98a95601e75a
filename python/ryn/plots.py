"""PNG figures of a rollout, drawn with matplotlib's Agg canvas (no display, no pyplot state)."""

from __future__ import annotations

from collections.abc import Sequence
from pathlib import Path

import numpy as np
from matplotlib.figure import Figure
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.patches import Circle

from .rollout import EpisodeResult

__all__ = ["plot_relative_trajectory", "plot_distances"]


def _save(fig: Figure, path: Path) -> Path:
    FigureCanvasAgg(fig)
    fig.savefig(path, dpi=120)
    return path


def plot_relative_trajectory(episode: EpisodeResult, capture_distance: float, path: str | Path) -> Path:
    """Red's path around blue in blue's LVLH frame: along-track (x axis) against radial (y axis)."""
    rel = episode.relative_trajectory
    along, radial = rel[:, 1], rel[:, 0]
    fig = Figure(figsize=(6.4, 5.6), layout="constrained")
    ax = fig.add_subplot()
    ax.add_patch(
        Circle((0.0, 0.0), capture_distance, facecolor="tab:blue", alpha=0.15, edgecolor="tab:blue",
               label=f"capture distance ({capture_distance:g} km)")
    )
    ax.plot([0.0], [0.0], marker="o", color="tab:blue", linestyle="none", label="blue (evader)")
    ax.plot(along, radial, color="tab:red", linewidth=1.5, label="red (pursuer)")
    ax.plot(along[:1], radial[:1], marker="s", color="tab:red", linestyle="none", label="red start")
    end_marker = "*" if episode.captured else "x"
    ax.plot(along[-1:], radial[-1:], marker=end_marker, markersize=10, color="darkred", linestyle="none",
            label="capture" if episode.captured else "end")
    ax.set_aspect("equal", adjustable="datalim")
    ax.set_xlabel("along-track (km)")
    ax.set_ylabel("radial (km)")
    outcome = (f"captured at {episode.time_to_capture_s:.0f} s" if episode.captured
               else "fuel-out" if episode.fuel_out else "time-out")
    ax.set_title(f"Red relative to blue, blue's LVLH frame (seed {episode.seed}, {outcome})")
    ax.grid(True, alpha=0.3)
    ax.legend(loc="best", fontsize="small")
    return _save(fig, Path(path))


def plot_distances(episodes: Sequence[EpisodeResult], capture_distance: float, path: str | Path) -> Path:
    """Distance between the satellites against time, one curve per episode."""
    fig = Figure(figsize=(7.2, 4.8), layout="constrained")
    ax = fig.add_subplot()
    alpha = float(np.clip(8.0 / max(len(episodes), 1), 0.15, 0.9))
    for ep in episodes:
        color = "tab:green" if ep.captured else "tab:orange" if ep.fuel_out else "tab:gray"
        ax.plot(ep.times / 60.0, ep.distances, color=color, linewidth=1.0, alpha=alpha)
    ax.axhline(capture_distance, color="tab:blue", linestyle="--", linewidth=1.0, label="capture distance")
    counts = (
        ("tab:green", "captured", sum(ep.captured for ep in episodes)),
        ("tab:orange", "fuel-out", sum(ep.fuel_out for ep in episodes)),
        ("tab:gray", "time-out", sum(ep.time_out for ep in episodes)),
    )
    for color, label, count in counts:
        if count:
            ax.plot([], [], color=color, label=f"{label} ({count})")
    ax.set_xlabel("time (min)")
    ax.set_ylabel("distance red-blue (km)")
    ax.set_ylim(bottom=0.0)
    ax.set_title(f"Distance over time, {len(episodes)} episode{'s' if len(episodes) != 1 else ''}")
    ax.grid(True, alpha=0.3)
    ax.legend(loc="upper right", fontsize="small")
    return _save(fig, Path(path))
