"""The _ryn_py module surface: classes, conversions, exceptions, lifetimes."""

from __future__ import annotations

import gc
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _ryn_py
from _ryn_py import RYNInterface, RYNSettings, SatState


def f32(x: float) -> float:
    """The 32-bit rounding of x, as a Python float."""
    return float(np.float32(x))


def test_version_and_classes() -> None:
    assert _ryn_py.__version__ == "0.1.0"
    assert [c.__name__ for c in (SatState, RYNSettings, RYNInterface)] == [
        "SatState", "RYNSettings", "RYNInterface"]


# ---------------------------------------------------------------- SatState

def test_new_record_is_zero_and_dead() -> None:
    s = SatState()
    np.testing.assert_array_equal(s.r_j2000, np.zeros(3))
    np.testing.assert_array_equal(s.v_j2000, np.zeros(3))
    assert s.dv_remain == 0.0 and s.is_alive is False
    assert repr(s) == ("[SatState]\n    R: [0.0000 0.0000 0.0000]    V: [0.0000 0.0000 0.0000]"
                       "    dv_remain: 0.0000    Status: Dead\n")


def test_repr_of_a_live_record() -> None:
    s = SatState()
    s.r_j2000 = np.array([42164.0, -5.5, 0.25])
    s.v_j2000 = np.array([0.0, 3.0747, 0.0])
    s.dv_remain = f32(0.2)
    s.is_alive = True
    assert repr(s) == ("[SatState]\n    R: [42164.0000    -5.5000     0.2500]"
                       "    V: [0.0000 3.0747 0.0000]    dv_remain: 0.2000    Status: Alive\n")


def test_vector_view_writes_through_and_keeps_record_alive() -> None:
    s = SatState()
    view = s.r_j2000
    assert view.dtype == np.float64 and view.shape == (3,) and view.flags.writeable
    view[1] = 5.0
    assert s.r_j2000[1] == 5.0
    refs = sys.getrefcount(s)
    other = s.v_j2000
    assert sys.getrefcount(s) == refs + 1, "a view must hold a reference to its record"
    del s, other
    gc.collect()
    _churn = [SatState() for _ in range(100)]  # would reuse the record's memory if it were freed
    view[2] = 7.0
    np.testing.assert_array_equal(view, [0.0, 5.0, 7.0])


def test_vector_setter_copies() -> None:
    s = SatState()
    src = np.array([1.0, 2.0, 3.0])
    s.v_j2000 = src
    src[0] = 99.0
    np.testing.assert_array_equal(s.v_j2000, [1.0, 2.0, 3.0])
    s.r_j2000 = np.array([4, 5, 6], dtype=np.int32)  # implicit dtype conversion
    np.testing.assert_array_equal(s.r_j2000, [4.0, 5.0, 6.0])


@pytest.mark.parametrize(
    "attr, value",
    [("r_j2000", np.zeros(4)), ("v_j2000", np.zeros((3, 1))), ("is_alive", 1), ("is_alive", None),
     ("dv_remain", "0.1")],
    ids=["four-elements", "column", "int-for-bool", "none-for-bool", "str-for-float"])
def test_setter_refuses_values_that_do_not_convert(attr: str, value: object) -> None:
    s = SatState()
    with pytest.raises(TypeError):
        setattr(s, attr, value)
    assert repr(s) == repr(SatState())


# ---------------------------------------------------------------- RYNSettings

def test_settings_defaults_and_float_boundary() -> None:
    st = RYNSettings()
    assert st.get_int("random_seed") == 42
    assert st.get_float("sma_base", strict=True) == 42164.0
    assert st.get_float("dv_max_per_step_red") == f32(0.01)
    assert st.get_string("sma_base") == "42164"
    st.set_float("timestep", 0.1)
    assert st.get_float("timestep") == f32(0.1) != 0.1
    st.set_float(key="sma_base", value=42164.137)  # keywords are accepted here
    assert st.get_string("sma_base") == "42164.1"
    st.set_bool("day", False)
    assert st.get_string("day") == "0" and st.get_bool("day") is False


@pytest.mark.parametrize(
    "call",
    [lambda st: st.set_int("random_seed", 3.0),
     lambda st: st.set_int("random_seed", 2**31),
     lambda st: st.get_int("random_seed", strict=1),
     lambda st: st.get_int(b"random_seed"),
     lambda st: st.set_bool("day", 0),
     lambda st: st.set_string("sma_base", 1.0)],
    ids=["float-for-int", "int-out-of-32-bit", "int-for-strict", "bytes-key", "int-for-bool",
         "float-for-str"])
def test_settings_arguments_that_do_not_convert(call) -> None:
    st = RYNSettings()
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(st)
    assert st.get_string("random_seed") == "42"


@pytest.mark.parametrize(
    "call, exc, message",
    [(lambda st: st.get_float("Timestep"), IndexError, "RYNSettings: unknown key 'Timestep'"),
     (lambda st: st.set_int("foo", 1), RuntimeError,
      "The key foo you are trying to set does not exist or has incorrect value type.\n"),
     (lambda st: (st.set_float("timestep", 0.0), st.validate()), ValueError,
      "RYNSettings: timestep must be > 0")],
    ids=["unknown-key-read", "unknown-key-write", "validation"])
def test_settings_errors_reach_python_with_their_text(call, exc, message) -> None:
    with pytest.raises(exc) as info:
        call(RYNSettings())
    assert str(info.value) == message


# ---------------------------------------------------------------- RYNInterface

def test_interface_settings_accessors_are_positional_only() -> None:
    iface = RYNInterface()
    iface.setInt("random_seed", 7)
    assert iface.getInt("random_seed") == 7 and iface.getInt(key="random_seed", strict=False) == 7
    with pytest.raises(TypeError):
        iface.setInt(key="random_seed", value=8)
    assert iface.getString("random_seed") == "7"


def test_get_settings_is_the_interfaces_own_object() -> None:
    iface = RYNInterface()
    st = iface.get_settings()
    assert iface.get_settings() is st
    st.set_float("capture_distance", 7.5)
    assert iface.getFloat("capture_distance") == 7.5
    refs = sys.getrefcount(iface)
    del st
    gc.collect()
    assert sys.getrefcount(iface) == refs - 1, "the settings wrapper must hold its interface"
    st = iface.get_settings()
    del iface
    gc.collect()
    _churn = [RYNInterface() for _ in range(20)]
    assert st.get_float("capture_distance") == 7.5


@pytest.mark.parametrize(
    "method, args",
    [("reset", ()), ("act", (np.zeros((2, 3)),)), ("get_rewards", (np.zeros((2, 3)),)),
     ("get_observations", ()), ("is_terminal", ()), ("is_truncated", ()),
     ("get_current_time", ()), ("get_sat_states", ()), ("is_captured", ()),
     ("reset_with_states", ({},))],
    ids=lambda x: x if isinstance(x, str) else "")
def test_episode_calls_before_init_raise(method: str, args: tuple) -> None:
    iface = RYNInterface()
    with pytest.raises(RuntimeError, match=r"init\(\) must be called before"):
        getattr(iface, method)(*args)
    assert iface.get_obs_size() == 12


def test_failed_init_keeps_the_running_environment() -> None:
    iface = RYNInterface()
    iface.init()
    iface.act(np.zeros((2, 3)))
    before = {k: (v.r_j2000.copy(), v.v_j2000.copy()) for k, v in iface.get_sat_states().items()}
    iface.setFloat("terminal_time", -1.0)
    with pytest.raises(ValueError, match=r"^RYNSettings: terminal_time must be > 0$"):
        iface.init()
    assert iface.get_current_time() == 10.0
    for k, v in iface.get_sat_states().items():
        np.testing.assert_array_equal(v.r_j2000, before[k][0])
        np.testing.assert_array_equal(v.v_j2000, before[k][1])


def test_reset_keys_reach_the_environment_at_reset_only() -> None:
    iface = RYNInterface()
    iface.init()
    iface.setFloat("sma_base", 42000.0)
    iface.setFloat("timestep", 60.0)
    iface.reset()
    radius = np.linalg.norm(iface.get_sat_states()["blue_sat"].r_j2000)
    assert 41990.0 <= radius <= 42010.0
    iface.act(np.zeros((2, 3)))
    assert iface.get_current_time() == 10.0  # timestep is fixed until the next init
    iface.init()
    iface.act(np.zeros((2, 3)))
    assert iface.get_current_time() == 60.0


def test_sat_states_are_copies_and_injection_takes_any_mapping() -> None:
    iface = RYNInterface()
    iface.init()
    states = iface.get_sat_states()
    assert isinstance(states, dict) and sorted(states) == ["blue_sat", "red_sat"]
    states["red_sat"].dv_remain = 0.05
    assert iface.get_sat_states()["red_sat"].dv_remain == f32(0.2)

    from types import MappingProxyType
    iface.act(np.zeros((2, 3)))
    iface.reset_with_states(MappingProxyType({"red_sat": states["red_sat"]}))
    now = iface.get_sat_states()
    assert iface.get_current_time() == 0.0 and now["red_sat"].dv_remain == 0.05
    with pytest.raises(TypeError):
        iface.reset_with_states({"red_sat": 1})
    with pytest.raises(TypeError):
        iface.reset_with_states({"red_sat": None})


def test_strict_read_of_a_missing_key_raises_instead_of_ending_the_process() -> None:
    # Through Python a typo in a strict read must not take the interpreter down: it raises the
    # lenient read's IndexError, with the same message, and finally blocks still run.
    code = textwrap.dedent("""
        import _ryn_py
        for read in (lambda: _ryn_py.RYNSettings().get_int("no_such_key", strict=True),
                     lambda: _ryn_py.RYNInterface().getFloat("capture_distanse", True)):
            try:
                read()
            except IndexError as e:
                print(type(e).__name__, e)
            finally:
                print("finally ran")
    """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "IndexError RYNSettings: unknown key 'no_such_key'", "finally ran",
        "IndexError RYNSettings: unknown key 'capture_distanse'", "finally ran"]
    assert proc.stderr == ""

@pytest.mark.skipif(not os.environ.get("RYN_EXPECT_SANITIZED"), reason="only in the sanitizer run")
def test_the_sanitized_module_is_the_one_under_test() -> None:
    # `make py-test-asan` puts the instrumented build first on the path; make sure it won.
    assert "site-packages" not in _ryn_py.__file__
    with open("/proc/self/maps") as maps:
        assert "libasan" in maps.read()
