"""PursuitEvasionEnv: PettingZoo conformance, agreement with the raw core loop, seeding and settings."""

from __future__ import annotations

import subprocess
import sys
import warnings
from collections.abc import Iterator

import numpy as np
import pytest
from pettingzoo.test import parallel_api_test, parallel_seed_test

import ryn
from ryn import PursuitEvasionEnv, RYNInterface

AGENTS = ["blue_sat", "red_sat"]
DEFAULT_CAP = float(np.float32(0.01))  # dv_max_per_step_* default, as the core holds it


@pytest.fixture
def strict_warnings() -> Iterator[None]:
    """Turn every warning (PettingZoo's and Gymnasium's checkers report through warnings) into an error."""
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        yield


def unit_actions(rng: np.random.Generator) -> dict[str, np.ndarray]:
    return {agent: rng.uniform(-1.0, 1.0, size=3) for agent in AGENTS}


def rollout(env: PursuitEvasionEnv, seed: int, steps: int, action_seed: int = 0) -> list[tuple]:
    """(observations, rewards, terminations, truncations, infos) of up to ``steps`` steps with random actions."""
    rng = np.random.default_rng(action_seed)
    env.reset(seed=seed)
    out = []
    for _ in range(steps):
        result = env.step(unit_actions(rng))
        out.append(result)
        if not env.agents:
            break
    return out


# --- PettingZoo's own checkers ----------------------------------------------------------------


@pytest.mark.parametrize(
    "settings",
    [
        pytest.param(None, id="default-settings"),  # random actions: red runs out of fuel -> terminal
        pytest.param({"terminal_time": 200.0, "dv_init_red": 5.0}, id="time-limit"),  # truncated at step 20
    ],
)
def test_parallel_api(settings: dict | None, strict_warnings: None) -> None:
    env = PursuitEvasionEnv(settings=settings)
    parallel_api_test(env, num_cycles=400)


def test_parallel_seed(strict_warnings: None) -> None:
    parallel_seed_test(lambda: PursuitEvasionEnv())


def test_metadata_and_spaces() -> None:
    env = PursuitEvasionEnv()
    assert env.metadata["name"] == "ryn_pursuit_evasion_v0"
    assert env.metadata["render_modes"] == ["rgb_array"] and env.metadata["render_fps"] > 0
    assert env.possible_agents == AGENTS
    obs, _ = env.reset(seed=1)
    for agent in AGENTS:
        assert env.observation_space(agent).shape == (12,) and env.observation_space(agent).dtype == np.float64
        space = env.action_space(agent)
        assert space.shape == (3,) and space.dtype == np.float32
        assert np.all(space.low == -1.0) and np.all(space.high == 1.0)
        assert obs[agent] in env.observation_space(agent)
    assert env.observation_space("blue_sat") is not env.observation_space("red_sat")  # seeded independently
    with pytest.raises(AttributeError):
        env.interface = RYNInterface()  # read-only


# --- the environment is the core loop ---------------------------------------------------------


@pytest.mark.parametrize(
    "settings",
    [
        pytest.param({}, id="default-caps"),
        pytest.param({"dv_max_per_step_blue": 0.004, "dv_max_per_step_red": 0.02}, id="own-caps"),
    ],
)
def test_steps_match_the_raw_core_loop(settings: dict) -> None:
    """Actions scaled by each agent's cap, roster order, rewards, flags and infos agree with the core."""
    env = PursuitEvasionEnv(settings=settings)
    obs, infos = env.reset(seed=11)

    raw = RYNInterface()
    for key, value in settings.items():
        raw.setFloat(key, value)
    raw.setInt("random_seed", 11)
    raw.init()
    caps = np.array([[raw.getFloat("dv_max_per_step_blue")], [raw.getFloat("dv_max_per_step_red")]])
    np.testing.assert_array_equal(np.stack([obs[a] for a in AGENTS]), raw.get_observations())

    rng = np.random.default_rng(5)
    for step in range(60):
        actions = unit_actions(rng)
        if step % 7 == 3:
            del actions["blue_sat"]  # a missing agent fires nothing
        obs, rewards, terms, truncs, infos = env.step(actions)
        dv = np.stack([actions.get(a, np.zeros(3)) for a in AGENTS]) * caps
        raw.act(dv)
        np.testing.assert_array_equal(np.stack([obs[a] for a in AGENTS]), raw.get_observations())
        raw_rewards = raw.get_rewards(dv)
        assert rewards == {"blue_sat": 0.0, "red_sat": raw_rewards[1]}
        assert terms == dict.fromkeys(AGENTS, raw.is_terminal())
        assert truncs == dict.fromkeys(AGENTS, raw.is_truncated())
        states = raw.get_sat_states()
        distance = np.linalg.norm(states["red_sat"].r_j2000 - states["blue_sat"].r_j2000)
        for agent in AGENTS:
            assert infos[agent]["dv_remain"] == states[agent].dv_remain
            assert infos[agent]["time"] == raw.get_current_time() == 10.0 * (step + 1)
            assert infos[agent]["captured"] is raw.is_captured()
            assert infos[agent]["distance"] == pytest.approx(distance, rel=1e-9)
        if not env.agents:
            break


RED_BURN = np.array([0.3, -0.2, 0.1], dtype=np.float32)


# Columns: id, the actions given, the actions that must have the same effect.
@pytest.mark.parametrize(
    ("given", "same_as"),
    [
        pytest.param({"blue_sat": None, "red_sat": RED_BURN}, {"red_sat": RED_BURN}, id="none-fires-nothing"),
        pytest.param({}, {"blue_sat": np.zeros(3), "red_sat": np.zeros(3)}, id="empty-coasts"),
        pytest.param({"red_sat": RED_BURN}, {"blue_sat": np.zeros(3), "red_sat": RED_BURN}, id="missing-fires-nothing"),
    ],
)
def test_missing_or_none_actions_fire_nothing(given: dict, same_as: dict) -> None:
    a, b = PursuitEvasionEnv(), PursuitEvasionEnv()
    a.reset(seed=2)
    b.reset(seed=2)
    ours, theirs = a.step(given), b.step(same_as)
    for agent in AGENTS:
        np.testing.assert_array_equal(ours[0][agent], theirs[0][agent])
    assert ours[1:] == theirs[1:]


@pytest.mark.parametrize("actions", [{"green": RED_BURN}, {"blue_sat": RED_BURN, "green": None}], ids=["alone", "beside"])
def test_unknown_agent_is_refused(actions: dict) -> None:
    env = PursuitEvasionEnv()
    env.reset(seed=2)
    with pytest.raises(KeyError, match="unknown agent 'green'"):
        env.step(actions)
    assert env.interface.get_current_time() == 0.0


def test_full_cap_request_is_clipped_by_norm() -> None:
    """A (1, 1, 1) request spends exactly one cap, not sqrt(3) caps: the core clips the scaled request."""
    env = PursuitEvasionEnv()
    _, infos = env.reset(seed=2)
    before = infos["red_sat"]["dv_remain"]
    _, _, _, _, infos = env.step({"red_sat": np.ones(3)})
    assert before - infos["red_sat"]["dv_remain"] == pytest.approx(DEFAULT_CAP, rel=1e-12)
    assert infos["blue_sat"]["dv_remain"] == before


def pursue(obs: dict[str, np.ndarray]) -> dict[str, np.ndarray]:
    """Red fires straight at blue (blue's position in red's LVLH axes), blue stays put."""
    rel = obs["red_sat"][6:9]
    return {"red_sat": rel / np.linalg.norm(rel)}


@pytest.mark.parametrize(
    ("settings", "policy", "expect"),
    [
        pytest.param(
            {"dist_init_offset_min": 0.001, "dist_init_offset_max": 0.002, "sma_perturb_max": 0.001},
            pursue,
            {"terminated": True, "captured": True},
            id="capture",
        ),
        pytest.param({"dv_init_red": 0.05}, lambda obs: {"red_sat": np.ones(3)}, {"terminated": True, "captured": False}, id="red-out-of-fuel"),
        pytest.param({"terminal_time": 50.0}, lambda obs: {}, {"truncated": True, "time": 50.0}, id="time-limit"),
    ],
)
def test_episode_end_removes_both_agents(settings: dict, policy, expect: dict) -> None:
    env = PursuitEvasionEnv(settings=settings)
    obs, _ = env.reset(seed=4)
    for _ in range(400):
        assert env.agents == AGENTS
        obs, _, terms, truncs, infos = env.step(policy(obs))
        if not env.agents:
            break
    assert env.agents == []
    assert terms == dict.fromkeys(AGENTS, expect.get("terminated", False))
    assert truncs == dict.fromkeys(AGENTS, expect.get("truncated", False))
    for key in ("captured", "time"):
        if key in expect:
            assert infos["red_sat"][key] == expect[key]
    obs, _ = env.reset()
    assert env.agents == AGENTS


def test_step_without_agents_is_refused() -> None:
    env = PursuitEvasionEnv(settings={"terminal_time": 20.0})
    with pytest.raises(RuntimeError, match=r"no agents.*call reset\(\) first"):
        env.step({})  # before the first reset
    env.reset(seed=0)
    env.step({})
    env.step({})  # the time limit: both agents leave
    assert env.agents == []
    time_s = env.interface.get_current_time()
    with pytest.raises(RuntimeError, match="the episode has ended"):
        env.step({"red_sat": np.ones(3)})
    assert env.interface.get_current_time() == time_s  # the refused step did not run


def test_state_layout() -> None:
    env = PursuitEvasionEnv()
    env.reset(seed=3)
    env.step({"red_sat": np.array([0.0, 1.0, 0.0])})
    state = env.state()
    assert state.shape == (2, 8) and state.dtype == np.float64
    assert state in env.state_space
    sats = env.interface.get_sat_states()
    for i, agent in enumerate(AGENTS):
        np.testing.assert_array_equal(state[i, 0:3], sats[agent].r_j2000)
        np.testing.assert_array_equal(state[i, 3:6], sats[agent].v_j2000)
        assert state[i, 6] == sats[agent].dv_remain and state[i, 7] == 1.0
    assert state[0, 6] > state[1, 6]  # only red fired


# --- seeding ----------------------------------------------------------------------------------


def assert_same_rollouts(a: list[tuple], b: list[tuple]) -> None:
    assert len(a) == len(b)
    for (obs_a, *rest_a), (obs_b, *rest_b) in zip(a, b):
        for agent in AGENTS:
            np.testing.assert_array_equal(obs_a[agent], obs_b[agent])
        assert rest_a == rest_b


def test_same_seed_same_trajectory_and_different_seed_differs() -> None:
    first = rollout(PursuitEvasionEnv(), seed=123, steps=50)
    assert_same_rollouts(first, rollout(PursuitEvasionEnv(), seed=123, steps=50))
    # the same environment object, reseeded after an episode, repeats it too
    env = PursuitEvasionEnv()
    rollout(env, seed=9, steps=30)
    assert_same_rollouts(first, rollout(env, seed=123, steps=50))
    other = rollout(PursuitEvasionEnv(), seed=124, steps=50)
    assert not np.array_equal(first[0][0]["red_sat"], other[0][0]["red_sat"])


def test_unseeded_reset_continues_the_seeded_sequence() -> None:
    env_a, env_b = PursuitEvasionEnv(), PursuitEvasionEnv()
    seeded, _ = env_a.reset(seed=77)
    for _ in range(5):
        env_a.step({})  # stepping does not draw from the core's generator
    next_a, _ = env_a.reset()
    env_b.reset(seed=77)
    next_b, _ = env_b.reset()
    np.testing.assert_array_equal(next_a["red_sat"], next_b["red_sat"])
    assert not np.array_equal(next_a["red_sat"], seeded["red_sat"])
    third_a, _ = env_a.reset()
    assert not np.array_equal(third_a["red_sat"], next_a["red_sat"])


@pytest.mark.parametrize(
    ("settings", "seed", "same_as"),
    [
        pytest.param({"random_seed": 7}, None, {"seed": 7}, id="first-unseeded-reset-uses-settings-seed"),
        pytest.param(None, 2**32 - 1, {"settings": {"random_seed": -1}}, id="seed-above-int32-keeps-32-bit-pattern"),
        pytest.param({"random_seed": 7}, 5, {"seed": 5}, id="seed-wins-over-settings"),
    ],
)
def test_which_episode_a_reset_gives(settings: dict | None, seed: int | None, same_as: dict) -> None:
    obs, _ = PursuitEvasionEnv(settings=settings).reset(seed=seed)
    expected, _ = PursuitEvasionEnv(settings=same_as.get("settings")).reset(seed=same_as.get("seed"))
    for agent in AGENTS:
        np.testing.assert_array_equal(obs[agent], expected[agent])


def test_first_unseeded_reset_draws_a_seed_that_replays_the_episode() -> None:
    envs = [PursuitEvasionEnv() for _ in range(3)]
    firsts = [env.reset() for env in envs]
    seeds = [info["red_sat"]["seed"] for _, info in firsts]
    assert len(set(seeds)) == 3, "unseeded copies must play different episodes"
    assert [env.seed for env in envs] == seeds
    assert all(info["red_sat"]["episode"] == 0 for _, info in firsts)
    # Episode k of a seed: reset(seed=...) then k plain resets.
    second, info = envs[0].reset()
    assert info["blue_sat"]["episode"] == 1 and info["blue_sat"]["seed"] == seeds[0]
    replay = PursuitEvasionEnv()
    first_again, _ = replay.reset(seed=seeds[0])
    second_again, _ = replay.reset()
    np.testing.assert_array_equal(first_again["red_sat"], firsts[0][0]["red_sat"])
    np.testing.assert_array_equal(second_again["red_sat"], second["red_sat"])


@pytest.mark.parametrize(
    ("seed", "error"),
    [pytest.param(2**32, ValueError, id="too-large"), pytest.param(-(2**31) - 1, ValueError, id="too-small"), pytest.param(1.5, TypeError, id="float")],
)
def test_bad_seed(seed, error: type[Exception]) -> None:
    env = PursuitEvasionEnv()
    with pytest.raises(error):
        env.reset(seed=seed)


# --- settings overrides -----------------------------------------------------------------------


def first_step_info(env: PursuitEvasionEnv, **reset_kwargs) -> dict:
    _, infos = env.reset(**reset_kwargs)
    before = infos["red_sat"]["dv_remain"]
    _, _, _, _, infos = env.step({"red_sat": np.array([0.0, 1.0, 0.0])})
    return {"red_spent": before - infos["red_sat"]["dv_remain"], **infos["red_sat"]}


@pytest.mark.parametrize(
    ("overrides", "check"),
    [
        pytest.param({"timestep": 5.0}, lambda info: info["time"] == 5.0, id="float-key"),
        pytest.param({"timestep": "2.5"}, lambda info: info["time"] == 2.5, id="string-value"),
        pytest.param({"timestep": 4}, lambda info: info["time"] == 4.0, id="int-value-float-key"),
        pytest.param(
            {"dv_max_per_step_red": 0.02},
            lambda info: info["red_spent"] == pytest.approx(float(np.float32(0.02)), rel=1e-12),
            id="action-scale-follows-cap",
        ),
    ],
)
def test_reset_options_override_settings_and_persist(overrides: dict, check) -> None:
    env = PursuitEvasionEnv()
    assert check(first_step_info(env, options={"settings": overrides}))
    assert check(first_step_info(env))  # still in force for the next episode
    assert not check(first_step_info(PursuitEvasionEnv()))  # and not the default


def test_capture_distance_override_rebuilds_the_episode() -> None:
    env = PursuitEvasionEnv()
    _, infos = env.reset(options={"settings": {"capture_distance": 30.0}})
    assert env.interface.getFloat("capture_distance") == 30.0
    assert infos["red_sat"]["distance"] > 30.0  # red starts at least capture_distance + offset_min away


def test_int_override_equals_seed() -> None:
    by_option, _ = PursuitEvasionEnv().reset(options={"settings": {"random_seed": np.int64(31)}})
    by_seed, _ = PursuitEvasionEnv().reset(seed=31)
    np.testing.assert_array_equal(by_option["red_sat"], by_seed["red_sat"])


@pytest.mark.parametrize(
    ("overrides", "error", "message"),
    [
        pytest.param({"timestep": 0.0}, ValueError, "RYNSettings: timestep must be > 0", id="invalid-value"),
        pytest.param({"terminal_time": 5.0}, ValueError, "RYNSettings: terminal_time must be >= timestep", id="invalid-pair"),
        pytest.param({"timestep": 5.0, "no_such_key": 1.0}, ValueError, "unknown settings key 'no_such_key'", id="unknown-key"),
        pytest.param({"year": 2027.5}, TypeError, "year: expected an integer", id="float-for-int-key"),
        pytest.param({"timestep": 5.0, "terminal_time": "2h"}, ValueError, "terminal_time: expected a finite number",
                     id="text-not-a-number"),
    ],
)
def test_bad_overrides_raise_and_change_nothing(overrides: dict, error: type[Exception], message: str | None) -> None:
    env = PursuitEvasionEnv()
    env.reset(seed=8)
    env.step({})
    with pytest.raises(error, match=message):
        env.reset(seed=1, options={"settings": overrides})
    # the running episode and every setting are as before the failed reset
    assert env.interface.getFloat("timestep") == 10.0 and env.interface.getInt("random_seed") == 8
    assert env.interface.get_current_time() == 10.0
    _, _, _, _, infos = env.step({})
    assert infos["red_sat"]["time"] == 20.0


def test_invalid_constructor_settings_raise_the_core_error() -> None:
    with pytest.raises(ValueError, match="RYNSettings: capture_distance must be > 0"):
        PursuitEvasionEnv(settings={"capture_distance": -1.0})


def test_other_options_are_ignored() -> None:
    obs, _ = PursuitEvasionEnv().reset(seed=3, options={"unrelated": 1, "settings": None})
    expected, _ = PursuitEvasionEnv().reset(seed=3)
    np.testing.assert_array_equal(obs["blue_sat"], expected["blue_sat"])


# --- package ----------------------------------------------------------------------------------


def test_import_without_rl_extras() -> None:
    """``import ryn`` works without gymnasium and pettingzoo; the environments then fail on use."""
    code = (
        "import sys\n"
        "sys.modules['gymnasium'] = None\n"
        "sys.modules['pettingzoo'] = None\n"
        "import ryn\n"
        "assert ryn.RYNInterface is not None\n"
        "try:\n"
        "    ryn.PursuitEvasionEnv\n"
        "except ImportError:\n"
        "    print('ok')\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert result.stdout.strip() == "ok"
    assert {"PursuitEvasionEnv", "PursuerEnv", "RYNInterface", "RYNSettings", "SatState"} <= set(ryn.__all__)


# Columns: id, the module made unimportable, the statement that needs it.
@pytest.mark.parametrize(("blocked", "statement"), [
    pytest.param("gymnasium", "ryn.PursuerEnv", id="gymnasium-env-attribute"),
    pytest.param("pettingzoo", "ryn.PursuitEvasionEnv", id="pettingzoo-env-attribute"),
    pytest.param("gymnasium", "import ryn.vector", id="gymnasium-vector-module"),
])
def test_missing_rl_extra_says_what_to_install(blocked: str, statement: str) -> None:
    # A finder that refuses the module, as on an installation without the extra.
    code = (
        "import sys, importlib.abc\n"
        "class Block(importlib.abc.MetaPathFinder):\n"
        "    def find_spec(self, name, path=None, target=None):\n"
        f"        if name.split('.')[0] == {blocked!r}:\n"
        "            raise ModuleNotFoundError(f'No module named {name!r}', name=name)\n"
        "sys.meta_path.insert(0, Block())\n"
        "import ryn\n"
        "try:\n"
        f"    {statement}\n"
        "except ModuleNotFoundError as exc:\n"
        "    print(exc.name)\n"
        "    print(exc)\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    name, message = result.stdout.splitlines()
    assert name == blocked
    assert f"need {blocked}" in message and "ryn-orbit: pip install '.[rl]'" in message
