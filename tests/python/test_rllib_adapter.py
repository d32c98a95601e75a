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
    OPPONENTS,
    EpisodeTally,
    Fragment,
    Segment,
    SideVectorEnv,
    actions_array,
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


@pytest.mark.parametrize("side", ["both", "red", "blue"])
def test_rllib_vector_env_hands_out_the_learning_agents_dicts(side: str) -> None:
    pytest.importorskip("ray.rllib")
    import ryn.rllib

    env = ryn.rllib.RynVectorMultiAgentEnv(3, side=side, settings=SHORT)
    ref = SideVectorEnv(3, "next_step", **env_config(side=side, settings=SHORT))
    agents = env.agents_learning
    assert set(env.single_observation_spaces) == set(agents)
    obs, _ = env.reset(seed=[5, 6, 7])
    obs_ref, _ = ref.reset(seed=5)
    for i in range(3):
        assert set(obs[i]) == set(agents)
        for k, agent in enumerate(agents):
            np.testing.assert_array_equal(obs[i][agent], obs_ref[i, k])
    actions = [{agent: np.full(3, 0.5, np.float32) for agent in agents}] * 3
    obs, rewards, *_ = env.step(actions)
    obs_ref, rewards_ref, *_ = ref.step(np.full((3, len(agents), 3), 0.5, np.float32))
    assert [set(r) for r in rewards] == [set(agents)] * 3
    np.testing.assert_array_equal([[r[a] for a in agents] for r in rewards], rewards_ref)
    np.testing.assert_array_equal([[o[a] for a in agents] for o in obs], obs_ref)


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


def test_bulk_episodes_equal_the_ones_rllib_builds_from_per_step_dicts() -> None:
    """The array-built episode chunk reads back exactly as RLlib's own construction from dicts."""
    pytest.importorskip("ray.rllib")
    import ryn.rllib
    from ray.rllib.env.multi_agent_episode import MultiAgentEpisode
    from ray.rllib.utils.metrics import WEIGHTS_SEQ_NO

    from ryn.envs import _action_space, _agent_observation_space
    import gymnasium as gym

    rng = np.random.default_rng(3)
    for agents in (AGENT_IDS, AGENT_IDS[1:]):
        obs_space = gym.spaces.Dict({a: _agent_observation_space("scaled") for a in agents})
        act_space = gym.spaces.Dict({a: _action_space() for a in agents})
        for length, t0, terminated, truncated in ((5, 0, True, False), (4, 7, False, False), (1, 3, False, True)):
            a = len(agents)
            seg = Segment(
                0, rng.uniform(0, 1, (length + 1, a, 13)).astype(np.float32), rng.uniform(-1, 1, (length, a, 3)).astype(np.float32),
                rng.normal(size=(length, a)), {"action_logp": rng.normal(size=(length, a)).astype(np.float32)},
                terminated, truncated, t0 == 0,
            )
            fast = ryn.rllib.bulk_episode(seg, agents, "ep", t0, 4, obs_space, act_space)
            seq = {WEIGHTS_SEQ_NO: 4}
            slow = MultiAgentEpisode(
                id_="ep",
                observations=[dict(zip(agents, o)) for o in seg.obs],
                actions=[dict(zip(agents, x)) for x in seg.actions],
                rewards=[dict(zip(agents, r)) for r in seg.rewards.tolist()],
                extra_model_outputs=[{ag: {"action_logp": lp[k], **seq} for k, ag in enumerate(agents)} for lp in seg.extras["action_logp"]],
                terminateds={**dict.fromkeys(agents, terminated), "__all__": terminated},
                truncateds={**dict.fromkeys(agents, truncated), "__all__": truncated},
                observation_space=obs_space, action_space=act_space, env_t_started=t0,
                agent_t_started=dict.fromkeys(agents, t0), len_lookback_buffer=0,
                agent_module_ids={ag: policy_mapping_fn(ag) for ag in agents},
            ).to_numpy()
            fast.validate()
            assert (fast.env_t_started, fast.env_t, len(fast), fast.is_terminated, fast.is_truncated) == (
                slow.env_t_started, slow.env_t, len(slow), slow.is_terminated, slow.is_truncated)
            assert dict(fast.agent_t_started) == dict(slow.agent_t_started)
            assert fast.get_return() == pytest.approx(slow.get_return(), rel=1e-15)
            for ag in agents:
                f, w = fast.agent_episodes[ag], slow.agent_episodes[ag]
                assert (f.t_started, f.t, f.module_id, f.is_numpy, len(f), f.is_terminated, f.is_truncated) == (
                    w.t_started, w.t, w.module_id, w.is_numpy, len(w), w.is_terminated, w.is_truncated)
                assert f.get_infos() == w.get_infos() and set(f.extra_model_outputs) == set(w.extra_model_outputs)
                assert list(fast.env_t_to_agent_t[ag].data) == list(slow.env_t_to_agent_t[ag].data)
                assert fast.env_t_to_agent_t[ag].lookback == slow.env_t_to_agent_t[ag].lookback
                for getter in ("get_observations", "get_actions", "get_rewards"):
                    got, want = getattr(f, getter)(), getattr(w, getter)()
                    assert got.dtype == want.dtype
                    np.testing.assert_array_equal(got, want)
                for key in ("action_logp", WEIGHTS_SEQ_NO):
                    np.testing.assert_array_equal(f.get_extra_model_outputs(key), w.get_extra_model_outputs(key))


@pytest.mark.skipif(importlib.util.find_spec("ray") is not None, reason="Ray is installed")
def test_ray_classes_name_the_train_extra_when_ray_is_missing() -> None:
    import ryn.rllib

    with pytest.raises(ModuleNotFoundError, match=r"ryn\[train\]"):
        ryn.rllib.RynEnvRunner  # noqa: B018


def test_every_exported_name_exists() -> None:
    """``from ryn.rllib import *`` works: each name of ``__all__`` resolves (the Ray classes only with Ray)."""
    import ryn.rllib

    ray_classes = {"RynEnvRunner", "RynVectorMultiAgentEnv", "RynPPOLearnerConnector", "bulk_episode"}
    missing = [name for name in ryn.rllib.__all__ if name not in ray_classes and not hasattr(ryn.rllib, name)]
    assert missing == []
    if importlib.util.find_spec("ray") is not None:
        assert all(hasattr(ryn.rllib, name) for name in ray_classes)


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


def test_the_learner_connector_gives_rllibs_default_batch() -> None:
    """One PPO learner pipeline piece in place of RLlib's default ones: the same rows, advantages and
    value targets for the same episodes and module."""
    pytest.importorskip("ray.rllib")
    import copy

    import torch
    from ray.rllib.algorithms.ppo import PPOConfig
    from ray.rllib.core.rl_module.default_model_config import DefaultModelConfig

    import ryn.rllib

    config = (PPOConfig().environment(env="ryn_selfplay", env_config=env_config(settings=SHORT))
              .env_runners(env_runner_cls=ryn.rllib.RynEnvRunner, num_env_runners=0, num_envs_per_env_runner=4,
                           rollout_fragment_length=16)
              .multi_agent(policies={"blue", "red"}, policy_mapping_fn=policy_mapping_fn)
              .rl_module(model_config=DefaultModelConfig(fcnet_hiddens=[8], fcnet_activation="tanh"))
              .training(train_batch_size_per_learner=64, minibatch_size=32, num_epochs=1, gamma=0.9, lambda_=0.8)
              .debugging(seed=1_000_000))
    algo = config.build_algo()
    try:
        runner = algo.env_runner_group.local_env_runner
        episodes = runner.sample(num_timesteps=64, random_actions=False)
        learner = algo.learner_group._learner
        default = learner._learner_connector(rl_module=learner.module, batch={}, episodes=copy.deepcopy(episodes),
                                             shared_data={}, metrics=learner.metrics)
        ours = ryn.rllib.RynPPOLearnerConnector(gamma=0.9, lambda_=0.8)(
            rl_module=learner.module, batch={}, episodes=episodes)
    finally:
        algo.stop()
    assert set(ours) == set(default) == {"blue", "red"}
    for mid in ours:
        # RLlib's pipeline also carries the infos and the weights' sequence numbers, which PPO's loss does not read.
        assert set(default[mid]) - set(ours[mid]) <= {"infos", "weights_seq_no"}
        assert set(ours[mid]) <= set(default[mid])
        for key, value in ours[mid].items():
            expected = default[mid][key]
            assert value.dtype == expected.dtype, (mid, key)
            np.testing.assert_allclose(torch.as_tensor(value).double().numpy(),
                                       torch.as_tensor(expected).double().numpy(), rtol=1e-5, atol=1e-6,
                                       err_msg=f"{mid} {key}")
