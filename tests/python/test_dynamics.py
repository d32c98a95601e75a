"""The coast's force model as an option of the game: J2 through every entry point, pickles, scenarios."""

from __future__ import annotations

import pickle
from typing import Any

import numpy as np
import pytest
from scipy.integrate import solve_ivp

from _ryn_py import RYNBatch, RYNInterface
from ryn import EvaderEnv, PursuerEnv
from ryn.episodes import play_episodes
from ryn.rollout import plan_rollout, run_episodes
from ryn.scenarios import scenario_dynamics, scenario_settings
from ryn.vector import EvaderVectorEnv, PursuerVectorEnv

# Independent constants for the reference below (Vallado's J2 and equatorial radius; the library's mu).
MU = 398600.4418  # km^3/s^2
J2 = 1.08262668e-3
R_EARTH = 6378.137  # km


def _j2_rhs(_t: float, y: np.ndarray) -> np.ndarray:
    r, v = y[:3], y[3:]
    rn = np.linalg.norm(r)
    k = 1.5 * J2 * MU * R_EARTH**2 / rn**5
    zz = 5.0 * r[2] ** 2 / rn**2
    acc = -MU * r / rn**3 + k * np.array([r[0] * (zz - 1.0), r[1] * (zz - 1.0), r[2] * (zz - 3.0)])
    return np.concatenate([v, acc])


def _reference(state: np.ndarray, seconds: float) -> np.ndarray:
    """Position (km) after ``seconds`` of coasting under point mass plus J2 (scipy's DOP853, tight tolerances)."""
    sol = solve_ivp(_j2_rhs, (0.0, seconds), state, method="DOP853", rtol=1e-12, atol=1e-12)
    return sol.y[:3, -1]


@pytest.mark.parametrize("scenario", ["j2_leo", "j2_geo"])
def test_environment_coasts_as_an_independent_j2_integration(scenario: str) -> None:
    # Blue (passive) never burns: its state after a number of steps is a pure coast.
    env = PursuerEnv(evader="passive", scenario=scenario, settings={"dv_init_red": 1e-9, "dv_max_per_step_red": 1e-9})
    env.reset(seed=3)
    start = env.state()[0, :6].copy()
    steps = 120
    for _ in range(steps):
        env.step(np.zeros(3))
    end = env.state()[0, :3]
    np.testing.assert_allclose(end, _reference(start, 10.0 * steps), rtol=0, atol=1e-6)
    # ...and is not the two-body coast (the option is not a no-op).
    two_body = PursuerEnv(evader="passive", scenario=scenario, dynamics="two_body",
                          settings={"dv_init_red": 1e-9, "dv_max_per_step_red": 1e-9})
    two_body.reset(seed=3)
    for _ in range(steps):
        two_body.step(np.zeros(3))
    assert np.linalg.norm(two_body.state()[0, :3] - end) > 1e-3


# Columns: single environment class, vector class, opponent, observation kind.
SINGLE_AND_VECTOR = [
    pytest.param(PursuerEnv, PursuerVectorEnv, "flee", "scaled", id="pursuer-scaled"),
    pytest.param(PursuerEnv, PursuerVectorEnv, "random", "raw", id="pursuer-raw-random"),
    pytest.param(EvaderEnv, EvaderVectorEnv, "intercept", "tracking", id="evader-tracking"),
]


@pytest.mark.parametrize(("single_cls", "vector_cls", "opponent", "observation"), SINGLE_AND_VECTOR)
def test_single_and_vector_environments_agree_bit_for_bit_under_j2(
    single_cls: Any, vector_cls: Any, opponent: str, observation: str
) -> None:
    n, seed = 3, 11
    vec = vector_cls(n, opponent, scenario="j2_leo", observation=observation, num_threads=2)
    vec_obs, _ = vec.reset(seed=seed)
    singles = [single_cls(opponent, scenario="j2_leo", observation=observation) for _ in range(n)]
    obs = [s.reset(seed=seed + i)[0] for i, s in enumerate(singles)]
    rng = np.random.default_rng(0)
    for _ in range(25):
        np.testing.assert_array_equal(np.stack(obs), vec_obs)
        actions = rng.uniform(-0.45, 0.45, size=(n, 3))
        vec_obs, vec_rewards, vec_ended, vec_cut, _ = vec.step(actions)
        steps = [s.step(a) for s, a in zip(singles, actions)]
        obs = [st[0] for st in steps]
        np.testing.assert_array_equal([st[1] for st in steps], vec_rewards)
        np.testing.assert_array_equal([st[2] for st in steps], vec_ended)
        if vec_ended.any() or vec_cut.any():  # the vector copy starts anew at its next step
            break


def test_pickles_carry_the_force_model_and_continue_bit_for_bit() -> None:
    env = PursuerEnv(evader="flee", scenario="j2_leo", observation="scaled")
    env.reset(seed=4)
    for _ in range(5):
        env.step(np.full(3, 0.5))
    copy = pickle.loads(pickle.dumps(env))
    assert copy._sim.iface.dynamics == "j2"
    for _ in range(10):
        a, b = env.step(np.full(3, -0.3)), copy.step(np.full(3, -0.3))
        np.testing.assert_array_equal(a[0], b[0])
    batch = RYNBatch(2, None, dynamics="j2", num_threads=1)
    batch.step(np.full((2, 2, 3), 0.001))
    restored = pickle.loads(pickle.dumps(batch))
    assert restored.dynamics == "j2" and "dynamics='j2'" in repr(restored)
    np.testing.assert_array_equal(batch.step(np.zeros((2, 2, 3)))[0], restored.step(np.zeros((2, 2, 3)))[0])


def test_pickles_of_the_previous_version_restore_as_two_body() -> None:
    iface = RYNInterface()
    iface.configure(dynamics="j2")
    iface.init()
    state = iface.__getstate__()
    older = RYNInterface.__new__(RYNInterface)
    older.__setstate__((2, *state[1:6]))
    assert older.dynamics == "two_body"
    batch_state = RYNBatch(2, None, dynamics="j2").__getstate__()
    old_batch = RYNBatch.__new__(RYNBatch)
    # Environments of version 2 hold no sensing (their 9th item).
    old_batch.__setstate__((2, *batch_state[1:6], [e[:8] for e in batch_state[6]], *batch_state[7:10]))
    assert old_batch.dynamics == "two_body"


@pytest.mark.parametrize(
    ("build", "message"),
    [
        pytest.param(lambda: PursuerEnv(dynamics="j3"), "dynamics must be one of", id="env"),
        pytest.param(lambda: PursuerVectorEnv(2, dynamics="nbody"), "dynamics must be one of", id="vector"),
        pytest.param(lambda: RYNBatch(2, None, dynamics="J2"), "unknown dynamics 'J2'", id="batch"),
        pytest.param(lambda: RYNInterface().configure(dynamics=""), "unknown dynamics ''", id="interface"),
    ],
)
def test_unknown_force_models_are_refused_by_name(build: Any, message: str) -> None:
    with pytest.raises(ValueError, match=message):
        build()


def test_scenarios_choose_the_force_model_and_the_episode_loop_plays_it() -> None:
    assert scenario_dynamics("j2_leo") == "j2" and scenario_dynamics("leo") == "two_body"
    assert scenario_dynamics("j2_leo", "two_body") == "two_body"
    assert scenario_settings("j2_leo") == scenario_settings("leo")
    game = scenario_settings("j2_leo")
    j2 = play_episodes("intercept", "flee", 20, 0, game, threads=1, dynamics="j2")
    kepler = play_episodes("intercept", "flee", 20, 0, game, threads=1)
    env = PursuerVectorEnv(20, "flee", scenario="j2_leo", num_threads=1, autoreset_mode="disabled")
    env.reset(seed=0)
    assert not np.array_equal(j2.final_distance_km, kepler.final_distance_km)
    assert env.matchup().dynamics == env.dynamics == "j2"
    plan = plan_rollout(3, "intercept", "flee", seed=0, scenario="j2_leo")
    rolled = run_episodes(plan.iface, 0, 3, "intercept", "flee")
    # (the rollout measures the distance from its recorded path: equal to the last bit or two)
    np.testing.assert_allclose([r.final_distance_km for r in rolled], j2.final_distance_km[:3], rtol=1e-12)
