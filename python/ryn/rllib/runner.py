"""RLlib's side of the adapter: the vector environment, the env runner and PPO's learner connector.

:mod:`ryn.rllib` imports this module on first access to one of its names. It needs Ray RLlib of a
release within :data:`ryn.rllib.RAY_VERSIONS` (checked on import) and PyTorch.

Where RLlib has a public seam, the classes use it: the environment is a ``VectorMultiAgentEnv``,
the runner builds it in ``make_env`` (the ``EnvRunner`` API), the learner connector is a
``ConnectorV2`` set through ``config.learners(learner_connector=...)``, metrics go through the
runner's ``MetricsLogger``, the modules run through their public forward passes. RLlib's runner
has private parts in three places: its sampling loop ``_sample`` is replaced (no public hook steps
the copies as arrays while keeping what ``sample()`` does around the loop: timers, weight pulls,
callbacks), and ``make_env`` sets the flag by which that loop resets a new environment and calls
the ``on_environment_created`` callbacks on the runner's own callback objects, as RLlib's
``make_env`` does. Hence the check of the Ray release.
"""

from __future__ import annotations

import contextlib
import math
import time
import uuid
from collections import Counter
from collections.abc import Iterator, Mapping, Sequence
from typing import Any

import gymnasium as gym
import numpy as np
import ray
import torch
from ray.rllib.callbacks.utils import make_callback
from ray.rllib.connectors.connector_v2 import ConnectorV2
from ray.rllib.core import (
    COMPONENT_ENV_TO_MODULE_CONNECTOR,
    COMPONENT_MODULE_TO_ENV_CONNECTOR,
    DEFAULT_MODULE_ID,
    Columns,
)
from ray.rllib.core.rl_module.apis import ValueFunctionAPI
from ray.rllib.env.env_context import EnvContext
from ray.rllib.env.multi_agent_env import MultiAgentEnv
from ray.rllib.env.multi_agent_env_runner import MultiAgentEnvRunner
from ray.rllib.env.multi_agent_episode import MultiAgentEpisode
from ray.rllib.env.single_agent_episode import SingleAgentEpisode
from ray.rllib.env.utils.infinite_lookback_buffer import InfiniteLookbackBuffer
from ray.rllib.env.vector.vector_multi_agent_env import VectorMultiAgentEnv
from ray.rllib.utils.metrics import (
    EPISODE_AGENT_RETURN_MEAN,
    EPISODE_AGENT_STEPS,
    EPISODE_DURATION_SEC_MEAN,
    EPISODE_LEN_MAX,
    EPISODE_LEN_MEAN,
    EPISODE_LEN_MIN,
    EPISODE_MODULE_RETURN_MEAN,
    EPISODE_RETURN_MAX,
    EPISODE_RETURN_MEAN,
    EPISODE_RETURN_MIN,
    NUM_AGENT_STEPS_SAMPLED,
    NUM_AGENT_STEPS_SAMPLED_LIFETIME,
    NUM_ENV_STEPS_SAMPLED,
    NUM_ENV_STEPS_SAMPLED_LIFETIME,
    NUM_EPISODES,
    NUM_EPISODES_LIFETIME,
    NUM_MODULE_STEPS_SAMPLED,
    NUM_MODULE_STEPS_SAMPLED_LIFETIME,
    WEIGHTS_SEQ_NO,
)
from ray.rllib.utils.postprocessing.value_predictions import compute_value_targets

from ..vector import first_seed
from .adapter import (
    MODULE_OF_AGENT,
    EpisodeTally,
    Fragment,
    Segment,
    SideVectorEnv,
    actions_array,
    check_ray_version,
    learner_rows,
    reset_dicts,
    step_dicts,
)

check_ray_version(ray.__version__)

__all__ = ["DEFAULT_PIECES", "RynEnvRunner", "RynPPOLearnerConnector", "RynVectorMultiAgentEnv", "bulk_episode"]

_ALL = "__all__"
#: The pieces of RLlib's default env-to-module and module-to-env pipelines, which the bulk sampler
#: stands in for (for modules without memory). With any other piece in them, the runner samples
#: through RLlib's own loop, so that the piece runs.
DEFAULT_PIECES: frozenset[str] = frozenset({
    "AddObservationsFromEpisodesToBatch", "AddTimeDimToBatchAndZeroPad", "AddStatesFromEpisodesToBatch",
    "AgentToModuleMapping", "BatchIndividualItems", "NumpyToTensor",
    "GetActions", "TensorToNumpy", "UnBatchToIndividualItems", "ModuleToAgentUnmapping",
    "RemoveSingleTsTimeRankFromBatch", "NormalizeAndClipActions", "ListifyDataForVectorEnv",
})


class _CopySpaces(MultiAgentEnv):  # type: ignore[misc]
    """What RLlib reads of one copy (agents and spaces); the copies step through the vector env."""

    def __init__(self, observation_spaces: dict[Any, Any], action_spaces: dict[Any, Any]) -> None:
        super().__init__()
        self.possible_agents = list(observation_spaces)
        self.agents = list(observation_spaces)
        self.observation_spaces = dict(observation_spaces)
        self.action_spaces = dict(action_spaces)
        self.observation_space = gym.spaces.Dict(observation_spaces)
        self.action_space = gym.spaces.Dict(action_spaces)

    def reset(self, *, seed: int | None = None, options: dict[str, Any] | None = None) -> Any:
        raise RuntimeError("the copies of RynVectorMultiAgentEnv reset through the vector env")

    def step(self, action_dict: dict[Any, Any]) -> Any:
        raise RuntimeError("the copies of RynVectorMultiAgentEnv step through the vector env")


class RynVectorMultiAgentEnv(VectorMultiAgentEnv):  # type: ignore[misc]
    """``num_envs`` copies of the game for RLlib, stepped in one C++ call (next-step autoreset):
    self-play, or one side against a built-in opponent (``side``, ``opponent``: see
    :func:`ryn.rllib.env_config`)."""

    def __init__(self, num_envs: int = 1, **config: Any) -> None:
        """``config``: the keywords of :func:`ryn.rllib.env_config`."""
        super().__init__()
        self.venv = SideVectorEnv(num_envs, "next_step", **config)
        self.agents_learning = self.venv.agents
        self.num_envs = self.venv.num_envs
        self.single_observation_spaces = dict.fromkeys(self.agents_learning, self.venv.agent_observation_space)
        self.single_action_spaces = dict.fromkeys(self.agents_learning, self.venv.agent_action_space)
        self.single_observation_space = gym.spaces.Dict(self.single_observation_spaces)
        self.single_action_space = gym.spaces.Dict(self.single_action_spaces)
        self.observation_space = self.single_observation_space
        self.action_space = self.single_action_space
        # RLlib reads agents and spaces from envs[i].unwrapped; one description serves all copies.
        self.envs = [_CopySpaces(self.single_observation_spaces, self.single_action_spaces)] * self.num_envs
        self.metadata = {"autoreset_mode": "next_step"}

    def reset(  # type: ignore[override]  # per-copy lists, as RLlib's own vector envs hand out
        self, *, seed: int | Sequence[int | None] | None = None, options: dict[str, Any] | None = None
    ) -> tuple[list[dict[str, np.ndarray]], list[dict[str, Any]]]:
        """Restart every copy; ``seed=s`` (or the list ``s, s+1, ...``) seeds copy ``i`` with ``s + i``."""
        seed = first_seed(seed, self.num_envs)
        super().reset(seed=seed)
        obs, _ = self.venv.reset(seed=seed, options=options)
        return reset_dicts(obs, self.agents_learning)

    def step(  # type: ignore[override]  # per-copy lists, as RLlib's own vector envs take and hand out
        self, actions: Sequence[Mapping[str, Any]]
    ) -> tuple[list[Any], list[Any], list[Any], list[Any], list[Any]]:
        agents = self.agents_learning
        return step_dicts(*self.venv.step(actions_array(actions, self.num_envs, agents)), agents)

    def close_extras(self, **kwargs: Any) -> None:
        self.venv.close()


def bulk_episode(
    seg: Segment, agents: tuple[str, ...], episode_id: str, t0: int, weights_seq_no: int,
    observation_space: Any, action_space: Any,
) -> MultiAgentEpisode:
    """RLlib's (numpy) episode chunk of one :class:`ryn.rllib.Segment`, built from its arrays.

    Every agent acts in every step of a game, so each agent's own timeline is the env's and its
    single-agent episode takes the segment's columns whole; going through the per-step dicts of
    ``MultiAgentEpisode(observations=[...], ...)`` costs several times the rest of the sampling.
    The result equals that construction (a test compares them).
    """
    length = len(seg.actions)
    no_info: dict[str, Any] = {}  # the copies report no infos; one empty dict serves every step
    episode = MultiAgentEpisode(
        id_=episode_id, observation_space=observation_space, action_space=action_space,
        terminateds={**dict.fromkeys(agents, seg.terminated), _ALL: seg.terminated},
        truncateds={**dict.fromkeys(agents, seg.truncated), _ALL: seg.truncated},
        env_t_started=t0, agent_t_started=dict.fromkeys(agents, t0), len_lookback_buffer=0,
        agent_module_ids={a: MODULE_OF_AGENT[a] for a in agents},
    )
    for k, agent in enumerate(agents):
        extras = {key: np.ascontiguousarray(value[:, k]) for key, value in seg.extras.items()}
        extras[WEIGHTS_SEQ_NO] = np.full(length, weights_seq_no, dtype=np.int64)
        episode.agent_episodes[agent] = SingleAgentEpisode(
            # RLlib's episodes take numpy columns and string ids, which their annotations leave out.
            agent_id=agent, module_id=MODULE_OF_AGENT[agent], multi_agent_episode_id=episode.id_,  # type: ignore[arg-type]
            observations=np.ascontiguousarray(seg.obs[:, k]),  # type: ignore[arg-type]
            observation_space=observation_space[agent], infos=[no_info] * (length + 1),
            actions=np.ascontiguousarray(seg.actions[:, k]), action_space=action_space[agent],  # type: ignore[arg-type]
            rewards=np.ascontiguousarray(seg.rewards[:, k], dtype=np.float64),  # type: ignore[arg-type]
            extra_model_outputs=extras,
            terminated=seg.terminated, truncated=seg.truncated, t_started=t0, len_lookback_buffer=0,
        )
        episode.env_t_to_agent_t[agent] = InfiniteLookbackBuffer(list(range(t0, t0 + length + 1)))
    episode.env_t = t0 + length
    return episode


def _act(modules: Sequence[Any], obs: np.ndarray, explore: bool) -> tuple[np.ndarray, dict[str, np.ndarray]]:
    """Each learning agent's actions (N, A, 3) from its module on observations (N, A, K), drawn as
    RLlib's ``GetActions`` piece draws them, and their log-probabilities and distribution inputs."""
    actions, logps, inputs = [], [], []
    with torch.no_grad():
        for k, module in enumerate(modules):
            batch = {Columns.OBS: torch.from_numpy(np.ascontiguousarray(obs[:, k]))}
            if explore:
                logits = module.forward_exploration(batch)[Columns.ACTION_DIST_INPUTS]
                dist = module.get_exploration_action_dist_cls().from_logits(logits)
            else:
                logits = module.forward_inference(batch)[Columns.ACTION_DIST_INPUTS]
                dist = module.get_inference_action_dist_cls().from_logits(logits).to_deterministic()
            action = dist.sample()
            actions.append(action.numpy())
            logps.append(dist.logp(action).numpy())
            inputs.append(logits.numpy())
    extras = {Columns.ACTION_LOGP: np.stack(logps, axis=1), Columns.ACTION_DIST_INPUTS: np.stack(inputs, axis=1)}
    return np.stack(actions, axis=1), extras


@contextlib.contextmanager
def _evaluation_mode(modules: Sequence[Any]) -> Iterator[None]:
    """The modules in evaluation mode for a fragment (their forward passes then have no mode to
    restore after each call), back in their own modes afterwards."""
    modes = [m.training for m in modules]
    for m in modules:
        m.eval()
    try:
        yield
    finally:
        for m, mode in zip(modules, modes):
            m.train(mode)


class _Copies:
    """The bulk sampler's copies between fragments: their same-step vector env, the observations
    they stand at, and the RLlib episode each copy plays (id, env steps so far, return, start time)."""

    def __init__(self, num_envs: int, config: Mapping[str, Any], seed: int | None) -> None:
        self.env = SideVectorEnv(num_envs, "same_step", **config)
        self.agents = self.env.agents
        self.restart(seed)

    def restart(self, seed: int | None = None) -> None:
        """New games on every copy: the first ones from ``seed``, later ones going on from the
        copies' own seeds (as RLlib seeds only a runner's first reset)."""
        n = self.env.num_envs
        self.obs, _ = self.env.reset(seed=seed)
        self.fresh = np.ones(n, dtype=bool)
        self.ids = [uuid.uuid4().hex for _ in range(n)]
        self.t = np.zeros(n, dtype=np.int64)
        self.tally = EpisodeTally(n, len(self.agents))
        self.started = np.full(n, time.perf_counter())

    def finish(self, rewards: np.ndarray, ended: np.ndarray) -> list[tuple[float, ...]]:
        """Counts one step; (length, seconds, each agent's return) of every episode it ended."""
        finished = self.tally.add(rewards, ended)
        if not finished:
            return []
        now = time.perf_counter()
        done = np.flatnonzero(ended)
        seconds = (now - self.started[done]).tolist()
        self.started[done] = now
        return [(length, s, *returns) for (length, *returns), s in zip(finished, seconds)]

    def episode_of(self, seg: Segment) -> tuple[str, int]:
        """The id of the episode ``seg`` belongs to and the env step it starts at."""
        i = seg.copy
        if seg.first:
            self.ids[i] = uuid.uuid4().hex
            self.t[i] = 0
        t0 = int(self.t[i])
        self.t[i] += len(seg.actions)
        return self.ids[i], t0


class RynEnvRunner(MultiAgentEnvRunner):  # type: ignore[misc]
    """RLlib's multi-agent env runner on :class:`RynVectorMultiAgentEnv` (``num_envs_per_env_runner``
    copies, options from ``env_config``).

    Sampling by timesteps steps a same-step copy of the environment as arrays, both modules called
    once per step, and hands out numpy episode chunks (:func:`bulk_episode`), whatever
    ``episodes_to_numpy`` says. It stands in for RLlib's default env-to-module and module-to-env
    pipelines; sampling by episodes, random actions, modules with memory and pipelines with other
    pieces (:data:`DEFAULT_PIECES`) go through RLlib's own loop on the next-step environment.
    """

    _copies: _Copies | None = None

    def make_env(self) -> None:
        if self.env is not None:
            self.env.close()
            self.env = None
        cfg = dict(self.config.env_config or {})
        self.env = RynVectorMultiAgentEnv(self.config.num_envs_per_env_runner, **cfg)
        self.num_envs = self.env.num_envs
        self._copies = None  # the bulk sampler starts over on the new options
        # RLlib's own loop resets a new env when this flag of its runner is set, as its make_env does.
        self._needs_initial_reset = True
        ctx = EnvContext(
            cfg, worker_index=self.worker_index, num_workers=self.config.num_env_runners,
            remote=self.config.remote_worker_envs,
        )
        make_callback(
            "on_environment_created",
            callbacks_objects=self._callbacks,  # the runner's callback objects, kept privately by RLlib's runner
            callbacks_functions=self.config.callbacks_on_environment_created,
            kwargs=dict(env_runner=self, metrics_logger=self.metrics, env=self.env, env_context=ctx),
        )

    # RLlib's sampling loop has no public seam; sample() around it keeps the timers, weight pulls and callbacks.
    def _sample(
        self, *, num_timesteps: int | None = None, num_episodes: int | None = None, explore: bool,
        random_actions: bool = False, force_reset: bool = False,
    ) -> list[MultiAgentEpisode]:
        if num_timesteps is None or random_actions or not self.samples_in_bulk():
            return super()._sample(  # type: ignore[no-any-return]
                num_timesteps=num_timesteps, num_episodes=num_episodes, explore=explore,
                random_actions=random_actions, force_reset=force_reset,
            )
        return self._sample_bulk(num_timesteps, explore, force_reset)

    def samples_in_bulk(self) -> bool:
        """Whether sampling by timesteps takes the bulk path: modules without memory, and nothing in
        the connector pipelines but RLlib's default pieces."""
        if self.module is None or any(self.module[mid].is_stateful() for mid in self.module.keys()):
            return False
        components = dict(self.get_checkpointable_components())
        pipelines = (components[COMPONENT_ENV_TO_MODULE_CONNECTOR], components[COMPONENT_MODULE_TO_ENV_CONNECTOR])
        return all(type(piece).__name__ in DEFAULT_PIECES for pipeline in pipelines for piece in pipeline.connectors)

    def env_seed(self) -> int | None:
        """The seed of the copies' first reset: the runner's seed as RLlib derives it from the
        config (the config's seed plus the runner's index, plus 1,000,000 for evaluation)."""
        if self.config.seed is None:
            return None
        return int(self.config.seed + (self.worker_index or 0) + 1_000_000 * bool(self.config.in_evaluation))

    def _sample_bulk(self, num_timesteps: int, explore: bool, force_reset: bool) -> list[MultiAgentEpisode]:
        module, env = self.module, self.env
        assert module is not None and env is not None  # as samples_in_bulk and sample() checked
        if self._copies is None:
            self._copies = _Copies(self.num_envs, self.config.env_config or {}, self.env_seed())
        elif force_reset:
            self._copies.restart()
        copies = self._copies
        per_step = self.num_envs * (len(copies.agents) if self.config.count_steps_by == "agent_steps" else 1)
        steps = max(1, -(-num_timesteps // per_step))
        modules = [module[MODULE_OF_AGENT[a]] for a in copies.agents]
        fragment = Fragment(copies.obs, copies.fresh)
        finished: list[tuple[float, ...]] = []
        reasons: Counter[str] = Counter()
        with _evaluation_mode(modules):
            for _ in range(steps):
                actions, extras = _act(modules, copies.obs, explore)
                obs, rewards, term, trunc, info = copies.env.step(np.clip(actions, -1.0, 1.0))
                ended = np.logical_or(term, trunc)
                fragment.add(actions, rewards, term, trunc, obs, info["final_obs"] if ended.any() else None, extras)
                finished += copies.finish(rewards, ended)
                if ended.any():
                    reasons.update(info["final_info"]["end_reason"][ended].tolist())
                copies.obs = obs
        copies.fresh = fragment.last_fresh
        # The weights' sequence number, as sample() logged it for this call.
        seq_no = int(self.metrics.peek(WEIGHTS_SEQ_NO, default=0))
        spaces = (env.single_observation_space, env.single_action_space)
        episodes = [bulk_episode(seg, copies.agents, *copies.episode_of(seg), seq_no, *spaces)
                    for seg in fragment.segments()]
        self._log_steps(steps * self.num_envs, copies.agents, len(finished), reasons)
        self._log_episodes(copies.agents, finished)
        return episodes

    def _log_steps(self, n: int, agents: Sequence[str], episodes: int, reasons: Mapping[str, int]) -> None:
        """The step counts RLlib's loop logs, for ``n`` env steps of ``agents`` in which ``episodes`` ended, and
        how the games ended (summed per iteration: captured, fuel_out, time_limit)."""
        self.num_env_steps_sampled_lifetime += n
        log = self.metrics.log_value
        log(NUM_ENV_STEPS_SAMPLED, n, reduce="sum")
        log(NUM_ENV_STEPS_SAMPLED_LIFETIME, n, reduce="lifetime_sum", with_throughput=True)
        for aid in agents:
            log((NUM_AGENT_STEPS_SAMPLED, aid), n, reduce="sum")
            log((NUM_AGENT_STEPS_SAMPLED_LIFETIME, aid), n, reduce="lifetime_sum")
            log((NUM_MODULE_STEPS_SAMPLED, MODULE_OF_AGENT[aid]), n, reduce="sum")
            log((NUM_MODULE_STEPS_SAMPLED_LIFETIME, MODULE_OF_AGENT[aid]), n, reduce="lifetime_sum")
        if episodes:
            log(NUM_EPISODES, episodes, reduce="sum")
            log(NUM_EPISODES_LIFETIME, episodes, reduce="lifetime_sum")
        for reason, count in reasons.items():
            log(("end_reason", reason), count, reduce="sum")

    def _log_episodes(self, agents: Sequence[str], finished: Sequence[tuple[float, ...]]) -> None:
        """The finished episodes' statistics as RLlib's runner logs them: means, minima and maxima
        over a window of the last episodes (RLlib's smoothing window shared out among the runners).
        Episodes older than the window's length would be pushed out of it at once: only the newest count."""
        window = max(1, math.ceil(self.config.metrics_num_episodes_for_smoothing / (self.config.num_env_runners or 1)))
        for length, seconds, *returns in finished[-window:]:
            total = sum(returns)
            self.metrics.log_dict({
                EPISODE_LEN_MEAN: length, EPISODE_RETURN_MEAN: total, EPISODE_DURATION_SEC_MEAN: seconds,
                EPISODE_AGENT_RETURN_MEAN: dict(zip(agents, returns)),
                EPISODE_AGENT_STEPS: dict.fromkeys(agents, length),
                EPISODE_MODULE_RETURN_MEAN: {MODULE_OF_AGENT[a]: r for a, r in zip(agents, returns)},
            }, window=window)
            self.metrics.log_dict({EPISODE_LEN_MIN: length, EPISODE_RETURN_MIN: total}, reduce="min", window=window)
            self.metrics.log_dict({EPISODE_LEN_MAX: length, EPISODE_RETURN_MAX: total}, reduce="max", window=window)


class RynPPOLearnerConnector(ConnectorV2):  # type: ignore[misc]
    """PPO's whole learner pipeline in one piece, for modules without memory: the rows of every
    module's episode chunks (:func:`ryn.rllib.learner_rows`, numpy, no per-step Python), one
    value-function pass per module and RLlib's own GAE (``compute_value_targets``, advantages
    standardised).

    It gives the batch RLlib's default pieces give (``AddOneTsToEpisodesAndTruncate`` ...
    ``GeneralAdvantageEstimation``) without extending the episodes in place. Use it instead of
    them: ``config.learners(add_default_connectors_to_learner_pipeline=False,
    learner_connector=lambda *spaces: RynPPOLearnerConnector(*spaces, gamma=g, lambda_=l))``.
    """

    def __init__(self, input_observation_space: Any = None, input_action_space: Any = None, *,
                 gamma: float, lambda_: float, **kwargs: Any) -> None:
        super().__init__(input_observation_space, input_action_space, **kwargs)
        self.gamma = float(gamma)
        self.lambda_ = float(lambda_)

    def __call__(self, *, rl_module: Any, batch: dict[str, Any], episodes: list[Any], explore: Any = None,
                 shared_data: Any = None, metrics: Any = None, **kwargs: Any) -> Any:
        modules = set(rl_module.keys())
        for mid, chunks in _chunks_by_module(episodes).items():
            if mid in modules:
                batch[mid] = self._module_batch(rl_module[mid], mid, chunks)
        return batch

    def _module_batch(self, module: Any, mid: str, chunks: list[SingleAgentEpisode]) -> dict[str, torch.Tensor]:
        _check_value_module(module, mid)
        rows = learner_rows([_chunk_arrays(sa) for sa in chunks if len(sa) > 0])
        device = next(module.parameters()).device
        tensors = {k: torch.from_numpy(np.ascontiguousarray(v)).to(device) for k, v in rows.items()}
        with torch.no_grad():
            values = module.compute_values({Columns.OBS: tensors[Columns.OBS]}).cpu().numpy()
        targets = compute_value_targets(values=values, rewards=rows["rewards"], terminateds=rows["terminateds"],
                                        truncateds=rows["truncateds"], gamma=self.gamma, lambda_=self.lambda_)
        advantages = targets - values
        advantages = (advantages - advantages.mean()) / max(1e-4, advantages.std())
        tensors[Columns.ADVANTAGES] = torch.from_numpy(advantages).to(device)
        tensors[Columns.VALUE_TARGETS] = torch.from_numpy(targets).to(device)
        return tensors


def _check_value_module(module: Any, mid: str) -> None:
    if module.is_stateful() or not isinstance(module, ValueFunctionAPI):
        raise ValueError(f"RynPPOLearnerConnector needs a module without memory that has a value function; "
                         f"{mid!r} is not one")


def _chunks_by_module(episodes: Sequence[Any]) -> dict[str, list[SingleAgentEpisode]]:
    """The single-agent chunks of ``episodes`` grouped by the module that plays them."""
    groups: dict[str, list[SingleAgentEpisode]] = {}
    for episode in episodes:
        if isinstance(episode, MultiAgentEpisode):
            for aid, sa in episode.agent_episodes.items():
                mid = sa.module_id if sa.module_id is not None else episode.module_for(aid)
                if mid is not None:
                    groups.setdefault(mid, []).append(sa)
        else:
            groups.setdefault(DEFAULT_MODULE_ID, []).append(episode)
    return groups


def _chunk_arrays(sa: SingleAgentEpisode) -> dict[str, Any]:
    """One chunk's columns in the layout :func:`ryn.rllib.learner_rows` reads."""
    steps = slice(0, len(sa))
    return {
        "obs": sa.get_observations(slice(0, len(sa) + 1)), "actions": sa.get_actions(steps),
        "rewards": sa.get_rewards(steps),
        "extras": {k: sa.get_extra_model_outputs(k, steps) for k in sa.extra_model_outputs},
        "terminated": sa.is_terminated, "truncated": sa.is_truncated,
    }
