"""Property tests: whatever the caller passes, no crash, no half-done call, no non-finite state.

Invariants, for settings texts and typed values, action arrays of any dtype, shape, layout and
alignment, injected states, and truncated or tampered pickles of every class:

* the process survives (a crash would end the test run);
* a refused call leaves the settings, both records and the clock as they were;
* a call that succeeds leaves finite satellite states.

``make test`` runs a few dozen examples per property; ``make fuzz`` runs thousands.
"""

from __future__ import annotations

import copyreg
import functools
import io
import pickle
from typing import Any

import numpy as np
import pytest
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

from _ryn_py import RYNBatch, RYNInterface, RYNSettings, SatState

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


# ---- Pickles: truncated bytes and tampered states of every class of _ryn_py. A load either
# raises a clear exception or gives a correct object (finite, and working); never a crash.

PICKLE_REFUSALS = (pickle.UnpicklingError, EOFError, ValueError, TypeError, IndexError, KeyError,
                   AttributeError, OverflowError)


@functools.cache
def pickled_objects() -> dict[str, Any]:
    iface = started()
    iface.act(np.full((2, 3), 0.002))
    batch = RYNBatch(2, num_threads=1, autoreset="same_step")
    batch.step(np.full((2, 2, 3), 0.002))
    record = iface.get_sat_states()["red_sat"]
    settings = RYNSettings()
    settings.set_float("timestep", 30.0)
    return {"interface": iface, "batch": batch, "record": record, "settings": settings, "bare": RYNInterface()}


def check_loaded(obj: Any) -> None:
    """A loaded object is usable and finite."""
    if isinstance(obj, RYNInterface):
        if iface_has_env(obj):
            assert np.isfinite(obj.get_current_time()) and obj.get_current_time() >= 0.0
            assert_finite_states(obj)
            assert np.isfinite(obj.get_observations()).all()
            try:
                obj.act(np.zeros((2, 3)))
            except RuntimeError:  # an edited orbit the solver cannot propagate: the step is not taken
                return
            assert_finite_states(obj)
    elif isinstance(obj, RYNBatch):
        assert np.isfinite(obj.get_times()).all() and (obj.get_times() >= 0.0).all()
        assert np.isfinite(obj.get_states()).all()
        try:
            obs = obj.step(np.zeros((obj.num_envs, 2, 3)))[0]
        except RuntimeError:
            return
        assert np.isfinite(obs).all()
    elif isinstance(obj, RYNSettings):
        assert len(obj.__getstate__()) >= len(KEYS)


def paths(tree: Any, prefix: tuple[int, ...] = ()) -> list[tuple[int, ...]]:
    """Every position in a state: containers and leaves."""
    out = [prefix]
    if isinstance(tree, (tuple, list)):
        for i, item in enumerate(tree):
            out += paths(item, prefix + (i,))
    return out


def replaced_at(tree: Any, path: tuple[int, ...], change: Any) -> Any:
    if not path:
        return change(tree)
    items = list(tree)
    items[path[0]] = replaced_at(items[path[0]], path[1:], change)
    return type(tree)(items)


leaf_values = st.one_of(
    floats_any, st.integers(-(2**70), 2**70), st.booleans(), st.none(), st.text(max_size=8), st.binary(max_size=4),
    st.sampled_from(["nan", "inf", "0", "1", "next_step", "external", "timestep", " ".join(["0"] * 625)]),
)


@st.composite
def changes(draw: st.DrawFn) -> Any:
    kind = draw(st.sampled_from(["value", "drop", "extend", "shorten_text", "flip_type"]))
    if kind == "value":
        value = draw(leaf_values)
        return lambda _: value
    if kind == "drop":
        return lambda x: x[:-1] if isinstance(x, (tuple, list, str)) else None
    if kind == "extend":
        value = draw(leaf_values)
        return lambda x: type(x)([*x, value]) if isinstance(x, (tuple, list)) else [x]
    if kind == "shorten_text":
        cut = draw(st.integers(0, 40))
        return lambda x: x[:cut] if isinstance(x, str) else x
    return lambda x: list(x) if isinstance(x, tuple) else tuple(x) if isinstance(x, list) else str(x)


def tampered_pickle(obj: Any, state: Any) -> bytes:
    class Tamper(pickle.Pickler):
        def reducer_override(self, o: Any) -> Any:
            if o is obj:
                return copyreg.__newobj__, (type(o),), state
            return NotImplemented

    out = io.BytesIO()
    Tamper(out, protocol=pickle.HIGHEST_PROTOCOL).dump(obj)
    return out.getvalue()


OBJECT_NAMES = ["interface", "batch", "record", "settings", "bare"]


@fuzz
@given(name=st.sampled_from(OBJECT_NAMES), protocol=st.integers(0, pickle.HIGHEST_PROTOCOL), data=st.data())
def test_truncated_pickles(name: str, protocol: int, data: st.DataObject) -> None:
    blob = pickle.dumps(pickled_objects()[name], protocol)
    cut = data.draw(st.integers(0, len(blob) - 1))
    try:
        loaded = pickle.loads(blob[:cut])
    except PICKLE_REFUSALS:
        return
    check_loaded(loaded)


@fuzz
@given(name=st.sampled_from(OBJECT_NAMES), data=st.data(), change=changes())
def test_tampered_pickles(name: str, data: st.DataObject, change: Any) -> None:
    obj = pickled_objects()[name]
    state = obj.__getstate__()
    path = data.draw(st.sampled_from(paths(state)))
    new_state = replaced_at(state, path, change)
    blob = tampered_pickle(obj, new_state)
    try:
        loaded = pickle.loads(blob)
    except (ValueError, TypeError):
        return
    if new_state is None:  # no __setstate__ call: an unbuilt object that refuses every call
        with pytest.warns(RuntimeWarning), pytest.raises(TypeError):
            loaded.__getstate__()
        return
    check_loaded(loaded)
