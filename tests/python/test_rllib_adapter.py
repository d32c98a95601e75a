"""The RLlib adapter's Ray-free parts: dict conversions, the episode cut of a fragment, the tally,
PPO's learner rows, and how the Ray names load (the Ray release check, the error without Ray).

Everything here runs without Ray or PyTorch; the fragment and conversion tests drive the real C++
vector environment and compare with the same copies stepped one by one. The Ray side is tested by
test_rllib_ray.py.
"""

from __future__ import annotations

import subprocess
import sys
import types

import numpy as np
import pytest

from ryn.envs import AGENTS, PursuitEvasionEnv
from ryn.rllib import (
    AGENT_IDS,
    OPPONENTS,
    RAY_VERSIONS,
    EpisodeTally,
    Fragment,
    Segment,
    SideVectorEnv,
    actions_array,
    check_ray_version,
    env_config,
    learner_rows,
    policy_mapping_fn,
    reset_dicts,
    step_dicts,
)
from ryn.vector import EvaderVectorEnv, PursuerVectorEnv, PursuitEvasionVectorEnv

SHORT = {"terminal_time": 100.0}  # 10 steps per game, so fragments hold several games per copy


def test_agents_map_to_their_sides_and_unknown_ids_are_refused() -> None:
    assert AGENT_IDS == AGENTS
    assert [policy_mapping_fn(a) for a in AGENT_IDS] == ["blue", "red"]
    with pytest.raises(ValueError, match="unknown agent"):
        policy_mapping_fn("blue_0")


def test_step_dicts_match_the_arrays_and_mark_only_ending_copies() -> None:
    env = PursuitEvasionVectorEnv(3, settings=SHORT, observation="scaled", blue_reward="evader", scenario="balanced")
    obs0, _ = env.reset(seed=5)
    obs_list, infos = reset_dicts(obs0)
    assert [sorted(d) for d in obs_list] == [sorted(AGENT_IDS)] * 3 and infos == [{}] * 3
    np.testing.assert_array_equal(obs_list[2]["red_sat"], obs0[2, 1])
    for _ in range(10):  # the 10th step ends every copy by the time limit (if nothing ended it before)
        result = env.step(np.zeros((3, 2, 3), dtype=np.float32))
    obs, rewards, term, trunc, info = result
    o, r, t, u, i = step_dicts(obs, rewards, term, trunc, info)
    for c in range(3):
        assert r[c] == {"blue_sat": rewards[c, 0], "red_sat": rewards[c, 1]}
        assert t[c] == {"blue_sat": bool(term[c]), "red_sat": bool(term[c]), "__all__": bool(term[c])}
        assert u[c]["__all__"] == bool(trunc[c])
        np.testing.assert_array_equal(o[c]["blue_sat"], obs[c, 0])
    ended = np.logical_or(term, trunc)
    assert ended.all()
    assert all(i[c]["red_sat"]["end_reason"] == info["end_reason"][c] for c in range(3))
    assert all(isinstance(i[c]["blue_sat"]["captured"], bool) for c in range(3))
    # A step in which nothing ends carries no infos.
    o, r, t, u, i = step_dicts(*env.step(np.zeros((3, 2, 3), dtype=np.float32)))
    assert i == [{}] * 3 and not any(d["__all__"] for d in t)


@pytest.mark.parametrize(
    ("actions", "expected_rows"),
    [
        pytest.param([{"blue_sat": [1, 0, 0], "red_sat": [0, 1, 0]}, {}], {(0, 0): [1, 0, 0], (0, 1): [0, 1, 0]}, id="restarted-copy-gets-zeros"),
        pytest.param([{"red_sat": [0.5, 0.5, -1]}, {"blue_sat": [0, 0, 1]}], {(0, 1): [0.5, 0.5, -1], (1, 0): [0, 0, 1]}, id="one-agent-per-copy"),
    ],
)
def test_actions_array_places_each_agent_in_its_row(actions: list[dict], expected_rows: dict) -> None:
    out = actions_array(actions, 2)
    assert out.shape == (2, 2, 3) and out.dtype == np.float32
    expected = np.zeros((2, 2, 3), dtype=np.float32)
    for (copy, row), value in expected_rows.items():
        expected[copy, row] = value
    np.testing.assert_array_equal(out, expected)


@pytest.mark.parametrize(
    ("actions", "match"),
    [
        pytest.param([{}], "2 copies", id="wrong-count"),
        pytest.param([{"green_sat": [0, 0, 0]}, {}], "unknown agent", id="unknown-agent"),
    ],
)
def test_actions_array_refuses_bad_input(actions: list[dict], match: str) -> None:
    with pytest.raises(ValueError, match=match):
        actions_array(actions, 2)


def _single_episodes(seed: int, actions: np.ndarray) -> list[list[tuple[np.ndarray, np.ndarray, bool]]]:
    """One copy played by PursuitEvasionEnv: its episodes as (obs before, reward, done) per step."""
    env = PursuitEvasionEnv(settings=SHORT, observation="scaled", blue_reward="evader", scenario="balanced")
    obs, _ = env.reset(seed=seed)
    episodes: list[list[tuple[np.ndarray, np.ndarray, bool]]] = [[]]
    for a in actions:
        before = np.stack([obs[n] for n in AGENTS])
        obs, rew, term, trunc, _ = env.step({n: a[k] for k, n in enumerate(AGENTS)})
        done = term[AGENTS[0]] or trunc[AGENTS[0]]
        after = np.stack([obs[n] for n in AGENTS])
        episodes[-1].append((before, np.array([rew[n] for n in AGENTS]), done, after))
        if done:
            obs, _ = env.reset()
            episodes.append([])
    return [e for e in episodes if e]


@pytest.mark.parametrize("steps_per_fragment", [pytest.param(7, id="fragments-cut-games"), pytest.param(10, id="fragment-is-a-game")])
def test_fragments_cut_into_the_episodes_a_single_env_plays(steps_per_fragment: int) -> None:
    num_envs, seed, total = 3, 40, 28
    rng = np.random.default_rng(1)
    actions = rng.uniform(-1, 1, (total, num_envs, 2, 3)).astype(np.float32)
    env = PursuitEvasionVectorEnv(
        num_envs, settings=SHORT, observation="scaled", blue_reward="evader", scenario="balanced", autoreset_mode="same_step"
    )
    obs, _ = env.reset(seed=seed)
    fresh = np.ones(num_envs, dtype=bool)
    segments = []
    for start in range(0, total, steps_per_fragment):
        fragment = Fragment(obs, fresh)
        for t in range(start, min(total, start + steps_per_fragment)):
            new_obs, rewards, term, trunc, info = env.step(actions[t])
            ended = np.logical_or(term, trunc)
            fragment.add(actions[t], rewards, term, trunc, new_obs, info["final_obs"] if ended.any() else None,
                         {"logp": np.full((num_envs, 2), float(t))})
        segments += fragment.segments()
        obs, fresh = fragment.last_obs, fragment.last_fresh
    for copy in range(num_envs):
        expected = _single_episodes(seed + copy, actions[:, copy])
        mine = [s for s in segments if s.copy == copy]
        # Glue continued segments back into episodes.
        glued: list[list] = []
        for s in mine:
            rows = [(s.obs[k], s.rewards[k], s.done and k == len(s.rewards) - 1, s.obs[k + 1], s.extras["logp"][k, 0])
                    for k in range(len(s.rewards))]
            if s.first:
                glued.append(rows)
            else:
                glued[-1] += rows
        assert [len(g) for g in glued] == [len(e) for e in expected]
        t = 0
        for got, want in zip(glued, expected):
            for (o, r, d, after, logp), (o2, r2, d2, after2) in zip(got, want):
                np.testing.assert_array_equal(o, o2)
                np.testing.assert_array_equal(after, after2)  # the ending observation, not the next game's first
                np.testing.assert_allclose(r, r2, rtol=0, atol=1e-12)
                assert d == d2 and logp == t
                t += 1
    # A game that ends is one whole segment or ends its last segment; only done segments are flagged.
    assert all(s.terminated + s.truncated <= 1 for s in segments)


def test_fragment_needs_final_obs_when_a_copy_ends() -> None:
    fragment = Fragment(np.zeros((1, 2, 13)), np.ones(1, dtype=bool))
    with pytest.raises(ValueError, match="final_obs"):
        fragment.add(np.zeros((1, 2, 3)), np.zeros((1, 2)), np.array([True]), np.array([False]), np.zeros((1, 2, 13)), None)


def test_tally_hands_out_finished_episodes_across_fragments() -> None:
    tally = EpisodeTally(2)
    assert tally.add(np.array([[1.0, -1.0], [2.0, -2.0]]), np.array([False, False])) == []
    assert tally.add(np.array([[1.0, -1.0], [2.0, -2.0]]), np.array([False, True])) == [(2, 4.0, -4.0)]
    assert tally.add(np.array([[1.0, -1.0], [5.0, 0.0]]), np.array([True, True])) == [(3, 3.0, -3.0), (1, 5.0, 0.0)]
    alone = EpisodeTally(2, agents=1)  # one side learning: one return per copy
    assert alone.add(np.array([[1.0], [2.0]]), np.array([False, True])) == [(1, 2.0)]
    assert alone.add(np.array([[1.0], [2.0]]), np.array([True, False])) == [(2, 2.0)]


# columns: side, the agents that learn, the vector env the side's copies are, its opponent argument
SIDES = [
    pytest.param("red", ("red_sat",), PursuerVectorEnv, "evader", id="red-learns"),
    pytest.param("blue", ("blue_sat",), EvaderVectorEnv, "pursuer", id="blue-learns"),
]


@pytest.mark.parametrize(("side", "agents", "vector_cls", "opponent_arg"), SIDES)
def test_one_side_copies_are_the_side_vector_env_with_an_agents_axis(side, agents, vector_cls, opponent_arg) -> None:
    cfg = env_config(side=side, settings=SHORT)
    assert cfg["opponent"] == OPPONENTS[side]
    env = SideVectorEnv(3, "same_step", **cfg)
    assert env.agents == agents
    ref = vector_cls(3, **{opponent_arg: OPPONENTS[side]}, settings=SHORT, observation="scaled", scenario="balanced",
                     autoreset_mode="same_step", num_threads=1)
    obs, _ = env.reset(seed=9)
    obs_ref, _ = ref.reset(seed=9)
    np.testing.assert_array_equal(obs, obs_ref[:, None])
    rng = np.random.default_rng(2)
    ended_once = False
    for _ in range(12):  # games of 10 steps: one ends on the way
        act = rng.uniform(-1, 1, (3, 1, 3)).astype(np.float32)
        got, want = env.step(act), ref.step(act[:, 0])
        np.testing.assert_array_equal(got[0], want[0][:, None])
        np.testing.assert_array_equal(got[1], want[1][:, None])
        np.testing.assert_array_equal(got[2], want[2])
        if "final_obs" in got[4]:
            ended_once = True
            np.testing.assert_array_equal(got[4]["final_obs"], want[4]["final_obs"][:, None])
    assert ended_once
    # The per-copy dicts name only the learning agent.
    obs_list, rew_list, term_list, _, _ = step_dicts(*env.step(np.zeros((3, 1, 3), np.float32)), agents)
    assert set(obs_list[0]) == set(rew_list[0]) == set(agents) and set(term_list[0]) == {*agents, "__all__"}
    assert actions_array([{agents[0]: np.ones(3)}] * 3, 3, agents).shape == (3, 1, 3)


# columns: env_config keywords, the message naming the fault
BAD_CONFIGS = [
    pytest.param({"side": "green"}, "unknown side", id="unknown-side"),
    pytest.param({"side": "both", "opponent": "hill"}, "only for side", id="opponent-in-self-play"),
    pytest.param({"side": "red", "opponent": "hill"}, "unknown opponent 'hill' of side 'red'", id="pursuer-as-evader"),
    pytest.param({"side": "blue", "opponent": "cw"}, "unknown opponent 'cw' of side 'blue'", id="evader-as-pursuer"),
]


@pytest.mark.parametrize(("kwargs", "match"), BAD_CONFIGS)
def test_env_config_refuses_sides_and_opponents_that_do_not_exist(kwargs: dict, match: str) -> None:
    with pytest.raises(ValueError, match=match):
        env_config(**kwargs)
    with pytest.raises(ValueError, match=match):
        SideVectorEnv(2, "same_step", **kwargs)


# columns: what ``import ray`` finds (None: no Ray), the error's type and message
RAY_IMPORTS = [
    pytest.param(None, ModuleNotFoundError, r"ryn-orbit \(pip install '\.\[rllib\]' in its source tree\) \(ray is missing\)", id="ray-missing"),
    pytest.param("2.40.0", ImportError, r"support Ray >=2\.61,<2\.62.*found Ray 2\.40\.0", id="older-ray"),
    pytest.param("3.0.0", ImportError, r"pip install 'ray\[rllib\]>=2\.61,<2\.62'", id="newer-ray"),
]


@pytest.mark.parametrize(("version", "error", "match"), RAY_IMPORTS)
def test_ray_names_say_what_to_install_when_ray_is_missing_or_unsupported(
    monkeypatch: pytest.MonkeyPatch, version: str | None, error: type[Exception], match: str
) -> None:
    """The Ray names load on first access, after the Ray release is checked (a stand-in ``ray`` here)."""
    import ryn.rllib

    fake = None
    if version is not None:
        fake = types.ModuleType("ray")
        fake.__version__ = version  # type: ignore[attr-defined]
    monkeypatch.setitem(sys.modules, "ray", fake)
    with pytest.raises(error, match=match):
        ryn.rllib.RynEnvRunner  # noqa: B018
    with pytest.raises(AttributeError, match="no attribute 'RynEnvRunnr'"):
        ryn.rllib.RynEnvRunnr  # noqa: B018


# columns: a Ray version string, whether the runner supports it
RAY_VERSION_CASES = [
    pytest.param("2.61.0", True, id="tested-release"),
    pytest.param("2.61.4", True, id="later-patch"),
    pytest.param("2.60.1", False, id="previous-minor"),
    pytest.param("2.62.0", False, id="next-minor"),
    pytest.param("2.7.0", False, id="minor-compared-as-number"),
    pytest.param("3.61.0", False, id="next-major"),
    pytest.param("3.0.0.dev0", False, id="nightly"),
    pytest.param("unknown", False, id="unparsable"),
]


@pytest.mark.parametrize(("version", "supported"), RAY_VERSION_CASES)
def test_ray_version_check_accepts_only_the_tested_range(version: str, supported: bool) -> None:
    # The range the Ray tests (test_rllib_ray.py) ran on; widen it only after they pass on the new release.
    assert RAY_VERSIONS == ((2, 61), (2, 61))
    if supported:
        check_ray_version(version)
    else:
        with pytest.raises(ImportError, match=r">=2\.61,<2\.62"):
            check_ray_version(version)


def test_the_adapter_imports_without_ray_or_torch() -> None:
    code = (
        "import sys\n"
        "sys.modules['ray'] = sys.modules['torch'] = None\n"
        "import ryn.rllib\n"
        "assert 'ryn.rllib.runner' not in sys.modules\n"
        "print(ryn.rllib.env_config(side='red')['opponent'])\n"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=False)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == OPPONENTS["red"]


def test_every_exported_name_exists() -> None:
    """``from ryn.rllib import *`` works: each name of ``__all__`` resolves (the Ray ones only with Ray)."""
    import ryn.rllib

    missing = [name for name in ryn.rllib.__all__ if name not in ryn.rllib.RAY_NAMES and not hasattr(ryn.rllib, name)]
    assert missing == []
    assert ryn.rllib.RAY_NAMES <= set(ryn.rllib.__all__) <= set(dir(ryn.rllib))


def _chunk(t: int, terminated: bool, truncated: bool, base: float) -> dict:
    return {"obs": base + np.arange(t + 1, dtype=np.float32)[:, None] * np.ones(2, np.float32),
            "actions": base + 0.5 + np.arange(t, dtype=np.float32)[:, None] * np.ones(3, np.float32),
            "rewards": base + np.arange(t, dtype=np.float64) / 10, "terminated": terminated, "truncated": truncated,
            "extras": {"action_logp": -base - np.arange(t, dtype=np.float32)}}


def test_learner_rows_add_one_bootstrap_row_per_chunk_and_flag_each_chunks_end() -> None:
    """Chunks: terminated (2 steps), cut mid-game (3 steps), empty (skipped), truncated by the time limit (1)."""
    rows = learner_rows([_chunk(2, True, False, 0.0), _chunk(3, False, False, 10.0), _chunk(0, False, False, 50.0),
                         _chunk(1, False, True, 20.0)])
    np.testing.assert_array_equal(rows["obs"][:, 0], [0, 1, 2, 10, 11, 12, 13, 20, 21])
    np.testing.assert_array_equal(rows["actions"][:, 0], [0.5, 1.5, 1.5, 10.5, 11.5, 12.5, 12.5, 20.5, 20.5])
    np.testing.assert_array_equal(rows["action_logp"], [0, -1, -1, -10, -11, -12, -12, -20, -20])
    np.testing.assert_allclose(rows["rewards"], [0, 0.1, 0, 10, 10.1, 10.2, 0, 20, 0])
    np.testing.assert_array_equal(rows["loss_mask"], [1, 1, 0, 1, 1, 1, 0, 1, 0])
    np.testing.assert_array_equal(rows["terminateds"], [0, 1, 0, 0, 0, 0, 0, 0, 0])
    np.testing.assert_array_equal(rows["truncateds"], [0, 0, 0, 0, 0, 1, 0, 1, 0])
    with pytest.raises(ValueError, match="no episode chunk"):
        learner_rows([_chunk(0, False, False, 0.0)])
    short = _chunk(2, False, False, 0.0)
    short["obs"] = short["obs"][:2]
    with pytest.raises(ValueError, match="one more observation than steps"):
        learner_rows([short])
