"""The interactive replay (``ryn.replay``, ``ryn rollout --html``) and the budgets the episode loop
records for it."""

from __future__ import annotations

import re
import sys
from pathlib import Path

import numpy as np
import pytest

from ryn.cli import main
from ryn.episodes import play_episodes
from ryn.rollout import rollout

go = pytest.importorskip("plotly.graph_objects")

from ryn.replay import MAX_EPISODES, MAX_FRAMES, end_text, replay_figure, write_replay  # noqa: E402


@pytest.fixture(scope="module")
def summary():
    # Whole episodes to the time limit (intercept keeps its reserve against flee): more steps than frames.
    return rollout(3, pursuer="intercept", evader="flee", seed=0)


@pytest.fixture(scope="module")
def mixed():
    return rollout(4, pursuer="hill", evader="random", seed=10)


def by_name(fig, name: str) -> list:
    return [trace for trace in fig.data if trace.name == name]


# --- what the episode loop records -------------------------------------------------------------


@pytest.mark.parametrize(("red", "blue"), [("hill", "random"), ("hill", "flee"), ("random", "cw")],
                         ids=["hill-random", "hill-flee", "random-cw"])
def test_recorded_budgets_follow_the_burns(red: str, blue: str) -> None:
    outcomes = play_episodes(red, blue, 6, 100, record=True)
    plain = play_episodes(red, blue, 6, 100)
    for name in ("end_reason", "end_time", "min_distance_km", "final_distance_km", "dv_spent", "returns", "steps"):
        np.testing.assert_array_equal(getattr(outcomes, name), getattr(plain, name))  # recording changes nothing
    records = outcomes.trajectories
    assert records.dv_remain.shape == (6, len(records.times), 2)
    for k in range(6):
        budgets = records.budgets(k)
        assert len(budgets) == outcomes.steps[k] + 1 == len(records.episode(k)[0])
        np.testing.assert_allclose(budgets[0], [0.2, 0.2], rtol=1e-6)
        assert np.all(np.diff(budgets, axis=0) <= 1e-12)  # a budget only shrinks
        np.testing.assert_allclose(budgets[0] - budgets[-1], outcomes.dv_spent[k], atol=1e-12)
        np.testing.assert_array_equal(records.dv_remain[k, len(budgets):], np.broadcast_to(budgets[-1], (
            records.dv_remain.shape[1] - len(budgets), 2)))  # ended games keep their last budgets


def test_rollout_episodes_carry_budgets_and_end_reasons(summary) -> None:
    reasons = set()
    for ep in summary.results:
        assert ep.dv_remain.shape == (len(ep.times), 2)
        np.testing.assert_allclose(ep.dv_remain[0] - ep.dv_remain[-1], [ep.blue_dv_used_kms, ep.red_dv_used_kms],
                                   atol=1e-12)
        assert ep.end_reason == ("captured" if ep.captured else "fuel_out" if ep.fuel_out else "time_limit")
        reasons.add(ep.end_reason)
    assert reasons == {"time_limit"}  # flee is never caught in the default game


# --- the figure --------------------------------------------------------------------------------


def test_figure_holds_each_episode_in_blues_lvlh_frame(mixed) -> None:
    fig = replay_figure(mixed)
    paths, blue_budgets, red_budgets = by_name(fig, "red's path"), by_name(fig, "blue's budget"), by_name(fig, "red's budget")
    assert len(paths) == len(blue_budgets) == len(red_budgets) == mixed.episodes
    for ep, path, blue, red in zip(mixed.results, paths, blue_budgets, red_budgets):
        rel = ep.relative_trajectory  # radial, along-track, cross-track
        np.testing.assert_array_equal(path.x, rel[:, 1])
        np.testing.assert_array_equal(path.y, rel[:, 2])
        np.testing.assert_array_equal(path.z, rel[:, 0])  # radial up
        np.testing.assert_array_equal(blue.y, ep.dv_remain[:, 0])
        np.testing.assert_array_equal(red.y, ep.dv_remain[:, 1])
        np.testing.assert_array_equal(blue.x, ep.times)
    sphere = next(trace for trace in fig.data if trace.type == "surface")
    radius = np.sqrt(np.asarray(sphere.x) ** 2 + np.asarray(sphere.y) ** 2 + np.asarray(sphere.z) ** 2)
    np.testing.assert_allclose(radius, mixed.capture_distance_km)
    scene = fig.layout.scene
    assert (scene.xaxis.title.text, scene.yaxis.title.text, scene.zaxis.title.text) == (
        "along-track (km)", "cross-track (km)", "radial (km)")
    assert scene.aspectmode == "data"  # one scale on all three axes


def test_slider_moves_red_through_each_episode(summary) -> None:
    fig = replay_figure(summary)
    frames = fig.frames
    longest = max(len(ep.times) for ep in summary.results)
    assert longest > MAX_FRAMES and MAX_FRAMES // 2 <= len(frames) <= MAX_FRAMES + 1  # every few steps
    assert float(frames[-1].name) == max(ep.times[-1] for ep in summary.results)  # always the end
    short = rollout(1, pursuer="hill", evader="passive", seed=0)
    assert len(replay_figure(short).frames) == len(short.results[0].times) < MAX_FRAMES  # a short one: every step
    slider = fig.layout.sliders[0]
    assert [step.args[0][0] for step in slider.steps] == [frame.name for frame in frames]
    nows = [i for i, trace in enumerate(fig.data) if trace.name == "red now"]
    for frame, position in ((frames[0], 0), (frames[-1], -1)):
        for ep, index in zip(summary.results, nows):
            moved = frame.data[list(frame.traces).index(index)]
            expected = ep.relative_trajectory[position]
            assert (moved.x[0], moved.y[0], moved.z[0]) == (expected[1], expected[2], expected[0])
            assert moved.text[0] == f"{ep.distances[position]:.1f} km"


def test_menu_shows_one_episode_and_its_end(summary) -> None:
    fig = replay_figure(summary)
    buttons = fig.layout.updatemenus[0].buttons
    assert len(buttons) == summary.episodes
    paths = [i for i, trace in enumerate(fig.data) if trace.name == "red's path"]
    for n, (ep, button) in enumerate(zip(summary.results, buttons)):
        visible, layout = button.args
        assert [visible["visible"][i] for i in paths] == [k == n for k in range(summary.episodes)]
        assert end_text(ep, summary.capture_distance_km) in layout["title.text"]
        assert ep.end_reason.replace("_", " ") in button.label
    assert [fig.data[i].visible for i in paths] == [True] + [False] * (summary.episodes - 1)


@pytest.mark.parametrize(
    ("captured", "fuel_out", "expected"),
    [(True, False, "captured at 420 s (red within 5 km of blue)"),
     (False, True, "red out of fuel at 420 s, 122.0 km apart"),
     (False, False, "time limit at 420 s, 122.0 km apart")],
    ids=["captured", "fuel-out", "time-limit"],
)
def test_end_text(mixed, captured: bool, fuel_out: bool, expected: str) -> None:
    from dataclasses import replace

    ep = replace(mixed.results[0], captured=captured, fuel_out=fuel_out, time_out=not (captured or fuel_out),
                 end_time_s=420.0, final_distance_km=122.0)
    assert end_text(ep, 5.0) == expected


@pytest.mark.parametrize(
    ("episodes", "message"),
    [([4], "not in the rollout"), ([-1], "not in the rollout"), ([], "no episode"),
     (list(range(MAX_EPISODES + 1)), "at most")],
    ids=["past-the-end", "negative", "none", "too-many"],
)
def test_bad_episode_choices(mixed, episodes, message: str) -> None:
    with pytest.raises(ValueError, match=message):
        replay_figure(mixed, episodes)


def test_chosen_episodes_and_default_count() -> None:
    many = rollout(MAX_EPISODES + 2, pursuer="hill", evader="passive", seed=1)
    assert len(replay_figure(many).layout.updatemenus[0].buttons) == MAX_EPISODES
    fig = replay_figure(many, [11, 2])
    assert [b.label.split(":")[0] for b in fig.layout.updatemenus[0].buttons] == ["seed 12", "seed 3"]
    assert len(replay_figure(many, 5).layout.updatemenus[0].buttons) == 1


# --- the file and the command --------------------------------------------------------------------


def test_file_is_self_contained(mixed, tmp_path: Path) -> None:
    path = write_replay(mixed, tmp_path / "replay.html")
    html = path.read_text(encoding="utf-8")
    assert re.findall(r"<script[^>]*\bsrc=", html) == []  # nothing loaded from elsewhere
    assert re.findall(r"<link[^>]*\bhref=", html) == []
    assert "Plotly.newPlot" in html and len(html) > 1_000_000  # plotly.js itself is in the file


def test_rollout_command_writes_the_replay(tmp_path: Path, capsys: pytest.CaptureFixture[str]) -> None:
    out = tmp_path / "run"
    code = main(["rollout", "--episodes", "2", "--html", "--out", str(out), "--no-progress"])
    assert code == 0
    assert str(out / "replay.html") in capsys.readouterr().out
    assert "Plotly.newPlot" in (out / "replay.html").read_text(encoding="utf-8")
    code = main(["rollout", "--episodes", "1", "--out", str(tmp_path / "plain"), "--no-progress"])
    assert code == 0 and not (tmp_path / "plain" / "replay.html").exists()


def test_rollout_command_without_plotly_stops_before_playing(tmp_path: Path, capsys: pytest.CaptureFixture[str],
                                                            monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setitem(sys.modules, "plotly", None)
    code = main(["rollout", "--episodes", "2", "--html", "--out", str(tmp_path / "run"), "--no-progress"])
    assert code == 2
    assert "plotly" in capsys.readouterr().err
    assert not (tmp_path / "run").exists()
