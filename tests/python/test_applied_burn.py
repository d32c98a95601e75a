"""The burn each step applied, reported by the core, and the facts the package reads from the core.

The applied burn is the request after the per-step cap and the budget left, per agent in its own
LVLH axes (km/s): single environments (``RYNInterface.play`` / ``get_applied``) and the batch's
copies (``RYNBatch.step`` info / ``get_applied``) report it bit for bit alike, a reset or an
injection clears it, and pickles carry it.
"""

from __future__ import annotations

import copy
import pickle
from typing import Any, Callable

import numpy as np
import pytest

import _ryn_py
from _ryn_py import RYNBatch, RYNInterface, RYNSettings
from ryn import observation
from ryn.envs import END_REASONS

# A tight budget for red, so that its last burns are clipped by the budget, not by the cap.
SETTINGS = {"dv_init_red": 0.034, "terminal_time": 300.0}
SEED = 7


def _settings(seed: int = SEED) -> RYNSettings:
    s = RYNSettings()
    for key, value in SETTINGS.items():
        s.set_float(key, value)
    s.set_int("random_seed", seed)
    return s


def _interface(seed: int, **game: str) -> RYNInterface:
    iface = RYNInterface()
    for key, value in SETTINGS.items():
        iface.setFloat(key, value)
    iface.setInt("random_seed", seed)
    iface.configure(**game)
    iface.init()
    return iface


def _unit_actions(rng: np.random.Generator, n: int) -> np.ndarray:
    """Requests in units of the cap: some inside it, some beyond (norm up to 2.6), a NaN row and a zero row."""
    unit = rng.uniform(-1.5, 1.5, (n, 2, 3))
    unit[0, 0] = np.nan
    unit[n - 1, 1] = 0.0
    return unit


@pytest.mark.parametrize("evader", ["external", "random"])
def test_single_environments_and_batch_copies_report_the_same_burns(evader: str) -> None:
    n = 4
    batch = RYNBatch(n, _settings(), autoreset="disabled", num_threads=2, evader=evader)
    singles = [_interface(SEED + i, evader=evader) for i in range(n)]
    caps = np.array([singles[0].getFloat("dv_max_per_step_blue"), singles[0].getFloat("dv_max_per_step_red")])
    rng = np.random.default_rng(3)
    last_burns = 0
    for _ in range(8):
        unit = _unit_actions(rng, n)
        before = batch.get_states()[:, :, 6].copy()  # km/s left
        _, rewards, _, _, info = batch.step_unit(unit)
        burns = batch.get_applied()
        np.testing.assert_array_equal(info["applied_dv"], burns)
        spent = before - batch.get_states()[:, :, 6]
        np.testing.assert_allclose(np.linalg.norm(burns, axis=2), spent, rtol=0, atol=1e-15)
        assert (np.linalg.norm(burns, axis=2) <= caps * (1 + 1e-15)).all()
        for i, iface in enumerate(singles):
            _, single_rewards, _, _, single_info = iface.play(unit[i])
            np.testing.assert_array_equal(single_info["applied_dv"], burns[i])
            np.testing.assert_array_equal(iface.get_applied(), burns[i])
            np.testing.assert_array_equal(single_rewards, rewards[i])
        last_burns += int(((before[:, 1] < caps[1]) & (spent[:, 1] > 0)).sum())
        if evader == "external":
            assert not burns[0, 0].any(), "a NaN request fires nothing"
        assert not burns[n - 1, 1].any(), "a zero request fires nothing"
    assert last_burns > 0, "precondition: red fired with less than a full burn left"


# Columns: id, the call, how to read the applied burns from what it returns, shape expected.
INFO_CALLS: list[Any] = [
    pytest.param(lambda: _interface(SEED).play(np.ones((2, 3)))[4], lambda info: info["applied_dv"], (2, 3),
                 id="play"),
    pytest.param(lambda: _interface(SEED).observe()[1], lambda info: info["applied_dv"], (2, 3), id="observe"),
    pytest.param(lambda: RYNBatch(3, _settings()).step(np.zeros((3, 2, 3)))[4], lambda info: info["applied_dv"],
                 (3, 2, 3), id="batch-step"),
    pytest.param(lambda: RYNBatch(3, _settings()).reset(infos=True)[1], lambda info: info["applied_dv"], (3, 2, 3),
                 id="batch-reset"),
    pytest.param(lambda: RYNBatch(3, _settings()).observe()[1], lambda info: info["applied_dv"], (3, 2, 3),
                 id="batch-observe"),
    pytest.param(lambda: RYNBatch(3, _settings(), autoreset="same_step").step(np.zeros((3, 2, 3)))[4],
                 lambda info: info["final_applied_dv"], (3, 2, 3), id="batch-same-step-final"),
]


@pytest.mark.parametrize(("call", "read", "shape"), INFO_CALLS)
def test_infos_carry_the_applied_burns(call: Callable[[], dict], read: Callable[[dict], Any],
                                       shape: tuple[int, ...]) -> None:
    burns = read(call())
    assert isinstance(burns, np.ndarray) and burns.dtype == np.float64 and burns.shape == shape


def test_same_step_reset_keeps_the_ending_burn_in_final_only() -> None:
    # Red starts with one burn left: the step that spends it ends the episode, and the copy shows
    # its next episode (no burn yet) while the final_ columns hold the ending step's burn.
    settings = _settings()
    settings.set_float("dv_init_red", 0.01)
    batch = RYNBatch(2, settings, autoreset="same_step", num_threads=1)
    unit = np.zeros((2, 2, 3))
    unit[:, 1, 1] = 1.0
    _, _, terminated, _, info = batch.step_unit(unit)
    assert terminated.all() and info["ended"].all()
    assert not info["applied_dv"].any() and not batch.get_applied().any()
    cap = batch.get_settings().get_float("dv_max_per_step_red")
    np.testing.assert_array_equal(info["final_applied_dv"][:, 1], np.tile([0.0, cap, 0.0], (2, 1)))


def test_reset_and_injection_clear_the_burns() -> None:
    iface = _interface(SEED)
    iface.play(np.ones((2, 3)))
    assert iface.get_applied().any()
    iface.reset()
    np.testing.assert_array_equal(iface.get_applied(), np.zeros((2, 3)))
    iface.play(np.ones((2, 3)))
    iface.reset_with_states(iface.get_sat_states())
    np.testing.assert_array_equal(iface.get_applied(), np.zeros((2, 3)))

    batch = RYNBatch(3, _settings(), autoreset="disabled", num_threads=1)
    batch.step_unit(np.ones((3, 2, 3)))
    batch.reset(mask=np.array([True, False, False]))
    batch.set_states(batch.get_states(), mask=np.array([False, True, False]))
    burns = batch.get_applied()
    assert not burns[:2].any() and burns[2].any()


@pytest.mark.parametrize("duplicate", [lambda x: pickle.loads(pickle.dumps(x)), copy.deepcopy],
                         ids=["pickle", "deepcopy"])
def test_copies_report_the_same_burns_and_continue_alike(duplicate: Callable[[Any], Any]) -> None:
    iface = _interface(SEED, evader="random")
    iface.play(np.full((2, 3), 0.7))
    batch = RYNBatch(3, _settings(), autoreset="same_step", num_threads=1, evader="random")
    batch.step_unit(np.full((3, 2, 3), 0.7))
    iface_copy, batch_copy = duplicate(iface), duplicate(batch)
    np.testing.assert_array_equal(iface_copy.get_applied(), iface.get_applied())
    np.testing.assert_array_equal(batch_copy.get_applied(), batch.get_applied())
    assert batch.get_applied().any() and iface.get_applied().any()
    for _ in range(3):
        np.testing.assert_array_equal(iface_copy.play(np.full((2, 3), 0.4))[4]["applied_dv"],
                                      iface.play(np.full((2, 3), 0.4))[4]["applied_dv"])
        np.testing.assert_array_equal(batch_copy.step_unit(np.full((3, 2, 3), 0.4))[4]["applied_dv"],
                                      batch.step_unit(np.full((3, 2, 3), 0.4))[4]["applied_dv"])


def _restored(cls: type, state: tuple) -> Any:
    obj = cls.__new__(cls)
    obj.__setstate__(state)
    return obj


def test_pickles_written_without_the_burns_load_with_zero_burns() -> None:
    iface = _interface(SEED)
    iface.play(np.ones((2, 3)))
    s = iface.__getstate__()
    old = _restored(RYNInterface, (*s[:3], s[3][:4], *s[4:]))
    np.testing.assert_array_equal(old.get_applied(), np.zeros((2, 3)))
    np.testing.assert_array_equal(old.get_observations(), iface.get_observations())

    batch = RYNBatch(2, _settings(), num_threads=1)
    batch.step_unit(np.ones((2, 2, 3)))
    b = batch.__getstate__()
    # Written before version 4, whose environments always hold the burns (and the sensing).
    old_batch = _restored(RYNBatch, (3, *b[1:6], [e[:7] for e in b[6]], *b[7:11]))
    np.testing.assert_array_equal(old_batch.get_applied(), np.zeros((2, 2, 3)))
    np.testing.assert_array_equal(old_batch.get_states(), batch.get_states())


# Columns: id, change to the burns of a pickled interface's environment, exception, message pattern.
DAMAGED_BURNS = [
    pytest.param(((0.0, 0.0, 0.0), (0.0, float("nan"), 0.0)), ValueError,
                 r"applied_dv\.red_sat\[1\]: a burn must be finite", id="nan"),
    pytest.param(((0.0, 0.0, 0.0),), ValueError, r"applied_dv: expected 2 items, got 1", id="one-row"),
    pytest.param(((0.0, 0.0, "0"), (0.0, 0.0, 0.0)), TypeError, r"applied_dv\.blue_sat\[2\]: expected a float",
                 id="text"),
]


@pytest.mark.parametrize(("burns", "error", "message"), DAMAGED_BURNS)
def test_damaged_burns_are_refused_naming_the_field(burns: tuple, error: type[Exception], message: str) -> None:
    iface = _interface(SEED)
    s = iface.__getstate__()
    with pytest.raises(error, match=message):
        _restored(RYNInterface, (*s[:3], (*s[3][:4], burns), *s[4:]))
    batch = RYNBatch(1, _settings(), num_threads=1)
    b = batch.__getstate__()
    with pytest.raises(error, match=r"environments\[0\]\." + message):
        _restored(RYNBatch, (*b[:6], [(*b[6][0][:7], burns, *b[6][0][8:])], *b[7:]))


# Columns: red's budget before a full burn (km/s): more than the burn, half as much again, one burn.
@pytest.mark.parametrize("budget", [0.015, 0.009999999776482582], ids=["one-and-a-half-burns", "one-burn"])
def test_a_last_burn_costs_what_any_burn_of_its_size_costs(budget: float) -> None:
    rich, poor = _interface(SEED), _interface(SEED)
    states = rich.get_sat_states()
    states["red_sat"].dv_remain = budget
    poor.reset_with_states(states)
    full = np.array([[0.0, 0.0, 0.0], [0.0, 1.0, 0.0]])
    rich_rewards, poor_rewards = rich.play(full)[1], poor.play(full)[1]
    np.testing.assert_array_equal(poor.get_applied(), rich.get_applied())
    np.testing.assert_array_equal(poor.get_rewards(full), rich.get_rewards(full))
    np.testing.assert_array_equal(poor_rewards, rich_rewards)


# ---- Facts of the core that the package reads.

@pytest.mark.parametrize("kind", observation.OBSERVATION_KINDS)
def test_observation_sizes_and_bounds_agree_with_the_package(kind: str) -> None:
    size = _ryn_py.observation_size(kind)
    assert size == observation.observation_size(kind)
    low, high = _ryn_py.observation_bounds(kind)
    assert low.dtype == high.dtype == np.float64 and low.shape == high.shape == (size,)
    if kind == "raw":
        assert size == RYNInterface().get_obs_size()
        angle = observation.SUN_ANGLE
        assert (low[angle], high[angle]) == (0.0, np.pi)
        others = np.arange(size) != angle
        assert (low[others] == -np.inf).all() and (high[others] == np.inf).all()
    elif kind == "tracking":  # "scaled", then two burns clipped like the relative motion
        scaled_low, scaled_high = _ryn_py.observation_bounds("scaled")
        np.testing.assert_array_equal(low, np.r_[scaled_low, np.full(6, -observation.CLIP)])
        np.testing.assert_array_equal(high, np.r_[scaled_high, np.full(6, observation.CLIP)])
    else:
        space = observation.relative_space() if kind == "relative" else observation.scaled_space()
        np.testing.assert_array_equal(low, space.low.astype(np.float64))
        np.testing.assert_array_equal(high, space.high.astype(np.float64))


def test_observations_the_core_writes_lie_inside_its_bounds() -> None:
    for kind in observation.OBSERVATION_KINDS:
        batch = RYNBatch(8, _settings(), num_threads=1, evader="flee", pursuer="intercept", observation=kind)
        low, high = _ryn_py.observation_bounds(kind)
        for _ in range(20):
            obs = batch.step(None)[0]
            assert ((obs >= low) & (obs <= high)).all(), kind


@pytest.mark.parametrize("call", [_ryn_py.observation_size, _ryn_py.observation_bounds], ids=["size", "bounds"])
def test_unknown_observation_kind_is_refused_naming_the_kinds(call: Callable[[str], Any]) -> None:
    with pytest.raises(ValueError, match="unknown observation 'pixels'; expected one of 'raw', 'relative', 'scaled'"):
        call("pixels")


def test_end_reasons_are_the_core_codes_the_package_names() -> None:
    assert _ryn_py.end_reasons() == END_REASONS == (None, "captured", "fuel_out", "time_limit")
    # Code k of every info's end_reason names end_reasons()[k]: red out of fuel gives "fuel_out".
    settings = _settings()
    settings.set_float("dv_init_red", 0.01)
    batch = RYNBatch(1, settings, autoreset="disabled", num_threads=1)
    reason = batch.step_unit(np.array([[[0.0, 0.0, 0.0], [0.0, 1.0, 0.0]]]))[4]["end_reason"][0]
    assert _ryn_py.end_reasons()[reason] == "fuel_out"
