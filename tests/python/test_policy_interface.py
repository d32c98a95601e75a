"""The one policy interface: a user's policy plays through every entry point, older callables are
wrapped, faulty policies are refused naming the policy, and checkpoints written before the
interface existed load and play exactly as they did."""

from __future__ import annotations

import json
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

from ryn.checkpoint import load_policy
from ryn.episodes import play_episodes
from ryn.league import play, play_pair
from ryn.policy import ScriptPolicy, View, as_policy
from ryn.scenarios import scenario_settings

DATA = Path(__file__).parent / "data"

USER_MODULE = '''
import numpy as np


class Sidestep:
    """Blue: out of plane at the full cap once red is within 8 km (a policy of the interface)."""

    side = "blue"
    name = "sidestep"

    def __init__(self):
        self.views = []
        self.seeds = None

    def reset(self, seeds):
        self.seeds = np.array(seeds)

    def __call__(self, view):
        self.views.append(view)
        close = np.linalg.norm(view.states[:, 1, :3] - view.states[:, 0, :3], axis=1) < 8.0
        dv = np.zeros((view.num_games, 3))
        dv[close, 2] = view.cap("blue")
        return dv


def make():
    return Sidestep()


def make_legacy():
    def sidestep(states, time_left):
        close = np.linalg.norm(states[:, 1, :3] - states[:, 0, :3], axis=1) < 8.0
        dv = np.zeros((len(states), 3))
        dv[close, 2] = 0.01
        return dv
    return sidestep
'''


@pytest.fixture()
def user_module(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> str:
    (tmp_path / "user_policies.py").write_text(textwrap.dedent(USER_MODULE))
    monkeypatch.syspath_prepend(str(tmp_path))
    sys.modules.pop("user_policies", None)
    return "user_policies"


def test_a_user_policy_plays_through_every_entry_point(user_module: str, tmp_path: Path) -> None:
    """The same policy object type in the episode loop, the league (by name), the single and vector
    environments and ``ryn rollout``: the same games give the same outcomes everywhere."""
    import importlib

    from ryn.cli import main
    from ryn.vector import PursuerVectorEnv
    from ryn import PursuerEnv

    mod = importlib.import_module(user_module)
    game = scenario_settings("balanced", None)
    direct = play_episodes("intercept", mod.make(), 40, 0, game, threads=1)
    pair = play_pair("intercept", f"{user_module}:make", 40, 0, game, threads=1)
    assert pair.captures == direct.captures and pair.fuel_outs == int(direct.fuel_out.sum())
    assert play_pair("intercept", f"{user_module}:make_legacy", 40, 0, game, threads=1).captures == direct.captures

    policy = mod.make()
    vec = PursuerVectorEnv(4, evader=policy, scenario="balanced", num_threads=1)
    single = PursuerEnv(evader=mod.make(), scenario="balanced")
    obs_v, _ = vec.reset(seed=5)
    obs_s, _ = single.reset(seed=7)
    np.testing.assert_array_equal(obs_v[2], obs_s)
    assert list(policy.seeds) == [5, 6, 7, 8]
    for _ in range(60):
        act = np.full((4, 3), 0.3)
        obs_v, *_ = vec.step(act)
        obs_s, _, terminated, truncated, _ = single.step(act[2])
        np.testing.assert_array_equal(obs_v[2], obs_s)
        if terminated or truncated:
            break
    view = policy.views[-1]
    assert isinstance(view, View) and view.states.shape == (4, 2, 8) and view.applied.shape == (4, 2, 3)
    assert policy.views[0].started.all() and not view.started.any()

    out = tmp_path / "rollout"
    assert main(["rollout", "--episodes", "40", "--seed", "0", "--scenario", "balanced", "--pursuer", "intercept",
                 "--evader", f"{user_module}:make", "--out", str(out), "--no-progress"]) == 0
    summary = json.loads((out / "summary.json").read_text())
    assert sum(e["captured"] for e in summary["per_episode"]) == direct.captures


def test_the_view_reports_the_applied_burns(user_module: str) -> None:
    """The burn a side applied in the last step reaches the other side's next view (capped)."""
    import importlib

    mod = importlib.import_module(user_module)
    policy = mod.make()
    play_episodes("intercept", policy, 8, 0, scenario_settings("balanced", None), threads=1)
    cap_red = policy.views[0].cap("red")
    applied = np.stack([v.applied for v in policy.views[1:]])
    norms = np.linalg.norm(applied[:, :, 1], axis=-1)
    assert norms.max() > 0.5 * cap_red and norms.max() <= cap_red * (1 + 1e-12)
    assert not policy.views[0].applied.any()


@pytest.mark.parametrize(
    "output, message",
    [
        (lambda n: np.zeros(3), r"shape \(3,\); expected \(8, 3\)"),
        (lambda n: np.zeros((1, 3)), r"shape \(1, 3\)"),
        (lambda n: 0.0, r"shape \(\); expected"),
        (lambda n: np.zeros((n, 4)), r"shape \(8, 4\)"),
        (lambda n: None, r"dtype object"),
        (lambda n: np.full((n, 3), np.nan), r"non-finite"),
        (lambda n: np.full((n, 3), np.inf), r"non-finite"),
        (lambda n: np.zeros((n, 3), dtype=complex), r"dtype complex"),
        (lambda n: np.zeros((n, 3), dtype=object), r"dtype object"),
    ],
    ids=["flat", "one-row", "scalar", "four-columns", "none", "nan", "inf", "complex", "object"],
)
def test_a_bad_output_is_refused_naming_the_policy(output, message) -> None:
    class Faulty:
        side = "blue"
        name = "faulty"

        def __call__(self, view: View) -> object:
            return output(view.num_games)

    with pytest.raises(ValueError, match=r"policy 'faulty' .*" + message):
        play_episodes("hill", Faulty(), 8, 0, threads=1)


@pytest.mark.parametrize(
    "policy, message",
    [
        (lambda: None, "takes 0..0 positional arguments, 2 given"),
        (lambda a, b, c, d: None, "takes 4..4 positional arguments, 2 given"),
        (42, r"is not callable \(a int\)"),
        (ScriptPolicy("hill", "red"), "plays side 'red', but is used as the blue side"),
    ],
    ids=["no-args", "too-many-args", "not-callable", "wrong-side"],
)
def test_a_wrong_signature_is_one_line_naming_it(policy, message) -> None:
    with pytest.raises(ValueError, match=message) as err:
        as_policy(policy, "blue", name="mine")
    assert "\n" not in str(err.value)


def test_a_factory_given_instead_of_its_policy_exits_2_with_one_line(user_module: str, tmp_path: Path, capsys) -> None:
    from ryn.cli import main

    status = main(["league", "--pursuers", "hill", "--evaders", f"{user_module}:Sidestep.__call__",
                   "--episodes", "2", "--out", str(tmp_path), "--no-progress"])
    err = capsys.readouterr().err
    assert status == 2 and err.count("\n") == 1 and "user_policies:Sidestep.__call__" in err


LEGACY = json.loads((DATA / "legacy_outcomes.json").read_text())


@pytest.mark.parametrize("name", sorted(LEGACY), ids=sorted(LEGACY))
def test_checkpoints_written_before_the_interface_load_and_play_as_they_did(name: str) -> None:
    """Files written by the earlier checkpoint code (a residual with a flight model, a dead zone, a
    blue residual): every pair's captures, fuel-outs and time-outs over seeds 0..99 as then."""
    path = str(DATA / f"{name}.npz")
    policy = load_policy(path)
    red = policy.side == "red"
    opponents = list(LEGACY[name])  # the scripts of that time
    result = play(pursuers=[path] if red else opponents, evaders=opponents if red else [path], episodes=100,
                  scenario="balanced", seed=0, threads=1)
    got = {(p.evader if red else p.pursuer): [p.captures, p.fuel_outs, p.time_outs] for p in result.pairs}
    expected = {opp.split("/")[-1]: counts[:3] for opp, counts in LEGACY[name].items()}
    assert {k.split("/")[-1]: v for k, v in got.items()} == expected


def test_a_checkpoint_opponent_reads_its_own_observation_kind_in_single_and_vector_envs() -> None:
    """A blue checkpoint on "relative" observations against a learner on raw ones: the single
    environment's view computes the checkpoint's kind as the batch's does, step for step. (The
    network's float32 products of one row and of three may round apart in the last bits, as BLAS
    picks its kernel by size, so the games agree to rounding, not to the bit.)"""
    from ryn import PursuerEnv
    from ryn.vector import PursuerVectorEnv

    blue = str(DATA / "blue_resid.npz")
    vec = PursuerVectorEnv(3, evader=load_policy(blue), scenario="balanced", num_threads=1)
    single = PursuerEnv(evader=load_policy(blue), scenario="balanced")
    obs_v, _ = vec.reset(seed=11)
    obs_s, _ = single.reset(seed=12)
    for _ in range(50):
        np.testing.assert_allclose(obs_v[1], obs_s, rtol=1e-6, atol=1e-6)
        obs_v, *_ = vec.step(np.full((3, 3), -0.2))
        obs_s, _, terminated, truncated, _ = single.step(np.full(3, -0.2))
        if terminated or truncated:
            break
    assert single.interface.get_sat_states()["blue_sat"].dv_remain < 0.2  # the checkpoint burned


def test_the_docs_custom_policy_plays_as_the_docs_say(tmp_path: Path, monkeypatch: pytest.MonkeyPatch,
                                                             capsys: pytest.CaptureFixture[str]) -> None:
    import re

    from ryn.cli import main

    page = (Path(__file__).parents[2] / "docs" / "environments" / "opponents.md").read_text()
    snippet = next(s for s in re.findall(r"```python[^\n]*\n(.*?)```", page, flags=re.S) if "class Sidestep" in s)
    (tmp_path / "sidestep.py").write_text(snippet)
    monkeypatch.chdir(tmp_path)
    monkeypatch.syspath_prepend(str(tmp_path))
    sys.modules.pop("sidestep", None)
    assert main(["league", "--evaders", "flee,sidestep:make", "--pursuers", "intercept", "--scenario", "balanced",
                 "--episodes", "50", "--out", "league", "--no-progress"]) == 0
    result = json.loads((tmp_path / "league" / "league.json").read_text())
    assert [p["evader"] for p in result["pairs"]] == ["flee", "sidestep:make"]
    assert result["pairs"][1]["mean_blue_dv_kms"] > 0  # it burned


@pytest.mark.training
def test_a_user_policy_is_an_opponent_self_play_trains_against(user_module: str, tmp_path: Path) -> None:
    """``ryn train --evaders module:callable``: red's pool holds the user's evader beside the scripts
    and the final league plays it; a name that does not load is a usage error before training."""
    import dataclasses

    import ryn.selfplay
    from ryn.cli import main

    configs: list[object] = []
    real = ryn.selfplay.self_play

    def quick(config, out, log=print):  # type: ignore[no-untyped-def]
        configs.append(config)
        return real(dataclasses.replace(config, phase_seconds=1.0, min_copies=4, critic_warmup_seconds=0.5,
                                        flight_seconds=0.0, tensorboard=False), out, log)

    out = tmp_path / "selfplay"
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(ryn.selfplay, "self_play", quick)
        assert main(["train", "--side", "red", "--minutes", "0.02", "--envs", "16", "--eval-episodes", "2",
                     "--league-episodes", "4", "--evaders", f"{user_module}:make", "--no-progress",
                     "--out", str(out)]) == 0
        assert main(["train", "--side", "red", "--evaders", "no_such_module:make", "--out", str(out)]) == 2
    record = json.loads((out / "selfplay.json").read_text())
    assert f"{user_module}:make" in record["final_scores"]["red"]
    league = json.loads((out / "league.json").read_text())
    assert f"{user_module}:make" in league["evaders"]
