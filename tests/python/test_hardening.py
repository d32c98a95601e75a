"""Bad numbers and bad calls: a clear error or a sound result, never a silent NaN or a dead process."""

from __future__ import annotations

from collections.abc import Callable

import numpy as np
import pytest

from _ryn_py import RYNInterface, SatState


def started() -> RYNInterface:
    iface = RYNInterface()
    iface.init()
    return iface


def snapshot(iface: RYNInterface) -> tuple[float, np.ndarray]:
    """Clock and both records as one array (blue then red: r, v, dv_remain, alive)."""
    states = iface.get_sat_states()
    rows = [np.r_[states[n].r_j2000, states[n].v_j2000, states[n].dv_remain, float(states[n].is_alive)]
            for n in ("blue_sat", "red_sat")]
    return iface.get_current_time(), np.array(rows)


def assert_unchanged(iface: RYNInterface, before: tuple[float, np.ndarray]) -> None:
    t, rows = snapshot(iface)
    assert t == before[0]
    np.testing.assert_array_equal(rows, before[1])


# ------------------------------------------------------------------ manoeuvre requests

CAP_RED = float(np.float32(0.01))


@pytest.mark.parametrize(
    ("request_kms", "fired_kms"),
    [
        pytest.param([np.inf, 0.0, 0.0], 0.0, id="inf"),
        pytest.param([-np.inf, np.nan, 0.0], 0.0, id="minus-inf-and-nan"),
        pytest.param([np.nan, 0.0, 0.0], 0.0, id="nan"),
        pytest.param([1e200, 0.0, 0.0], CAP_RED, id="1e200-clipped"),
        pytest.param([0.0, -1.7e308, 1.7e308], CAP_RED, id="near-max-double-clipped"),
    ],
)
def test_red_request_never_poisons_the_record(request_kms: list[float], fired_kms: float) -> None:
    iface = started()
    budget = iface.get_sat_states()["red_sat"].dv_remain
    iface.act(np.array([[0.0, 0.0, 0.0], request_kms]))
    red = iface.get_sat_states()["red_sat"]
    assert np.isfinite(red.r_j2000).all() and np.isfinite(red.v_j2000).all()
    assert budget - red.dv_remain == pytest.approx(fired_kms, abs=1e-15)
    assert np.isfinite(iface.get_observations()).all()
    assert np.isfinite(iface.get_rewards(np.zeros((2, 3)))).all()


def test_huge_request_fires_along_its_direction() -> None:
    # The same direction at an ordinary size and at 1e200: the same burn.
    direction = np.array([0.3, -0.4, 0.5])
    finals = []
    for scale in (1.0, 1e200):
        iface = started()
        iface.act(np.array([[0.0, 0.0, 0.0], direction * scale]))
        finals.append(iface.get_sat_states()["red_sat"].v_j2000.copy())
    np.testing.assert_allclose(finals[0], finals[1], rtol=0, atol=1e-15)


# ------------------------------------------------------------------ settings: validation and reset

@pytest.mark.parametrize(
    ("key", "text", "message"),
    [
        pytest.param("timestep", "nan", "timestep must be finite", id="timestep-nan"),
        pytest.param("ecc_base", "nan", "ecc_base must be finite", id="ecc-nan"),
        pytest.param("capture_distance", "inf", "capture_distance must be finite", id="capture-inf"),
        pytest.param("reward_alpha_scale", "-inf", "reward_alpha_scale must be finite", id="unruled-key"),
    ],
)
def test_non_finite_settings_are_refused_by_init_and_reset(key: str, text: str, message: str) -> None:
    iface = started()
    iface.act(np.zeros((2, 3)))
    before = snapshot(iface)
    iface.setString(key, text)
    with pytest.raises(ValueError, match=f"^RYNSettings: {message}$"):
        iface.init()
    with pytest.raises(ValueError, match=f"^RYNSettings: {message}$"):
        iface.reset()
    assert_unchanged(iface, before)


@pytest.mark.parametrize(
    ("key", "value", "message"),
    [
        pytest.param("ecc_base", 1.5, "ecc_base must be in [0, 1)", id="hyperbolic"),
        pytest.param("sma_base", -1.0, "sma_base must be > 0", id="negative-sma"),
        pytest.param("incl_base", 100.0, "incl_base must be in [0, pi] rad", id="inclination"),
    ],
)
def test_reset_refuses_what_init_refuses_and_changes_nothing(key: str, value: float, message: str) -> None:
    iface = started()
    iface.act(np.zeros((2, 3)))
    before = snapshot(iface)
    good = iface.getString(key)
    iface.setFloat(key, value)
    with pytest.raises(ValueError) as refused:
        iface.reset()
    assert str(refused.value) == f"RYNSettings: {message}"
    assert_unchanged(iface, before)
    iface.setString(key, good)
    iface.reset()
    assert iface.get_current_time() == 0.0 and np.isfinite(iface.get_observations()).all()


def test_pursuer_env_refuses_a_nan_setting_and_keeps_working() -> None:
    from ryn.envs import PursuerEnv

    env = PursuerEnv()
    env.reset(seed=3)
    with pytest.raises(ValueError, match="ecc_base must be finite"):
        env.reset(options={"settings": {"ecc_base": "nan"}})
    obs, _ = env.reset(seed=3)
    assert env.observation_space.contains(obs)


# ------------------------------------------------------------------ state injection

def record(r: list[float], v: list[float], dv: float = 0.1) -> SatState:
    s = SatState()
    s.r_j2000 = np.array(r, dtype=float)
    s.v_j2000 = np.array(v, dtype=float)
    s.dv_remain = dv
    s.is_alive = True
    return s


GEO = ([42164.0, 0.0, 0.0], [0.0, 3.0746, 0.0])


@pytest.mark.parametrize(
    ("states", "message"),
    [
        pytest.param(lambda: {"Red_sat": record(*GEO)}, "unknown satellite 'Red_sat'", id="misspelled"),
        pytest.param(lambda: {"blue_sat": record(*GEO), "red": record(*GEO)}, "unknown satellite 'red'",
                     id="good-and-unknown"),
        pytest.param(lambda: {"red_sat": record([0.0, 0.0, 0.0], GEO[1])}, "position of red_sat is zero",
                     id="zero-position"),
        pytest.param(lambda: {"blue_sat": record([np.nan, 0.0, 0.0], GEO[1])}, "state of blue_sat is not finite",
                     id="nan-position"),
        pytest.param(lambda: {"red_sat": record(GEO[0], [0.0, np.inf, 0.0])}, "state of red_sat is not finite",
                     id="inf-velocity"),
        pytest.param(lambda: {"red_sat": record(*GEO, dv=np.nan)}, "state of red_sat is not finite",
                     id="nan-budget"),
    ],
)
def test_reset_with_states_refuses_before_changing_anything(
    states: Callable[[], dict[str, SatState]], message: str
) -> None:
    iface = started()
    iface.act(np.zeros((2, 3)))
    before = snapshot(iface)
    with pytest.raises(ValueError, match=message):
        iface.reset_with_states(states())
    assert_unchanged(iface, before)


def test_reset_with_states_keeps_the_records_left_out() -> None:
    iface = started()
    blue_before = iface.get_sat_states()["blue_sat"].r_j2000.copy()
    iface.reset_with_states({"red_sat": record(*GEO)})
    np.testing.assert_array_equal(iface.get_sat_states()["blue_sat"].r_j2000, blue_before)
    np.testing.assert_array_equal(iface.get_sat_states()["red_sat"].r_j2000, GEO[0])


# ------------------------------------------------------------------ array layouts

def misaligned(values: np.ndarray) -> np.ndarray:
    """A float64 copy of ``values`` that starts one byte into its buffer."""
    buffer = bytearray(values.nbytes + 1)
    out = np.ndarray(values.shape, np.float64, buffer=buffer, offset=1)
    out[...] = values
    assert out.ctypes.data % 8 != 0
    return out


def test_misaligned_arrays_read_their_values() -> None:
    actions = np.array([[0.001, 0.0, -0.002], [0.0, 0.003, 0.0]])
    a, b = started(), started()
    a.act(actions)
    b.act(misaligned(actions))
    np.testing.assert_array_equal(a.get_observations(), b.get_observations())
    np.testing.assert_array_equal(a.get_rewards(actions), b.get_rewards(misaligned(actions)))

    s = SatState()
    s.r_j2000 = misaligned(np.array([1.0, 2.0, 3.0]))
    s.v_j2000 = misaligned(np.array([4.0, 5.0, 6.0]))[::-1]
    np.testing.assert_array_equal(s.r_j2000, [1.0, 2.0, 3.0])
    np.testing.assert_array_equal(s.v_j2000, [6.0, 5.0, 4.0])


def test_wrong_row_count_is_refused_before_any_row_is_read() -> None:
    # 10^12 rows of a zero-stride view: converting them first would need 24 TB and end in
    # MemoryError; checking the shape first refuses at once with the wrong-count error.
    iface = started()
    huge = np.broadcast_to(np.zeros(3), (10**12, 3))
    with pytest.raises(ValueError, match=r"agents_actions\.size\(\) != num_agents"):
        iface.act(huge)
    with pytest.raises(RuntimeError, match=r"shape \(num_agents, 3\)"):
        iface.get_rewards(huge)
    assert iface.get_current_time() == 0.0
