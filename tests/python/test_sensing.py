"""Imperfect sensing through the Python package: every environment's ``sensing=``, RYNBatch and
RYNInterface, pickles, the episode loop and the league."""

from __future__ import annotations

import copy
import pickle
from collections.abc import Callable
from typing import Any

import numpy as np
import pytest

from _ryn_py import RYNBatch, RYNInterface, observation_bounds, sensing_options
from ryn import EvaderEnv, PursuerEnv, PursuitEvasionEnv
from ryn.episodes import play_episodes
from ryn.league import play, play_pair
from ryn.observation import POS_SCALE_KM, VEL_SCALE_KMS
from ryn.settings import Sensing
from ryn.vector import EvaderVectorEnv, PursuerVectorEnv, PursuitEvasionVectorEnv

#: Every part on: noise (sigmas large enough to show), a delay, a cut-off range within the
#: starting separations (7-31 km), the other's budget hidden.
EVERYTHING = {"noise": True, "range_sigma_km": 0.3, "angle_sigma_rad": 0.01, "range_rate_sigma_kms": 2e-3,
              "delay_steps": 3, "max_range_km": 15.0, "hide_other_budget": True}
#: Episodes of 40 steps, so that a run sees episodes end and start again.
SHORT = {"terminal_time": 400.0}


def _actions(rng: np.random.Generator, shape: tuple[int, ...]) -> np.ndarray:
    return rng.uniform(-1.0, 1.0, shape).astype(np.float32)


def _same(a: Any, b: Any) -> None:
    np.testing.assert_array_equal(np.asarray(a), np.asarray(b))


# ---- Single against vector, bit for bit.

# Columns: single class, vector class, opponent and force model, observation kind; copy 1 of the
# vector environment is seeded as the single one.
ONE_SIDE = [
    pytest.param(PursuerEnv, PursuerVectorEnv, {"evader": "random"}, "tracking", id="pursuer"),
    pytest.param(EvaderEnv, EvaderVectorEnv, {"pursuer": "intercept"}, "scaled", id="evader"),
    pytest.param(PursuerEnv, PursuerVectorEnv, {"evader": "flee", "dynamics": "j2"}, "scaled", id="pursuer-j2"),
]


@pytest.mark.parametrize(("single_cls", "vector_cls", "options", "kind"), ONE_SIDE)
def test_one_side_single_and_vector_agree_bit_for_bit_with_every_part_on(
    single_cls: Any, vector_cls: Any, options: dict[str, str], kind: str
) -> None:
    single = single_cls(**options, observation=kind, settings=SHORT, sensing=EVERYTHING)
    vector = vector_cls(3, **options, observation=kind, settings=SHORT, sensing=EVERYTHING, num_threads=2)
    assert single.observation_space == vector.single_observation_space
    assert single.observation_space.shape[0] == observation_bounds(kind)[0].shape[0] + 1  # "seen"
    obs, _ = single.reset(seed=11)
    vobs, _ = vector.reset(seed=10)
    _same(obs, vobs[1])
    rng = np.random.default_rng(0)
    ends = 0
    for _ in range(90):  # two episodes and the start of a third
        actions = _actions(rng, (3, 3))
        obs, reward, terminated, truncated, info = single.step(actions[1])
        vobs, vreward, vterminated, vtruncated, vinfo = vector.step(actions)
        _same(obs, vobs[1])
        assert (reward, terminated, truncated) == (vreward[1], vterminated[1], vtruncated[1])
        assert info["distance"] == vinfo["distance"][1] and info["dv_remain"] == vinfo["dv_remain"][1]
        assert single.observation_space.contains(obs)
        if terminated or truncated:
            ends += 1
            obs, _ = single.reset()
            vobs, *_ = vector.step(actions)  # next-step autoreset: the copy's next episode
            _same(obs, vobs[1])
    assert ends >= 2


def test_both_sides_single_and_vector_agree_bit_for_bit_with_every_part_on() -> None:
    single = PursuitEvasionEnv(observation="relative", settings=SHORT, blue_reward="zero_sum", sensing=EVERYTHING)
    vector = PursuitEvasionVectorEnv(2, observation="relative", settings=SHORT, blue_reward="zero_sum",
                                     sensing=EVERYTHING, num_threads=1)
    obs, _ = single.reset(seed=7)
    vobs, _ = vector.reset(seed=6)
    rng = np.random.default_rng(1)
    for _ in range(40):
        for name, row in zip(("blue_sat", "red_sat"), vobs[1]):
            _same(obs[name], row)
        actions = _actions(rng, (2, 2, 3))
        obs, rewards, terminated, *_ = single.step({"blue_sat": actions[1, 0], "red_sat": actions[1, 1]})
        vobs, vrewards, vterminated, *_ = vector.step(actions)
        assert [rewards["blue_sat"], rewards["red_sat"]] == vrewards[1].tolist()
        assert terminated["red_sat"] == vterminated[1]
        if not single.agents:
            break


def test_masked_reseeded_copies_sense_as_single_environments_seeded_alike() -> None:
    vector = PursuerVectorEnv(3, "random", observation="scaled", sensing=EVERYTHING, num_threads=1)
    vector.reset(seed=100)
    vector.step(np.zeros((3, 3), dtype=np.float32))
    vobs, _ = vector.reset(seed=50, options={"reset_mask": np.array([False, False, True])})
    single = PursuerEnv("random", observation="scaled", sensing=EVERYTHING)
    obs, _ = single.reset(seed=52)
    _same(obs, vobs[2])
    rng = np.random.default_rng(2)
    for _ in range(5):
        actions = _actions(rng, (3, 3))
        _same(single.step(actions[2])[0], vector.step(actions)[0][2])


# ---- Off is the game without sensing.

@pytest.mark.parametrize(
    "off",
    [None, {}, Sensing(), {"range_sigma_km": 1.0, "angle_sigma_rad": 0.5}, {"max_range_km": float("inf")}],
    ids=["none", "empty-dict", "default-dataclass", "sigmas-without-noise", "infinite-range"],
)
def test_sensing_off_is_bit_identical_to_no_option(off: Any) -> None:
    plain = PursuerVectorEnv(2, "random", observation="tracking", num_threads=1)
    sensed = PursuerVectorEnv(2, "random", observation="tracking", num_threads=1, sensing=off)
    assert sensed.single_observation_space == plain.single_observation_space
    _same(plain.reset(seed=3)[0], sensed.reset(seed=3)[0])
    rng = np.random.default_rng(3)
    for _ in range(30):
        actions = _actions(rng, (2, 3))
        for a, b in zip(plain.step(actions)[:4], sensed.step(actions)[:4]):
            _same(a, b)
    single_plain, single_sensed = PursuerEnv("random", observation="scaled"), PursuerEnv("random", observation="scaled", sensing=off)
    _same(single_plain.reset(seed=4)[0], single_sensed.reset(seed=4)[0])
    for _ in range(10):
        action = _actions(rng, (3,))
        _same(single_plain.step(action)[0], single_sensed.step(action)[0])


# ---- What the options do, seen through the environments.

def _first_relative(sensing: Any, copies: int = 4000) -> np.ndarray:
    """Red's first "relative" observation of `copies` episodes (seeds 1000 + i), in km and km/s."""
    env = PursuerVectorEnv(copies, "passive", observation="relative", sensing=sensing)
    obs, _ = env.reset(seed=1000)
    return np.concatenate([obs[:, 0:3] * POS_SCALE_KM, obs[:, 3:6] * VEL_SCALE_KMS], axis=1).astype(np.float64)


def _range(s: np.ndarray) -> np.ndarray:
    return np.linalg.norm(s[:, 0:3], axis=1)


def _range_rate(s: np.ndarray) -> np.ndarray:
    return np.sum(s[:, 0:3] * s[:, 3:6], axis=1) / _range(s)


def _angle(a: np.ndarray, b: np.ndarray) -> np.ndarray:
    cos = np.sum(a[:, 0:3] * b[:, 0:3], axis=1) / (_range(a) * _range(b))
    return np.arccos(np.clip(cos, -1.0, 1.0))


# Columns: sigma option, its value, the error of the sensed against the true state, the expected
# spread of that error (the angle between the lines of sight is Rayleigh-like: its RMS is
# sqrt(2) sigma with both angles in error and the elevation near 0).
NOISE_CASES = [
    pytest.param("range_sigma_km", 0.05, lambda s, t: _range(s) - _range(t), 1.0, id="range"),
    pytest.param("range_rate_sigma_kms", 5e-4, lambda s, t: _range_rate(s) - _range_rate(t), 1.0, id="range-rate"),
    pytest.param("angle_sigma_rad", 0.01, _angle, np.sqrt(2.0), id="angle"),
]


@pytest.mark.parametrize(("key", "sigma", "error", "spread"), NOISE_CASES)
def test_noise_has_zero_mean_and_the_given_spread(
    key: str, sigma: float, error: Callable[[np.ndarray, np.ndarray], np.ndarray], spread: float
) -> None:
    true = _first_relative(None)
    sensed = _first_relative({"noise": True, key: sigma})
    e = error(sensed, true)
    rms = float(np.sqrt(np.mean(e**2)))
    assert rms == pytest.approx(spread * sigma, rel=0.1)
    if key != "angle_sigma_rad":  # a signed error: centred on 0 (5 standard errors)
        assert abs(float(np.mean(e))) < 5.0 * sigma / np.sqrt(e.size)


@pytest.mark.parametrize("delay", [1, 5, 16])
def test_delay_shows_the_other_as_it_was_delay_steps_earlier(delay: int) -> None:
    # Columns of "tracking" that show the other satellite (its relative state, its last burn).
    other = np.r_[0:6, 13:16]
    own = np.setdiff1d(np.arange(19), other)
    runs = []
    for sensing in (None, {"delay_steps": delay}):
        env = PursuitEvasionEnv(observation="tracking", sensing=sensing)
        obs, _ = env.reset(seed=21)
        rng = np.random.default_rng(4)
        seen = [np.stack([obs["blue_sat"], obs["red_sat"]])]
        for _ in range(delay + 8):
            a = 0.3 * _actions(rng, (2, 3))  # small burns: the episode outlasts the run
            obs, *_ = env.step({"blue_sat": a[0], "red_sat": a[1]})
            seen.append(np.stack([obs["blue_sat"], obs["red_sat"]]))
        runs.append(np.array(seen))
    exact, delayed = runs
    for t in range(len(exact)):
        _same(delayed[t][:, other], exact[max(t - delay, 0)][:, other])
        _same(delayed[t][:, own], exact[t][:, own])


def test_cut_off_zeroes_the_other_and_clears_seen_beyond_range() -> None:
    kind, cutoff = "scaled", 15.0  # km; the starting separations span about 7 to 31 km
    plain = PursuerVectorEnv(500, "passive", observation=kind)
    sensed = PursuerVectorEnv(500, "passive", observation=kind, sensing={"max_range_km": cutoff})
    exact, info = plain.reset(seed=5)
    obs, _ = sensed.reset(seed=5)
    assert obs.shape == (500, 14) and sensed.single_observation_space.shape == (14,)
    assert sensed.single_observation_space.low[-1] == 0.0 and sensed.single_observation_space.high[-1] == 1.0
    far = info["distance"] > cutoff
    assert 0 < far.sum() < far.size
    _same(obs[:, -1], np.where(far, 0.0, 1.0))
    _same(obs[far, 0:6], np.zeros((far.sum(), 6)))
    _same(obs[~far, 0:6], exact[~far, 0:6])
    _same(obs[:, 6:13], exact[:, 6:13])  # the rest is exact, the other's budget included


def test_hidden_budget_shows_the_other_at_its_initial_budget() -> None:
    env = PursuitEvasionEnv(observation="scaled", sensing={"hide_other_budget": True})
    plain = PursuitEvasionEnv(observation="scaled")
    obs, _ = env.reset(seed=9)
    plain.reset(seed=9)
    start = {name: obs[name][7] for name in obs}
    for _ in range(5):
        burn = {"blue_sat": np.ones(3, dtype=np.float32), "red_sat": np.ones(3, dtype=np.float32)}
        obs, *_ = env.step(burn)
        exact, *_ = plain.step(burn)
    for name in ("blue_sat", "red_sat"):
        assert obs[name][7] == start[name]  # the other's budget as it was at the start
        assert exact[name][7] < start[name]  # though the other burned
        assert obs[name][6] == exact[name][6]  # the agent's own budget stays exact


# ---- Pickles.

def _step_or_reset(env: PursuerEnv, action: np.ndarray) -> tuple[Any, ...]:
    """A step, or the next episode's reset when the step ended one (as a vector environment does)."""
    result = env.step(action)
    return env.reset() if result[2] or result[3] else result


# Columns: a fresh environment (every part on), its step with actions from `rng`.
PICKLED = [
    pytest.param(lambda: PursuerEnv("random", observation="tracking", sensing=EVERYTHING, settings=SHORT),
                 lambda env, rng: _step_or_reset(env, _actions(rng, (3,))), id="single"),
    pytest.param(lambda: PursuitEvasionVectorEnv(3, observation="scaled", sensing=EVERYTHING, num_threads=1,
                                                 settings=SHORT),
                 lambda env, rng: env.step(_actions(rng, (3, 2, 3))), id="vector"),
]


@pytest.mark.parametrize(("make", "step"), PICKLED)
@pytest.mark.parametrize("how", ["pickle", "deepcopy"])
def test_pickled_environments_continue_bit_for_bit_mid_episode(make: Any, step: Any, how: str) -> None:
    env = make()
    env.reset(seed=31)
    rng = np.random.default_rng(5)
    for _ in range(7):  # past the delay, so the sightings differ by age
        step(env, rng)
    twin = pickle.loads(pickle.dumps(env)) if how == "pickle" else copy.deepcopy(env)
    rng_twin = copy.deepcopy(rng)
    for _ in range(50):  # into the next episodes, which continue the noise stream
        a, b = step(env, rng), step(twin, rng_twin)
        _same(a[0], b[0])
        _same(a[1], b[1])
    assert twin.sensing == env.sensing == Sensing(**EVERYTHING)


def _sensing_batch() -> RYNBatch:
    batch = RYNBatch(2, num_threads=1, observation="scaled", sensing=EVERYTHING)
    batch.step(np.full((2, 2, 3), 0.001))
    return batch


def _sensing_interface() -> RYNInterface:
    iface = RYNInterface()
    iface.configure(observation="scaled", sensing=EVERYTHING)
    iface.init()
    iface.play(np.full((2, 3), 0.1))
    return iface


def _batch_sightings(state: tuple, value: Any) -> tuple:
    envs = list(state[6])
    envs[1] = (*envs[1][:8], value, *envs[1][9:])
    return (*state[:6], envs, *state[7:])


def _seen_half(state: tuple) -> tuple:
    rng, rows = state[6][1][8]
    rows = rows.copy()
    rows[0, 2, 9] = 0.5
    return _batch_sightings(state, (rng, rows))


# Columns: id, damage done to a sensing RYNBatch's state, expected exception, message pattern.
DAMAGED_BATCH = [
    ("unknown-option", lambda s: (*s[:11], {**s[11], "blur": 1.0}, *s[12:]), ValueError,
     r"RYNBatch pickle.sensing: unknown sensing option 'blur'"),
    ("negative-sigma", lambda s: (*s[:11], {**s[11], "range_sigma_km": -1.0}, *s[12:]), ValueError,
     r"pickle.sensing: sensing: range_sigma_km must be finite and >= 0"),
    ("options-type", lambda s: (*s[:11], ("noise", True), *s[12:]), TypeError, r"pickle.sensing: expected a dict"),
    ("state-missing", lambda s: _batch_sightings(s, None), ValueError,
     r"environments\[1\].sensing: missing: the game senses"),
    ("sightings-shape", lambda s: _batch_sightings(s, (s[6][1][8][0], np.zeros((2, 16, 10)))), ValueError,
     r"environments\[1\].sensing.sightings: expected a C-contiguous float64 array of shape \(2, 17, 10\)"),
    ("sightings-nan", lambda s: _batch_sightings(s, (s[6][1][8][0], np.full((2, 17, 10), np.nan))), ValueError,
     r"environments\[1\].sensing.sightings: a sighting must be finite"),
    ("seen-half", _seen_half, ValueError, r"sensing.sightings: sensing: the seen value of sighting 2 of agent 0"),
    ("rng-negative", lambda s: _batch_sightings(s, (-1, s[6][1][8][1])), ValueError,
     r"environments\[1\].sensing.rng: expected an int in \[0, 2\*\*64\)"),
]

# Columns: id, damage done to a sensing RYNInterface's state, expected exception, message pattern.
DAMAGED_INTERFACE = [
    ("unknown-option", lambda s: (*s[:7], {"delay": 2}, s[8]), ValueError,
     r"RYNInterface pickle.sensing: unknown sensing option 'delay'"),
    ("delay-17", lambda s: (*s[:7], {**s[7], "delay_steps": 17}, s[8]), ValueError,
     r"pickle.sensing.delay_steps: expected an int in \[0, 16\], got 17"),
    ("state-missing", lambda s: (*s[:8], None), ValueError, r"pickle.sensing_state: missing"),
    ("state-without-sensing", lambda s: (*s[:7], None, s[8]), ValueError,
     r"pickle.sensing_state: given, but there is no environment that senses"),
    ("state-short", lambda s: (*s[:8], (s[8][0],)), ValueError, r"pickle.sensing_state: expected 2 items, got 1"),
]


@pytest.mark.parametrize(("change", "error", "message"), [c[1:] for c in DAMAGED_BATCH], ids=[c[0] for c in DAMAGED_BATCH])
def test_damaged_batch_sensing_is_refused_by_name(change: Any, error: type[Exception], message: str) -> None:
    state = _sensing_batch().__getstate__()
    with pytest.raises(error, match=message):
        RYNBatch.__new__(RYNBatch).__setstate__(change(state))


@pytest.mark.parametrize(("change", "error", "message"), [c[1:] for c in DAMAGED_INTERFACE],
                         ids=[c[0] for c in DAMAGED_INTERFACE])
def test_damaged_interface_sensing_is_refused_by_name(change: Any, error: type[Exception], message: str) -> None:
    state = _sensing_interface().__getstate__()
    with pytest.raises(error, match=message):
        RYNInterface.__new__(RYNInterface).__setstate__(change(state))


def test_pickles_of_version_3_restore_without_sensing() -> None:
    iface = RYNInterface()
    iface.configure(observation="scaled")
    iface.init()
    state = iface.__getstate__()
    older = RYNInterface.__new__(RYNInterface)
    older.__setstate__((3, *state[1:7]))
    assert older.sensing == sensing_options()
    _same(older.observe()[0], iface.observe()[0])
    batch = RYNBatch(2, num_threads=1, observation="scaled")
    b = batch.__getstate__()
    old_batch = RYNBatch.__new__(RYNBatch)
    old_batch.__setstate__((3, *b[1:6], [e[:8] for e in b[6]], *b[7:11]))
    assert old_batch.sensing == sensing_options()
    _same(old_batch.step(np.full((2, 2, 3), 0.001))[0], batch.step(np.full((2, 2, 3), 0.001))[0])


# ---- Options refused.

# Columns: id, sensing options, exception, message pattern.
BAD_OPTIONS = [
    ("negative-sigma", {"angle_sigma_rad": -1e-3}, ValueError, r"angle_sigma_rad must be finite and >= 0"),
    ("nan-sigma", {"range_sigma_km": float("nan")}, ValueError, r"range_sigma_km must be finite and >= 0"),
    ("delay-17", {"delay_steps": 17}, ValueError, r"delay_steps: expected an int in \[0, 16\], got 17"),
    ("negative-range", {"max_range_km": -5.0}, ValueError, r"max_range_km must be >= 0"),
    ("unknown-key", {"noise": True, "jitter": 1.0}, ValueError, r"unknown sensing option 'jitter'"),
    ("noise-int", {"noise": 1}, TypeError, r"noise: expected a bool, got int"),
    ("delay-float", {"delay_steps": 2.0}, TypeError, r"delay_steps: expected an int, got float"),
]

# Columns: every place that takes sensing options.
BUILDERS = [
    pytest.param(lambda s: PursuerEnv(sensing=s), id="PursuerEnv"),
    pytest.param(lambda s: EvaderEnv(sensing=s), id="EvaderEnv"),
    pytest.param(lambda s: PursuitEvasionEnv(sensing=s), id="PursuitEvasionEnv"),
    pytest.param(lambda s: PursuerVectorEnv(2, sensing=s), id="PursuerVectorEnv"),
    pytest.param(lambda s: PursuitEvasionVectorEnv(2, sensing=s), id="PursuitEvasionVectorEnv"),
    pytest.param(lambda s: RYNBatch(2, sensing=s), id="RYNBatch"),
    pytest.param(lambda s: RYNInterface().configure(sensing=s), id="RYNInterface"),
    pytest.param(Sensing.of, id="Sensing"),
    pytest.param(lambda s: play_episodes("hill", "passive", 1, 0, sensing=s), id="play_episodes"),
    pytest.param(lambda s: play(["hill"], ["passive"], 1, sensing=s), id="league"),
]


@pytest.mark.parametrize("build", BUILDERS)
@pytest.mark.parametrize(("options", "error", "message"), [c[1:] for c in BAD_OPTIONS], ids=[c[0] for c in BAD_OPTIONS])
def test_bad_options_are_refused_naming_the_key(build: Any, options: dict[str, Any], error: type[Exception],
                                                message: str) -> None:
    with pytest.raises(error, match=message):
        build(options)


def _sensed_view_of(holder: str, side: Any) -> Any:
    if holder == "RYNBatch":
        return RYNBatch(2, sensing=EVERYTHING).get_sensed_view(side)
    iface = RYNInterface()
    iface.configure(sensing=EVERYTHING)
    iface.init()
    return iface.get_sensed_view(side)


@pytest.mark.parametrize("holder", ["RYNBatch", "RYNInterface"])
@pytest.mark.parametrize("side", ["pursuer", "Red", "", 1], ids=["role-name", "capitalised", "empty", "index"])
def test_a_sensed_view_is_asked_for_by_side_name_only(holder: str, side: Any) -> None:
    with pytest.raises((ValueError, TypeError), match="side must be 'red' or 'blue'|incompatible function arguments"):
        _sensed_view_of(holder, side)
    for good in ("red", "blue"):
        states, applied = _sensed_view_of(holder, good)
        assert states.shape[-2:] == (2, 8) and applied.shape[-2:] == (2, 3)


# ---- Scripted opponents under sensing.

def test_scripted_sides_play_under_sensing_in_the_episode_loop_and_the_league() -> None:
    sensing = {"noise": True, "range_sigma_km": 1.0, "delay_steps": 8, "hide_other_budget": True}
    plain = play_episodes("intercept", "flee", 20, 500)
    sensed = play_episodes("intercept", "flee", 20, 500, sensing=sensing)
    assert not np.array_equal(plain.min_distance_km, sensed.min_distance_km)  # the scripts saw something else
    assert np.all(sensed.steps > 0) and np.all(sensed.end_reason > 0)  # every game played to its end
    pair = play_pair("hill", "evade", episodes=20, seed=500, sensing=Sensing(**sensing))
    assert pair.episodes == 20 and pair.captures + pair.fuel_outs + pair.time_outs == 20


# ---- What a Python policy sees under sensing.

class _Idle:
    """A policy that burns nothing and keeps every view it is shown."""

    def __init__(self, side: str) -> None:
        self.side = side
        self.views: list[Any] = []

    def __call__(self, view: Any) -> np.ndarray:
        self.views.append(view)
        return np.zeros((view.num_games, 3))


def _in_loop(sensing: dict[str, Any] | None) -> list[Any]:
    blue = _Idle("blue")
    play_episodes(_Idle("red"), blue, 2, 300, SHORT, sensing=sensing)
    return blue.views[:6]


def _in_single(sensing: dict[str, Any] | None) -> list[Any]:
    blue = _Idle("blue")
    env = PursuerEnv(evader=blue, observation="tracking", settings=SHORT, sensing=sensing)
    env.reset(seed=300)
    for _ in range(6):
        env.step(np.zeros(3, dtype=np.float32))
    return blue.views


def _in_vector(sensing: dict[str, Any] | None) -> list[Any]:
    blue = _Idle("blue")
    env = PursuerVectorEnv(2, evader=blue, observation="tracking", settings=SHORT, sensing=sensing)
    env.reset(seed=300)
    for _ in range(6):
        env.step(np.zeros((2, 3), dtype=np.float32))
    return blue.views


# Columns: how the idle blue policy is played (the episode loop, a single and a vector environment).
@pytest.mark.parametrize("play", [_in_loop, _in_single, _in_vector], ids=["loop", "single", "vector"])
def test_a_python_policy_sees_the_other_satellite_as_sensed_and_itself_exactly(play: Callable[..., list[Any]]) -> None:
    # Nobody burns, so the true games are the same with and without sensing.
    sensing = {"noise": True, "range_sigma_km": 0.3, "delay_steps": 2}
    exact, sensed = play(None), play(sensing)
    assert len(exact) == len(sensed) == 6
    for truth, seen in zip(exact, sensed):
        _same(seen.states[:, 0], truth.states[:, 0])  # its own row
        _same(seen.applied[:, 0], truth.applied[:, 0])
        _same(seen.states[:, 1, 7], truth.states[:, 1, 7])  # alive, the referee's word
        gap = np.linalg.norm(seen.states[:, 1, 0:3] - truth.states[:, 1, 0:3], axis=1)
        assert np.all(gap > 1e-6) and np.all(gap < 5.0)  # sensed, not exact, and near
