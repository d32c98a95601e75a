"""PursuerEnv: Gymnasium conformance, registration and the evader policies."""

from __future__ import annotations

import warnings
from collections.abc import Iterator

import gymnasium
import numpy as np
import pytest
from gymnasium.utils.env_checker import check_env

from ryn import PursuerEnv, PursuitEvasionEnv

CAP = float(np.float32(0.01))
BUDGET = float(np.float32(0.2))
# Observation elements 0..8 (positions and velocities) have no natural bound, so the observation
# space leaves them infinite on purpose; check_env warns about any infinite Box bound, and only
# those two warnings are let through.
INFINITE_BOUND_WARNING = r".*A Box observation space (minimum|maximum) value is -?infinity"


@pytest.fixture
def strict_warnings() -> Iterator[None]:
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        warnings.filterwarnings("ignore", message=INFINITE_BOUND_WARNING)
        yield


def toward_red(obs: np.ndarray) -> np.ndarray:
    """An evader policy that dives at red (to give the callable path a non-trivial policy)."""
    rel = obs[6:9]
    return rel / np.linalg.norm(rel)


EVADERS = [
    pytest.param("passive", id="passive"),
    pytest.param("random", id="random"),
    pytest.param(toward_red, id="callable"),
]


@pytest.mark.parametrize("evader", EVADERS)
def test_gymnasium_check_env(evader, strict_warnings: None) -> None:
    env = gymnasium.make("ryn/Pursuer-v0", evader=evader)
    check_env(env.unwrapped)  # also builds it again with render_mode="rgb_array" through its EnvSpec
    env.close()


def test_registration_and_episode_through_make_wrappers(strict_warnings: None) -> None:
    """The core ends the episode itself: truncated after 360 steps of 10 s, no TimeLimit wrapper."""
    env = gymnasium.make("ryn/Pursuer-v0", settings={"sma_perturb_max": 0.001})  # no drift: no capture
    assert env.spec is not None and env.spec.max_episode_steps is None
    assert env.spec.entry_point == "ryn.envs:PursuerEnv"
    assert isinstance(env.unwrapped, PursuerEnv)
    env.reset(seed=0)
    steps, terminated, truncated = 0, False, False
    while not (terminated or truncated):
        obs, reward, terminated, truncated, info = env.step(np.zeros(3))  # passive checker looks at every step
        steps += 1
    assert (terminated, truncated, steps, info["time"]) == (False, True, 360, 3600.0)
    assert info["dv_remain"] == BUDGET and not info["captured"]
    env.close()


def test_red_view_of_the_parallel_env() -> None:
    """With a passive evader, PursuerEnv is PursuitEvasionEnv seen from red (blue sends no action)."""
    single, multi = PursuerEnv(settings={"dv_max_per_step_red": 0.02}), PursuitEvasionEnv(settings={"dv_max_per_step_red": 0.02})
    obs, info = single.reset(seed=21)
    multi_obs, multi_infos = multi.reset(seed=21)
    np.testing.assert_array_equal(obs, multi_obs["red_sat"])
    assert info == multi_infos["red_sat"]
    rng = np.random.default_rng(0)
    for _ in range(40):
        action = rng.uniform(-1, 1, size=3)
        result = single.step(action)
        multi_result = multi.step({"red_sat": action})
        np.testing.assert_array_equal(result[0], multi_result[0]["red_sat"])
        assert result[1:] == tuple(part["red_sat"] for part in multi_result[1:])
        if result[2] or result[3]:
            break


def test_callable_evader_sees_blue_observation_and_its_action_is_scaled() -> None:
    seen: list[np.ndarray] = []

    def evader(obs: np.ndarray) -> list[float]:
        seen.append(obs)
        return [0.0, 1.0, 0.0]

    env = PursuerEnv(evader=evader, settings={"dv_max_per_step_blue": 0.004})
    env.reset(seed=5)
    expected = []
    for _ in range(3):
        expected.append(env.interface.get_observations()[0])
        env.step(np.zeros(3))
    np.testing.assert_array_equal(np.array(seen), np.array(expected))
    spent = BUDGET - env.interface.get_sat_states()["blue_sat"].dv_remain
    assert spent == pytest.approx(3 * float(np.float32(0.004)), rel=1e-9)


@pytest.mark.parametrize(
    ("evader", "blue_fires"),
    [pytest.param("passive", False, id="passive"), pytest.param("random", True, id="random")],
)
def test_builtin_evaders(evader: str, blue_fires: bool) -> None:
    def run(seed: int) -> tuple[np.ndarray, float]:
        env = PursuerEnv(evader=evader)
        env.reset(seed=seed)
        for _ in range(10):
            obs, *_ = env.step(np.array([0.0, 0.5, 0.0]))
        return obs, env.interface.get_sat_states()["blue_sat"].dv_remain

    obs, blue_dv = run(3)
    assert bool(blue_dv < BUDGET) == blue_fires
    assert blue_dv >= BUDGET - 10 * CAP * (1 + 1e-9)  # never beyond the cap
    again, _ = run(3)
    np.testing.assert_array_equal(obs, again)  # seeded through reset(seed=...)
    if blue_fires:
        # The evader runs in the core, from the stream of the seed: the env's np_random plays no part.
        other_rng = PursuerEnv(evader=evader)
        other_rng.reset(seed=3)
        other_rng.np_random = np.random.default_rng(99)
        for _ in range(10):
            other, *_ = other_rng.step(np.array([0.0, 0.5, 0.0]))
        np.testing.assert_array_equal(obs, other)


def test_reset_options_and_errors() -> None:
    env = PursuerEnv()
    _, info = env.reset(seed=1, options={"settings": {"timestep": 5.0}})
    assert env.step(np.zeros(3))[4]["time"] == 5.0
    with pytest.raises(ValueError, match="RYNSettings: timestep must be > 0"):
        env.reset(options={"settings": {"timestep": -1.0}})
    with pytest.raises(ValueError, match="evader"):
        PursuerEnv(evader="chase")


def test_state_is_the_global_view_the_scripted_policies_take() -> None:
    from ryn.policies import HillPursuer

    env = PursuerEnv(evader="random")
    twin = PursuitEvasionEnv()
    env.reset(seed=9)
    twin.reset(seed=9)
    np.testing.assert_array_equal(env.state(), twin.state())
    state = env.state()
    assert state.shape == (2, 8) and state in twin.state_space
    sats = env.interface.get_sat_states()
    np.testing.assert_array_equal(state[1, 0:3], sats["red_sat"].r_j2000)
    # The README's recipe: the Hill pursuer on the environment's state, in [-1, 1] units of the cap.
    pursuer = HillPursuer()
    pursuer.reset()
    for _ in range(5):
        time_left = env.interface.getFloat("terminal_time") - env.interface.get_current_time()
        dv = pursuer(env.state(), time_left)
        assert dv.shape == (3,) and np.linalg.norm(dv) <= CAP * (1 + 1e-6)
        env.step((dv / CAP).astype(np.float32))
    assert env.state()[1, 6] < BUDGET  # red fired


def test_stepping_after_the_end_warns_once_per_episode() -> None:
    env = PursuerEnv(settings={"terminal_time": 20.0})
    for _ in range(2):  # each ended episode warns again, once
        env.reset(seed=0)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            env.step(np.zeros(3, dtype=np.float32))
            truncated = env.step(np.zeros(3, dtype=np.float32))[3]
            assert truncated and not caught
            for _ in range(3):
                env.step(np.zeros(3, dtype=np.float32))
        assert len(caught) == 1
        assert "already returned terminated = True" in str(caught[0].message)
