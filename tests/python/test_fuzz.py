"""Property tests: whatever the caller passes, no crash, no half-done call, no non-finite state.

Invariants, for settings texts and typed values, action arrays of any dtype, shape, layout and
alignment, and injected states:

* the process survives (a crash would end the test run);
* a refused call leaves the settings, both records and the clock as they were;
* a call that succeeds leaves finite satellite states.

``make test`` runs a few dozen examples per property; ``make fuzz`` runs thousands.
"""

from __future__ import annotations

from typing import Any

import numpy as np
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

from _ryn_py import RYNInterface, RYNSettings, SatState

KEYS = [info.key for info in RYNSettings.table()]
INT_KEYS = [info.key for info in RYNSettings.table() if info.type == "int"]
FLOAT_KEYS = [info.key for info in RYNSettings.table() if info.type == "float"]
REFUSALS = (ValueError, RuntimeError, TypeError, IndexError, OverflowError)

# Values that matter for orbits and budgets: ordinary ones, the edges and the non-finite ones.
floats_any = st.floats(allow_nan=True, allow_infinity=True, width=64)
floats_near_defaults = st.one_of(
    st.sampled_from([0.0, -0.0, 1.0, -1.0, 0.5, 1e-30, 1e30, 3.4e38, 1e39, np.nan, np.inf, -np.inf]),
    st.floats(-1e6, 1e6),
)
value_texts = st.one_of(
    st.sampled_from(["nan", "NaN", "inf", "-inf", "infinity", "1e40", "-1e40", "", " ", "0x10", "1e-50",
                     "5", "0.3", "abc", "3.0.1", "2147483648", "-2147483649"]),
    st.text(max_size=12),
    floats_near_defaults.map(repr),
)
fuzz = settings(suppress_health_check=[HealthCheck.too_slow], deadline=None)


def snapshot(iface: RYNInterface) -> tuple[Any, ...]:
    """Settings texts, clock and records, comparable with ==, NaN-safe (via bytes)."""
    texts = tuple(iface.getString(k) for k in KEYS)
    if not iface_has_env(iface):
        return texts, None
    states = iface.get_sat_states()
    rows = np.array([np.r_[states[n].r_j2000, states[n].v_j2000, states[n].dv_remain, float(states[n].is_alive)]
                     for n in ("blue_sat", "red_sat")])
    return texts, iface.get_current_time(), rows.tobytes()


def iface_has_env(iface: RYNInterface) -> bool:
    try:
        iface.get_current_time()
    except RuntimeError:
        return False
    return True


def assert_finite_states(iface: RYNInterface) -> None:
    for state in iface.get_sat_states().values():
        assert np.isfinite(state.r_j2000).all() and np.isfinite(state.v_j2000).all()
        assert np.isfinite(state.dv_remain)


def started() -> RYNInterface:
    iface = RYNInterface()
    iface.init()
    return iface


@fuzz
@given(writes=st.lists(st.tuples(st.sampled_from(KEYS + ["no_such_key", ""]), value_texts), max_size=4),
       steps=st.integers(0, 3))
def test_settings_texts_then_init_reset_and_steps(writes: list[tuple[str, str]], steps: int) -> None:
    iface = started()
    for key, text in writes:
        before = snapshot(iface)
        try:
            iface.setString(key, text)
        except REFUSALS:
            assert snapshot(iface) == before
    for operation in (iface.init, iface.reset):
        before = snapshot(iface)
        try:
            operation()
        except ValueError:
            assert snapshot(iface) == before
            return
        assert_finite_states(iface)
        assert np.isfinite(iface.get_observations()).all()
    for _ in range(steps):
        iface.act(np.full((2, 3), 0.004))
        assert_finite_states(iface)


@fuzz
@given(key=st.sampled_from(KEYS + ["no_such_key"]),
       value=st.one_of(floats_near_defaults, floats_any, st.integers(-(2**40), 2**40), st.booleans()))
def test_typed_setters_then_init(key: str, value: Any) -> None:
    iface = started()
    before = snapshot(iface)
    setter = {bool: iface.setBool, int: iface.setInt, float: iface.setFloat}[type(value)]
    try:
        setter(key, value)
    except REFUSALS:
        assert snapshot(iface) == before
        return
    before = snapshot(iface)
    try:
        iface.init()
    except ValueError:
        assert snapshot(iface) == before
        return
    iface.act(np.zeros((2, 3)))
    assert_finite_states(iface)


action_dtypes = st.sampled_from([np.float64, np.float32, np.float16, np.int64, np.int8, np.uint16, np.bool_])


@st.composite
def action_arrays(draw: st.DrawFn) -> np.ndarray:
    """Arrays of many dtypes and shapes, with odd layouts: transposed, strided, misaligned."""
    dtype = draw(action_dtypes)
    shape = draw(st.one_of(st.just((2, 3)), hnp.array_shapes(min_dims=0, max_dims=3, max_side=4)))
    width = np.dtype(dtype).itemsize * 8
    elements = st.floats(width=width) if np.issubdtype(dtype, np.floating) else None
    base = draw(hnp.arrays(dtype, shape, elements=elements))
    layout = draw(st.sampled_from(["plain", "fortran", "reversed", "misaligned"]))
    if layout == "fortran":
        return np.asfortranarray(base)
    if layout == "reversed" and base.ndim:
        return base[::-1]
    if layout == "misaligned" and dtype is np.float64:
        buffer = bytearray(base.nbytes + 1)
        out = np.ndarray(base.shape, np.float64, buffer=buffer, offset=1)
        out[...] = base
        return out
    return base


@fuzz
@given(actions=action_arrays(), more=st.integers(0, 2))
def test_action_arrays(actions: np.ndarray, more: int) -> None:
    iface = started()
    for _ in range(1 + more):
        before = snapshot(iface)
        try:
            rewards = iface.get_rewards(actions)
        except REFUSALS:
            assert snapshot(iface) == before
        else:
            assert rewards.shape == (2,)
        try:
            iface.act(actions)
        except REFUSALS:
            assert snapshot(iface) == before
            return
        assert_finite_states(iface)


vectors = st.lists(st.one_of(floats_near_defaults, floats_any), min_size=3, max_size=3)


@fuzz
@given(names=st.lists(st.sampled_from(["blue_sat", "red_sat", "Red_sat", "x"]), max_size=2, unique=True),
       r=vectors, v=vectors, dv=floats_near_defaults, alive=st.booleans(), geo=st.booleans())
def test_injected_states(names: list[str], r: list[float], v: list[float], dv: float, alive: bool,
                         geo: bool) -> None:
    iface = started()
    state = SatState()
    # Half the examples near a real orbit, so that injection succeeds often enough to step.
    state.r_j2000 = np.array([42164.0, 0.0, 0.0]) + (np.nan_to_num(r) % 50.0 if geo else np.array(r))
    state.v_j2000 = np.array([0.0, 3.07, 0.0]) + (np.nan_to_num(v) % 0.1 if geo else np.array(v))
    state.dv_remain = dv
    state.is_alive = alive
    before = snapshot(iface)
    try:
        iface.reset_with_states({name: state for name in names})
    except ValueError:
        assert snapshot(iface) == before
        return
    assume(iface.get_current_time() == 0.0)
    for _ in range(2):
        before = snapshot(iface)
        try:
            iface.act(np.array([[0.0, 0.001, 0.0], [0.002, 0.0, 0.0]]))
        except RuntimeError:  # the solver could not propagate this state: the step is not taken
            assert snapshot(iface) == before
            return
        assert_finite_states(iface)
