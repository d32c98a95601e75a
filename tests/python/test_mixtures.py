"""Mixtures as policies: one member per game, played as that member plays alone, drawn by weight
and alike in every entry point; saved, loaded and refused with the file named; in the league."""

from __future__ import annotations

import json
import math
from collections.abc import Callable
from dataclasses import replace
from pathlib import Path
from typing import Any

import numpy as np
import pytest

from ryn import league
from ryn.checkpoint import save_policy
from ryn.envs import EvaderEnv, PursuerEnv
from ryn.episodes import Outcomes, play_episodes
from ryn.flight import FlightModel
from ryn.loading import resolve_policy
from ryn.mixtures import MAX_DEPTH, MixturePolicy
from ryn.policies import HillPursuer
from ryn.policy import ScriptPolicy, View, reset_policy
from ryn.scenarios import scenario_settings
from ryn.vector import EvaderVectorEnv
from ryn.wrappers import ScriptUnits

GAME = scenario_settings("default")


def same_games(a: Outcomes, b: Outcomes) -> None:
    np.testing.assert_array_equal(a.end_reason, b.end_reason)
    np.testing.assert_array_equal(a.steps, b.steps)
    np.testing.assert_array_equal(a.min_distance_km, b.min_distance_km)
    np.testing.assert_array_equal(a.dv_spent, b.dv_spent)


def flight_intercept() -> ScriptUnits:
    """Red's intercept planning with a flight model: a member with a memory of past views."""
    cap = View.of_arrays(np.zeros((1, 2, 8)), np.zeros(1)).cap("red")
    return ScriptUnits("intercept", "red", cap, flight=FlightModel([0.2, 0.5, 0.5]))


class FromPython:
    """Another policy, always called from Python (never run inside the core's batch), as a
    mixture calls its members."""

    def __init__(self, inner: Any) -> None:
        self.inner = inner
        self.side = inner.side

    def reset(self, seeds: Any) -> None:
        reset_policy(self.inner, seeds)

    def __call__(self, view: View) -> np.ndarray:
        return np.asarray(self.inner(view))


# (side, a member factory, the same player alone, the opponent)
ALONE: dict[str, tuple[str, Callable[[], Any], Callable[[], Any], str]] = {
    "built-in name": ("red", lambda: "intercept", lambda: "intercept", "cw"),
    # Called from Python, a random script draws from words seeded by its reset, not the batch's.
    "random script": ("blue", lambda: ScriptPolicy("random", "blue"),
                      lambda: FromPython(ScriptPolicy("random", "blue")), "hill"),
    "intercept with a flight model": ("red", flight_intercept, flight_intercept, "orbit_raise"),
    "batch callable": ("red", HillPursuer, HillPursuer, "orbit_raise"),
}


@pytest.mark.parametrize(("side", "member", "alone", "opponent"), ALONE.values(), ids=ALONE.keys())
def test_a_mixture_of_one_member_plays_as_that_member(side: str, member: Callable[[], Any],
                                                      alone: Callable[[], Any], opponent: str) -> None:
    mixture = MixturePolicy([member()], [2.5], side, seed=11)
    player = alone()
    red, blue = (mixture, opponent) if side == "red" else (opponent, mixture)
    red_alone, blue_alone = (player, opponent) if side == "red" else (opponent, player)
    same_games(play_episodes(red, blue, 40, 500, GAME, threads=1),
               play_episodes(red_alone, blue_alone, 40, 500, GAME, threads=1))
    assert np.all(mixture.assignment == 0)


def test_a_mixtures_games_are_its_drawn_members_games() -> None:
    """Each game plays exactly as its member plays it alone; a member of weight zero never plays."""
    mixture = MixturePolicy(["hill", "passive", "intercept"], [1.0, 0.0, 1.0], "red", seed=5)
    mixed = play_episodes(mixture, "orbit_raise", 200, 1000, GAME, threads=1)
    drawn = mixture.assignment
    assert drawn is not None and set(np.unique(drawn)) == {0, 2}
    alone = [play_episodes(name, "orbit_raise", 200, 1000, GAME, threads=1)
             for name in ("hill", "passive", "intercept")]
    for field in ("end_reason", "steps", "min_distance_km", "dv_spent"):
        want = np.stack([getattr(o, field) for o in alone])[drawn, np.arange(len(drawn))]
        np.testing.assert_array_equal(getattr(mixed, field), want, err_msg=field)


@pytest.mark.parametrize("weights", [[0.5, 0.5], [0.7, 0.2, 0.1], [1.0, 0.0, 3.0], [1e-3, 1.0]],
                         ids=["even", "uneven", "a zero weight, unnormalised", "a rare member"])
def test_members_are_drawn_as_often_as_their_weights(weights: list[float]) -> None:
    n = 20_000
    states = np.random.default_rng(1).standard_normal((n, 2, 8))
    view = replace(View.of_arrays(states, np.ones(n), started=np.ones(n, dtype=bool)), seeds=np.arange(n))
    members = ["hill", "intercept", "passive"][: len(weights)]
    drawn = MixturePolicy(members, weights, "red", seed=3).draw(view)
    p = np.asarray(weights) / sum(weights)
    counts = np.bincount(drawn, minlength=len(weights))
    # Within four binomial standard deviations (plus one game) of the weight's share; none of weight zero.
    assert np.all(np.abs(counts - n * p) <= 4 * np.sqrt(n * p * (1 - p)) + 1), counts
    assert np.all(counts[p == 0] == 0)


def test_draws_depend_on_the_mixture_seed_not_on_how_many_games_are_played() -> None:
    def draws(seed: int, games: int, first: int) -> np.ndarray:
        mixture = MixturePolicy(["hill", "intercept", "passive"], [1, 1, 1], "red", seed=seed)
        play_episodes(mixture, "flee", games, first, GAME, threads=1)
        assert mixture.assignment is not None
        return mixture.assignment

    many = draws(7, 60, 200)
    np.testing.assert_array_equal(draws(7, 9, 230), many[30:39])
    assert np.mean(draws(8, 60, 200) != many) > 0.3  # another seed, other draws


def test_a_red_and_a_blue_mixture_of_one_seed_draw_independently() -> None:
    """The population writes both sides' mixtures with one seed; had they drawn alike, red's first
    member would always meet blue's first, and their game's capture rate would be off the product
    of the weights (by 10 points in a population's league)."""
    red = MixturePolicy(["intercept", "hill"], [1, 1], "red", seed=0)
    blue = MixturePolicy(["flee", "passive"], [1, 1], "blue", seed=0)
    play_episodes(red, blue, 2000, 0, GAME, threads=1)
    assert red.assignment is not None and blue.assignment is not None
    pairs = np.bincount(2 * red.assignment + blue.assignment, minlength=4) / 2000
    np.testing.assert_allclose(pairs, 0.25, atol=0.04)  # each pair a quarter of the games, to 4.5 sigma


def test_reweighting_moves_the_games_that_start_afterwards_only() -> None:
    n = 400
    states = np.random.default_rng(2).standard_normal((n, 2, 8))
    view = replace(View.of_arrays(states, np.ones(n), started=np.ones(n, dtype=bool)), seeds=np.arange(n))
    mixture = MixturePolicy(["hill", "intercept", "passive"], [1, 1, 1], "red", seed=4)
    mixture(view)
    before = mixture.assignment
    assert before is not None and set(np.unique(before)) == {0, 1, 2}
    mixture.reweight([0.0, 1.0, 0.0])
    assert mixture.name == "mixture(hill 0, intercept 1, passive 0)"
    starting = np.arange(n) % 2 == 0
    mixture(replace(view, started=starting))
    after = mixture.assignment
    assert after is not None
    assert np.all(after[starting] == 1)
    np.testing.assert_array_equal(after[~starting], before[~starting])
    with pytest.raises(ValueError, match="must not be negative"):
        mixture.reweight([1.0, -1.0, 1.0])
    np.testing.assert_array_equal(mixture.weights, [0.0, 1.0, 0.0])
    named = MixturePolicy(["hill", "intercept"], [1, 1], "red", name="red_mixture")
    named.reweight([1, 3])
    assert named.name == "red_mixture" and named.weights.tolist() == [0.25, 0.75]


def play_env(env: Any, seeds: list[int | None], mixture: MixturePolicy) -> list[tuple[int, int, float]]:
    """(member, steps, final distance) of an environment's episodes, the agent never firing;
    a seed None resets without a new seed."""
    out = []
    for seed in seeds:
        env.reset(seed=seed)
        _, _, terminated, truncated, info = env.step(np.zeros(3, dtype=np.float32))
        member, steps = int(mixture.assignment[0]), 1  # type: ignore[index]
        while not (terminated or truncated):
            _, _, terminated, truncated, info = env.step(np.zeros(3, dtype=np.float32))
            steps += 1
        out.append((member, steps, float(info["distance"])))
    return out


@pytest.mark.parametrize(("side", "members", "make"), [
    ("red", ["hill", "intercept", "passive"], lambda m: EvaderEnv(pursuer=m, scenario="default")),
    ("blue", ["flee", "orbit_raise", "random"], lambda m: PursuerEnv(evader=m, scenario="default")),
], ids=["evader environment", "pursuer environment"])
def test_environments_play_a_mixture_as_the_episode_loop_does(side: str, members: list[str],
                                                               make: Callable[[MixturePolicy], Any]) -> None:
    mixture = MixturePolicy(members, [1, 1, 1], side, seed=3)
    env = make(mixture)
    played = play_env(env, list(range(40, 52)), mixture)
    loop_mixture = MixturePolicy(members, [1, 1, 1], side, seed=3)
    red, blue = (loop_mixture, "passive") if side == "red" else ("passive", loop_mixture)
    loop = play_episodes(red, blue, 12, 40, GAME, threads=1)
    assert [m for m, _, _ in played] == loop_mixture.assignment.tolist()  # type: ignore[union-attr]
    assert [s for _, s, _ in played] == loop.steps.tolist()
    assert [d for _, _, d in played] == loop.final_distance_km.tolist()
    assert len(set(loop_mixture.assignment.tolist())) == 3  # type: ignore[union-attr]


def test_episodes_of_one_seed_draw_afresh_alike_in_a_single_and_a_vector_environment() -> None:
    """Resets without a new seed (a single environment's, a vector environment's own) start other
    games of the same seed: each draws its member, the same in both."""
    members = ["hill", "intercept", "passive"]
    single = MixturePolicy(members, [1, 1, 1], "red", seed=4)
    played = play_env(EvaderEnv(pursuer=single, scenario="default"), [40] + [None] * 7, single)
    vector = MixturePolicy(members, [1, 1, 1], "red", seed=4)
    env = EvaderVectorEnv(1, pursuer=vector, scenario="default", autoreset_mode="same_step", num_threads=1)
    env.reset(seed=40)
    draws: list[int] = []
    steps: list[int] = []
    count = 0
    while len(steps) < len(played):
        _, _, terminated, truncated, _ = env.step(np.zeros((1, 3), dtype=np.float32))
        count += 1
        if count == 1:
            draws.append(int(vector.assignment[0]))  # type: ignore[index]
        if terminated[0] or truncated[0]:
            steps.append(count)
            count = 0
    assert draws == [m for m, _, _ in played]
    assert steps == [s for _, s, _ in played]
    assert len(set(draws)) > 1


def zero_network(path: Path, side: str, bias: float) -> str:
    """A checkpoint whose network requests ``bias`` of its cap along-track every step."""
    layers = [(np.zeros((12, 4)), np.zeros(4)), (np.zeros((4, 3)), np.array([0.0, bias, 0.0]))]
    meta = {"side": side, "observation": "raw", "action": {"squash": "clip"},
            "settings": {f"dv_max_per_step_{side}": 0.01}}
    path.parent.mkdir(parents=True, exist_ok=True)
    return str(save_policy(path, layers, meta))


def test_a_saved_mixture_loads_from_anywhere_and_plays_the_same_games(tmp_path: Path,
                                                                       monkeypatch: pytest.MonkeyPatch) -> None:
    network = zero_network(tmp_path / "nets" / "push.npz", "blue", 0.4)
    (tmp_path / "mixes").mkdir()
    inner = MixturePolicy(["flee", network], [1, 1], "blue", seed=9)
    inner_path = inner.save(tmp_path / "mixes" / "inner.mixture.json")
    outer = MixturePolicy(["orbit_raise", str(inner_path), "random"], [0.5, 0.3, 0.2], "blue", seed=13)
    saved = outer.save(tmp_path / "mixes" / "outer.mixture.json")
    data = json.loads(saved.read_text())
    assert data["members"][1] == {"policy": "inner.mixture.json", "weight": 0.3}
    assert json.loads(inner_path.read_text())["members"][1]["policy"] == "../nets/push.npz"
    monkeypatch.chdir(tmp_path / "nets")  # member files are read relative to the mixture file
    loaded = resolve_policy(str(saved), "blue", GAME)
    assert isinstance(loaded, MixturePolicy) and loaded.name == str(saved)
    same_games(play_episodes("hill", outer, 60, 70, GAME, threads=1),
               play_episodes("hill", loaded, 60, 70, GAME, threads=1))
    np.testing.assert_array_equal(outer.assignment, loaded.assignment)
    assert set(np.unique(loaded.assignment)) == {0, 1, 2}  # type: ignore[arg-type]
    # Saved again from where it was loaded, it names the same files.
    assert json.loads(loaded.save(tmp_path / "copy.mixture.json").read_text())["members"][1]["policy"] == \
        "mixes/inner.mixture.json"


def write(path: Path, content: Any) -> str:
    path.write_text(content if isinstance(content, str) else json.dumps(content))
    return str(path)


def mixture_file(**changes: Any) -> dict[str, Any]:
    data: dict[str, Any] = {"format": "ryn-mixture", "version": 1, "side": "red",
                            "members": [{"policy": "hill", "weight": 1}, {"policy": "intercept", "weight": 2}]}
    data.update(changes)
    return {k: v for k, v in data.items() if v is not None}


def members(*pairs: tuple[Any, Any]) -> list[dict[str, Any]]:
    return [{"policy": p, "weight": w} for p, w in pairs]


BAD_FILES: dict[str, tuple[Any, str]] = {
    "not JSON": ("{members: ", "not a JSON mixture file"),
    "a list": ([1, 2], "holds a JSON object"),
    "another format": (mixture_file(format="ryn-checkpoint"), "not a mixture file"),
    "a later version": (mixture_file(version=2), "version 2; this ryn reads version 1"),
    "an unknown key": (mixture_file(weights=[1, 2]), "unknown keys"),
    "blue's mixture": (mixture_file(side="blue"), "mixture of 'blue' policies, listed as a red one"),
    "no side": (mixture_file(side=None), "mixture of None policies"),
    "no members": (mixture_file(members=None), "non-empty list 'members'"),
    "empty members": (mixture_file(members=[]), "non-empty list 'members'"),
    "a member without weight": (mixture_file(members=[{"policy": "hill"}]), "member 1 must be"),
    "a member not named": (mixture_file(members=members((3, 1))), "member 1 must be"),
    "a negative weight": (mixture_file(members=members(("hill", 1), ("intercept", -0.5))), "must not be negative"),
    "a NaN weight": ('{"format": "ryn-mixture", "version": 1, "side": "red", '
                     '"members": [{"policy": "hill", "weight": NaN}]}', "must be finite"),
    "an infinite weight": (mixture_file(members=members(("hill", 1e400))), "must be finite"),
    "a weight not a number": (mixture_file(members=members(("hill", "1"))), "must be numbers"),
    "a true weight": (mixture_file(members=members(("hill", True))), "must be numbers"),
    "all weights zero": (mixture_file(members=members(("hill", 0), ("intercept", 0.0))), "all weights are zero"),
    "an unknown member": (mixture_file(members=members(("hill", 1), ("nobody:here", 1))),
                          "member 2 \\('nobody:here'\\)"),
    "an evader as member": (mixture_file(members=members(("flee", 1))),
                            "member 1 \\('flee'\\): .*'module:callable', got 'flee'"),
    "a missing member file": (mixture_file(members=members(("gone.npz", 1))), "member 1 \\('gone.npz'\\)"),
    "a bad seed": (mixture_file(seed=-1), "seed must be an int"),
    "itself as member": (mixture_file(members=members(("bad.mixture.json", 1))), f"nest more than {MAX_DEPTH} deep"),
}


@pytest.mark.parametrize(("content", "message"), BAD_FILES.values(), ids=BAD_FILES.keys())
def test_faulty_mixture_files_are_refused_naming_the_file(tmp_path: Path, content: Any, message: str) -> None:
    path = write(tmp_path / "bad.mixture.json", content)
    with pytest.raises(ValueError, match=message) as caught:
        resolve_policy(path, "red")
    assert str(caught.value).startswith(repr(path))


def test_a_missing_mixture_file_is_refused_naming_it(tmp_path: Path) -> None:
    path = str(tmp_path / "none.mixture.json")
    with pytest.raises(ValueError, match=f"^{path!r}: cannot read the mixture file"):
        league.play(pursuers=[path], evaders=["flee"], episodes=2)


BAD_MIXTURES: dict[str, tuple[dict[str, Any], str]] = {
    "no members": ({"members": []}, "non-empty sequence of members"),
    "a name for members": ({"members": "hill"}, "non-empty sequence of members"),
    "fewer weights": ({"weights": [1.0]}, "needs 2 weights, got 1"),
    "a negative weight": ({"weights": [1.0, -1.0]}, "must not be negative"),
    "an infinite weight": ({"weights": [math.inf, 1.0]}, "must be finite"),
    "all weights zero": ({"weights": [0, 0]}, "all weights are zero"),
    "weights in a dict": ({"weights": {"hill": 1, "intercept": 1}}, "sequence of numbers"),
    "a member of the other side": ({"members": ["hill", ScriptPolicy("flee", "blue")]}, "plays side 'blue'"),
    "an evader's name": ({"members": ["hill", "flee"]}, "'module:callable', got 'flee'"),
    "a negative seed": ({"seed": -3}, "seed must be an int"),
    "a float seed": ({"seed": 1.0}, "seed must be an int"),
    "no side": ({"side": "green"}, "side must be 'red' or 'blue'"),
}


@pytest.mark.parametrize(("changes", "message"), BAD_MIXTURES.values(), ids=BAD_MIXTURES.keys())
def test_mixtures_that_cannot_be_played_are_refused(changes: dict[str, Any], message: str) -> None:
    args: dict[str, Any] = {"members": ["hill", "intercept"], "weights": [1.0, 1.0], "side": "red", **changes}
    with pytest.raises(ValueError, match=message):
        MixturePolicy(**args)


@pytest.mark.parametrize(("mixture", "name", "message"), [
    (lambda: MixturePolicy(["hill", HillPursuer()], [1, 1], "red"), "m.mixture.json", "member 2 .* is a policy object"),
    (lambda: MixturePolicy(["hill"], [1], "red"), "m.json", "name ends '.mixture.json'"),
], ids=["a policy object as member", "another file ending"])
def test_mixtures_that_cannot_be_saved_are_refused(tmp_path: Path, mixture: Callable[[], MixturePolicy], name: str,
                                                   message: str) -> None:
    with pytest.raises(ValueError, match=message):
        mixture().save(tmp_path / name)
    assert not (tmp_path / name).exists()


def test_an_even_mixture_in_the_league_captures_the_mean_of_its_members(tmp_path: Path) -> None:
    path = str(MixturePolicy(["hill", "intercept"], [1, 1], "red", seed=1).save(tmp_path / "even.mixture.json"))
    episodes = 400
    result = league.play(pursuers=["hill", "intercept", path], evaders=["orbit_raise"], episodes=episodes, seed=20,
                         threads=1)
    hill, intercept, mixed = (result.rate(p, "orbit_raise") for p in ("hill", "intercept", path))
    assert hill < mixed < intercept
    # The games both members decide alike are decided so in the mixture; the rest (at most all of
    # them) go either way with probability 1/2: a standard deviation of at most 1 / (2 sqrt(E)).
    assert abs(mixed - (hill + intercept) / 2) <= 3 / (2 * math.sqrt(episodes))
