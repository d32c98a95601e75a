"""RLlib on ryn's env runner: sampling through RynEnvRunner checked against the C++ environment, the
one-piece learner connector against RLlib's default pipeline, and PPO iterations of the example's config.

Needs Ray RLlib and PyTorch: skipped without them, unless RYN_EXPECT_TRAINING says they are
installed (``make py-test``), and never run in the sanitizer build's run (RYN_EXPECT_SANITIZED),
where the adapter's numpy parts are tested by test_rllib_adapter.py.
"""

from __future__ import annotations

import copy
import importlib.util
import os
from collections import Counter
from collections.abc import Iterator
from pathlib import Path
from types import ModuleType
from typing import Any

import numpy as np
import pytest

if os.environ.get("RYN_EXPECT_SANITIZED"):
    pytest.skip("Ray and PyTorch are not part of the sanitizer run", allow_module_level=True)
if not os.environ.get("RYN_EXPECT_TRAINING"):
    pytest.importorskip("ray.rllib", reason="needs Ray RLlib: pip install '.[rllib]'")
    pytest.importorskip("torch", reason="needs PyTorch: pip install '.[rllib]'")

import ray  # noqa: E402
import torch  # noqa: E402
from ray.rllib.algorithms.ppo import PPOConfig  # noqa: E402
from ray.rllib.connectors.connector_v2 import ConnectorV2  # noqa: E402
from ray.rllib.core.rl_module.default_model_config import DefaultModelConfig  # noqa: E402
from ray.rllib.env.multi_agent_episode import MultiAgentEpisode  # noqa: E402
from ray.rllib.utils.metrics import WEIGHTS_SEQ_NO  # noqa: E402
from ray.rllib.utils.metrics.metrics_logger import MetricsLogger  # noqa: E402

from ryn.rllib import (  # noqa: E402
    AGENT_IDS,
    MODULE_OF_AGENT,
    RynEnvRunner,
    RynPPOLearnerConnector,
    RynVectorMultiAgentEnv,
    Segment,
    SideVectorEnv,
    agents_of_side,
    bulk_episode,
    env_config,
    policy_mapping_fn,
)

pytestmark = pytest.mark.training

ROOT = Path(__file__).resolve().parents[2]
SHORT = {"terminal_time": 100.0}  # 10 steps per game, so a few dozen steps hold several games per copy
SEED = 1_000_000


@pytest.fixture(scope="module")
def ray_session() -> Iterator[None]:
    """One local Ray instance for the tests that build algorithms (its workers start where the tests
    run, with their environment, so they import the same ryn)."""
    ray.init(address="local", num_cpus=2, include_dashboard=False, log_to_driver=False)
    yield
    ray.shutdown()


def _config(side: str = "both", num_envs: int = 3, **env: Any) -> PPOConfig:
    return (PPOConfig().environment(env="ryn_selfplay", env_config=env_config(side=side, settings=SHORT, **env))
            .env_runners(env_runner_cls=RynEnvRunner, num_env_runners=0, num_envs_per_env_runner=num_envs,
                         rollout_fragment_length=16)
            .multi_agent(policies={MODULE_OF_AGENT[a] for a in agents_of_side(side)},
                         policy_mapping_fn=policy_mapping_fn)
            .rl_module(model_config=DefaultModelConfig(fcnet_hiddens=[8], fcnet_activation="tanh"))
            .debugging(seed=SEED))


@pytest.mark.parametrize("side", ["both", "red", "blue"])
def test_rllib_vector_env_hands_out_the_learning_agents_dicts(side: str) -> None:
    env = RynVectorMultiAgentEnv(3, side=side, settings=SHORT)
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


def test_bulk_episodes_equal_the_ones_rllib_builds_from_per_step_dicts() -> None:
    """The array-built episode chunk reads back exactly as RLlib's own construction from dicts."""
    rng = np.random.default_rng(3)
    for agents in (AGENT_IDS, AGENT_IDS[1:]):
        spaces = RynVectorMultiAgentEnv(1, side="both" if len(agents) == 2 else "red")
        obs_space, act_space = spaces.single_observation_space, spaces.single_action_space
        for length, t0, terminated, truncated in ((5, 0, True, False), (4, 7, False, False), (1, 3, False, True)):
            a = len(agents)
            seg = Segment(
                0, rng.uniform(0, 1, (length + 1, a, 13)).astype(np.float32), rng.uniform(-1, 1, (length, a, 3)).astype(np.float32),
                rng.normal(size=(length, a)), {"action_logp": rng.normal(size=(length, a)).astype(np.float32)},
                terminated, truncated, t0 == 0,
            )
            fast = bulk_episode(seg, agents, "ep", t0, 4, obs_space, act_space)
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


def _glue(chunks: list[MultiAgentEpisode], agents: tuple[str, ...]) -> dict[str, dict[str, Any]]:
    """The chunks of consecutive samples joined into episodes by id; each chunk must go on where
    the previous one of its episode stopped."""
    episodes: dict[str, dict[str, Any]] = {}
    for chunk in chunks:
        sa = [chunk.agent_episodes[a] for a in agents]
        obs = np.stack([e.get_observations() for e in sa], axis=1)
        actions = np.stack([e.get_actions() for e in sa], axis=1)
        rewards = np.stack([e.get_rewards() for e in sa], axis=1)
        flags = {"done": chunk.is_done, "terminated": chunk.is_terminated, "t": chunk.env_t}
        if chunk.id_ not in episodes:
            assert chunk.env_t_started == 0, "a chunk continues an episode that was never handed out"
            episodes[chunk.id_] = {"obs": obs, "actions": actions, "rewards": rewards, **flags}
            continue
        ep = episodes[chunk.id_]
        assert not ep["done"] and chunk.env_t_started == ep["t"]
        np.testing.assert_array_equal(obs[0], ep["obs"][-1])
        ep.update(obs=np.concatenate([ep["obs"], obs[1:]]), actions=np.concatenate([ep["actions"], actions]),
                  rewards=np.concatenate([ep["rewards"], rewards]), **flags)
    return episodes


def _replay(episodes: dict[str, dict[str, Any]], env: SideVectorEnv, seed: int, steps: int) -> Counter[str]:
    """Plays the episodes' actions on ``env``'s copies (seeded as the runner's) and checks every
    observation, reward and end against them; returns how the games ended."""
    obs, _ = env.reset(seed=seed)
    starts = {ep["obs"][0].tobytes(): eid for eid, ep in episodes.items()}
    at: list[tuple[str | None, int]] = [(starts.pop(o.tobytes()), 0) for o in obs]
    ends: Counter[str] = Counter()
    for _ in range(steps):
        assert all(eid is not None for eid, _ in at), "a copy plays on, but no episode holds its steps"
        actions = np.stack([episodes[eid]["actions"][p] for eid, p in at])
        obs, rewards, term, trunc, info = env.step(np.clip(actions, -1.0, 1.0))
        for i, (eid, p) in enumerate(at):
            ep = episodes[eid]
            np.testing.assert_array_equal(rewards[i], ep["rewards"][p])
            if term[i] or trunc[i]:
                np.testing.assert_array_equal(info["final_obs"][i], ep["obs"][p + 1])
                assert ep["done"] and len(ep["actions"]) == p + 1 and ep["terminated"] == bool(term[i])
                ends[info["final_info"]["end_reason"][i]] += 1
                at[i] = (starts.pop(obs[i].tobytes(), None), 0)  # none when the game ended at the last step
            else:
                np.testing.assert_array_equal(obs[i], ep["obs"][p + 1])
                at[i] = (eid, p + 1)
    # Every step handed out was replayed: each copy stands at the end of its ongoing episode.
    assert all(eid is None or (len(episodes[eid]["actions"]) == p and not episodes[eid]["done"]) for eid, p in at)
    assert not starts, "episodes that no copy played"
    return ends


def _check_model_outputs(runner: RynEnvRunner, chunks: list[MultiAgentEpisode], explore: bool) -> None:
    """Each agent's recorded actions, log-probabilities and distribution inputs are those its own module gives."""
    for chunk in chunks:
        for agent, sa in chunk.agent_episodes.items():
            module = runner.module[MODULE_OF_AGENT[agent]]
            obs = torch.from_numpy(sa.get_observations()[:-1])
            with torch.no_grad():
                inputs = module.forward_inference({"obs": obs})["action_dist_inputs"]
            np.testing.assert_allclose(sa.get_extra_model_outputs("action_dist_inputs"), inputs.numpy(), rtol=1e-6, atol=1e-6)
            actions = torch.from_numpy(sa.get_actions())
            if explore:
                logp = module.get_exploration_action_dist_cls().from_logits(inputs).logp(actions).numpy()
                np.testing.assert_allclose(sa.get_extra_model_outputs("action_logp"), logp, rtol=1e-5, atol=1e-5)
            else:  # the distribution's mean
                np.testing.assert_allclose(actions.numpy(), inputs[:, :3].numpy(), rtol=1e-6, atol=1e-6)


# columns: the side that learns, explore (else the modules' deterministic actions), RLlib's
# count_steps_by and the timesteps asked per sample (13 steps of each of the 3 copies)
SAMPLING = [
    pytest.param("both", True, "agent_steps", 78, id="self-play-by-agent-steps"),
    pytest.param("red", True, "env_steps", 39, id="red-learns"),
    pytest.param("blue", False, "env_steps", 39, id="blue-learns-deterministic"),
]


@pytest.mark.parametrize(("side", "explore", "count_steps_by", "per_sample"), SAMPLING)
def test_sampled_chunks_replay_on_the_env_and_the_metrics_count_them(
    side: str, explore: bool, count_steps_by: str, per_sample: int
) -> None:
    """Two samples of 13 steps per copy (games of 10): chunks cut mid-game and continued, several games per copy."""
    runner = RynEnvRunner(config=_config(side).multi_agent(count_steps_by=count_steps_by))
    try:
        assert runner.samples_in_bulk()  # RLlib's default pipelines, modules without memory
        chunks = [c for _ in range(2) for c in runner.sample(num_timesteps=per_sample, explore=explore)]
        metrics = MetricsLogger.peek_results(runner.get_metrics())
        _check_model_outputs(runner, chunks, explore)
    finally:
        runner.stop()
    agents = agents_of_side(side)
    episodes = _glue(chunks, agents)
    ends = _replay(episodes, SideVectorEnv(3, "same_step", **env_config(side=side, settings=SHORT)), SEED, 26)
    done = [ep for ep in episodes.values() if ep["done"]]
    assert len(done) >= 6 and metrics["num_episodes"] == len(done) and metrics["end_reason"] == dict(ends)
    assert metrics["num_env_steps_sampled"] == 78
    assert metrics["episode_len_mean"] == pytest.approx(np.mean([len(ep["actions"]) for ep in done]))
    assert metrics["episode_return_mean"] == pytest.approx(np.mean([ep["rewards"].sum() for ep in done]))
    for k, agent in enumerate(agents):
        want = np.mean([ep["rewards"][:, k].sum() for ep in done])
        assert metrics["module_episode_returns_mean"][MODULE_OF_AGENT[agent]] == pytest.approx(want)


def test_a_forced_reset_starts_new_games_not_the_seeded_ones_again() -> None:
    runner = RynEnvRunner(config=_config())
    try:
        first = runner.sample(num_timesteps=15, explore=True)
        again = runner.sample(num_timesteps=15, explore=True, force_reset=True)
    finally:
        runner.stop()
    seeded, _ = SideVectorEnv(3, "same_step", **env_config(settings=SHORT)).reset(seed=SEED)
    start = {c.agent_episodes["blue_sat"].get_observations(0).tobytes() for c in first}
    assert {o.tobytes() for o in seeded[:, 0]} == start
    assert len(again) == 3 and all(c.env_t_started == 0 and len(c) == 5 for c in again)
    assert not {c.id_ for c in again} & {c.id_ for c in first}
    assert not {c.agent_episodes["blue_sat"].get_observations(0).tobytes() for c in again} & start


class CountingPiece(ConnectorV2):  # type: ignore[misc]
    """An env-to-module piece of a user's own that only counts its calls."""

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self.calls = 0

    def __call__(self, *, rl_module: Any, batch: Any, episodes: Any, **kwargs: Any) -> Any:
        self.calls += 1
        return batch


def test_a_pipeline_with_a_piece_of_ones_own_samples_through_rllibs_loop() -> None:
    config = _config().env_runners(env_to_module_connector=lambda env, spaces, device: CountingPiece())
    runner = RynEnvRunner(config=config)
    try:
        assert not runner.samples_in_bulk()
        chunks = runner.sample(num_timesteps=30, explore=True)
        pieces = dict(runner.get_checkpointable_components())["env_to_module_connector"].connectors
    finally:
        runner.stop()
    counting = [p for p in pieces if isinstance(p, CountingPiece)]
    assert len(counting) == 1 and counting[0].calls >= 10  # once per step of the copies
    # RLlib's own loop on the next-step env: the copies' first games start from the runner's seed.
    first_obs, _ = SideVectorEnv(3, "next_step", **env_config(settings=SHORT)).reset(seed=SEED)
    starts = {c.agent_episodes["red_sat"].get_observations(0).tobytes() for c in chunks if c.env_t_started == 0}
    assert {o.tobytes() for o in first_obs[:, 1]} <= starts
    assert sum(len(c) for c in chunks) >= 30 and all(len(c) <= 10 for c in chunks)


@pytest.mark.parametrize("side", ["both", "red"])
def test_the_learner_connector_gives_rllibs_default_batch(ray_session: None, side: str) -> None:
    """One PPO learner pipeline piece in place of RLlib's default ones: the same rows, advantages and
    value targets for the same episodes and module."""
    config = _config(side, num_envs=4).training(train_batch_size_per_learner=64, minibatch_size=32, num_epochs=1,
                                                gamma=0.9, lambda_=0.8)
    algo = config.build_algo()
    try:
        episodes = algo.env_runner_group.local_env_runner.sample(num_timesteps=64, random_actions=False)

        def both_batches(learner: Any) -> tuple[dict, dict]:
            # The pipeline PPO's learner built (RLlib's default pieces and PPO's own); RLlib has no public getter.
            default = learner._learner_connector(rl_module=learner.module, batch={}, episodes=copy.deepcopy(episodes),
                                                 shared_data={}, metrics=MetricsLogger())
            ours = RynPPOLearnerConnector(gamma=0.9, lambda_=0.8)(rl_module=learner.module, batch={}, episodes=episodes)
            return default, ours

        [(default, ours)] = [result.get() for result in algo.learner_group.foreach_learner(both_batches)]
    finally:
        algo.stop()
    assert set(ours) == set(default) == set(config.policies)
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


def _example() -> ModuleType:
    """examples/selfplay_rllib.py as a module (not registered by name, so Ray pickles its functions whole)."""
    spec = importlib.util.spec_from_file_location("selfplay_rllib", ROOT / "examples" / "selfplay_rllib.py")
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_ppo_iterations_of_the_examples_config_learn_on_a_remote_env_runner(ray_session: None, tmp_path: Path) -> None:
    example = _example()
    args = example.parse_args(["--env-runners", "1", "--envs", "4", "--fragment", "32", "--minibatch", "64",
                               "--epochs", "2", "--out", str(tmp_path)])
    algo, modules = example.build_algo(args)
    try:
        before = {m: copy.deepcopy(algo.get_module(m).state_dict()) for m in modules}
        results = [algo.train() for _ in range(2)]
        after = {m: algo.get_module(m).state_dict() for m in modules}
        on_runner = algo.env_runner_group.foreach_env_runner(
            lambda r: {m: {k: v.numpy() for k, v in r.module[m].state_dict().items()} for m in r.module.keys()},
            local_env_runner=False)
        note = {"settings": example.game_settings(args.scenario), "scenario": args.scenario}
        export_diff = example.export_policy(algo, "red", tmp_path / "red.npz", note, args.observation)
    finally:
        algo.stop()
    assert modules == ["blue", "red"]
    for result in results:
        for m in modules:
            losses = {k: result["learners"][m][k] for k in ("total_loss", "policy_loss", "vf_loss")}
            assert all(np.isfinite(v) for v in losses.values()), (m, losses)
    assert results[-1]["env_runners"]["num_env_steps_sampled_lifetime"] == 2 * 4 * 32
    for m in modules:
        assert any(not torch.equal(before[m][k], after[m][k]) for k in after[m]), f"{m} did not learn"
        # The remote runner samples with the learner's weights of the last iteration.
        for k, value in on_runner[0][m].items():
            np.testing.assert_array_equal(value, after[m][k].numpy(), err_msg=f"{m} {k}")
    assert export_diff < 1e-5
