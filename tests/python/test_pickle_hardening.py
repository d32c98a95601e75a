"""Damaged pickles, refused unpickles, torn copies, non-finite requests and huge arrays.

A damaged or hand-edited checkpoint is imitated with a pickler whose ``reducer_override`` stores
the given state for one object in place of its own. Loading such bytes must raise a clear
exception (TypeError or ValueError naming the field) and leave nothing behind.
"""

from __future__ import annotations

import copy
import copyreg
import io
import os
import pickle
import subprocess
import sys
import threading
from collections.abc import Callable
from typing import Any

import numpy as np
import pytest

import ryn
import ryn.sb3
import ryn.vector
from _ryn_py import RYNBatch, RYNInterface, RYNSettings, SatState

SANITIZED = os.environ.get("RYN_EXPECT_SANITIZED") == "1"


def tampered(root: Any, target: Any, state: Any, protocol: int = pickle.HIGHEST_PROTOCOL) -> bytes:
    """Pickle of `root` in which `target` (root itself or an object inside it) carries `state`."""

    class Tamper(pickle.Pickler):
        def reducer_override(self, obj: Any) -> Any:
            if obj is target:
                return copyreg.__newobj__, (type(obj),), state
            return NotImplemented

    out = io.BytesIO()
    Tamper(out, protocol=protocol).dump(root)
    return out.getvalue()


def started() -> RYNInterface:
    iface = RYNInterface()
    iface.init()
    return iface


def replaced(seq: tuple | list, index: int, value: Any) -> tuple:
    out = list(seq)
    out[index] = value
    return tuple(out)


def record_with(record: tuple, index: int, value: Any) -> tuple:
    return replaced(record, index, value)


ZERO_ENGINE = " ".join(["0"] * 624 + ["624"])


def env_with(state: tuple, index: int, value: Any) -> tuple:
    """The interface state with item `index` of its environment tuple replaced."""
    return replaced(state, 3, replaced(state[3], index, value))


def iface_settings_with(state: tuple, entry: Any) -> tuple:
    return replaced(state, 1, [*state[1], entry])


def built_with(state: tuple, key: str, value: str) -> tuple:
    return replaced(state, 2, [*state[2], (0, key, value)])


# Columns: id, change to RYNInterface's state (version, settings, built_from, environment),
# expected exception, message pattern.
INTERFACE_CASES: list[tuple[str, Callable[[tuple], Any], type[Exception], str]] = [
    ("no-environment", lambda s: (1, s[1], s[2], None), ValueError, "settings of an environment but no"),
    ("no-built-settings", lambda s: (1, s[1], None, s[3]), ValueError, "not the settings it was built from"),
    ("empty-environment", lambda s: (1, s[1], s[2], ()), ValueError, r"environment: expected 4 items, got 0"),
    ("short-state", lambda s: s[:3], ValueError, r"RYNInterface pickle: expected 9 items for version 4, got 3"),
    ("short-version-1", lambda s: (1, *s[1:]), ValueError, r"expected 4 items for version 1, got 9"),
    ("short-version-2", lambda s: (2, *s[1:]), ValueError, r"expected 6 items for version 2, got 9"),
    ("dynamics-unknown", lambda s: replaced(s, 6, "nbody"), ValueError, r"pickle.dynamics: unknown dynamics 'nbody'"),
    ("game-unknown", lambda s: replaced(s, 4, ("teleport", "external", "none", "raw")), ValueError,
     r"game: unknown evader policy 'teleport'"),
    ("game-short", lambda s: replaced(s, 4, ("external",)), ValueError, r"game: expected 4 items, got 1"),
    ("streams-negative", lambda s: replaced(s, 5, (-1, 0)), ValueError, r"streams.evader: expected an int in \[0, 2\*\*64\)"),
    ("not-a-tuple", lambda s: "state", TypeError, "expected a tuple or list, got str"),
    ("version", lambda s: replaced(s, 0, 5), ValueError, r"version: expected an int in \[1, 4\]"),
    ("version-type", lambda s: replaced(s, 0, "1"), TypeError, r"version: expected an int, got str"),
    ("unknown-key", lambda s: iface_settings_with(s, (0, "no_such_key", "1")), ValueError,
     "unknown settings key 'no_such_key'"),
    ("layer", lambda s: iface_settings_with(s, (2, "timestep", "1")), ValueError, r"layer: expected an int in \[0, 1\]"),
    ("value-type", lambda s: iface_settings_with(s, (0, "timestep", 1.0)), TypeError, r"value: expected a str"),
    ("entry-length", lambda s: iface_settings_with(s, (0, "timestep")), ValueError, r"expected 3 items, got 2"),
    ("invalid-built", lambda s: built_with(s, "timestep", "-1"), ValueError, r"built_from: .*timestep must be > 0"),
    ("clock-nan", lambda s: env_with(s, 1, float("nan")), ValueError, r"clock: the clock must be finite"),
    ("clock-inf", lambda s: env_with(s, 1, float("inf")), ValueError, r"clock: the clock must be finite"),
    ("clock-negative", lambda s: env_with(s, 1, -1.0), ValueError, r"clock: the clock must be finite and >= 0"),
    ("clock-type", lambda s: env_with(s, 1, "0"), TypeError, r"clock: expected a float, got str"),
    ("record-nan", lambda s: env_with(s, 2, record_with(s[3][2], 0, float("nan"))), ValueError,
     r"blue_sat: .*not finite"),
    ("record-inf-budget", lambda s: env_with(s, 3, record_with(s[3][3], 6, float("inf"))), ValueError,
     r"red_sat: .*not finite"),
    ("record-zero-position", lambda s: env_with(s, 2, (0.0, 0.0, 0.0, *s[3][2][3:])), ValueError,
     r"position of blue_sat is zero"),
    ("record-short", lambda s: env_with(s, 3, s[3][3][:7]), ValueError, r"red_sat: expected 8 items, got 7"),
    ("record-alive-int", lambda s: env_with(s, 2, record_with(s[3][2], 7, 1)), TypeError,
     r"blue_sat.is_alive: expected a bool, got int"),
    ("record-huge-int", lambda s: env_with(s, 2, record_with(s[3][2], 0, 10**400)), ValueError, r"r_x: .*too large"),
    ("engine-zero", lambda s: env_with(s, 0, ZERO_ENGINE), ValueError, "all zero"),
    ("engine-garbage", lambda s: env_with(s, 0, "not an engine"), ValueError, "not a random engine state"),
    ("engine-truncated", lambda s: env_with(s, 0, s[3][0][: len(s[3][0]) // 2]), ValueError,
     "not a random engine state"),
    ("engine-word-range", lambda s: env_with(s, 0, "4294967296 " + s[3][0].split(" ", 1)[1]), ValueError,
     "out of range"),
    ("engine-type", lambda s: env_with(s, 0, b"123"), TypeError, r"engine: expected a str, got bytes"),
]


@pytest.mark.parametrize("change, error, message", [c[1:] for c in INTERFACE_CASES],
                         ids=[c[0] for c in INTERFACE_CASES])
def test_interface_refuses_damaged_state(change: Callable[[tuple], Any], error: type[Exception],
                                         message: str) -> None:
    iface = started()
    iface.act(np.full((2, 3), 0.001))
    data = tampered(iface, iface, change(iface.__getstate__()))
    with pytest.raises(error, match=message):
        pickle.loads(data)


def batch_env_with(state: tuple, env: int, index: int, value: Any) -> tuple:
    envs = list(state[6])
    envs[env] = replaced(envs[env], index, value)
    return replaced(state, 6, envs)


# Columns: id, change to RYNBatch's state (version, settings, num_envs, autoreset, num_threads,
# evader, environments, pursuer, blue_reward, observation), expected exception, message pattern.
BATCH_CASES: list[tuple[str, Callable[[tuple], Any], type[Exception], str]] = [
    ("empty-environments", lambda s: replaced(s, 6, [()] * 3), ValueError, r"environments\[0\]: expected 10 items, got 0"),
    ("short-version-1", lambda s: (1, *s[1:]), ValueError, r"expected 7 items for version 1, got 13"),
    ("dynamics", lambda s: replaced(s, 10, "nbody"), ValueError, r"pickle.dynamics: unknown dynamics 'nbody'"),
    ("pursuer", lambda s: replaced(s, 7, "teleport"), ValueError, "unknown pursuer policy 'teleport'"),
    ("blue-reward", lambda s: replaced(s, 8, "all"), ValueError, "unknown blue_reward 'all'"),
    ("observation", lambda s: replaced(s, 9, "pixels"), ValueError, "unknown observation 'pixels'"),
    ("pursuer-rng-negative", lambda s: batch_env_with(s, 0, 6, -1), ValueError, r"pursuer_rng: expected an int"),
    ("count-mismatch", lambda s: replaced(s, 2, 4), ValueError, "expected num_envs = 4 environments, got 3"),
    ("zero-envs", lambda s: replaced(replaced(s, 2, 0), 6, []), ValueError, r"num_envs: expected an int in \[1, "),
    ("num-envs-float", lambda s: replaced(s, 2, 3.0), TypeError, "num_envs: expected an int, got float"),
    ("autoreset", lambda s: replaced(s, 3, "sometimes"), ValueError, "unknown autoreset 'sometimes'"),
    ("evader", lambda s: replaced(s, 5, "teleport"), ValueError, "unknown evader policy 'teleport'"),
    ("threads", lambda s: replaced(s, 4, -1), ValueError, r"num_threads: expected an int in \[0, "),
    ("invalid-settings", lambda s: replaced(s, 1, [*s[1], (0, "timestep", "0")]), ValueError, "timestep must be > 0"),
    ("clock-nan", lambda s: batch_env_with(s, 1, 1, float("nan")), ValueError, r"environments\[1\].clock"),
    ("record-inf", lambda s: batch_env_with(s, 2, 3, record_with(s[6][2][3], 4, float("-inf"))), ValueError,
     r"environments\[2\].red_sat: .*not finite"),
    ("engine-zero", lambda s: batch_env_with(s, 2, 0, ZERO_ENGINE), ValueError, r"environments\[2\].engine: .*all zero"),
    ("evader-rng-negative", lambda s: batch_env_with(s, 0, 4, -1), ValueError, r"evader_rng: expected an int in \[0, 2\*\*64\)"),
    ("evader-rng-huge", lambda s: batch_env_with(s, 0, 4, 2**64), ValueError, r"evader_rng"),
    ("pending-type", lambda s: batch_env_with(s, 0, 5, "yes"), TypeError, r"reset_pending: expected a bool"),
    ("environments-type", lambda s: replaced(s, 6, None), TypeError, "environments: expected a tuple or list, got None"),
]


@pytest.mark.parametrize("change, error, message", [c[1:] for c in BATCH_CASES], ids=[c[0] for c in BATCH_CASES])
def test_batch_refuses_damaged_state(change: Callable[[tuple], Any], error: type[Exception], message: str) -> None:
    batch = RYNBatch(3, num_threads=1)
    batch.step(np.full((3, 2, 3), 0.001))
    with pytest.raises(error, match=message):
        pickle.loads(tampered(batch, batch, change(batch.__getstate__())))


# Columns: id, state given to SatState or RYNSettings, expected exception, message pattern.
PLAIN_CASES: list[tuple[str, Callable[[], Any], Any, type[Exception], str]] = [
    ("record-short", SatState, (1.0,) * 7, ValueError, "SatState pickle: expected 8 items, got 7"),
    ("record-str", SatState, ("1",) * 7 + (True,), TypeError, r"SatState pickle.r_x: expected a float, got str"),
    ("record-list-of-str", SatState, ["x"] * 8, TypeError, "expected a float, got str"),
    ("settings-dict", RYNSettings, {}, TypeError, "RYNSettings pickle: expected a tuple or list, got dict"),
    ("settings-entry", RYNSettings, [(0, "timestep")], ValueError, r"RYNSettings pickle\[0\]: expected 3 items"),
    ("settings-key", RYNSettings, [(1, "Timestep", "1")], ValueError, "unknown settings key 'Timestep'"),
    ("settings-key-type", RYNSettings, [(0, 5, "1")], TypeError, r"\[0\].key: expected a str, got int"),
]


@pytest.mark.parametrize("make, state, error, message", [c[1:] for c in PLAIN_CASES], ids=[c[0] for c in PLAIN_CASES])
def test_records_and_settings_refuse_damaged_state(make: Callable[[], Any], state: Any, error: type[Exception],
                                                   message: str) -> None:
    obj = make()
    with pytest.raises(error, match=message):
        pickle.loads(tampered(obj, obj, state))


@pytest.mark.parametrize("make", [SatState, RYNSettings, RYNInterface, lambda: RYNBatch(1)],
                         ids=["SatState", "RYNSettings", "RYNInterface", "RYNBatch"])
def test_a_pickle_without_state_gives_an_object_that_refuses_every_call(make: Callable[[], Any]) -> None:
    # pickle calls __setstate__ only for a state other than None, so such a pickle cannot be refused
    # while loading; the object it gives is never built and every use raises TypeError.
    obj = make()
    loaded = pickle.loads(tampered(obj, obj, None))
    with pytest.warns(RuntimeWarning, match="uninitialized instance"), pytest.raises(TypeError):
        loaded.__getstate__()


def test_record_pickle_keeps_any_values() -> None:
    # A record is a plain value: what its fields hold (non-finite included) is copied, not judged.
    s = SatState()
    s.r_j2000 = np.array([np.nan, np.inf, -0.0])
    s.dv_remain = -np.inf
    s.is_alive = True
    back = pickle.loads(pickle.dumps(s))
    assert np.array_equal(back.r_j2000, s.r_j2000, equal_nan=True)
    assert back.dv_remain == -np.inf and back.is_alive


# The single and vector environments pickle through the core objects inside them.
def test_environment_pickles_refuse_damaged_core_state() -> None:
    env = ryn.PursuerEnv()
    env.reset(seed=3)
    iface = env.interface
    s = iface.__getstate__()
    with pytest.raises(ValueError, match="not the settings it was built from"):
        pickle.loads(tampered(env, iface, (1, s[1], None, s[3])))

    venv = ryn.vector.PursuerVectorEnv(3, num_threads=1)
    venv.reset(seed=3)
    batch = venv._driver.batch
    b = batch.__getstate__()
    with pytest.raises(ValueError, match=r"environments\[0\]: expected 10 items"):
        pickle.loads(tampered(venv, batch, replaced(b, 6, [()] * 3)))
    venv.close()


def test_version_1_pickles_still_load_and_continue() -> None:
    # Pickles written before the scripted pursuers: an interface of 4 items, a batch of 7 whose
    # environments hold 6 (no pursuer generator). Both load and continue as the originals do.
    iface = started()
    iface.act(np.full((2, 3), 0.001))
    s = iface.__getstate__()
    old_iface = pickle.loads(tampered(iface, iface, (1, *s[1:4])))
    batch = RYNBatch(3, num_threads=1, evader="random")
    batch.step(np.full((3, 2, 3), 0.001))
    b = batch.__getstate__()
    old_batch = pickle.loads(tampered(batch, batch, (1, *b[1:6], [e[:6] for e in b[6]])))
    for _ in range(3):
        np.testing.assert_array_equal(old_iface.step(np.full((2, 3), 0.002))[0], iface.step(np.full((2, 3), 0.002))[0])
        np.testing.assert_array_equal(old_batch.step(np.full((3, 2, 3), 0.002))[0], batch.step(np.full((3, 2, 3), 0.002))[0])


# ---- Every pickle protocol, and copies that continue bit for bit.

@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_every_protocol_round_trips(protocol: int) -> None:
    iface = started()
    iface.act(np.full((2, 3), 0.002))
    batch = RYNBatch(2, num_threads=1, autoreset="same_step")
    batch.step(np.full((2, 2, 3), 0.002))
    record = iface.get_sat_states()["red_sat"]
    settings = RYNSettings()
    settings.set_float("timestep", 30.0)

    iface2, batch2, record2, settings2 = pickle.loads(pickle.dumps((iface, batch, record, settings), protocol))
    assert settings2.get_float("timestep") == 30.0
    assert np.array_equal(record2.r_j2000, record.r_j2000) and record2.dv_remain == record.dv_remain
    actions = np.array([[0.001, -0.002, 0.0], [0.004, 0.003, -0.001]])
    for a, b in zip(iface.step(actions), iface2.step(actions)):
        np.testing.assert_array_equal(a, b)
    for _ in range(2):
        iface.reset()
        iface2.reset()
        np.testing.assert_array_equal(iface.get_observations(), iface2.get_observations())
    batch_actions = np.stack([actions, actions])
    for a, b in zip(batch.step(batch_actions)[:4], batch2.step(batch_actions)[:4]):
        np.testing.assert_array_equal(a, b)
    np.testing.assert_array_equal(batch.reset(), batch2.reset())


# ---- Refused unpickles leave nothing behind.

def native_threads() -> int:
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("Threads:"))


def test_refused_batch_unpickles_leave_no_threads() -> None:
    batch = RYNBatch(4, num_threads=2)
    s = batch.__getstate__()
    # The last environment is the damaged one: a batch built before the check would be complete.
    data = tampered(batch, batch, batch_env_with(s, 3, 0, ZERO_ENGINE))
    before = native_threads()
    for _ in range(20):
        with pytest.raises(ValueError):
            pickle.loads(data)
    assert native_threads() == before


def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.skipif(SANITIZED, reason="the sanitizer keeps freed memory in quarantine")
def test_refused_interface_unpickles_free_what_they_built() -> None:
    iface = started()
    s = iface.__getstate__()
    # Refused by init() after the interface and its settings were built.
    data = tampered(iface, iface, built_with(s, "timestep", "-1"))
    for _ in range(200):  # warm-up: allocator pools
        with pytest.raises(ValueError):
            pickle.loads(data)
    before = rss_bytes()
    for _ in range(3000):
        with pytest.raises(ValueError):
            pickle.loads(data)
    # A leaked interface costs over 8 kB (two settings registries): 3000 would be > 24 MB.
    assert rss_bytes() - before < 8 * 2**20


# ---- A copy taken while another thread steps the batch is never torn.

def test_copies_taken_while_another_thread_steps_are_whole() -> None:
    batch = RYNBatch(64, num_threads=2, autoreset="disabled")
    stop = threading.Event()

    def stepper() -> None:
        actions = np.zeros((64, 2, 3))
        while not stop.is_set():
            batch.step(actions)

    worker = threading.Thread(target=stepper)
    worker.start()
    try:
        for _ in range(30):
            times = copy.deepcopy(batch).get_times()
            assert (times == times[0]).all(), times
    finally:
        stop.set()
        worker.join()


# ---- Non-finite requests fire nothing and cost nothing.

NAN_ROW = [np.nan, 0.0, 0.0]
INF_ROW = [np.inf, 0.0, -np.inf]


def interface_calls() -> list[tuple[str, Callable[[RYNInterface, np.ndarray], np.ndarray]]]:
    return [
        ("step", lambda i, a: i.step(a)[1]),
        ("step_unit", lambda i, a: i.step_unit(a)[1]),
        ("get_rewards", lambda i, a: i.get_rewards(a)),
    ]


@pytest.mark.parametrize("row", [NAN_ROW, INF_ROW], ids=["nan", "inf"])
@pytest.mark.parametrize("call", [c[1] for c in interface_calls()], ids=[c[0] for c in interface_calls()])
def test_interface_reward_of_non_finite_request_is_that_of_no_request(row: list[float], call: Callable) -> None:
    iface = started()
    twin = copy.deepcopy(iface)
    rewards = call(iface, np.array([[0.0, 0.0, 0.0], row]))
    expected = call(twin, np.zeros((2, 3)))
    assert np.isfinite(rewards).all()
    np.testing.assert_array_equal(rewards, expected)


@pytest.mark.parametrize("row", [NAN_ROW, INF_ROW], ids=["nan", "inf"])
@pytest.mark.parametrize("method", ["step", "step_unit"])
def test_batch_reward_of_non_finite_request_is_that_of_no_request(row: list[float], method: str) -> None:
    batch = RYNBatch(2, num_threads=1)
    twin = copy.deepcopy(batch)
    actions = np.zeros((2, 2, 3))
    actions[1, 1] = row
    rewards = getattr(batch, method)(actions)[1]
    expected = getattr(twin, method)(np.zeros((2, 2, 3)))[1]
    assert np.isfinite(rewards).all()
    np.testing.assert_array_equal(rewards, expected)


@pytest.mark.parametrize("dtype", [np.float64, np.float32], ids=["float64", "float32"])
def test_vector_and_sb3_rewards_of_nan_requests_are_finite(dtype: type) -> None:
    from gymnasium.vector import AutoresetMode

    venv = ryn.vector.PursuerVectorEnv(2, num_threads=1, autoreset_mode=AutoresetMode.SAME_STEP)
    venv.reset(seed=5)
    step = venv.step(np.full((2, 3), np.nan, dtype=dtype))
    assert np.isfinite(step[1]).all()
    _, rewards, _, _ = ryn.sb3.sb3_step(*venv.step(np.array([[np.nan, 0, 0], [0, np.inf, 0]], dtype=dtype)))
    assert rewards.dtype == np.float32 and np.isfinite(rewards).all()
    venv.close()

    pe = ryn.vector.PursuitEvasionVectorEnv(2, num_threads=1)
    pe.reset(seed=5)
    assert np.isfinite(pe.step(np.full((2, 2, 3), np.nan, dtype=dtype))[1]).all()
    pe.close()

    env = ryn.PursuerEnv()
    env.reset(seed=5)
    assert np.isfinite(env.step(np.array([np.nan, 0.0, 0.0], dtype=dtype))[1])


# ---- Huge wrong-shaped arrays are refused before any element is converted.

# 10^12 rows of a zero-stride view: converting it would need terabytes (MemoryError or worse).
HUGE_ROWS = 10**12


@pytest.mark.parametrize("dtype", [np.float32, np.float16, np.int64, np.bool_], ids=lambda d: np.dtype(d).name)
def test_huge_arrays_of_any_dtype_are_refused_by_shape(dtype: type) -> None:
    iface = started()
    huge = np.broadcast_to(np.zeros(3, dtype), (HUGE_ROWS, 3))
    for call in (iface.act, iface.step, iface.step_unit):
        with pytest.raises(ValueError, match=r"agents_actions\.size\(\) != num_agents"):
            call(huge)
    with pytest.raises(RuntimeError, match=r"shape \(num_agents, 3\)"):
        iface.get_rewards(huge)
    wide = np.broadcast_to(np.zeros(1, dtype), (2, HUGE_ROWS))
    for call in (iface.act, iface.step, iface.step_unit, iface.get_rewards):
        with pytest.raises(RuntimeError, match=r"shape \(num_agents, 3\)"):
            call(wide)
    batch = RYNBatch(2, num_threads=1)
    with pytest.raises(ValueError, match="expected actions of shape"):
        batch.step(np.broadcast_to(np.zeros(1, dtype), (HUGE_ROWS, 2, 3)))
    with pytest.raises(ValueError, match="expected states of shape"):
        batch.set_states(np.broadcast_to(np.zeros(1, dtype), (HUGE_ROWS, 2, 8)))
    record = SatState()
    with pytest.raises(TypeError):
        record.r_j2000 = np.broadcast_to(np.zeros(1, dtype), (HUGE_ROWS,))
    assert iface.get_current_time() == 0.0


# ---- A worker thread that cannot be started.

@pytest.mark.skipif(SANITIZED, reason="the sanitizer's shadow memory does not fit an address-space limit")
def test_batch_whose_threads_cannot_all_start_raises() -> None:
    # 2000 threads need about 16 GB of stack address space; 3 GB fits a few hundred.
    script = """
import resource
import _ryn_py as R
resource.setrlimit(resource.RLIMIT_AS, (3 * 2**30, 3 * 2**30))
try:
    R.RYNBatch(2000, num_threads=2000)
except (RuntimeError, MemoryError) as e:
    print(type(e).__name__, e)
    b = R.RYNBatch(2, num_threads=2)
    print("after", b.num_threads)
else:
    print("built")
"""
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0].startswith(("RuntimeError", "MemoryError")), done.stdout
    assert lines[-1] == "after 2"
