"""The whole game: opponents for both sides in the core, the evader's environments, learnable
observations from the core, scenarios and the league."""

from __future__ import annotations

import json
import math
import textwrap
from pathlib import Path
from typing import Any

import gymnasium
import numpy as np
import pytest
from gymnasium.utils.env_checker import check_env

import _ryn_py
import ryn.league as league
from _ryn_py import RYNBatch, RYNInterface, SatState
from ryn.cli import main
from ryn.envs import EvaderEnv, PursuerEnv, PursuitEvasionEnv
from ryn.observation import relative
from ryn.policies import EVADERS, PURSUERS, HillPursuer
from ryn.scenarios import SCENARIOS, scenario_settings
from ryn.vector import EvaderVectorEnv, PursuerVectorEnv

GEO = 42164.0
V_GEO = math.sqrt(398600.4418 / GEO)


def record(r: tuple[float, float, float], v: tuple[float, float, float], dv: float = 0.2) -> SatState:
    s = SatState()
    s.r_j2000 = np.array(r, dtype=float)
    s.v_j2000 = np.array(v, dtype=float)
    s.dv_remain = dv
    s.is_alive = True
    return s


# ---- Environments.

@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda: EvaderEnv(pursuer="hill", observation="scaled"), id="evader-vs-hill-scaled"),
        pytest.param(lambda: EvaderEnv(pursuer="intercept", observation="relative"), id="evader-vs-intercept"),
        pytest.param(lambda: PursuerEnv(evader="flee", observation="scaled"), id="pursuer-vs-flee-scaled"),
        pytest.param(lambda: PursuerEnv(evader="evade", scenario="balanced"), id="pursuer-vs-evade-balanced"),
    ],
)
def test_single_agent_environments_pass_gymnasium_checks(make: Any) -> None:
    env = make()
    check_env(env, skip_render_check=True)
    obs, info = env.reset(seed=5)
    assert env.observation_space.contains(obs)
    assert info["end_reason"] is None and info["seed"] == 5


def test_evader_env_is_registered_with_its_vector_form() -> None:
    env = gymnasium.make("ryn/Evader-v0", pursuer="intercept", observation="relative")
    obs, _ = env.reset(seed=1)
    assert obs.shape == (9,)
    venv = gymnasium.make_vec("ryn/Evader-v0", num_envs=3, vectorization_mode="vector_entry_point", pursuer="hill")
    assert isinstance(venv, EvaderVectorEnv)
    assert venv.reset(seed=1)[0].shape == (3, 12)


@pytest.mark.parametrize(
    ("kwargs", "message"),
    [
        pytest.param({"pursuer": "flee"}, "pursuer must be one of", id="evader-policy-as-pursuer"),
        pytest.param({"pursuer": 3}, "or a callable", id="not-callable"),
        pytest.param({"observation": "pixels"}, "observation must be", id="observation"),
        pytest.param({"blue_reward": "all"}, "blue_reward must be", id="blue-reward"),
        pytest.param({"scenario": "moon"}, "unknown scenario 'moon'", id="scenario"),
    ],
)
def test_evader_env_refusals(kwargs: dict[str, Any], message: str) -> None:
    with pytest.raises(ValueError, match=message):
        EvaderEnv(**kwargs)


def test_flee_evader_makes_the_default_game_unwinnable_and_balanced_even() -> None:
    # The finding the balanced scenario answers: with equal budgets a fleeing blue is never caught,
    # with red 2 % richer the intercept pursuer catches it about half the time.
    default = PursuerVectorEnv(64, evader="flee", autoreset_mode="disabled", num_threads=1)
    assert ended_by(default, "captured") == 0
    balanced = PursuerVectorEnv(64, evader="flee", autoreset_mode="disabled", num_threads=1, scenario="balanced")
    assert 10 <= ended_by(balanced, "captured") <= 54


def ended_by(venv: PursuerVectorEnv, reason: str) -> int:
    """Episodes of ``reason`` among every copy's first episode, with the built-in intercept pursuer
    played from Python through scripted_actions."""
    venv.reset(seed=0)
    reasons = np.empty(venv.num_envs, dtype=object)
    for _ in range(400):
        states = venv.batch.get_states()
        left = float(venv._driver.terminal_time()) - venv.batch.get_times()
        dv = _ryn_py.scripted_actions("intercept", "pursuer", states, left, venv.batch.get_settings())
        unit = dv / venv._driver.caps()[1]
        _, _, term, trunc, info = venv.step(unit)
        fresh = (term | trunc) & (reasons == None)  # noqa: E711
        reasons[fresh] = info["end_reason"][fresh]
        if (reasons != None).all():  # noqa: E711
            break
    return int((reasons == reason).sum())


def test_callable_opponents_play_like_the_built_in_they_copy() -> None:
    # orbit_raise burns (0, cap, 0) every step: a callable doing the same gives the same episodes.
    cap = 0.009999999776482582  # the default cap, as the core widens it
    single_callable = PursuerEnv(evader=lambda obs: np.array([0.0, 1.0, 0.0]), observation="relative")
    single_builtin = PursuerEnv(evader="orbit_raise", observation="relative")
    vec_callable = PursuerVectorEnv(3, evader=lambda states, left: np.tile([0.0, cap, 0.0], (len(states), 1)),
                                    observation="relative", num_threads=1)
    vec_builtin = PursuerVectorEnv(3, evader="orbit_raise", observation="relative", num_threads=1)
    a, b = single_callable.reset(seed=4)[0], single_builtin.reset(seed=4)[0]
    c, d = vec_callable.reset(seed=4)[0], vec_builtin.reset(seed=4)[0]
    red = np.array([0.1, -0.2, 0.05], dtype=np.float32)
    for _ in range(30):
        a, _, a_term, a_trunc, _ = single_callable.step(red)
        b = single_builtin.step(red)[0]
        c, d = vec_callable.step(np.tile(red, (3, 1)))[0], vec_builtin.step(np.tile(red, (3, 1)))[0]
        np.testing.assert_array_equal(a, b)
        np.testing.assert_array_equal(c, d)
        np.testing.assert_array_equal(c[0], a)
        if a_term or a_trunc:  # the vector copies start their next episode at the next step
            break


def interface_with(blue: SatState, red: SatState, **settings: float) -> RYNInterface:
    iface = RYNInterface()
    for key, value in settings.items():
        iface.setFloat(key, value)
    iface.init()
    iface.reset_with_states({"blue_sat": blue, "red_sat": red})
    return iface


# Columns: how the episode ends, red's along-track offset (km), red's budget (km/s), time limit (s).
@pytest.mark.parametrize(
    ("reason", "offset", "red_budget", "limit"),
    [
        pytest.param("captured", 3.0, 0.2, 3600.0, id="captured"),
        pytest.param("fuel_out", 15.0, 1e-4, 3600.0, id="fuel-out"),
        pytest.param("time_limit", 15.0, 0.2, 10.0, id="time-limit"),
    ],
)
def test_end_reasons_and_blue_rewards_come_from_the_core(reason: str, offset: float, red_budget: float,
                                                         limit: float) -> None:
    blue = record((GEO, 0.0, 0.0), (0.0, V_GEO, 0.0))
    red = record((GEO, offset, 0.0), (0.0, V_GEO, 0.0), red_budget)
    results = {}
    for mode in ("none", "zero_sum", "evader"):
        env = PursuitEvasionEnv(settings={"terminal_time": limit}, blue_reward=mode)
        env.reset(seed=1)
        env.interface.reset_with_states({"blue_sat": blue, "red_sat": red})
        _, rewards, term, trunc, infos = env.step({"red_sat": np.array([0.0, 1.0, 0.0])})
        assert infos["blue_sat"]["end_reason"] == infos["red_sat"]["end_reason"] == reason
        assert term["red_sat"] == (reason != "time_limit") and trunc["red_sat"] == (reason == "time_limit")
        results[mode] = rewards
    red_reward = results["none"]["red_sat"]
    assert results["none"]["blue_sat"] == 0.0
    assert results["zero_sum"]["blue_sat"] == -red_reward
    bonus = 10.0 if reason == "fuel_out" else 0.0  # reward_capture_weight, paid for red's fuel-out only
    assert results["evader"]["blue_sat"] == -red_reward + bonus


# ---- Learnable observations: the core against the numpy formula.

# Columns: blue's and red's (position km, velocity km/s[, budget km/s]); records are built in the
# test, so that no module-level object outlives the interpreter's last collection.
DEGENERATE = [
    pytest.param(((GEO, 0, 0), (0, V_GEO, 0)), ((GEO + 3, 12, 2), (0.002, V_GEO - 0.004, 0.001), 0.1), id="ordinary"),
    pytest.param(((GEO, 0, 0), (0, V_GEO, 0)), ((GEO, -400, 0), (0, V_GEO, 0)), id="clipped-far"),
    pytest.param(((GEO, 0, 0), (0, 0, 0)), ((GEO, 10, 0), (0, 0, 0)), id="zero-velocity"),
    pytest.param(((GEO, 0, 0), (1.0, 0, 0)), ((GEO, 10, 0), (0, V_GEO, 0)), id="radial-velocity"),
    pytest.param(((1e154, 1e154, 0), (0, V_GEO, 0)), ((GEO, 0, 0), (0, V_GEO, 0)), id="huge-radius"),
    pytest.param(((GEO, 0, 0), (0, V_GEO, 0)), ((GEO, 10, 0), (0, 1e150, 1e150)), id="huge-velocity"),
]


@pytest.mark.parametrize(("blue", "red"), DEGENERATE)
def test_core_relative_observation_equals_the_numpy_formula(blue: tuple, red: tuple) -> None:
    iface = interface_with(record(*blue), record(*red))
    iface.configure(observation="relative")
    core, info = iface.observe()
    raw = iface.get_observations()
    reference = relative(raw, np.array(info["dv_remain"]), info["time"], iface.getFloat("terminal_time"),
                         np.array([iface.getFloat("dv_init_blue"), iface.getFloat("dv_init_red")]))
    assert core.dtype == np.float32 and np.isfinite(core).all()
    # float32 rounding of the same double values: at most one unit in the last place apart.
    np.testing.assert_array_max_ulp(core, reference, maxulp=1)
    iface.configure(observation="scaled")
    scaled, _ = iface.observe()
    assert np.isfinite(scaled).all() and scaled.shape == (2, 13)
    assert gymnasium.spaces.Box(-10, 10, (2, 13)).contains(scaled)


# ---- The C++ policies against their numpy references.

def random_states(rng: np.random.Generator, n: int) -> np.ndarray:
    states = np.zeros((n, 2, 8))
    for k in range(n):
        theta = rng.uniform(0, 2 * np.pi)
        r = np.array([np.cos(theta), np.sin(theta), 0.0]) * GEO
        v = np.array([-np.sin(theta), np.cos(theta), 0.0]) * V_GEO
        states[k, 0, :3], states[k, 0, 3:6] = r, v
        states[k, 1, :3] = r + rng.uniform(-30, 30, 3)
        states[k, 1, 3:6] = v + rng.uniform(-0.005, 0.005, 3)
        states[k, :, 6] = 0.2
        states[k, :, 7] = 1.0
    return states


def test_cpp_hill_equals_the_numpy_hill_pursuer() -> None:
    rng = np.random.default_rng(7)
    states = random_states(rng, 200)
    left = rng.uniform(10, 3600, 200)
    core = _ryn_py.scripted_actions("hill", "pursuer", states, left)
    hill = HillPursuer(dv_cap=float(np.float32(0.01)))
    reference = hill.delta_v(states[:, 1, :3], states[:, 1, 3:6], states[:, 0, :3], states[:, 0, 3:6], left)
    assert np.abs(core).max() > 0
    np.testing.assert_allclose(core, reference, rtol=1e-12, atol=1e-18)


def test_policy_tables_and_refusals() -> None:
    assert PURSUERS == ("hill", "intercept", "zem", "passive", "random")
    assert EVADERS == ("passive", "random", "flee", "orbit_raise", "cw", "evade", "sidestep")
    with pytest.raises(ValueError, match="unknown pursuer policy 'flee'"):
        _ryn_py.scripted_actions("flee", "pursuer", np.zeros((1, 2, 8)), np.zeros(1))
    with pytest.raises(ValueError, match="side must be"):
        _ryn_py.policy_names("referee")


def test_policy_knobs_reach_the_policy_for_all_rows_or_row_by_row() -> None:
    rng = np.random.default_rng(11)
    states = random_states(rng, 50)
    left = rng.uniform(10, 3600, 50)
    default = _ryn_py.scripted_actions("hill", "pursuer", states, left)
    # Hill fires hill_gain of its planned impulse: doubling the gain doubles every burn under the cap.
    doubled = _ryn_py.scripted_actions("hill", "pursuer", states, left, params={"hill_gain": 0.2})
    under = np.linalg.norm(doubled, axis=1) < 0.0099
    assert under.sum() > 10
    np.testing.assert_allclose(doubled[under], 2.0 * default[under], rtol=1e-12, atol=1e-18)
    # Per-row values equal the same values given one row at a time, and the defaults spelled out
    # change nothing. Intercept never lets red's budget fall below its reserve: with 5 m/s left,
    # each burn is the budget less that row's reserve.
    states[:, 1, 6] = 0.005
    reserves = rng.uniform(0.0, 0.004, 50)
    per_row = _ryn_py.scripted_actions("intercept", "pursuer", states, left, params={"intercept_reserve": reserves})
    one_by_one = np.concatenate([
        _ryn_py.scripted_actions("intercept", "pursuer", states[k:k + 1], left[k:k + 1], params={"intercept_reserve": c})
        for k, c in enumerate(reserves)])
    np.testing.assert_array_equal(per_row, one_by_one)
    np.testing.assert_allclose(np.linalg.norm(per_row, axis=1), 0.005 - reserves, rtol=1e-12)
    as_float32 = reserves.astype(np.float32)  # converted to float64 on the way in
    np.testing.assert_array_equal(
        _ryn_py.scripted_actions("intercept", "pursuer", states, left, params={"intercept_reserve": as_float32}),
        _ryn_py.scripted_actions("intercept", "pursuer", states, left, params={"intercept_reserve": as_float32.astype(np.float64)}))
    np.testing.assert_array_equal(
        _ryn_py.scripted_actions("intercept", "pursuer", states, left, params={"intercept_reserve": 1e-6}),
        _ryn_py.scripted_actions("intercept", "pursuer", states, left))


# columns: params, the message naming the fault
BAD_KNOBS = [
    pytest.param({"intercept_comit": 0.5}, "unknown policy parameter 'intercept_comit'; known: hill_gain", id="unknown-name"),
    pytest.param({"hill_gain": np.ones(3)}, "'hill_gain' must be a number or have shape", id="wrong-length"),
    pytest.param({"hill_gain": float("nan")}, "'hill_gain' must be finite", id="nan"),
    pytest.param({"hill_gain": np.array([1.0, np.inf])}, "'hill_gain' must be finite", id="inf-in-a-row"),
    pytest.param({"hill_gain": np.ones((2, 1))}, "'hill_gain' must be a number or have shape", id="two-dimensional"),
    pytest.param({"hill_gain": "fast"}, "'hill_gain' must be a number or have shape", id="text"),
    pytest.param({"hill_t_min": 2000.0}, "hill_t_min must not exceed hill_t_max", id="empty-time-window"),
]


@pytest.mark.parametrize(("params", "match"), BAD_KNOBS)
def test_policy_knobs_are_refused_with_the_fault_named(params: dict, match: str) -> None:
    with pytest.raises(ValueError, match=match):
        _ryn_py.scripted_actions("hill", "pursuer", random_states(np.random.default_rng(0), 2), np.full(2, 100.0),
                                 params=params)


def test_random_policies_advance_caller_words_like_the_batch() -> None:
    # The batch's random evader draws from the word of its copy; scripted_actions with the same
    # words gives the same requests (each within the cap cube).
    batch = RYNBatch(4, evader="random", num_threads=1, autoreset="disabled")
    words = np.array([e[4] for e in batch.__getstate__()[6]], dtype=np.uint64)
    before = batch.get_states()
    dv = _ryn_py.scripted_actions("random", "evader", before, np.full(4, 3600.0), rng=words)
    assert np.abs(dv).max() <= 0.01 and not np.array_equal(words, [e[4] for e in batch.__getstate__()[6]])
    batch.step(np.zeros((4, 2, 3)))
    assert [e[4] for e in batch.__getstate__()[6]] == words.tolist()


# ---- Scenarios.

@pytest.mark.parametrize("name", list(SCENARIOS))
def test_every_scenario_builds_and_plays(name: str) -> None:
    env = PursuerVectorEnv(4, evader="random", scenario=name, num_threads=1, observation="scaled")
    obs, _ = env.reset(seed=2)
    for _ in range(3):
        obs, rewards, *_ = env.step(np.zeros((4, 3), dtype=np.float32))
    assert np.isfinite(obs).all() and np.isfinite(rewards).all()
    iface = env._driver.iface
    for key, value in SCENARIOS[name].items():
        assert iface.getFloat(key) == pytest.approx(value, rel=1e-5)  # stored as text of 6 digits


def test_scenario_settings_are_overridden_by_settings() -> None:
    assert SCENARIOS["default"] == {}
    merged = scenario_settings("balanced", {"dv_init_red": 0.5, "timestep": 5})
    assert merged == {"dv_init_red": 0.5, "timestep": 5}
    env = PursuerEnv(scenario="balanced", settings={"timestep": 5})
    assert env.interface.getFloat("dv_init_red") == pytest.approx(0.204)
    assert env.interface.getFloat("timestep") == 5.0


# ---- The league.

def independent_pair(pursuer: str, evader: str, seeds: range, settings: dict[str, Any]) -> dict[str, Any]:
    """One pair played with single interfaces, one episode at a time (the league's protocol)."""
    captures = fuel_outs = 0
    red_dv = []
    min_distance = []
    for seed in seeds:
        iface = RYNInterface()
        for key, value in settings.items():
            iface.setFloat(key, value)
        iface.setInt("random_seed", seed)
        iface.configure(evader=evader, pursuer=pursuer)
        iface.init()
        _, info = iface.observe()
        closest = info["distance"]
        while True:
            _, _, term, trunc, info = iface.play(np.zeros((2, 3)))
            closest = min(closest, info["distance"])
            if term or trunc:
                break
        captures += info["end_reason"] == 1
        fuel_outs += info["end_reason"] == 2
        red_dv.append(iface.getFloat("dv_init_red") - info["dv_remain"][1])
        min_distance.append(closest)
    return {"captures": captures, "fuel_outs": fuel_outs, "mean_red_dv_kms": float(np.mean(red_dv)),
            "median_min_distance_km": float(np.median(min_distance))}


@pytest.mark.parametrize(("pursuer", "evader"), [("intercept", "flee"), ("hill", "orbit_raise"), ("random", "cw")])
def test_league_pairs_equal_an_independent_loop(pursuer: str, evader: str) -> None:
    settings = scenario_settings("balanced")
    pair = league.play_pair(pursuer, evader, episodes=24, seed=100, settings=settings, threads=2)
    want = independent_pair(pursuer, evader, range(100, 124), settings)
    assert pair.captures == want["captures"] and pair.fuel_outs == want["fuel_outs"]
    assert pair.time_outs == 24 - pair.captures - pair.fuel_outs
    assert pair.mean_red_dv_kms == pytest.approx(want["mean_red_dv_kms"], rel=1e-12)
    assert pair.median_min_distance_km == pytest.approx(want["median_min_distance_km"], rel=1e-12)


def test_wilson_interval_and_the_value_of_the_table() -> None:
    # Wilson score interval, z = 1.96: 0 of 10 gives (0, 0.2775); 5 of 10 gives (0.2366, 0.7634).
    assert league.wilson_interval(0, 10) == pytest.approx((0.0, 0.27753), abs=1e-5)
    assert league.wilson_interval(5, 10) == pytest.approx((0.23659, 0.76341), abs=1e-5)

    def pair(p: str, e: str, rate: float) -> league.PairResult:
        n = 100
        c = int(rate * n)
        return league.PairResult(p, e, n, c, 0, n - c, rate, league.wilson_interval(c, n), 1.0, None, 0.1, 0.1, 0.0)

    table = league.LeagueResult("x", 100, 0, {}, ["a", "b"], ["u", "v"],
                                [pair("a", "u", 0.9), pair("a", "v", 0.2), pair("b", "u", 0.5), pair("b", "v", 0.4)], 1.0)
    # b's worst is 0.4 (a's is 0.2); v concedes at most 0.4 (u up to 0.9): a saddle point at (b, v).
    value = table.value()
    pure = {k: value[k] for k in ("pursuer_guarantee", "evader_guarantee", "best_pursuer", "best_evader")}
    assert pure == {"pursuer_guarantee": 0.4, "evader_guarantee": 0.4, "best_pursuer": "b", "best_evader": "v"}
    # A saddle point: the mixed value is the pure one, each side playing its saddle strategy alone.
    assert value["mixed_value"] == pytest.approx(0.4) and value["pursuer_mixture"] == {"b": 1.0}
    assert value["evader_mixture"] == {"v": 1.0}


def write_policy_module(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    (tmp_path / "my_policies.py").write_text(textwrap.dedent("""
        import numpy as np

        class Still:
            seeds = None
            def reset(self, seeds):
                Still.seeds = list(seeds)
            def __call__(self, states, time_left):
                assert states.shape[1:] == (2, 6) and time_left.shape == (len(states),)
                return np.zeros((len(states), 3))

        def still():
            return Still()

        def not_a_policy():
            return 3
    """))
    monkeypatch.syspath_prepend(str(tmp_path))


def test_league_with_a_user_policy_writes_its_files(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    write_policy_module(tmp_path, monkeypatch)
    result = league.play(pursuers=["hill", "intercept"], evaders=["passive", "my_policies:still"], episodes=30,
                         seed=7, threads=1)
    # A user policy that never fires plays exactly as the built-in passive evader.
    for p in ("hill", "intercept"):
        assert result.rate(p, "passive") == result.rate(p, "my_policies:still")
    import my_policies  # type: ignore[import-not-found]

    assert my_policies.Still.seeds == list(range(7, 37))
    paths = result.write(tmp_path / "out")
    data = json.loads(paths[0].read_text())
    assert set(data) >= {"scenario", "episodes", "seed", "settings", "pursuers", "evaders", "steps", "wall_time_s",
                         "env_steps_per_second", "pairs", "value"}
    assert set(data["pairs"][0]) == {
        "pursuer", "evader", "episodes", "captures", "capture_rate", "capture_rate_ci95", "fuel_outs", "time_outs",
        "median_min_distance_km", "mean_time_to_capture_s", "mean_red_dv_kms", "mean_blue_dv_kms", "mean_red_return"}
    assert "| hill |" in paths[1].read_text()
    assert paths[2].read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


@pytest.mark.parametrize(
    ("args", "message"),
    [
        pytest.param(["--pursuers", "hill,teleport"], "unknown pursuer 'teleport'", id="unknown-pursuer"),
        pytest.param(["--evaders", "hill"], "unknown evader 'hill'", id="pursuer-as-evader"),
        pytest.param(["--evaders", "nowhere_module:x"], "cannot import 'nowhere_module'", id="missing-module"),
        pytest.param(["--evaders", "my_policies:not_a_policy"], "not callable", id="factory-result"),
        pytest.param(["--set", "timestep=soon"], "timestep", id="bad-setting"),
        pytest.param(["--set", "capture_distanse=3"], "capture_distance", id="misspelt-key"),
        pytest.param(["--scenario", "moon"], "invalid choice", id="scenario"),
        pytest.param(["--episodes", "0"], "positive integer", id="episodes"),
        pytest.param(["--seed", "2147483000", "--episodes", "1000"], "do not fit", id="seed-range"),
        pytest.param(["--out", "x" * 300], "--out", id="unusable-out"),
    ],
)
def test_league_command_usage_errors(args: list[str], message: str, tmp_path: Path, monkeypatch: pytest.MonkeyPatch,
                                     capsys: pytest.CaptureFixture[str]) -> None:
    write_policy_module(tmp_path, monkeypatch)
    monkeypatch.chdir(tmp_path)
    assert main(["league", "--no-progress", *args]) == 2
    err = capsys.readouterr().err
    assert message in err and len(err.strip().splitlines()) == 1
    assert not (tmp_path / "out").exists()


def test_league_command_writes_the_table(tmp_path: Path, capsys: pytest.CaptureFixture[str]) -> None:
    out = tmp_path / "lg"
    code = main(["league", "--pursuers", "intercept", "--evaders", "flee,evade", "--episodes", "20",
                 "--scenario", "balanced", "--threads", "1", "--out", str(out), "--no-progress"])
    assert code == 0
    printed = capsys.readouterr().out
    assert "League `balanced`" in printed and "| intercept |" in printed
    data = json.loads((out / "league.json").read_text())
    assert data["scenario"] == "balanced" and data["settings"]["dv_init_red"] == pytest.approx(0.204)
    assert [p["evader"] for p in data["pairs"]] == ["flee", "evade"]


# ---- Trained policies join the league and the rollout.

def zero_checkpoint(path: Path, side: str, observation: str = "scaled") -> Path:
    """A checkpoint whose network outputs zero: it plays as the passive policy."""
    from ryn.checkpoint import save_policy

    size = {"raw": 12, "relative": 9, "scaled": 13}[observation]
    layers = [(np.zeros((size, 4)), np.zeros(4)), (np.zeros((4, 3)), np.zeros(3))]
    meta = {"side": side, "observation": observation, "action": {"squash": "clip"},
            "settings": {f"dv_max_per_step_{side}": 0.01}}
    return save_policy(path, layers, meta)


def test_checkpoints_join_the_league_and_play_as_their_network_says(tmp_path: Path) -> None:
    blue = str(zero_checkpoint(tmp_path / "blue.npz", "blue"))
    red = str(zero_checkpoint(tmp_path / "red.npz", "red", "relative"))
    result = league.play(pursuers=["intercept", red], evaders=["passive", blue], episodes=20, seed=3, threads=1)
    assert result.rate("intercept", blue) == result.rate("intercept", "passive") == 1.0
    passive = league.play(pursuers=["passive"], evaders=["passive"], episodes=20, seed=3, threads=1)
    assert result.rate(red, "passive") == passive.rate("passive", "passive")
    with pytest.raises(ValueError, match="checkpoint of a blue policy, listed as a red one"):
        league.play(pursuers=[blue], evaders=["passive"], episodes=2)


def test_rollout_plays_a_checkpoint(tmp_path: Path, capsys: pytest.CaptureFixture[str]) -> None:
    blue = zero_checkpoint(tmp_path / "blue.npz", "blue")
    code = main(["rollout", "--episodes", "3", "--evader", str(blue), "--pursuer", "intercept", "--out",
                 str(tmp_path / "ro"), "--no-progress"])
    assert code == 0
    summary = json.loads((tmp_path / "ro" / "summary.json").read_text())
    assert summary["captures"] == 3
    assert all(ep["blue_dv_used_kms"] == 0.0 for ep in summary["per_episode"])  # the network never fires
    (tmp_path / "broken.npz").write_bytes(b"not a zip")
    assert main(["rollout", "--evader", str(tmp_path / "broken.npz"), "--out", str(tmp_path / "x")]) == 2
    assert "not a policy checkpoint" in capsys.readouterr().err
    assert main(["league", "--evaders", str(tmp_path / "broken.npz"), "--out", str(tmp_path / "y")]) == 2


def test_a_checkpoint_plays_as_the_opponent_of_a_vector_env(tmp_path: Path) -> None:
    from ryn.checkpoint import load_policy

    blue = load_policy(zero_checkpoint(tmp_path / "blue.npz", "blue"))
    with_checkpoint = PursuerVectorEnv(4, evader=blue, observation="scaled", num_threads=1)
    with_passive = PursuerVectorEnv(4, evader="passive", observation="scaled", num_threads=1)
    a, b = with_checkpoint.reset(seed=9)[0], with_passive.reset(seed=9)[0]
    for _ in range(5):
        red = np.full((4, 3), 0.3, dtype=np.float32)
        a, b = with_checkpoint.step(red)[0], with_passive.step(red)[0]
    np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("kind", ["raw", "relative", "scaled"])
def test_observe_of_any_kind_equals_a_batch_built_with_it(kind: str) -> None:
    """``observe(kind)`` on a raw batch gives what a batch built with that observation returns,
    at the reset and after steps (same seeds, same requests)."""
    raw = RYNBatch(3, num_threads=1, autoreset="disabled", evader="flee", pursuer="intercept")
    built = RYNBatch(3, num_threads=1, autoreset="disabled", evader="flee", pursuer="intercept", observation=kind)
    for _ in range(3):
        np.testing.assert_array_equal(raw.observe(kind)[0], built.observe()[0])
        raw.step(None)
        built.step(None)


# Columns: how the batch is built, the call, the error expected.
BATCH_REFUSALS = [
    pytest.param(dict(pursuer="external"), lambda b: b.step(None), ValueError, "required while a side is 'external'",
                 id="no-actions-with-an-external-side"),
    pytest.param({}, lambda b: b.step([[[0.0] * 3] * 2] * 2), TypeError, "must be a numpy array or None",
                 id="actions-not-an-array"),
    pytest.param({}, lambda b: b.observe("pixels"), ValueError, "pixels", id="unknown-observation-kind"),
]


@pytest.mark.parametrize(("options", "call", "error", "message"), BATCH_REFUSALS)
def test_batch_refuses_what_it_cannot_play(options: dict, call: Any, error: type, message: str) -> None:
    batch = RYNBatch(2, num_threads=1, **options)
    with pytest.raises(error, match=message):
        call(batch)
