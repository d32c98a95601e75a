"""The ``ryn rollout`` command: outputs, outcome accounting, seeds, usage errors, Ctrl-C and plots."""

from __future__ import annotations

import json
import os
import statistics
import subprocess
import sys
from collections.abc import Callable
from pathlib import Path
from typing import Any

import numpy as np
import pytest
from matplotlib.image import imread

import _ryn_py
import ryn.cli
import ryn.policies
import ryn.rollout
from ryn.cli import main
from ryn.plots import distance_envelope, distance_figure, trajectory_figure
from ryn.rollout import EpisodeResult, rollout

SUMMARY_FIELDS = {
    "episodes", "captures", "capture_rate", "mean_time_to_capture_s", "median_time_to_capture_s",
    "mean_red_dv_used_kms", "fuel_outs", "time_outs", "steps", "wall_time_s", "core_time_s",
    "sim_steps_per_second", "end_to_end_steps_per_second", "steps_per_second", "interrupted",
    "episodes_requested", "pursuer", "evader", "seed", "settings", "per_episode",
}
EPISODE_FIELDS = {
    "seed", "captured", "fuel_out", "time_out", "steps", "end_time_s", "time_to_capture_s",
    "red_dv_used_kms", "blue_dv_used_kms", "min_distance_km", "final_distance_km", "red_return",
}


def run_module(*args: str, cwd: Path) -> subprocess.CompletedProcess[str]:
    """``python -m ryn ARGS`` on the same copy of the package as this process imported."""
    package_root = str(Path(ryn.__file__).resolve().parents[1])
    path = os.pathsep.join(filter(None, [package_root, os.environ.get("PYTHONPATH")]))
    return subprocess.run(
        [sys.executable, "-m", "ryn", *args], cwd=cwd, capture_output=True, text=True, timeout=300,
        env={**os.environ, "PYTHONPATH": path},
    )


def test_module_rollout_writes_summary_and_plots(tmp_path: Path) -> None:
    out = tmp_path / "run"
    proc = run_module("rollout", "--episodes", "3", "--evader", "random", "--seed", "5", "--out", str(out),
                      "--no-progress", cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""
    assert "capture rate" in proc.stdout and str(out / "summary.json") in proc.stdout

    summary = json.loads((out / "summary.json").read_text())
    assert SUMMARY_FIELDS <= summary.keys()
    assert (summary["episodes"], summary["seed"], summary["pursuer"], summary["evader"]) == (3, 5, "hill", "random")
    episodes = summary["per_episode"]
    assert [ep["seed"] for ep in episodes] == [5, 6, 7]
    assert all(EPISODE_FIELDS <= ep.keys() for ep in episodes)
    assert summary["steps"] == sum(ep["steps"] for ep in episodes) > 0
    assert summary["captures"] == sum(ep["captured"] for ep in episodes)
    assert summary["capture_rate"] == summary["captures"] / 3
    assert summary["interrupted"] is False and summary["episodes_requested"] == 3

    # The simulator's own speed counts only the time inside the core calls, a part of the loop's time.
    assert 0 < summary["core_time_s"] < summary["wall_time_s"]
    assert summary["sim_steps_per_second"] == pytest.approx(summary["steps"] / summary["core_time_s"])
    assert summary["sim_steps_per_second"] > summary["end_to_end_steps_per_second"] > 0
    assert summary["steps_per_second"] == summary["end_to_end_steps_per_second"]
    assert "simulator steps per second" in proc.stdout and "end-to-end steps per second" in proc.stdout

    # One time unit, seconds, for every simulated duration of the summary.
    captured = [ep for ep in episodes if ep["captured"]]
    assert captured, "the hill pursuer captures the random evader within the default time limit"
    assert all(ep["time_to_capture_s"] == ep["end_time_s"] for ep in captured)
    assert summary["median_time_to_capture_s"] == statistics.median(ep["end_time_s"] for ep in captured)
    assert all(ep["end_time_s"] == pytest.approx(10.0 * ep["steps"]) for ep in episodes)  # timestep 10 s

    for name in ("trajectory.png", "distance.png"):
        image = imread(out / name)
        assert image.ndim == 3 and image.shape[0] > 200 and image.shape[1] > 200


@pytest.mark.parametrize(
    ("pursuer", "overrides", "outcome"),
    [
        pytest.param("hill", [], "captures", id="hill-captures"),
        pytest.param("random", [], "fuel_outs", id="random-runs-dry"),
        pytest.param("passive", ["--set", "terminal_time=600", "--set", "capture_distance=1"], "time_outs",
                     id="passive-times-out"),
    ],
)
def test_outcomes_add_up(tmp_path: Path, capsys: pytest.CaptureFixture[str], pursuer: str,
                         overrides: list[str], outcome: str) -> None:
    code = main(["rollout", "--episodes", "4", "--pursuer", pursuer, "--out", str(tmp_path), "--no-progress",
                 *overrides])
    assert code == 0
    summary = json.loads((tmp_path / "summary.json").read_text())
    assert summary["captures"] + summary["fuel_outs"] + summary["time_outs"] == summary["episodes"] == 4
    assert summary[outcome] == 4
    for ep in summary["per_episode"]:
        assert ep["captured"] + ep["fuel_out"] + ep["time_out"] == 1
        assert (ep["time_to_capture_s"] is None) == (not ep["captured"])
    if outcome == "time_outs":
        assert summary["settings"] == {"terminal_time": 600.0, "capture_distance": 1.0}
        assert summary["mean_time_to_capture_s"] is None and summary["median_time_to_capture_s"] is None
        assert all(ep["steps"] == 60 for ep in summary["per_episode"])
    if outcome == "fuel_outs":
        assert all(ep["red_dv_used_kms"] == pytest.approx(0.2) for ep in summary["per_episode"])
    assert "capture rate" in capsys.readouterr().out


def test_each_episode_replays_alone() -> None:
    batch = rollout(3, pursuer="hill", evader="random", seed=100)
    alone = rollout(1, pursuer="hill", evader="random", seed=102)
    assert batch.results[2].to_dict() == alone.results[0].to_dict()
    assert batch.results[2].relative_trajectory.tobytes() == alone.results[0].relative_trajectory.tobytes()
    assert batch.results[0].to_dict() != batch.results[1].to_dict()


BAD_OPTIONS = [
    pytest.param(["--set", "warp_factor=9"], "warp_factor", id="unknown-key"),
    pytest.param(["--set", "timestep=fast"], "timestep", id="bad-float"),
    pytest.param(["--set", "random_seed=1.5"], "random_seed", id="bad-int"),
    pytest.param(["--set", "timestep=0"], "timestep must be > 0", id="refused-by-validation"),
    pytest.param(["--set", "terminal_time=inf"], "terminal_time", id="not-finite"),
    pytest.param(["--set", "timestep"], "KEY=VALUE", id="no-equals"),
    pytest.param(["--pursuer", "greedy"], "greedy", id="unknown-pursuer"),
    pytest.param(["--evader", "hill"], "hill", id="unknown-evader"),
    pytest.param(["--episodes", "0"], "positive integer", id="zero-episodes"),
    pytest.param(["--seed", "2147483647", "--episodes", "2"], "32-bit", id="seed-overflow"),
]


@pytest.mark.parametrize(("options", "needle"), BAD_OPTIONS)
def test_bad_options_fail_with_one_line(tmp_path: Path, capsys: pytest.CaptureFixture[str],
                                        options: list[str], needle: str) -> None:
    code = main(["rollout", "--out", str(tmp_path / "out"), "--no-progress", *options])
    captured = capsys.readouterr()
    assert code == 2
    assert captured.out == ""
    lines = captured.err.splitlines()
    assert len(lines) == 1 and captured.err.endswith("\n")
    assert lines[0].startswith("ryn rollout: error:") and needle in lines[0]
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize(
    "args",
    [
        pytest.param(["rollout", "--set", "timestep=-1"], id="refused-value"),
        pytest.param(["teleport"], id="unknown-command"),
        pytest.param([], id="no-command"),
    ],
)
def test_module_usage_errors_exit_2(tmp_path: Path, args: list[str]) -> None:
    proc = run_module(*args, cwd=tmp_path)
    assert proc.returncode == 2
    assert len(proc.stderr.splitlines()) == 1 and "error" in proc.stderr
    assert "Traceback" not in proc.stderr and proc.stdout == ""


def test_version(tmp_path: Path) -> None:
    proc = run_module("--version", cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == f"ryn {_ryn_py.__version__}\n" == "ryn 0.1.0\n"


def _spy_episodes(monkeypatch: pytest.MonkeyPatch) -> list[int]:
    """Record the seed of every episode that starts."""
    seeds: list[int] = []
    real = ryn.rollout.run_episode

    def spy(iface: Any, seed: int, *policies: Any) -> EpisodeResult:
        seeds.append(seed)
        return real(iface, seed, *policies)

    monkeypatch.setattr(ryn.rollout, "run_episode", spy)
    return seeds


def _not_root() -> bool:
    return hasattr(os, "geteuid") and os.geteuid() != 0


def _file(tmp: Path) -> Path:
    (tmp / "taken").write_text("not a directory\n")
    return tmp / "taken"


def _under_file(tmp: Path) -> Path:
    return _file(tmp) / "out"


def _read_only_dir(tmp: Path) -> Path:
    (tmp / "locked").mkdir(mode=0o500)
    return tmp / "locked"


def _under_read_only_dir(tmp: Path) -> Path:
    return _read_only_dir(tmp) / "out"


# Columns: how to make the refused --out path, the words of the one-line message.
BAD_OUT = [
    pytest.param(_file, "exists and is not a directory", id="a-file"),
    pytest.param(_under_file, "cannot create the directory", id="under-a-file"),
    pytest.param(_read_only_dir, "cannot write in the directory", id="unwritable-dir",
                 marks=pytest.mark.skipif(not _not_root(), reason="root may write in any directory")),
    pytest.param(_under_read_only_dir, "cannot create the directory", id="under-unwritable-dir",
                 marks=pytest.mark.skipif(not _not_root(), reason="root may write in any directory")),
    pytest.param(lambda tmp: Path("/proc/ryn-rollout-out"), "cannot create the directory", id="not-creatable-even-by-root",
                 marks=pytest.mark.skipif(not Path("/proc/self").is_dir(), reason="needs Linux /proc")),
    pytest.param(lambda tmp: tmp / ("o" * 300), "cannot use the path (File name too long)", id="name-too-long"),
    pytest.param(lambda tmp: tmp / ("o" * 300) / "out", "cannot use the path (File name too long)",
                 id="under-a-name-too-long"),
]


@pytest.mark.parametrize(("make_out", "needle"), BAD_OUT)
def test_unusable_out_refused_before_any_episode(tmp_path: Path, capsys: pytest.CaptureFixture[str],
                                                 monkeypatch: pytest.MonkeyPatch,
                                                 make_out: Callable[[Path], Path], needle: str) -> None:
    started = _spy_episodes(monkeypatch)
    out = make_out(tmp_path)
    code = main(["rollout", "--episodes", "1000", "--out", str(out), "--no-progress"])
    captured = capsys.readouterr()
    assert code == 2
    assert started == []
    assert captured.out == ""
    assert captured.err.count("\n") == 1
    assert captured.err.startswith(f"ryn rollout: error: --out {out}: {needle}")


class _InterruptingPolicy:
    """Wraps a policy and raises KeyboardInterrupt on its ``at``-th call, as Ctrl-C would mid-episode."""

    def __init__(self, inner: Any, at: int) -> None:
        self.inner, self.at, self.calls = inner, at, 0

    def reset(self, seed: Any) -> None:
        self.inner.reset(seed)

    def __call__(self, obs: Any, time_left: float) -> Any:
        self.calls += 1
        if self.calls == self.at:
            raise KeyboardInterrupt
        return self.inner(obs, time_left)


@pytest.mark.parametrize(
    ("finished", "extra_steps"),
    [
        pytest.param(0, 5, id="in-first-episode"),
        pytest.param(3, 0, id="at-episode-start"),
        pytest.param(3, 17, id="mid-episode"),
    ],
)
def test_ctrl_c_mid_run_keeps_finished_episodes(tmp_path: Path, capsys: pytest.CaptureFixture[str],
                                                monkeypatch: pytest.MonkeyPatch, finished: int,
                                                extra_steps: int) -> None:
    # Passive pursuer, no capture possible, 600 s at 10 s a step: every episode is exactly 60 steps.
    def resolve_policy(name: str, cap: float, *args: Any) -> Any:
        # The passive pursuer played in Python, so that it can interrupt mid-episode.
        if name == "passive":
            return _InterruptingPolicy(ryn.policies.make_policy(name, cap), 60 * finished + extra_steps + 1)
        return name

    monkeypatch.setattr(ryn.rollout, "rollout_policy", resolve_policy)
    monkeypatch.setattr(ryn.rollout, "CHUNK", 1)  # one episode per call of the episode loop
    out = tmp_path / "run"
    code = main(["rollout", "--episodes", "50", "--pursuer", "passive", "--evader", "random", "--seed", "7",
                 "--set", "terminal_time=600", "--set", "capture_distance=1", "--out", str(out), "--no-progress"])
    captured = capsys.readouterr()
    assert code == 130
    assert len(captured.err.splitlines()) == 1 and "Traceback" not in captured.err
    if finished == 0:
        assert "before the first episode finished; nothing written" in captured.err
        assert list(out.iterdir()) == []
        return
    assert captured.err == f"ryn rollout: interrupted after {finished} of 50 episodes; wrote partial results to {out}\n"
    summary = json.loads((out / "summary.json").read_text())
    assert summary["interrupted"] is True
    assert (summary["episodes"], summary["episodes_requested"]) == (finished, 50)
    assert [ep["seed"] for ep in summary["per_episode"]] == [7 + k for k in range(finished)]
    assert summary["time_outs"] == finished and summary["steps"] == 60 * finished
    assert f"{finished} of 50 played" in captured.out
    for name in ("trajectory.png", "distance.png"):
        assert imread(out / name).ndim == 3


@pytest.mark.parametrize(
    ("module", "name"),
    [
        pytest.param(ryn.cli, "build_parser", id="argument-parsing"),
        pytest.param(ryn.rollout, "plan_rollout", id="settings"),
        pytest.param(ryn.rollout.RolloutPlan, "run", id="before-the-loop"),
    ],
)
def test_ctrl_c_at_start_up_exits_130_quietly(tmp_path: Path, capsys: pytest.CaptureFixture[str],
                                              monkeypatch: pytest.MonkeyPatch, module: Any, name: str) -> None:
    def interrupted(*args: Any, **kwargs: Any) -> Any:
        raise KeyboardInterrupt

    monkeypatch.setattr(module, name, interrupted)
    code = main(["rollout", "--episodes", "2", "--out", str(tmp_path / "out"), "--no-progress"])
    captured = capsys.readouterr()
    assert code == 130
    assert captured.err == "ryn: interrupted\n"
    assert captured.out == ""
    assert not (tmp_path / "out" / "summary.json").exists()


def _episode(distances: list[float], captured: bool = False) -> EpisodeResult:
    steps = len(distances) - 1
    return EpisodeResult(
        seed=0, captured=captured, fuel_out=False, time_out=not captured, steps=steps, end_time_s=10.0 * steps,
        time_to_capture_s=10.0 * steps if captured else None, red_dv_used_kms=0.0, blue_dv_used_kms=0.0,
        min_distance_km=min(distances), final_distance_km=distances[-1], red_return=0.0,
        times=10.0 * np.arange(steps + 1), distances=np.asarray(distances, dtype=float),
        relative_trajectory=np.zeros((steps + 1, 3)),
    )


def test_distance_envelope_holds_the_last_distance_of_ended_episodes() -> None:
    episodes = [_episode([10, 8, 6, 4]), _episode([10, 9], captured=True), _episode([12, 11, 10, 10])]
    times, median, low, high = distance_envelope(episodes, percentiles=(0.0, 100.0))
    np.testing.assert_array_equal(times, [0.0, 10.0, 20.0, 30.0])
    np.testing.assert_array_equal(median, [10, 9, 9, 9])
    np.testing.assert_array_equal(low, [10, 8, 6, 4])
    np.testing.assert_array_equal(high, [12, 11, 10, 10])


@pytest.mark.parametrize(
    ("pursuer", "evader"),
    [
        pytest.param("hill", "passive", id="hill-vs-passive"),
        pytest.param("hill", "random", id="hill-vs-random"),
        pytest.param("random", "random", id="random-vs-random"),
    ],
)
def test_plots_name_the_policies_and_show_median_and_band(pursuer: str, evader: str) -> None:
    summary = rollout(4, pursuer=pursuer, evader=evader, seed=3)
    matchup = f"{pursuer} pursuer vs {evader} evader"
    assert trajectory_figure(summary).axes[0].get_title().startswith(matchup)

    ax = distance_figure(summary).axes[0]
    assert ax.get_title().startswith(matchup)
    labels = [text.get_text() for text in ax.get_legend().get_texts()]
    assert "median" in labels and "10-90 % of episodes" in labels
    median_line = next(line for line in ax.get_lines() if line.get_label() == "median")
    _, median, _, _ = distance_envelope(summary.results)
    np.testing.assert_array_equal(median_line.get_ydata(), median)
    # The time axis is in seconds, like the summary: it ends at the longest episode's end time.
    assert "(s)" in ax.get_xlabel()
    assert median_line.get_xdata()[-1] == max(ep.end_time_s for ep in summary.results)


def test_python_api_result_is_a_dataclass_with_a_json_form() -> None:
    summary = rollout(2, pursuer="hill", evader="passive", seed=0)
    data = summary.to_dict()
    assert data["capture_rate"] == summary.capture_rate
    assert data["per_episode"] == [ep.to_dict() for ep in summary.results]
    assert json.loads(json.dumps(data)) == data
