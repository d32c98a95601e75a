"""The ``ryn rollout`` command: outputs, outcome accounting, seeds and usage errors."""

from __future__ import annotations

import json
import subprocess
import sys
from pathlib import Path

import pytest
from matplotlib.image import imread

from ryn.cli import main
from ryn.rollout import rollout

SUMMARY_FIELDS = {
    "episodes", "captures", "capture_rate", "mean_time_to_capture_s", "median_time_to_capture_s",
    "mean_red_dv_used_kms", "fuel_outs", "time_outs", "steps", "steps_per_second", "pursuer", "evader",
    "seed", "settings", "per_episode",
}
EPISODE_FIELDS = {
    "seed", "captured", "fuel_out", "time_out", "steps", "end_time_s", "time_to_capture_s",
    "red_dv_used_kms", "blue_dv_used_kms", "min_distance_km", "final_distance_km", "red_return",
}


def run_module(*args: str, cwd: Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-m", "ryn", *args], cwd=cwd, capture_output=True, text=True, timeout=300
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
