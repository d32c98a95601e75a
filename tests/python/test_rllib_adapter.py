"""The RLlib adapter's Ray-free parts: dict conversions, the episode cut of a fragment, the tally.

Everything here runs without Ray or PyTorch; the fragment and conversion tests drive the real C++
vector environment and compare with the same copies stepped one by one.
"""

from __future__ import annotations

import importlib.util
from pathlib import Path

import numpy as np
import pytest

from ryn.envs import AGENTS, PursuitEvasionEnv
from ryn.rllib import (
    AGENT_IDS,
    EpisodeTally,
    Fragment,
    actions_array,
    policy_mapping_fn,
    reset_dicts,
    step_dicts,
)
from ryn.vector import PursuitEvasionVectorEnv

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


@pytest.mark.skipif(importlib.util.find_spec("ray") is not None, reason="Ray is installed")
def test_ray_classes_name_the_train_extra_when_ray_is_missing() -> None:
    import ryn.rllib

    with pytest.raises(ModuleNotFoundError, match=r"ryn\[train\]"):
        ryn.rllib.RynEnvRunner  # noqa: B018


def test_every_exported_name_exists() -> None:
    """``from ryn.rllib import *`` works: each name of ``__all__`` resolves (the Ray classes only with Ray)."""
    import ryn.rllib

    ray_classes = {"RynEnvRunner", "RynVectorMultiAgentEnv"}
    missing = [name for name in ryn.rllib.__all__ if name not in ray_classes and not hasattr(ryn.rllib, name)]
    assert missing == []
    if importlib.util.find_spec("ray") is not None:
        assert all(hasattr(ryn.rllib, name) for name in ray_classes)
