"""The figures of ``ryn.plots``: every LVLH axis of a trajectory, visible episode lines, the league's
heat map in the teams' colours with intervals, one progress panel per side."""

from __future__ import annotations

from dataclasses import replace
from pathlib import Path

import numpy as np
import pytest
from matplotlib.colors import to_rgba
from matplotlib.image import imread

from ryn import league
from ryn.plots import RED, distance_figure, league_figure, progress_figure, trajectory_figure
from ryn.rollout import RolloutSummary, rollout
from ryn.selfplay.evaluation import plot_progress


@pytest.fixture(scope="module")
def summary() -> RolloutSummary:
    return rollout(6, pursuer="hill", evader="random", seed=42)


def lines(ax, label: str):
    return [line for line in ax.get_lines() if line.get_label() == label]


# --- the trajectory --------------------------------------------------------------------------


def out_of_plane(summary: RolloutSummary) -> RolloutSummary:
    """The first episode moved 122 km out of the orbital plane at its end, 3 km from blue in the plane:
    a time-out that a projection on the orbital plane would draw as a capture."""
    ep = summary.results[0]
    rel = ep.relative_trajectory.copy()
    rel[:, :2] *= np.linspace(1.0, 3.0 / np.linalg.norm(rel[-1, :2]), len(rel))[:, None]
    rel[:, 2] = np.linspace(0.0, 122.0, len(rel))
    distances = np.linalg.norm(rel, axis=1)
    far = replace(ep, captured=False, time_out=True, time_to_capture_s=None, relative_trajectory=rel,
                  distances=distances, final_distance_km=float(distances[-1]))
    return replace(summary, results=[far, *summary.results[1:]])


def test_trajectory_shows_every_axis_and_the_true_end(summary: RolloutSummary) -> None:
    far = out_of_plane(summary)
    fig = trajectory_figure(far)
    ep = far.results[0]
    time_ax, plane_ax, cross_ax = fig.axes
    assert "122.0 km apart" in time_ax.get_title() and "time limit" in time_ax.get_title()
    shown = {label: line.get_ydata() for line in time_ax.get_lines() if (label := line.get_label()) in
             ("radial", "along-track", "cross-track", "distance")}
    assert set(shown) == {"radial", "along-track", "cross-track", "distance"}
    np.testing.assert_array_equal(shown["cross-track"], ep.relative_trajectory[:, 2])
    np.testing.assert_array_equal(shown["distance"], ep.distances)
    axes_named = {(ax.get_xlabel(), ax.get_ylabel()) for ax in (plane_ax, cross_ax)}
    assert axes_named == {("along-track (km)", "radial (km)"), ("along-track (km)", "cross-track (km)")}
    fig.canvas.draw()
    assert cross_ax.get_ylim()[1] >= 122.0  # the cross-track view reaches red's end
    end = lines(cross_ax, "red's end")[0]
    assert end.get_ydata()[0] == pytest.approx(122.0) and end.get_marker() != "*"  # no capture star


def test_trajectory_title_names_the_matchup_and_capture(summary: RolloutSummary) -> None:
    title = trajectory_figure(summary, 1).axes[0].get_title()
    ep = summary.results[1]
    assert title.startswith("hill pursuer vs random evader, seed 43: captured at")
    assert f"{ep.final_distance_km:.1f} km apart" in title


# --- the distance figure ---------------------------------------------------------------------


def test_episode_lines_are_drawn_as_the_legend_shows_them(summary: RolloutSummary) -> None:
    ax = distance_figure(summary).axes[0]
    legend = {text.get_text(): handle for text, handle in zip(ax.get_legend().get_texts(), ax.get_legend().legend_handles)}
    handle = legend[f"captured ({summary.captures})"]
    episode_lines = [line for line in ax.get_lines() if line.get_label().startswith("_")]
    assert len(episode_lines) == summary.episodes
    for line in episode_lines:
        assert to_rgba(line.get_color(), line.get_alpha()) == to_rgba(handle.get_color(), handle.get_alpha())
        assert line.get_linewidth() == handle.get_linewidth()
        assert line.get_alpha() >= 0.3  # visible
    assert to_rgba(handle.get_color())[:3] == to_rgba(RED)[:3]  # a capture is red's win


# --- the league heat map ---------------------------------------------------------------------


@pytest.fixture(scope="module")
def table() -> league.LeagueResult:
    return league.play(pursuers=["hill", "passive"], evaders=["passive", "flee", "orbit_raise"], episodes=60)


def test_heat_map_in_the_teams_colours_with_intervals(table: league.LeagueResult) -> None:
    fig = league_figure(table)
    ax = fig.axes[0]
    image = ax.get_images()[0]
    colour = {(p, e): image.cmap(image.norm(100 * table.rate(p, e))) for p in table.pursuers for e in table.evaders}
    red_wins, blue_wins = colour[("hill", "passive")], colour[("hill", "flee")]  # 100 % and 0 %
    assert red_wins[0] > red_wins[2] + 0.2 and blue_wins[2] > blue_wins[0] + 0.2
    texts = [t.get_text() for t in ax.texts]
    for pair in table.pairs:
        lo, hi = pair.capture_rate_ci95
        assert f"{100 * pair.capture_rate:.1f}" in texts and f"[{100 * lo:.1f}, {100 * hi:.1f}]" in texts
    colour_bar = fig.axes[1]
    assert "capture rate" in colour_bar.get_ylabel() and "red" in colour_bar.get_ylabel()
    assert "guarantee" in ax.get_title()


def test_league_writes_the_heat_map(table: league.LeagueResult, tmp_path: Path) -> None:
    written = table.write(tmp_path)
    assert tmp_path / "league.png" in written
    assert imread(tmp_path / "league.png").shape[2] in (3, 4)


# --- self-play progress ----------------------------------------------------------------------


def history(both: bool = True) -> list[dict]:
    points = []
    for k, (red, blue) in enumerate([(0.518, 0.0), (0.554, 0.002), (0.4, 0.0)]):
        guarantee = {"red": red, **({"blue": blue} if both else {})}
        rates = {"red": {"flee": red, "cw": min(1.0, red + 0.1)}}
        if both:
            rates["blue"] = {"intercept": blue, "hill": 0.0}
            rates["trained"] = {"red_vs_blue": 0.01}
        points.append({"minutes": 2.0 * k, "guarantee": guarantee, "rates": rates})
    return points


def test_progress_has_a_panel_per_side_with_its_own_reference_and_intervals() -> None:
    fig = progress_figure(history(), episodes=500, reference={"red": 0.523, "blue": 0.3})
    red_ax, blue_ax = fig.axes
    for ax, side, reference, values in ((red_ax, "red", 0.523, [0.518, 0.554, 0.4]), (blue_ax, "blue", 0.3,
                                                                                      [0.0, 0.002, 0.0])):
        assert ax.get_title().startswith(side)
        refs = [line for line in ax.get_lines() if "guarantee (" in line.get_label()]
        assert len(refs) == 1 and refs[0].get_ydata()[0] == reference
        curve = next(c for c in ax.containers if hasattr(c, "has_yerr"))
        assert curve.has_yerr
        np.testing.assert_allclose(curve.lines[0].get_ydata(), values)
        low, high = (segment[:, 1] for segment in np.transpose(curve.lines[2][0].get_segments(), (1, 0, 2)))
        assert np.all(low <= np.array(values) + 1e-12) and np.all(high > np.array(values))
        assert ax.get_ylim()[0] < 0.0  # a side at zero stays off the axis line
    assert "higher" in red_ax.get_ylabel() and "lower" in blue_ax.get_ylabel()
    assert "500 episodes" in fig.get_suptitle()


def test_progress_of_one_side_and_the_file(tmp_path: Path) -> None:
    assert len(progress_figure(history(both=False), episodes=100).axes) == 1
    points = [dict(point, episodes=200) for point in history()]
    plot_progress(points, tmp_path / "progress.png", {"red": 0.523})
    assert imread(tmp_path / "progress.png").ndim == 3
