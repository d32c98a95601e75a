"""Domain randomisation from Python: ranges honoured, per-copy values reported and played (a copy
equals a single environment built with its drawn settings), Python opponents at each copy's caps,
copies and reseeds continuing their streams, the league (and ``ryn league``) over the ranges, bad
dicts refused, and off unchanged."""

from __future__ import annotations

import copy
import json
import pickle
from pathlib import Path
from typing import Any

import numpy as np
import pytest

import ryn
from _ryn_py import RYNBatch
from ryn.cli import main
from ryn.episodes import Outcomes, play_episodes
from ryn.league import play_pair
from ryn.randomization import DEFAULT_RANDOMIZATION, RANGE_KEYS, check_randomize
from ryn.scenarios import scenario_dynamics, scenario_settings
from ryn.vector import EvaderVectorEnv, PursuerVectorEnv, PursuitEvasionVectorEnv

# Every value randomised, over two scenarios of different orbits, limits and force models.
WIDE: dict[str, Any] = {
    "dv_init_red": (0.04, 0.08),
    "dv_init_blue": (0.05, 0.2),
    "dv_max_per_step_red": (0.005, 0.012),
    "dv_max_per_step_blue": (0.004, 0.01),
    "capture_distance": (3.0, 6.0),
    "dist_init_offset_min": (0.01, 0.2),
    "dist_init_offset_max": (0.3, 1.0),
    "scenarios": ("close", "j2_leo"),
}
# Short episodes, so that a few hundred steps hold many draws.
SHORT = {"terminal_time": 100.0}


def _in_range(values: np.ndarray, low: float, high: float) -> bool:
    """Within the range as the settings hold its ends (32-bit floats)."""
    return bool(np.all(values >= np.float32(low)) and np.all(values <= np.float32(high)))


def test_every_episode_draws_within_the_ranges_and_covers_them() -> None:
    env = PursuitEvasionVectorEnv(32, settings=SHORT, randomize=WIDE, autoreset_mode="same_step", num_threads=2)
    env.reset(seed=100)
    rng = np.random.default_rng(0)
    seen: dict[str, list[np.ndarray]] = {key: [] for key in (*RANGE_KEYS, "scenario")}
    for _ in range(300):
        params = env.episode_params()
        for key, values in params.items():
            seen[key].append(values)
        env.step(rng.uniform(-1.0, 1.0, (32, 2, 3)))
    scenarios = np.concatenate(seen["scenario"])
    assert set(scenarios) == {"close", "j2_leo"}
    assert 0.4 < np.mean(scenarios == "close") < 0.6
    for key in RANGE_KEYS:
        low, high = WIDE[key]
        values = np.unique(np.concatenate(seen[key]))  # each episode's value once, more or less
        assert _in_range(values, low, high), key
        assert values.size > 100, key
        assert values.min() < low + 0.05 * (high - low) and values.max() > high - 0.05 * (high - low), key


def test_a_copy_plays_as_a_single_environment_built_with_its_drawn_settings() -> None:
    venv = PursuerVectorEnv(6, evader="flee", randomize=WIDE, observation="tracking", num_threads=2)
    obs, _ = venv.reset(seed=40)
    params = venv.episode_params()
    singles = []
    for i in range(6):
        drawn = {key: float(np.float32(params[key][i])) for key in RANGE_KEYS}
        single = ryn.PursuerEnv(evader="flee", settings=drawn, scenario=str(params["scenario"][i]),
                                observation="tracking")
        first, _ = single.reset(seed=40 + i)
        np.testing.assert_array_equal(first, obs[i])
        singles.append(single)
    rng = np.random.default_rng(1)
    live = np.ones(6, dtype=bool)
    for _ in range(40):
        actions = rng.uniform(-1.0, 1.0, (6, 3)).astype(np.float32)
        obs, rewards, terminated, truncated, _ = venv.step(actions)
        for i in np.flatnonzero(live):
            o, r, term, trunc, _ = singles[i].step(actions[i])
            np.testing.assert_array_equal(o, obs[i])
            assert (r, term, trunc) == (rewards[i], terminated[i], truncated[i])
            live[i] = not (term or trunc)


def test_each_copy_burns_at_its_own_caps_and_starts_with_its_own_budgets() -> None:
    # Full-cap burns from both sides: red from the unit actions, blue from a Python opponent that
    # reads its view's caps.
    class FullCapEvader:
        side = "blue"

        def __call__(self, view: ryn.policy.View) -> np.ndarray:
            return np.broadcast_to(view.cap("blue") * np.array([0.0, 1.0, 0.0]), (view.num_games, 3)).copy()

    # Blue's caps all above the settings' 0.01 km/s, so a view showing those would burn short.
    venv = PursuerVectorEnv(12, evader=FullCapEvader(), randomize={**WIDE, "dv_max_per_step_blue": (0.012, 0.02)},
                            num_threads=2)
    venv.reset(seed=7)
    for _ in range(3):
        params = venv.episode_params()
        states = venv.batch.get_states()
        fresh = venv.batch.get_times() == 0.0
        np.testing.assert_array_equal(states[fresh, 1, 6], params["dv_init_red"][fresh])
        np.testing.assert_array_equal(states[fresh, 0, 6], params["dv_init_blue"][fresh])
        venv.step(np.tile([[1.0, 0.0, 0.0]], (12, 1)))
        burns = np.linalg.norm(venv.batch.get_applied(), axis=2)
        stepped = venv.batch.get_times() > 0.0
        for agent, key in ((0, "dv_max_per_step_blue"), (1, "dv_max_per_step_red")):
            cap = np.minimum(params[key], params[key.replace("max_per_step", "init")])
            np.testing.assert_allclose(burns[stepped, agent], cap[stepped], rtol=1e-12)


def test_copies_and_masked_reseeds_continue_the_draw_streams() -> None:
    venv = EvaderVectorEnv(5, pursuer="zem", settings=SHORT, randomize=WIDE, num_threads=1)
    venv.reset(seed=3)
    rng = np.random.default_rng(2)
    for _ in range(25):
        venv.step(rng.uniform(-1.0, 1.0, (5, 3)))
    twin = copy.deepcopy(venv)
    again = pickle.loads(pickle.dumps(venv._driver.batch))
    for _ in range(40):
        actions = rng.uniform(-1.0, 1.0, (5, 3))
        a, b = venv.step(actions), twin.step(actions)
        np.testing.assert_array_equal(a[0], b[0])
        for key, values in venv.episode_params().items():
            np.testing.assert_array_equal(values, twin.episode_params()[key])
        again.step_unit(actions)
    np.testing.assert_array_equal(again.get_states(), venv.batch.get_states())

    # Copies 1 and 3 restarted as if seeded 50 + i: their first draws, the others' kept.
    before = venv.episode_params()
    mask = np.array([False, True, False, True, False])
    venv.reset(seed=50, options={"reset_mask": mask})
    fresh = EvaderVectorEnv(5, pursuer="zem", settings=SHORT, randomize=WIDE, num_threads=1)
    fresh.reset(seed=50)
    after, first = venv.episode_params(), fresh.episode_params()
    for key in after:
        np.testing.assert_array_equal(after[key][mask], first[key][mask])
        np.testing.assert_array_equal(after[key][~mask], before[key][~mask])


def test_the_league_evaluates_over_the_ranges() -> None:
    # intercept against flee is a fuel race: red's budget decides it.
    rich = play_pair("intercept", "flee", episodes=100, seed=9, randomize={"dv_init_red": (0.22, 0.24)})
    poor = play_pair("intercept", "flee", episodes=100, seed=9, randomize={"dv_init_red": (0.17, 0.19)})
    assert rich.capture_rate > 0.9 and poor.capture_rate < 0.1
    default = play_pair("zem", "flee", episodes=60, seed=9, randomize="default")
    assert default.episodes == 60 and default.captures + default.fuel_outs + default.time_outs == 60


def test_outcomes_give_each_games_draw_and_the_game_is_the_one_its_drawn_settings_play() -> None:
    ranges = {"dv_init_red": (0.17, 0.24), "capture_distance": (3.0, 6.0), "scenarios": ("balanced", "close")}
    played = play_episodes("intercept", "flee", 24, 40, randomize=ranges)
    params = played.params
    assert params is not None and set(params) == {*RANGE_KEYS, "scenario"}
    assert set(params["scenario"]) == {"balanced", "close"}
    assert np.all((params["dv_init_red"] >= 0.17) & (params["dv_init_red"] <= 0.24))
    # Game k replayed alone, unrandomised, from its scenario with its drawn values written over it.
    for k in (0, 5, 11, 23):
        name = str(params["scenario"][k])
        drawn = {key: float(params[key][k]) for key in RANGE_KEYS}
        alone = play_episodes("intercept", "flee", 1, 40 + k, scenario_settings(name, drawn),
                              dynamics=scenario_dynamics(name))
        assert alone.params is None
        assert (alone.end_reason[0], alone.end_time[0]) == (played.end_reason[k], played.end_time[k])
        assert alone.min_distance_km[0] == played.min_distance_km[k]
    halves = Outcomes.concatenate([play_episodes("intercept", "flee", 12, seed, randomize=ranges) for seed in (40, 52)])
    for key, value in params.items():
        np.testing.assert_array_equal(halves.params[key], value)  # type: ignore[index]


def test_the_league_command_plays_and_records_its_ranges_and_sensing(tmp_path: Path,
                                                                      capsys: pytest.CaptureFixture[str]) -> None:
    # The command's table must be the one play_pair gives under the same ranges and sensing: a flag
    # that is parsed but not passed on plays the scenario's exact games instead.
    ranges = {"dv_init_red": [0.17, 0.24], "capture_distance": [3.0, 6.0]}
    sensing = {"noise": True, "delay_steps": 2}
    code = main(["league", "--pursuers", "intercept", "--evaders", "flee", "--episodes", "60", "--seed", "9",
                 "--scenario", "balanced", "--threads", "1", "--no-progress", "--out", str(tmp_path),
                 "--randomize", json.dumps(ranges), "--sensing", json.dumps(sensing)])
    assert code == 0
    assert "randomised" in capsys.readouterr().out
    data = json.loads((tmp_path / "league.json").read_text())
    assert data["randomize"] == ranges and data["sensing"]["delay_steps"] == 2 and data["sensing"]["noise"]
    settings = scenario_settings("balanced")
    played = [play_pair("intercept", "flee", 60, 9, settings, 1, randomize=r, sensing=s)
              for r, s in ((ranges, sensing), (None, None))]
    assert data["pairs"][0]["captures"] == played[0].captures
    assert data["pairs"][0]["median_min_distance_km"] == pytest.approx(played[0].median_min_distance_km)
    assert played[0].median_min_distance_km != played[1].median_min_distance_km


@pytest.mark.parametrize(("args", "message"), [
    pytest.param(["--randomize", "wide"], 'randomize must be a dict, "default" or None', id="other-shorthand"),
    pytest.param(["--randomize", '{"dv_init_red": [0.3, 0.2]}'], "dv_init_red range must have low <= high",
                 id="values-checked-by-the-core"),
    pytest.param(["--sensing", '{"noise": true, "range_sigma": 1}'], "range_sigma", id="unknown-sensing-field"),
])
def test_the_league_command_refuses_bad_ranges_and_sensing_before_playing(
        args: list[str], message: str, tmp_path: Path, capsys: pytest.CaptureFixture[str]) -> None:
    assert main(["league", "--no-progress", "--out", str(tmp_path / "out"), *args]) == 2
    assert message in capsys.readouterr().err
    assert not (tmp_path / "out").exists()


def test_pinned_ranges_and_no_randomize_leave_the_game_unchanged() -> None:
    own = {"dv_init_red": 0.204, "dv_init_blue": 0.2, "dv_max_per_step_red": 0.01, "dv_max_per_step_blue": 0.01,
           "capture_distance": 5.0, "dist_init_offset_min": 1.0, "dist_init_offset_max": 20.0}
    pinned = {**{key: (value, value) for key, value in own.items()}, "scenarios": ["balanced"]}
    envs = [PursuerVectorEnv(4, evader="evade", scenario="balanced", num_threads=1),
            PursuerVectorEnv(4, evader="evade", scenario="balanced", num_threads=1, randomize=None),
            PursuerVectorEnv(4, evader="evade", num_threads=1, randomize=pinned)]
    assert envs[0].randomize is None and envs[2].randomize is not None
    firsts = [env.reset(seed=12)[0] for env in envs]
    rng = np.random.default_rng(4)
    for _ in range(60):
        actions = rng.uniform(-1.0, 1.0, (4, 3))
        steps = [env.step(actions) for env in envs]
        for other in steps[1:]:
            for a, b in zip(steps[0][:4], other[:4]):
                np.testing.assert_array_equal(a, b)
    for other in firsts[1:]:
        np.testing.assert_array_equal(firsts[0], other)
    assert set(envs[0].episode_params()["scenario"]) == {"balanced"}


BAD = [
    ("unknown-key", {"timestep": (1.0, 2.0)}, "unknown key 'timestep'"),
    ("not-a-pair", {"capture_distance": 5.0}, r"randomize\['capture_distance'\] must be a \(low, high\) pair"),
    ("not-numbers", {"capture_distance": ("a", "b")}, "pair of numbers"),
    ("unknown-scenario", {"scenarios": ["moon"]}, "unknown scenario 'moon'"),
    ("no-scenarios", {"scenarios": []}, "non-empty list of scenario names"),
    ("low-above-high", {"dv_init_red": (0.3, 0.2)}, "dv_init_red range must have low <= high"),
    ("not-positive", {"dv_max_per_step_blue": (0.0, 0.01)}, "dv_max_per_step_blue range must be > 0"),
    ("offsets-cross", {"dist_init_offset_min": (1.0, 25.0)}, "must stay below dist_init_offset_max"),
    ("infinite", {"capture_distance": (1.0, float("inf"))}, "capture_distance range must be finite"),
    ("other-shorthand", "wide", 'randomize must be a dict, "default" or None'),
]


@pytest.mark.parametrize(("randomize", "message"), [c[1:] for c in BAD], ids=[c[0] for c in BAD])
def test_bad_randomize_is_refused_naming_what_is_wrong(randomize: Any, message: str) -> None:
    with pytest.raises(ValueError, match=message):
        PursuerVectorEnv(2, randomize=randomize)


def test_the_batch_refuses_unknown_keys_and_a_scenario_list_beside_a_scenario() -> None:
    with pytest.raises(ValueError, match="RYNBatch: randomize: unknown key 'sma_base'"):
        RYNBatch(2, randomize={"sma_base": (1.0, 2.0)})
    with pytest.raises(ValueError, match="leave scenario= None"):
        PursuerVectorEnv(2, scenario="leo", randomize={"scenarios": ["close"]})
    assert check_randomize("default") == {key: value for key, value in DEFAULT_RANDOMIZATION.items()}


def test_damaged_randomisation_in_a_pickle_is_refused_by_name() -> None:
    batch = RYNBatch(3, num_threads=1, randomize={"capture_distance": (3.0, 7.0)})
    state = batch.__getstate__()
    envs = list(state[6])
    stream, scenario, values = envs[1][9]
    envs[1] = (*envs[1][:9], (stream, scenario, (*values[:4], 9.0, *values[5:])))
    with pytest.raises(ValueError, match=r"environments\[1\]: .*not one of the batch's scenarios and ranges"):
        RYNBatch.__new__(RYNBatch).__setstate__((*state[:6], envs, *state[7:]))
    envs[1] = (*envs[1][:9], None)
    with pytest.raises(ValueError, match=r"environments\[1\].randomized: missing: the batch randomises"):
        RYNBatch.__new__(RYNBatch).__setstate__((*state[:6], envs, *state[7:]))
    with pytest.raises(ValueError, match="unknown key 'reach'"):
        RYNBatch.__new__(RYNBatch).__setstate__((*state[:12], {"reach": (1.0, 2.0)}))


def test_pickles_from_before_randomisation_still_load_and_continue() -> None:
    batch = RYNBatch(3, num_threads=1, evader="random", sensing={"noise": True})
    batch.step(np.full((3, 2, 3), 0.001))
    b = batch.__getstate__()
    assert b[0] == 5 and b[12] is None and all(e[9] is None for e in b[6])
    old = RYNBatch.__new__(RYNBatch)
    old.__setstate__((4, *b[1:6], [e[:9] for e in b[6]], *b[7:12]))
    assert old.randomize is None
    for _ in range(3):
        np.testing.assert_array_equal(old.step(np.full((3, 2, 3), 0.002))[0], batch.step(np.full((3, 2, 3), 0.002))[0])
