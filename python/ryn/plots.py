"""PNG figures of rollouts, leagues and self-play, drawn with matplotlib's Agg canvas (no display, no
pyplot state).

The figures are made to be read without the code: every axis says what it is and in which unit,
time is simulated seconds (the unit of the summaries), the teams keep their colours (red the
pursuer, blue the evader) and rates carry their 95 % intervals. The trajectory figure shows all
three axes of blue's LVLH frame (radial, along-track, cross-track), so an episode that ends far out
of the orbital plane is never drawn as a near miss.

- :func:`trajectory_figure`: one episode, red relative to blue: distance and components over time,
  the orbital plane and the along-track/cross-track plane.
- :func:`distance_figure`: the distance over time of every episode of a rollout.
- :func:`league_figure`: a league's capture rates in the teams' colours, with intervals.
- :func:`progress_figure`: each side's validation guarantee over self-play, one panel per side.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.figure import Figure
from matplotlib.lines import Line2D
from matplotlib.patches import Circle
from numpy.typing import NDArray

from .league import wilson_interval
from .rollout import EpisodeResult, RolloutSummary

if TYPE_CHECKING:
    from matplotlib.axes import Axes

    from .league import LeagueResult

__all__ = [
    "MAX_EPISODE_LINES",
    "BAND_PERCENTILES",
    "RED",
    "BLUE",
    "matchup_title",
    "outcome_text",
    "distance_envelope",
    "trajectory_figure",
    "distance_figure",
    "league_figure",
    "progress_figure",
    "save_figure",
    "plot_relative_trajectory",
    "plot_distances",
]

#: The distance figure draws at most this many individual episodes (the first ones).
MAX_EPISODE_LINES = 50

#: Lower and upper percentile of the band around the median distance.
BAND_PERCENTILES = (10.0, 90.0)

#: The teams' colours: red the pursuer, blue the evader (matplotlib's tab:red and tab:blue).
RED, BLUE = "#d62728", "#1f77b4"

#: One colour per outcome, drawn and shown in the legend alike: a capture is red's win; a fuel-out
#: (red ran dry) and a time-out are blue's.
_OUTCOME_COLOURS = {"captured": RED, "fuel-out": "#ff7f0e", "time-out": BLUE}
#: How the individual episodes of the distance figure are drawn (the legend uses the same).
_EPISODE_LINE: dict[str, Any] = {"linewidth": 1.0, "alpha": 0.45}
#: Components of an LVLH vector: (index, name, colour) for radial, along-track and cross-track.
_COMPONENTS = ((0, "radial", "#2ca02c"), (1, "along-track", "#9467bd"), (2, "cross-track", "#8c564b"))


def _outcome(episode: EpisodeResult) -> str:
    return "captured" if episode.captured else "fuel-out" if episode.fuel_out else "time-out"


def _figure(width: float, height: float) -> Figure:
    fig = Figure(figsize=(width, height), layout="constrained")
    FigureCanvasAgg(fig)
    return fig


def matchup_title(summary: RolloutSummary) -> str:
    """``"hill pursuer vs random evader"``, with the interruption noted when there was one."""
    title = f"{summary.pursuer} pursuer vs {summary.evader} evader"
    if summary.interrupted:
        title += f" (interrupted: {summary.episodes} of {summary.episodes_requested} episodes)"
    return title


def outcome_text(episode: EpisodeResult) -> str:
    """How an episode ended and how far apart the satellites were then."""
    if episode.captured:
        return f"captured at {episode.end_time_s:.0f} s, {episode.final_distance_km:.1f} km apart"
    reason = "red out of fuel" if episode.fuel_out else "time limit"
    return f"{reason} at {episode.end_time_s:.0f} s, {episode.final_distance_km:.1f} km apart"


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


def _plane(ax: Axes, ep: EpisodeResult, capture_km: float, horizontal: int, vertical: int) -> None:
    """Red's path projected on the plane of two LVLH axes, with blue and the capture sphere's section."""
    rel = ep.relative_trajectory
    ax.add_patch(Circle((0.0, 0.0), capture_km, facecolor=BLUE, alpha=0.15, edgecolor=BLUE,
                        label=f"capture sphere ({capture_km:g} km)"))
    ax.plot([0.0], [0.0], marker="o", color=BLUE, linestyle="none", label="blue")
    ax.plot(rel[:, horizontal], rel[:, vertical], color=RED, linewidth=1.5, label="red's path")
    ax.plot(rel[:1, horizontal], rel[:1, vertical], marker="s", color=RED, linestyle="none", label="red's start")
    ax.plot(rel[-1:, horizontal], rel[-1:, vertical], marker="*" if ep.captured else "X", markersize=11,
            color="#8b0000", linestyle="none", label="red's end")
    ax.set_aspect("equal", adjustable="datalim")
    ax.grid(True, alpha=0.3)
    names = {i: name for i, name, _ in _COMPONENTS}
    ax.set_xlabel(f"{names[horizontal]} (km)")
    ax.set_ylabel(f"{names[vertical]} (km)")


def trajectory_figure(summary: RolloutSummary, episode: int = 0) -> Figure:
    """One episode of red relative to blue, in all three axes of blue's LVLH frame.

    (a) the distance and its radial, along-track and cross-track components against time, with
    the capture distance; (b) the orbital plane (along-track against radial) and (c) the
    along-track/cross-track plane, both on equal scales with the capture sphere's section around
    blue. The title gives the episode's seed, how it ended and the final distance.
    """
    ep = summary.results[episode]
    capture_km = summary.capture_distance_km
    rel = ep.relative_trajectory
    fig = _figure(10.0, 8.2)
    grid = fig.add_gridspec(2, 2, height_ratios=(1.0, 1.35))
    ax_time = fig.add_subplot(grid[0, :])
    ax_time.axhline(capture_km, color=BLUE, linestyle="--", linewidth=1.0,
                    label=f"capture distance ({capture_km:g} km)")
    for index, name, colour in _COMPONENTS:
        ax_time.plot(ep.times, rel[:, index], color=colour, linewidth=1.2, label=name)
    ax_time.plot(ep.times, ep.distances, color="black", linewidth=2.0, label="distance")
    ax_time.plot(ep.times[-1:], ep.distances[-1:], marker="*" if ep.captured else "X", markersize=11,
                 color="#8b0000", linestyle="none")
    ax_time.annotate(f"{ep.final_distance_km:.1f} km", (ep.times[-1], ep.distances[-1]), xytext=(-6, 6),
                     textcoords="offset points", ha="right", fontsize="small")
    ax_time.axhline(0.0, color="grey", linewidth=0.6)
    ax_time.set_xlabel("simulated time (s)")
    ax_time.set_ylabel("red relative to blue (km)")
    ax_time.grid(True, alpha=0.3)
    ax_time.legend(loc="center left", bbox_to_anchor=(1.0, 0.5), fontsize="small")
    ax_time.set_title(f"{matchup_title(summary)}, seed {ep.seed}: {outcome_text(ep)}\n"
                      "(a) distance and its components in blue's LVLH frame", fontsize="medium")
    ax_plane = fig.add_subplot(grid[1, 0])
    _plane(ax_plane, ep, capture_km, horizontal=1, vertical=0)
    ax_plane.set_title("(b) orbital plane: along-track vs radial", fontsize="medium")
    ax_cross = fig.add_subplot(grid[1, 1])
    _plane(ax_cross, ep, capture_km, horizontal=1, vertical=2)
    ax_cross.set_title("(c) along-track vs cross-track", fontsize="medium")
    ax_cross.legend(loc="best", fontsize="small")
    return fig


def distance_figure(summary: RolloutSummary) -> Figure:
    """Distance between the satellites against simulated time: median, percentile band and episodes.

    Up to :data:`MAX_EPISODE_LINES` episodes are drawn as lines coloured by outcome, and the legend
    shows them as drawn; the median and the :data:`BAND_PERCENTILES` band cover every episode (see
    :func:`distance_envelope`).
    """
    episodes = summary.results
    fig = _figure(7.6, 4.8)
    ax = fig.add_subplot()
    shown = episodes[:MAX_EPISODE_LINES]
    times, median, low, high = distance_envelope(episodes)
    lo_pct, hi_pct = BAND_PERCENTILES
    ax.fill_between(times, low, high, color="0.55", alpha=0.25, linewidth=0,
                    label=f"{lo_pct:g}-{hi_pct:g} % of episodes")
    for ep in shown:
        ax.plot(ep.times, ep.distances, color=_OUTCOME_COLOURS[_outcome(ep)], **_EPISODE_LINE)
    ax.plot(times, median, color="black", linewidth=2.2, label="median")
    ax.axhline(summary.capture_distance_km, color=BLUE, linestyle="--", linewidth=1.2,
               label=f"capture distance ({summary.capture_distance_km:g} km)")
    handles, labels = ax.get_legend_handles_labels()
    for label, colour in _OUTCOME_COLOURS.items():
        count = sum(_outcome(ep) == label for ep in episodes)
        if count:
            handles.append(Line2D([], [], color=colour, **_EPISODE_LINE))
            labels.append(f"{label} ({count})")
    ax.set_xlabel("simulated time (s)")
    ax.set_ylabel("distance red-blue (km)")
    ax.set_ylim(bottom=0.0)
    ax.set_xlim(left=0.0)
    count = len(episodes)
    detail = f"distance over time, {count} episode{'s' if count != 1 else ''}"
    if len(shown) < count:
        detail += f" (first {len(shown)} drawn)"
    detail += "; ended episodes keep their last distance"
    ax.set_title(f"{matchup_title(summary)}\n{detail}", fontsize="medium")
    ax.grid(True, alpha=0.3)
    ax.legend(handles, labels, loc="upper right", fontsize="small")
    return fig


def _text_colour(rgb: Any) -> str:
    """Black on light cells, white on dark ones (relative luminance)."""
    r, g, b = rgb[:3]
    return "black" if 0.2126 * r + 0.7152 * g + 0.0722 * b > 0.5 else "white"


def league_figure(result: LeagueResult) -> Figure:
    """A league's capture rates as a heat map in the teams' colours, each cell with its 95 % interval.

    Red cells are pairs that red wins (high capture rates), blue cells pairs that blue wins; white
    is even. Rows are pursuers, columns evaders; the title gives the game's value.
    """
    m = 100.0 * result.matrix()
    cells = {(p.pursuer, p.evader): p for p in result.pairs}
    n_red, n_blue = len(result.pursuers), len(result.evaders)
    fig = _figure(1.45 * n_blue + 3.0, 0.75 * n_red + 2.4)
    ax = fig.add_subplot()
    image = ax.imshow(m, cmap="RdBu_r", vmin=0.0, vmax=100.0, aspect="auto")
    ax.set_xticks(range(n_blue), result.evaders, rotation=30, ha="right")
    ax.set_yticks(range(n_red), result.pursuers)
    ax.set_xlabel("evader (blue)")
    ax.set_ylabel("pursuer (red)")
    ax.set_xticks(np.arange(n_blue + 1) - 0.5, minor=True)
    ax.set_yticks(np.arange(n_red + 1) - 0.5, minor=True)
    ax.grid(which="minor", color="white", linewidth=1.5)
    ax.tick_params(which="minor", length=0)
    for i, pursuer in enumerate(result.pursuers):
        for j, evader in enumerate(result.evaders):
            lo, hi = cells[(pursuer, evader)].capture_rate_ci95
            colour = _text_colour(image.cmap(image.norm(m[i, j])))
            ax.text(j, i - 0.12, f"{m[i, j]:.1f}", ha="center", va="center", color=colour, fontsize="medium",
                    fontweight="bold")
            ax.text(j, i + 0.22, f"[{100 * lo:.1f}, {100 * hi:.1f}]", ha="center", va="center", color=colour,
                    fontsize="x-small")
    bar = fig.colorbar(image, ax=ax, shrink=0.9)
    bar.set_label("capture rate (%): blue evades (0) to red captures (100)")
    v = result.value()
    ax.set_title(
        f"capture rate %, scenario {result.scenario}, {result.episodes} episodes per pair "
        f"(seeds {result.seed}..{result.seed + result.episodes - 1}), 95 % Wilson intervals\n"
        f"pursuer guarantee {100 * v['pursuer_guarantee']:.1f} % ({v['best_pursuer']}), "
        f"evader guarantee {100 * v['evader_guarantee']:.1f} % ({v['best_evader']})",
        fontsize="medium",
    )
    return fig


#: Each side of the progress figure: its colour, what its guarantee is and which way is better.
_PROGRESS_SIDES = {
    "red": (RED, "trained red: worst capture rate over the scripted evaders", "higher is better for red",
            "best scripted pursuer"),
    "blue": (BLUE, "trained blue: worst conceded capture rate over the scripted pursuers", "lower is better for blue",
             "best scripted evader"),
}


def progress_figure(history: Sequence[Mapping[str, Any]], episodes: int,
                    reference: Mapping[str, float] | None = None) -> Figure:
    """Each side's validation guarantee against training time, one panel per side.

    Args:
        history: The validation points of self-play (``progress.json``): each with ``minutes``,
            ``guarantee`` (per side) and ``rates`` (per side, per opponent; ``"trained"`` holds
            the trained sides against each other).
        episodes: Episodes per pair of the validation league; the error bars are the 95 % Wilson
            intervals of the pair that sets the guarantee.
        reference: Each side's guarantee of the best script, drawn as that panel's reference line.
    """
    sides = [s for s in ("red", "blue") if any(s in h.get("guarantee", {}) for h in history)] or ["red"]
    fig = _figure(5.2 * len(sides) + 0.6, 4.4)
    axes = fig.subplots(1, len(sides), squeeze=False, sharex=True)[0]
    for ax, side in zip(axes, sides):
        colour, label, sense, script = _PROGRESS_SIDES[side]
        points = [h for h in history if side in h.get("guarantee", {})]
        minutes = np.array([h["minutes"] for h in points], dtype=float)
        values = np.array([h["guarantee"][side] for h in points], dtype=float)
        bounds = np.array([wilson_interval(round(v * episodes), episodes) for v in values]).reshape(-1, 2)
        ax.errorbar(minutes, values, yerr=np.abs(bounds.T - values), color=colour, marker="o", markersize=4,
                    capsize=3, linewidth=1.5, label=label)
        trained = [(h["minutes"], h["rates"]["trained"]["red_vs_blue"]) for h in history
                   if "trained" in h.get("rates", {})]
        if trained:
            xs, ys = zip(*trained)
            ax.plot(xs, ys, color="0.45", linestyle="--", linewidth=1.0, marker=".",
                    label="trained red vs trained blue")
        if reference and side in reference:
            ax.axhline(reference[side], color=colour, linestyle=":", linewidth=1.2,
                       label=f"{script}'s guarantee ({reference[side]:.3f})")
        if len(points):
            last = points[-1]["rates"].get(side, {})
            decider = (min if side == "red" else max)(last, key=last.get) if last else None
            if decider is not None:
                ax.annotate(f"vs {decider}", (minutes[-1], values[-1]), xytext=(0, 8), textcoords="offset points",
                            ha="right", fontsize="x-small", color=colour)
        ax.set_ylim(-0.03, 1.03)
        ax.set_xlabel("training time (min)")
        ax.set_ylabel(f"capture rate ({sense})")
        ax.set_title(f"{side}: guarantee against the scripts", fontsize="medium")
        ax.grid(True, alpha=0.3)
        ax.legend(loc="best", fontsize="x-small")
    fig.suptitle(f"self-play: validation league of {episodes} episodes per pair\n"
                 "error bars: 95 % Wilson interval of the pair that sets the guarantee", fontsize="medium")
    return fig


def save_figure(fig: Figure, path: str | Path, dpi: int = 120) -> Path:
    """Write ``fig`` as a PNG (or any format matplotlib knows by the suffix); returns ``path``."""
    path = Path(path)
    fig.savefig(path, dpi=dpi)
    return path


def plot_relative_trajectory(summary: RolloutSummary, path: str | Path, episode: int = 0) -> Path:
    """Write :func:`trajectory_figure` of ``episode`` (default the first) as a PNG; returns ``path``."""
    return save_figure(trajectory_figure(summary, episode), path)


def plot_distances(summary: RolloutSummary, path: str | Path) -> Path:
    """Write :func:`distance_figure` as a PNG; returns ``path``."""
    return save_figure(distance_figure(summary), path)

