"""An interactive replay of a rollout: one self-contained HTML file, drawn with plotly.

The page shows the episodes in 3D in blue's LVLH frame (blue at the origin inside the capture sphere,
red's path around it; radial up, along-track and cross-track across), the distance between the
satellites and each satellite's delta-v budget against time, and how each episode ended. A time slider
(and a play button) moves red, the line of sight and the read-outs of distance and budgets through the
episode; a menu picks the episode. plotly's JavaScript is written into the file, so it opens without a
network connection.

``ryn rollout --html`` writes ``replay.html`` beside the summary; from Python::

    from ryn.replay import write_replay
    from ryn.rollout import rollout

    write_replay(rollout(5, pursuer="hill", evader="random", seed=0), "replay.html")

plotly is imported when a replay is made (``pip install plotly``).
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from pathlib import Path
from typing import Any

import numpy as np

from .rollout import EpisodeResult, RolloutSummary

__all__ = ["MAX_EPISODES", "MAX_FRAMES", "RED", "BLUE", "end_text", "replay_figure", "write_replay"]

#: At most this many episodes go into one replay (the first ones unless others are chosen).
MAX_EPISODES = 10
#: The time slider has at most this many positions; longer episodes are shown every few steps.
MAX_FRAMES = 240

#: The teams' colours (matplotlib's tab:red and tab:blue, as in the PNG figures).
RED, BLUE = "#d62728", "#1f77b4"
_GREY = "#7f7f7f"

#: Trace slots of one episode, in the order they are added.
_SLOTS = ("path", "start", "end", "now", "sight", "distance", "distance_now", "blue_budget", "red_budget",
          "budget_now")
#: The slots whose data the time slider moves.
_MOVING = ("now", "sight", "distance_now", "budget_now")


def _plotly() -> Any:
    try:
        import plotly.graph_objects as go
    except ImportError:
        raise ModuleNotFoundError(
            "the interactive replay needs plotly: pip install plotly", name="plotly"
        ) from None
    return go


def end_text(episode: EpisodeResult, capture_distance_km: float) -> str:
    """How an episode ended, in words: ``"captured at 607 s (red within 5 km of blue)"``."""
    if episode.captured:
        return f"captured at {episode.end_time_s:.0f} s (red within {capture_distance_km:g} km of blue)"
    where = f"{episode.final_distance_km:.1f} km apart"
    if episode.fuel_out:
        return f"red out of fuel at {episode.end_time_s:.0f} s, {where}"
    return f"time limit at {episode.end_time_s:.0f} s, {where}"


def _chosen(summary: RolloutSummary, episodes: int | Sequence[int] | None) -> list[int]:
    count = len(summary.results)
    if count == 0:
        raise ValueError("the rollout has no episodes to replay")
    if episodes is None:
        chosen = list(range(min(count, MAX_EPISODES)))
    elif isinstance(episodes, (int, np.integer)):
        chosen = [int(episodes)]
    else:
        chosen = [int(k) for k in episodes]
    if not chosen:
        raise ValueError("no episode chosen")
    if len(chosen) > MAX_EPISODES:
        raise ValueError(f"a replay holds at most {MAX_EPISODES} episodes, got {len(chosen)}")
    for k in chosen:
        if not 0 <= k < count:
            raise ValueError(f"episode {k} is not in the rollout (it has {count})")
    for k in chosen:
        ep = summary.results[k]
        if len(ep.dv_remain) != len(ep.times):
            raise ValueError(f"episode {k} has no budget record; play it with ryn.rollout to replay it")
    return chosen


def _sphere(radius: float, n: int = 24) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """A sphere of ``radius`` around the origin as surface grids (along-track, cross-track, radial)."""
    polar, azimuth = np.meshgrid(np.linspace(0.0, math.pi, n), np.linspace(0.0, 2.0 * math.pi, 2 * n))
    return (radius * np.sin(polar) * np.cos(azimuth), radius * np.sin(polar) * np.sin(azimuth),
            radius * np.cos(polar))


def _xyz(points: np.ndarray) -> dict[str, np.ndarray]:
    """LVLH rows (radial, along-track, cross-track) as plot coordinates: x along-track, y cross-track,
    z radial (up)."""
    points = np.atleast_2d(points)
    return {"x": points[:, 1], "y": points[:, 2], "z": points[:, 0]}


def _frame_indices(longest: int) -> np.ndarray:
    """Step indices shown by the slider: every step, or every few, always the last."""
    stride = max(1, math.ceil(longest / MAX_FRAMES))
    return np.unique(np.append(np.arange(0, longest, stride), longest - 1))


def _moving(go: Any, ep: EpisodeResult, i: int) -> dict[str, Any]:
    """The moving traces of episode ``ep`` at step index ``i`` (clamped to its end)."""
    i = min(i, len(ep.times) - 1)
    t, rel, d = float(ep.times[i]), ep.relative_trajectory[i], float(ep.distances[i])
    blue_dv, red_dv = (float(v) for v in ep.dv_remain[i])
    return {
        "now": go.Scatter3d(**_xyz(rel), text=[f"{d:.1f} km"]),
        "sight": go.Scatter3d(**_xyz(np.vstack([np.zeros(3), rel]))),
        "distance_now": go.Scatter(x=[t], y=[d], text=[f"{d:.1f} km"]),
        "budget_now": go.Scatter(x=[t, t], y=[blue_dv, red_dv], text=[f"blue {blue_dv:.3f}", f"red {red_dv:.3f}"]),
    }


def _episode_traces(go: Any, ep: EpisodeResult, capture_km: float, visible: bool) -> dict[str, Any]:
    rel, times = ep.relative_trajectory, ep.times
    common: dict[str, Any] = {"visible": visible}
    end_symbol = "diamond" if ep.captured else "x"
    now = _moving(go, ep, 0)
    traces = {
        "path": go.Scatter3d(**_xyz(rel), mode="lines", line={"color": RED, "width": 4}, name="red's path",
                             hovertemplate="along-track %{x:.2f} km<br>cross-track %{y:.2f} km<br>radial %{z:.2f} km"
                                           "<extra>red</extra>", **common),
        "start": go.Scatter3d(**_xyz(rel[0]), mode="markers", marker={"color": RED, "size": 4, "symbol": "square"},
                              name="red's start", **common),
        "end": go.Scatter3d(**_xyz(rel[-1]), mode="markers+text", text=[ep.end_reason.replace("_", " ")],
                            textposition="top center", textfont={"color": RED},
                            marker={"color": "#8b0000", "size": 6, "symbol": end_symbol}, name="red's end",
                            **common),
        "now": now["now"].update(mode="markers+text", marker={"color": RED, "size": 7}, textposition="middle right",
                                 name="red now", hoverinfo="skip", **common),
        "sight": now["sight"].update(mode="lines", line={"color": _GREY, "width": 3, "dash": "dash"},
                                     name="line of sight", hoverinfo="skip", **common),
        "distance": go.Scatter(x=times, y=ep.distances, mode="lines", line={"color": "black", "width": 1.5},
                               name="distance", xaxis="x", yaxis="y",
                               hovertemplate="%{x:.0f} s: %{y:.2f} km<extra>distance</extra>", **common),
        "distance_now": now["distance_now"].update(mode="markers+text", marker={"color": "black", "size": 8},
                                                   textposition="top right", name="distance now", hoverinfo="skip",
                                                   showlegend=False, xaxis="x", yaxis="y", **common),
        "blue_budget": go.Scatter(x=times, y=ep.dv_remain[:, 0], mode="lines", line={"color": BLUE, "width": 2},
                                  name="blue's budget", xaxis="x2", yaxis="y2",
                                  hovertemplate="%{x:.0f} s: %{y:.4f} km/s<extra>blue</extra>", **common),
        "red_budget": go.Scatter(x=times, y=ep.dv_remain[:, 1], mode="lines", line={"color": RED, "width": 2},
                                 name="red's budget", xaxis="x2", yaxis="y2",
                                 hovertemplate="%{x:.0f} s: %{y:.4f} km/s<extra>red</extra>", **common),
        "budget_now": now["budget_now"].update(mode="markers+text", marker={"color": [BLUE, RED], "size": 8},
                                               textposition="top right", name="budgets now", hoverinfo="skip",
                                               showlegend=False, xaxis="x2", yaxis="y2", **common),
    }
    assert tuple(traces) == _SLOTS
    return traces


def _title(summary: RolloutSummary, ep: EpisodeResult) -> str:
    return (f"{summary.pursuer} pursuer vs {summary.evader} evader, seed {ep.seed}: "
            f"{end_text(ep, summary.capture_distance_km)}")


def _fixed_traces(go: Any, fig: Any, summary: RolloutSummary, results: list[EpisodeResult]) -> None:
    """The traces every episode shares: the capture sphere, blue at the origin, the capture distance."""
    capture_km = summary.capture_distance_km
    sx, sy, sz = _sphere(capture_km)
    fig.add_trace(go.Surface(x=sx, y=sy, z=sz, opacity=0.2, showscale=False, colorscale=[[0, BLUE], [1, BLUE]],
                             name=f"capture sphere ({capture_km:g} km)", showlegend=True, hoverinfo="skip"))
    fig.add_trace(go.Scatter3d(x=[0.0], y=[0.0], z=[0.0], mode="markers", marker={"color": BLUE, "size": 6},
                               name=f"blue ({summary.evader} evader)", hoverinfo="name"))
    longest_time = max(float(ep.times[-1]) for ep in results)
    fig.add_trace(go.Scatter(x=[0.0, longest_time], y=[capture_km, capture_km], mode="lines",
                             line={"color": BLUE, "dash": "dot", "width": 1}, name="capture distance",
                             xaxis="x", yaxis="y", hoverinfo="name"))


def _frames(go: Any, results: list[EpisodeResult], moving_index: list[list[int]]) -> tuple[list[Any], list[dict[str, Any]]]:
    """The animation's frames (the moving traces of every episode at each shown step) and the slider's steps."""
    frames, steps = [], []
    longest = max(len(ep.times) for ep in results)
    for i in _frame_indices(longest):
        data, indices = [], []
        for ep, where in zip(results, moving_index):
            now = _moving(go, ep, int(i))
            data += [now[slot] for slot in _MOVING]
            indices += where
        time_s = max(float(ep.times[min(int(i), len(ep.times) - 1)]) for ep in results)
        name = f"{time_s:.0f}"
        frames.append(go.Frame(name=name, data=data, traces=indices))
        steps.append({"method": "animate", "label": name,
                      "args": [[name], {"mode": "immediate", "frame": {"duration": 0, "redraw": True},
                                        "transition": {"duration": 0}}]})
    return frames, steps


def _episode_buttons(summary: RolloutSummary, results: list[EpisodeResult], fixed: int, total: int) -> list[dict[str, Any]]:
    """The dropdown's buttons: one per episode, showing its traces and its title."""
    buttons = []
    for n, ep in enumerate(results):
        visible = [True] * fixed + [False] * (total - fixed)
        for j in range(len(_SLOTS)):
            visible[fixed + n * len(_SLOTS) + j] = True
        buttons.append({"method": "update", "label": f"seed {ep.seed}: {ep.end_reason.replace('_', ' ')}",
                        "args": [{"visible": visible}, {"title.text": _title(summary, ep)}]})
    return buttons


def _axes(summary: RolloutSummary, results: list[EpisodeResult]) -> dict[str, Any]:
    """The 3D scene (its box holds every trajectory and the capture sphere) and the two time plots."""
    capture_km = summary.capture_distance_km
    box = np.vstack([ep.relative_trajectory for ep in results] + [np.full((1, 3), capture_km), np.full((1, 3), -capture_km)])
    low, high = box.min(axis=0), box.max(axis=0)
    pad = 0.05 * float(np.max(high - low))
    axis = {"backgroundcolor": "white", "gridcolor": "#dddddd", "zerolinecolor": "#aaaaaa"}
    budget_top = 1.05 * max(float(np.max(ep.dv_remain)) for ep in results)
    return {
        "scene": {
            "domain": {"x": [0.0, 0.62], "y": [0.14, 1.0]},
            "xaxis": {**axis, "title": {"text": "along-track (km)"}, "range": [low[1] - pad, high[1] + pad]},
            "yaxis": {**axis, "title": {"text": "cross-track (km)"}, "range": [low[2] - pad, high[2] + pad]},
            "zaxis": {**axis, "title": {"text": "radial (km)"}, "range": [low[0] - pad, high[0] + pad]},
            "aspectmode": "data",
            "camera": {"eye": {"x": -1.4, "y": -1.6, "z": 0.9}},
        },
        "xaxis": {"domain": [0.68, 1.0], "anchor": "y", "matches": "x2", "showticklabels": False},
        "yaxis": {"domain": [0.62, 0.96], "anchor": "x", "title": {"text": "distance (km)"},
                  "range": [0.0, 1.15 * max(float(np.max(ep.distances)) for ep in results)]},
        "xaxis2": {"domain": [0.68, 1.0], "anchor": "y2", "title": {"text": "simulated time (s)"},
                   "range": [0.0, max(float(ep.times[-1]) for ep in results)]},
        "yaxis2": {"domain": [0.2, 0.52], "anchor": "x2", "title": {"text": "delta-v left (km/s)"},
                   "range": [0.0, budget_top]},
    }


def _controls(buttons: list[dict[str, Any]], steps: list[dict[str, Any]]) -> dict[str, Any]:
    """The episode menu, the play and pause buttons and the time slider."""
    return {
        "updatemenus": [
            {"type": "dropdown", "buttons": buttons, "active": 0, "x": 1.0, "y": 1.02, "xanchor": "right",
             "yanchor": "top", "showactive": True},
            {"type": "buttons", "direction": "left", "x": 0.0, "y": 0.09, "xanchor": "left", "yanchor": "top",
             "buttons": [
                 {"label": "play", "method": "animate",
                  "args": [None, {"frame": {"duration": 60, "redraw": True}, "fromcurrent": True,
                                  "transition": {"duration": 0}}]},
                 {"label": "pause", "method": "animate",
                  "args": [[None], {"mode": "immediate", "frame": {"duration": 0, "redraw": False},
                                    "transition": {"duration": 0}}]},
             ]},
        ],
        "sliders": [{"active": 0, "steps": steps, "x": 0.14, "len": 0.86, "y": 0.11, "yanchor": "top",
                     "pad": {"t": 0, "b": 0}, "ticklen": 0, "minorticklen": 0, "font": {"color": "rgba(0,0,0,0)"},
                     "currentvalue": {"prefix": "t = ", "suffix": " s", "font": {"size": 13, "color": "black"}}}],
    }


def replay_figure(summary: RolloutSummary, episodes: int | Sequence[int] | None = None) -> Any:
    """The replay of a rollout's episodes as a ``plotly.graph_objects.Figure``.

    Args:
        summary: A rollout's summary (:func:`ryn.rollout.rollout`), whose episodes carry their traces.
        episodes: Indices into ``summary.results``: one, several (at most :data:`MAX_EPISODES`), or
            None for the first :data:`MAX_EPISODES`.

    Raises:
        ValueError: For an index outside the rollout, too many episodes, or an empty rollout.
        ModuleNotFoundError: Without plotly.
    """
    go = _plotly()
    results = [summary.results[k] for k in _chosen(summary, episodes)]
    fig = go.Figure()
    _fixed_traces(go, fig, summary, results)
    fixed = len(fig.data)
    moving_index: list[list[int]] = []
    for n, ep in enumerate(results):
        traces = _episode_traces(go, ep, summary.capture_distance_km, visible=(n == 0))
        moving_index.append([fixed + n * len(_SLOTS) + _SLOTS.index(slot) for slot in _MOVING])
        for trace in traces.values():
            fig.add_trace(trace)
    fig.frames, steps = _frames(go, results, moving_index)
    buttons = _episode_buttons(summary, results, fixed, len(fig.data))
    fig.update_layout(
        title={"text": _title(summary, results[0]), "x": 0.01, "font": {"size": 15}},
        template="plotly_white",
        height=740,
        margin={"l": 10, "r": 10, "t": 90, "b": 80},
        legend={"orientation": "h", "y": 0.0, "x": 0.0, "yanchor": "top", "font": {"size": 11}},
        annotations=[{"text": f"{summary.pursuer} pursuer (red) and {summary.evader} evader (blue): red's position in "
                              "blue's LVLH frame", "xref": "paper", "yref": "paper", "x": 0.0, "y": 1.06,
                      "showarrow": False, "font": {"size": 12, "color": _GREY}, "xanchor": "left"}],
        **_axes(summary, results),
        **_controls(buttons, steps),
    )
    return fig


def write_replay(summary: RolloutSummary, path: str | Path, episodes: int | Sequence[int] | None = None) -> Path:
    """Write :func:`replay_figure` as one HTML file with plotly's JavaScript inside; returns ``path``."""
    fig = replay_figure(summary, episodes)
    path = Path(path)
    fig.write_html(path, include_plotlyjs=True, full_html=True, auto_play=False,
                   config={"displaylogo": False, "responsive": True})
    return path
