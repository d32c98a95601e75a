"""Array exchange of RYNInterface: shape checks, conversions, result ownership, full episodes."""

from __future__ import annotations

import numpy as np
import pytest

from _ryn_py import RYNInterface

SHAPE_MSG = "Expected actions array with shape (num_agents, 3)."
NDIM_MSG = "Expected a numpy array with two dimensions."
COUNT_MSG = "agents_actions.size() != num_agents"


@pytest.fixture
def iface() -> RYNInterface:
    i = RYNInterface()
    i.init()
    return i


# columns: shape of the actions array, act's (exception, message), get_rewards' (exception, message)
REFUSED = [
    ((3,), (RuntimeError, SHAPE_MSG), (RuntimeError, NDIM_MSG)),
    ((2, 3, 1), (RuntimeError, SHAPE_MSG), (RuntimeError, NDIM_MSG)),
    ((2, 4), (RuntimeError, SHAPE_MSG), (RuntimeError, SHAPE_MSG)),
    ((3, 3), (ValueError, COUNT_MSG), (RuntimeError, SHAPE_MSG)),
    ((1, 3), (ValueError, COUNT_MSG), (RuntimeError, SHAPE_MSG)),
    ((0, 3), (ValueError, COUNT_MSG), (RuntimeError, SHAPE_MSG)),
]


@pytest.mark.parametrize("shape, act_err, rew_err", REFUSED, ids=[str(r[0]) for r in REFUSED])
def test_refused_shapes(iface: RYNInterface, shape, act_err, rew_err) -> None:
    a = np.zeros(shape)
    for call, (exc, msg) in ((iface.act, act_err), (iface.get_rewards, rew_err)):
        with pytest.raises(exc) as info:
            call(a)
        assert str(info.value) == msg
    assert iface.get_current_time() == 0.0


@pytest.mark.parametrize("arg", ["not an array", None, [[0.0, 0.0, 0.0]] * 2],
                         ids=["str", "none", "list"])
def test_non_arrays_raise_type_error(iface: RYNInterface, arg) -> None:
    for call in (iface.act, iface.get_rewards):
        with pytest.raises(TypeError):
            call(arg)
    assert iface.get_current_time() == 0.0


def test_actions_are_positional_only(iface: RYNInterface) -> None:
    with pytest.raises(TypeError):
        iface.act(actions=np.zeros((2, 3)))


def logical_actions() -> np.ndarray:
    return np.array([[0.001, -0.002, 0.0005], [0.004, 0.02, -0.003]])


# Each variant holds the same logical (2, 3) values in a different memory layout or dtype.
LAYOUTS = {
    "c-order": lambda a: a.copy(),
    "fortran": lambda a: np.asfortranarray(a),
    "transposed": lambda a: np.ascontiguousarray(a.T).T,
    "sliced": lambda a: np.repeat(np.repeat(a, 2, axis=0), 3, axis=1)[::2, ::3],
    "read-only": lambda a: _read_only(a),
    "float32": lambda a: a.astype(np.float32),
}


def _read_only(a: np.ndarray) -> np.ndarray:
    b = a.copy()
    b.setflags(write=False)
    return b


@pytest.mark.parametrize("layout", list(LAYOUTS), ids=list(LAYOUTS))
def test_layouts_give_logical_values(layout: str) -> None:
    ref, other = RYNInterface(), RYNInterface()
    ref.init()
    other.init()
    a = logical_actions()
    variant = LAYOUTS[layout](a)
    if layout == "float32":
        a = variant.astype(np.float64)  # the converted values are the float32 roundings
    np.testing.assert_array_equal(variant, a)
    np.testing.assert_array_equal(other.get_rewards(variant), ref.get_rewards(a))
    other.act(variant)
    ref.act(a)
    np.testing.assert_array_equal(other.get_observations(), ref.get_observations())


def test_integer_actions_convert(iface: RYNInterface) -> None:
    iface.act(np.zeros((2, 3), dtype=np.int64))
    assert iface.get_current_time() == 10.0


def test_results_are_fresh_owned_arrays(iface: RYNInterface) -> None:
    obs = iface.get_observations()
    rew = iface.get_rewards(np.zeros((2, 3)))
    assert obs.dtype == np.float64 and obs.shape == (2, iface.get_obs_size()) == (2, 12)
    assert obs.flags.c_contiguous and obs.flags.writeable
    assert rew.dtype == np.float64 and rew.shape == (2,) and rew[0] == 0.0
    states = iface.get_sat_states()
    for i, name in enumerate(["blue_sat", "red_sat"]):
        np.testing.assert_array_equal(obs[i, 0:3], states[name].r_j2000)
        np.testing.assert_array_equal(obs[i, 3:6], states[name].v_j2000)
    np.testing.assert_array_equal(obs[:, 10:], 0.0)
    assert np.all((obs[:, 9] >= 0.0) & (obs[:, 9] <= np.pi))

    kept_obs, kept_rew = obs.copy(), rew.copy()
    obs[:] = -1.0
    np.testing.assert_array_equal(iface.get_observations(), kept_obs)
    obs[:] = kept_obs
    for step in (lambda: iface.act(np.ones((2, 3))), iface.reset, iface.init):
        step()
        np.testing.assert_array_equal(obs, kept_obs)
        np.testing.assert_array_equal(rew, kept_rew)


def run_episode(iface: RYNInterface, rng: np.random.Generator | None) -> tuple[list, int]:
    """Plays one episode to its end; returns (rewards, steps)."""
    rewards, steps = [], 0
    while not (iface.is_terminal() or iface.is_truncated()):
        iface.get_observations()
        a = np.zeros((2, 3)) if rng is None else rng.uniform(-0.01, 0.01, size=(2, 3))
        iface.act(a)
        rewards.append(iface.get_rewards(a))
        steps += 1
    return rewards, steps


def test_zero_action_episode_ends_truncated() -> None:
    iface = RYNInterface()
    iface.init()
    _, steps = run_episode(iface, None)
    assert steps == 360 and iface.is_truncated() and iface.get_current_time() == 3600.0


def test_same_seed_gives_bit_identical_episodes() -> None:
    runs = []
    for _ in range(2):
        iface = RYNInterface()
        iface.setInt("random_seed", 1234)
        iface.init()
        rewards, steps = run_episode(iface, np.random.default_rng(0))
        obs = iface.get_observations()
        iface.reset()  # the sequence continues into the next episode identically too
        runs.append((np.array(rewards), steps, obs, iface.get_observations()))
    (r1, s1, o1, n1), (r2, s2, o2, n2) = runs
    assert s1 == s2
    np.testing.assert_array_equal(r1, r2)
    np.testing.assert_array_equal(o1, o2)
    np.testing.assert_array_equal(n1, n2)


def test_flags_follow_capture(iface: RYNInterface) -> None:
    states = iface.get_sat_states()
    red = states["red_sat"]
    red.r_j2000 = states["blue_sat"].r_j2000 + np.array([1.0, 0.0, 0.0])
    red.v_j2000 = states["blue_sat"].v_j2000
    iface.reset_with_states({"red_sat": red})
    assert not iface.is_terminal()
    iface.act(np.zeros((2, 3)))
    assert iface.is_terminal() and iface.is_captured() and not iface.is_truncated()


def test_propagation_failure_reaches_python_and_leaves_the_step_untaken(iface: RYNInterface) -> None:
    states = iface.get_sat_states()
    red = states["red_sat"]
    red.r_j2000 = np.array([1e-6, 0.0, 0.0])  # 1 mm from the Earth's centre at 1 km/s:
    red.v_j2000 = np.array([0.0, 1.0, 0.0])   # the universal Kepler solver cannot converge
    iface.reset_with_states({"red_sat": red})
    before = iface.get_sat_states()
    with pytest.raises(RuntimeError, match=r"^Kepler solver failed to converge after 1001 iterations\. Residual: "):
        iface.act(np.full((2, 3), 0.001))
    assert iface.get_current_time() == 0.0
    for name, state in iface.get_sat_states().items():
        np.testing.assert_array_equal(state.r_j2000, before[name].r_j2000)
        np.testing.assert_array_equal(state.v_j2000, before[name].v_j2000)
        assert state.dv_remain == before[name].dv_remain


def test_step_and_status_equal_the_separate_calls() -> None:
    # One call for the per-step path: the same numbers as act, get_observations, get_rewards and
    # the flags; status gives what the infos read.
    rng = np.random.default_rng(5)
    combined, separate = RYNInterface(), RYNInterface()
    for iface in (combined, separate):
        iface.setString("terminal_time", "100")
        iface.init()
    for _ in range(12):  # past the time limit
        actions = rng.uniform(-0.02, 0.02, size=(2, 3))
        obs, rewards, terminal, truncated = combined.step(actions)
        separate.act(actions)
        np.testing.assert_array_equal(obs, separate.get_observations())
        np.testing.assert_array_equal(rewards, separate.get_rewards(actions))
        assert (terminal, truncated) == (separate.is_terminal(), separate.is_truncated())
        states = separate.get_sat_states()
        status = combined.status()
        assert status[:4] == (separate.get_current_time(), states["blue_sat"].dv_remain,
                              states["red_sat"].dv_remain, separate.is_captured())
        assert status[4] == pytest.approx(np.linalg.norm(states["red_sat"].r_j2000 - states["blue_sat"].r_j2000),
                                          rel=1e-15)
    assert truncated


@pytest.mark.parametrize(
    ("actions", "error"),
    [
        pytest.param(np.zeros(3), RuntimeError, id="one-dim"),
        pytest.param(np.zeros((2, 4)), RuntimeError, id="four-columns"),
        pytest.param(np.zeros((3, 3)), ValueError, id="three-rows"),
    ],
)
def test_step_refuses_as_act_does(actions: np.ndarray, error: type[Exception]) -> None:
    iface = RYNInterface()
    iface.init()
    with pytest.raises(error):
        iface.step(actions)
    assert iface.get_current_time() == 0.0
    with pytest.raises(RuntimeError, match=r"init\(\) must be called before step\(\)"):
        RYNInterface().step(np.zeros((2, 3)))


def test_step_unit_scales_by_the_caps_as_numpy_does() -> None:
    rng = np.random.default_rng(8)
    a, b = RYNInterface(), RYNInterface()
    for iface in (a, b):
        iface.setFloat("dv_max_per_step_blue", 0.003)
        iface.init()
    caps = np.array([[a.getFloat("dv_max_per_step_blue")], [a.getFloat("dv_max_per_step_red")]])
    for _ in range(5):
        unit = rng.uniform(-1.5, 1.5, (2, 3))
        obs, rewards, terminal, truncated, status = a.step_unit(unit)
        ref = b.step(unit * caps)
        np.testing.assert_array_equal(obs, ref[0])
        np.testing.assert_array_equal(rewards, ref[1])
        assert (terminal, truncated) == ref[2:]
        assert status == b.status()
    with pytest.raises(ValueError):
        a.step_unit(np.zeros((3, 3)))
