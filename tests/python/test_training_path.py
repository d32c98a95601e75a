"""What training tools rely on: pickling and copying, seeding apart, self-play rewards, infos, action dtypes."""

from __future__ import annotations

import copy
import os
import pickle
import subprocess
import sys
import textwrap
from collections.abc import Callable
from typing import Any

import numpy as np
import pytest

from _ryn_py import RYNInterface, RYNSettings, SatState
from ryn.envs import AGENTS, PursuerEnv, PursuitEvasionEnv

Copier = Callable[[Any], Any]
COPIERS = [
    pytest.param(lambda x: pickle.loads(pickle.dumps(x)), id="pickle"),
    pytest.param(copy.deepcopy, id="deepcopy"),
    pytest.param(copy.copy, id="copy"),
]


@pytest.mark.parametrize("duplicate", COPIERS)
def test_core_objects_copy_by_value(duplicate: Copier) -> None:
    settings = RYNSettings()
    settings.set_float("sma_base", 40000.0)
    settings.set_string("random_seed", "17")
    twin = duplicate(settings)
    assert twin.get_float("sma_base") == 40000.0 and twin.get_int("random_seed") == 17
    twin.set_float("sma_base", 41000.0)
    assert settings.get_float("sma_base") == 40000.0

    state = SatState()
    state.r_j2000 = np.array([1.0, 2.0, 3.0])
    state.dv_remain = 0.5
    state.is_alive = True
    other = duplicate(state)
    assert repr(other) == repr(state)
    other.r_j2000[0] = 9.0
    assert state.r_j2000[0] == 1.0


def play(iface: RYNInterface, steps: int, rng_seed: int = 0) -> list[np.ndarray]:
    rng = np.random.default_rng(rng_seed)
    out = []
    for _ in range(steps):
        obs, rewards, terminal, truncated = iface.step(rng.uniform(-0.01, 0.01, (2, 3)))
        out += [obs, rewards]
        if terminal or truncated:
            iface.reset()  # draws from the engine: the copy must continue its sequence too
            out.append(iface.get_observations())
    return out


@pytest.mark.parametrize("duplicate", COPIERS)
def test_interface_copy_continues_bit_identically(duplicate: Copier) -> None:
    iface = RYNInterface()
    iface.setString("terminal_time", "60")
    iface.init()
    play(iface, 8)
    # Written after init: the copy keeps both what the environment was built from and this.
    iface.setString("timestep", "30")
    twin = duplicate(iface)
    assert twin.getString("timestep") == "30"
    for a, b in zip(play(iface, 20), play(twin, 20), strict=True):
        np.testing.assert_array_equal(a, b)
    assert duplicate(RYNInterface()).getFloat("sma_base") == 42164.0  # no environment yet


@pytest.mark.parametrize("duplicate", COPIERS)
@pytest.mark.parametrize("make", [
    pytest.param(lambda: PursuerEnv(evader="random", settings={"terminal_time": 100}), id="pursuer-random"),
    pytest.param(lambda: PursuitEvasionEnv(settings={"terminal_time": 100}, blue_reward="zero_sum"), id="parallel"),
])
def test_environments_copy_and_continue_independently(duplicate: Copier, make: Callable[[], Any]) -> None:
    env = make()
    env.reset(seed=5)
    twin = duplicate(env)

    def run(e: Any) -> list[Any]:
        rng = np.random.default_rng(1)
        trace = []
        for _ in range(25):  # crosses an episode end: the next reset continues each one's own sequence
            if isinstance(e, PursuerEnv):
                obs, reward, term, trunc, _ = e.step(rng.uniform(-1, 1, 3).astype(np.float32))
            else:
                obs, reward, term, trunc, _ = e.step({a: rng.uniform(-1, 1, 3) for a in AGENTS})
                obs, reward, term, trunc = obs["red_sat"], reward["red_sat"], term["red_sat"], trunc["red_sat"]
            trace += [obs, reward]
            if term or trunc:
                trace.append(e.reset()[0])
        return trace

    first = run(env)
    second = run(twin)
    for a, b in zip(first, second, strict=True):
        if isinstance(a, dict):
            for agent in a:
                np.testing.assert_array_equal(a[agent], b[agent])
        else:
            np.testing.assert_array_equal(a, b)


def test_zero_sum_blue_reward_and_end_reasons() -> None:
    env = PursuitEvasionEnv(settings={"terminal_time": 30}, blue_reward="zero_sum")
    env.reset(seed=2)
    reasons = []
    for _ in range(3):
        _, rewards, term, trunc, infos = env.step({})
        assert rewards["blue_sat"] == -rewards["red_sat"] != 0.0
        reasons.append(infos["red_sat"]["end_reason"])
    assert reasons == [None, None, "time_limit"] and trunc["blue_sat"]
    fresh = PursuitEvasionEnv()
    fresh.reset(seed=2)
    assert fresh.step({})[1]["blue_sat"] == 0.0
    with pytest.raises(ValueError, match="blue_reward"):
        PursuitEvasionEnv(blue_reward="negative")  # type: ignore[arg-type]


@pytest.mark.parametrize(
    ("red_state", "reason"),
    [
        pytest.param({"dv_remain": 0.005}, "fuel_out", id="fuel-out"),
        pytest.param({"offset_km": 1.0}, "captured", id="captured"),
    ],
)
def test_end_reason_of_a_terminal_step(red_state: dict[str, float], reason: str) -> None:
    env = PursuerEnv()
    env.reset(seed=1)
    states = env.interface.get_sat_states()
    red = states["red_sat"]
    blue = states["blue_sat"]
    if "offset_km" in red_state:
        red.r_j2000 = blue.r_j2000 + np.array([red_state["offset_km"], 0.0, 0.0])
        red.v_j2000 = blue.v_j2000
    else:
        red.dv_remain = red_state["dv_remain"]
    env.interface.reset_with_states({"red_sat": red})
    _, _, terminated, _, info = env.step(np.array([0.0, 1.0, 0.0], dtype=np.float32))
    assert terminated and info["end_reason"] == reason


@pytest.mark.parametrize("dtype", [np.float32, np.float64], ids=["float32", "float64"])
def test_both_action_dtypes_give_the_same_step(dtype: type) -> None:
    env = PursuerEnv()
    assert env.action_space.dtype == np.float32
    env.reset(seed=3)
    action = env.action_space.sample()
    obs, reward, *_ = env.step(action.astype(dtype))
    ref = PursuerEnv()
    ref.reset(seed=3)
    obs_ref, reward_ref, *_ = ref.step(action.astype(np.float64))
    np.testing.assert_array_equal(obs, obs_ref)
    assert reward == reward_ref


def test_render_accepts_the_mode_again() -> None:
    env = PursuitEvasionEnv(render_mode="rgb_array")
    env.reset(seed=0)
    env.step({})
    assert env.render("rgb_array").ndim == 3  # as RLlib's PettingZoo wrapper calls it
    with pytest.raises(ValueError):
        env.render("human")
    env.close()


def _fresh_process(code: str, **env: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=120,
        env={**os.environ, **env},
    )


# Columns: id, the environment id as the script writes it; hook, RYN_NO_GYMNASIUM_HOOK's value.
@pytest.mark.parametrize(
    ("env_id", "hook"),
    [
        pytest.param("ryn/Pursuer-v0", "0", id="plain-id-registered-at-gymnasium-import"),
        pytest.param("ryn:ryn/Pursuer-v0", "1", id="module-prefixed-id-without-the-hook"),
    ],
)
def test_gymnasium_ids_work_in_a_process_that_never_imports_ryn(env_id: str, hook: str) -> None:
    proc = _fresh_process(
        f"""
        import sys, gymnasium
        assert "ryn.envs" not in sys.modules  # the environments load on make, not with gymnasium
        env = gymnasium.make("{env_id}", evader="random")
        obs, info = env.reset(seed=0)
        vec = gymnasium.make_vec("{env_id}", num_envs=3, vectorization_mode="sync")
        vobs, _ = vec.reset(seed=0)
        cpp = gymnasium.make_vec("{env_id}", num_envs=3, vectorization_mode="vector_entry_point")
        print(obs.shape, vobs.shape, len({{tuple(row) for row in vobs.round(6)}}), type(cpp).__name__)
        """,
        RYN_NO_GYMNASIUM_HOOK=hook,
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["(12,)", "(3,", "12)", "3", "PursuerVectorEnv"]


def test_start_up_hook_can_be_turned_off() -> None:
    proc = _fresh_process(
        """
        import sys, gymnasium
        print("ryn" in sys.modules, "ryn/Pursuer-v0" in gymnasium.registry)
        """,
        RYN_NO_GYMNASIUM_HOOK="1",
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["False", "False"]


def test_relative_observation_is_bounded_and_matches_the_raw_geometry() -> None:
    from ryn.observation import POS_SCALE_KM, relative

    env = PursuitEvasionEnv(observation="relative", settings={"terminal_time": 100})
    raw_env = PursuitEvasionEnv(settings={"terminal_time": 100})
    obs, _ = env.reset(seed=8)
    raw, _ = raw_env.reset(seed=8)
    rng = np.random.default_rng(2)
    for step in range(6):
        for agent in AGENTS:
            space = env.observation_space(agent)
            assert obs[agent].dtype == np.float32 and obs[agent] in space, (agent, obs[agent])
            # Positions agree with the core's own LVLH position of the other satellite.
            np.testing.assert_allclose(obs[agent][0:3] * POS_SCALE_KM, raw[agent][6:9], rtol=1e-5, atol=1e-4)
            assert obs[agent][7] == pytest.approx(1.0 - 10.0 * step / 100.0)
            assert obs[agent][8] == pytest.approx(raw[agent][9] / np.pi, abs=1e-6)
        actions = {a: rng.uniform(-1, 1, 3) for a in AGENTS}
        obs, *_ = env.step(actions)
        raw, *_ = raw_env.step(actions)
    # The rotating-frame velocity: a satellite drifting with the other on the same circular orbit
    # (same radius, a few km ahead) has no relative velocity in the frame.
    r = 42164.0
    w = np.sqrt(398600.4418 / r**3)
    angle = 5.0 / r
    raw_obs = np.zeros((2, 12))
    for i, a in enumerate((0.0, angle)):
        raw_obs[i, 0:3] = r * np.array([np.cos(a), np.sin(a), 0.0])
        raw_obs[i, 3:6] = r * w * np.array([-np.sin(a), np.cos(a), 0.0])
    rel = relative(raw_obs, np.array([0.1, 0.1]), 0.0, 100.0, np.array([0.2, 0.2]))
    np.testing.assert_allclose(rel[:, 3:6], 0.0, atol=1e-6)
    np.testing.assert_allclose(rel[1, 0:3] * POS_SCALE_KM, [r * np.cos(angle) - r, -r * np.sin(angle), 0.0], atol=1e-6)
    assert rel[0, 6] == pytest.approx(0.5)


@pytest.mark.parametrize("observation", ["raw", "relative"])
def test_pursuer_env_passes_the_checker_with_either_observation(observation: str) -> None:
    from gymnasium.utils.env_checker import check_env

    env = PursuerEnv(observation=observation, evader="random")  # type: ignore[arg-type]
    check_env(env, skip_render_check=True)
    with pytest.raises(ValueError, match="observation"):
        PursuerEnv(observation="pixels")  # type: ignore[arg-type]


def test_supersuit_vector_round_trip() -> None:
    # The self-play route of SuperSuit: one agent per vector slot, copies made by pickling.
    ss = pytest.importorskip("supersuit")
    env = PursuitEvasionEnv(settings={"terminal_time": 50}, blue_reward="zero_sum", observation="relative")
    venv = ss.concat_vec_envs_v1(ss.pettingzoo_env_to_vec_env_v1(env), 3, num_cpus=0, base_class="gymnasium")
    obs, _ = venv.reset(seed=4)
    assert obs.shape == (6, 9)  # 3 copies x 2 agents
    assert len({tuple(np.round(row, 5)) for row in obs}) == 6, "the copies must play different episodes"
    ended = []
    for _ in range(7):  # past the time limit: the copies reset themselves
        obs, rewards, terminated, truncated, _ = venv.step(np.zeros((6, 3), dtype=np.float32))
        np.testing.assert_allclose(rewards[0::2], -rewards[1::2])
        ended.append(bool(truncated.all()))
    assert ended == [False] * 4 + [True] + [False] * 2
    venv.close()
