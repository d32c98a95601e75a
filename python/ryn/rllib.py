"""RLlib (new API stack) on the C++ vector environment: self-play with one core batch per env runner.

RLlib's ``MultiAgentEnvRunner`` steps a ``VectorMultiAgentEnv``: ``num_envs_per_env_runner``
copies of a multi-agent game, each with its own RLlib episode, with Gymnasium's next-step autoreset
(the step after a copy's episode ended returns that copy's first observation, reward 0, flags
false; RLlib starts a new episode for it and sends it no actions). That is exactly the contract of
:class:`ryn.vector.PursuitEvasionVectorEnv` in ``"next_step"`` mode, so:

* :class:`RynVectorMultiAgentEnv` (a ``VectorMultiAgentEnv``) steps all copies of an env runner in
  one C++ call; copy ``i`` has agents ``"blue_sat"`` and ``"red_sat"``, like
  :class:`ryn.PursuitEvasionEnv`, and plays whole games (no episode is cut: a copy whose game ends
  early starts its next game at the next step, while the others go on);
* :class:`RynEnvRunner` is RLlib's ``MultiAgentEnvRunner`` building that environment instead of
  wrapping ``num_envs_per_env_runner`` Python environments in ``SyncVectorMultiAgentEnv``;
* :func:`policy_mapping_fn` maps ``"blue_sat"`` to the module ``"blue"`` and ``"red_sat"`` to ``"red"``.

Typical use (see ``examples/selfplay_rllib.py``)::

    from ray.rllib.algorithms.ppo import PPOConfig
    from ryn.rllib import RynEnvRunner, env_config, policy_mapping_fn

    config = (
        PPOConfig()
        .environment(env="ryn_selfplay", env_config=env_config())
        .env_runners(env_runner_cls=RynEnvRunner, num_envs_per_env_runner=64)
        .multi_agent(policies={"blue", "red"}, policy_mapping_fn=policy_mapping_fn)
    )

The env runner reads ``env_config`` (the keyword arguments of :class:`RynVectorMultiAgentEnv`:
``observation``, ``blue_reward``, ``scenario``, ``settings``, ``num_threads``, and ``side`` /
``opponent``: self-play, or one side learning alone against a built-in policy run in C++); the
``env`` name is only a label. With a seed (``config.debugging(seed=s)``) RLlib seeds the runner's first reset, and
copy ``i`` runs with that seed ``+ i``; without one each runner draws its seed from the OS.

The conversions between the core's arrays and RLlib's per-copy dicts (:func:`reset_dicts`,
:func:`step_dicts`, :func:`actions_array`) and the bulk sampler's bookkeeping (:class:`Fragment`,
:class:`EpisodeTally`) are plain numpy; trained modules are exported as :mod:`ryn.checkpoint` files
(see ``examples/selfplay_rllib.py``). Only :class:`RynVectorMultiAgentEnv` and
:class:`RynEnvRunner` need Ray RLlib (``pip install 'ryn[train]'``); they are built on first access.
"""

from __future__ import annotations

import math
from collections import Counter
from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np

from .envs import AGENTS
from .settings import SettingValue

__all__ = [
    "AGENT_IDS",
    "DEFAULTS",
    "MODULE_OF_AGENT",
    "OPPONENTS",
    "EpisodeTally",
    "Fragment",
    "RynPPOLearnerConnector",
    "RynEnvRunner",
    "Segment",
    "SideVectorEnv",
    "RynVectorMultiAgentEnv",
    "actions_array",
    "agents_of_side",
    "bulk_episode",
    "learner_rows",
    "env_config",
    "policy_mapping_fn",
    "reset_dicts",
    "step_dicts",
]

#: RLlib agent ids of one copy, in the core's roster order (row 0 blue, row 1 red).
AGENT_IDS: tuple[str, str] = AGENTS
#: The module (policy) that plays each agent.
MODULE_OF_AGENT: dict[str, str] = {AGENTS[0]: "blue", AGENTS[1]: "red"}
#: Defaults of the environment: bounded observations that carry over between settings, blue paid
#: for red's fuel-out, and the scenario in which neither side wins by a script.
DEFAULTS: dict[str, Any] = {"observation": "scaled", "blue_reward": "evader", "scenario": "balanced"}
#: Info keys handed to RLlib for every agent in the step that ends a copy's game (none otherwise:
#: a dict per agent and step would cost more than the step itself).
END_INFO_KEYS: tuple[str, ...] = ("end_reason", "captured", "distance", "time")
_ALL = "__all__"
_AGENTS_OF_SIDE: dict[str, tuple[str, ...]] = {"both": AGENT_IDS, "blue": (AGENT_IDS[0],), "red": (AGENT_IDS[1],)}
#: The built-in opponent of a side that learns alone, unless ``env_config(opponent=...)`` names one:
#: the random evader (as the SB3 pursuer example) and the strongest scripted pursuer.
OPPONENTS: dict[str, str] = {"red": "random", "blue": "intercept"}
_TRAIN_EXTRA = "ryn.rllib needs Ray RLlib and PyTorch; install the 'train' extra: pip install 'ryn[train]'"


def policy_mapping_fn(agent_id: str, episode: Any = None, **kwargs: Any) -> str:
    """RLlib's ``policy_mapping_fn``: ``"blue_sat"`` -> ``"blue"``, ``"red_sat"`` -> ``"red"``."""
    try:
        return MODULE_OF_AGENT[agent_id]
    except KeyError:
        raise ValueError(f"unknown agent id {agent_id!r}; the agents are {AGENT_IDS}") from None


def env_config(
    *,
    observation: str = DEFAULTS["observation"],
    blue_reward: str = DEFAULTS["blue_reward"],
    scenario: str | None = DEFAULTS["scenario"],
    settings: Mapping[str, SettingValue] | None = None,
    num_threads: int = 1,
    side: str = "both",
    opponent: str | None = None,
) -> dict[str, Any]:
    """The ``env_config`` that :class:`RynEnvRunner` passes to :class:`RynVectorMultiAgentEnv`.

    ``num_threads`` defaults to 1: an env runner is one RLlib worker with one CPU. ``side`` is
    ``"both"`` (self-play: both agents learn) or the one side that learns (``"red"`` or ``"blue"``)
    against ``opponent``, a built-in policy of the other side run in C++ (default
    :data:`OPPONENTS`).
    """
    agents_of_side(side)
    if side == "both":
        if opponent is not None:
            raise ValueError("an opponent is only for side 'red' or 'blue'; with side 'both' each side learns")
    else:
        opponent = OPPONENTS[side] if opponent is None else opponent
        from .policies import EVADERS, PURSUERS

        known = EVADERS if side == "red" else PURSUERS
        if opponent not in known:
            raise ValueError(f"unknown opponent {opponent!r} of side {side!r}; the built-in ones are {sorted(known)}")
    return {
        "observation": observation,
        "blue_reward": blue_reward,
        "scenario": scenario,
        "settings": dict(settings) if settings else None,
        "num_threads": num_threads,
        "side": side,
        "opponent": opponent,
    }


def agents_of_side(side: str) -> tuple[str, ...]:
    """The agents that learn: both for ``"both"``, else the one of that side, in roster order."""
    try:
        return _AGENTS_OF_SIDE[side]
    except KeyError:
        raise ValueError(f"unknown side {side!r}; expected one of {sorted(_AGENTS_OF_SIDE)}") from None


class SideVectorEnv:
    """The copies of one env runner: the self-play game, or one side against a built-in opponent.

    ``config``: the keywords of :func:`env_config` (checked as there).
    Whichever side learns, arrays keep the agents axis, holding the learning agents only
    (:func:`agents_of_side`): observations and ``final_obs`` (N, A, K), actions (N, A, 3),
    rewards (N, A); flags (N,) and the other infos as the vector environments give them.
    """

    def __init__(self, num_envs: int, autoreset_mode: str, **config: Any) -> None:
        from .vector import EvaderVectorEnv, PursuerVectorEnv, PursuitEvasionVectorEnv

        cfg = env_config(**config)  # checks the side and its opponent, fills in the defaults
        side, opponent, self.observation = cfg["side"], cfg["opponent"], cfg["observation"]
        self.agents = agents_of_side(side)
        common: dict[str, Any] = dict(
            settings=cfg["settings"], autoreset_mode=autoreset_mode, num_threads=cfg["num_threads"],
            observation=self.observation, scenario=cfg["scenario"],
        )
        self.venv: Any
        if side == "both":
            self.venv = PursuitEvasionVectorEnv(num_envs, blue_reward=cfg["blue_reward"], **common)
        elif side == "red":
            self.venv = PursuerVectorEnv(num_envs, evader=opponent, **common)
        else:
            self.venv = EvaderVectorEnv(num_envs, pursuer=opponent, blue_reward=cfg["blue_reward"], **common)
        self.num_envs: int = self.venv.num_envs
        self._one = side != "both"

    def _agents_axis(self, array: np.ndarray) -> np.ndarray:
        return array[:, None] if self._one else array

    def reset(self, *, seed: int | None = None, options: dict[str, Any] | None = None) -> tuple[np.ndarray, dict[str, Any]]:
        obs, info = self.venv.reset(seed=seed, options=options)
        return self._agents_axis(obs), info

    def step(self, actions: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, dict[str, Any]]:
        """One step of every copy; ``actions`` (N, A, 3) in the action's units."""
        obs, rewards, terminated, truncated, info = self.venv.step(actions[:, 0] if self._one else actions)
        if self._one and "final_obs" in info:
            info = {**info, "final_obs": info["final_obs"][:, None]}
        return self._agents_axis(obs), self._agents_axis(rewards), terminated, truncated, info

    def close(self) -> None:
        self.venv.close()


def reset_dicts(
    obs: np.ndarray, agents: Sequence[str] = AGENT_IDS
) -> tuple[list[dict[str, np.ndarray]], list[dict[str, Any]]]:
    """Per-copy observation dicts (and empty info dicts) from reset observations (N, A, K) of ``agents``."""
    return [dict(zip(agents, o)) for o in obs], [{} for _ in range(len(obs))]


def step_dicts(
    obs: np.ndarray,
    rewards: np.ndarray,
    terminated: np.ndarray,
    truncated: np.ndarray,
    info: Mapping[str, Any],
    agents: Sequence[str] = AGENT_IDS,
) -> tuple[
    list[dict[str, np.ndarray]],
    list[dict[str, float]],
    list[dict[str, bool]],
    list[dict[str, bool]],
    list[dict[str, Any]],
]:
    """A next-step-autoreset vector step (N copies; ``agents``, both by default) as RLlib's per-copy dicts.

    The agents of a copy end together, so each flag dict holds the copy's flag for every agent
    and ``"__all__"``. Infos are empty except in the step that ends a copy's game, where each agent
    gets :data:`END_INFO_KEYS`. A copy restarted by the autoreset (the step after its end) comes
    back with its first observation, reward 0 and both flags false, which RLlib reads as the reset
    of a new episode.
    """
    obs_list = [dict(zip(agents, o)) for o in obs]
    rew_list = [dict(zip(agents, r)) for r in rewards.tolist()]
    term_list = [{**dict.fromkeys(agents, t), _ALL: t} for t in terminated.tolist()]
    trunc_list = [{**dict.fromkeys(agents, t), _ALL: t} for t in truncated.tolist()]
    infos: list[dict[str, Any]] = [{} for _ in range(len(obs))]
    for i in np.flatnonzero(np.logical_or(terminated, truncated)):
        end = {key: _scalar(info[key][i]) for key in END_INFO_KEYS}
        infos[i] = {agent: dict(end) for agent in agents}
    return obs_list, rew_list, term_list, trunc_list, infos


def _scalar(value: Any) -> Any:
    return value.item() if isinstance(value, np.generic) else value


def actions_array(actions: Sequence[Mapping[str, Any]], num_envs: int, agents: Sequence[str] = AGENT_IDS) -> np.ndarray:
    """The ``agents``' actions (num_envs, A, 3) float32 from RLlib's per-copy action dicts.

    An agent without an action (a copy that RLlib just restarted, whose step is the autoreset and
    ignores its actions) gets zeros.
    """
    if len(actions) != num_envs:
        raise ValueError(f"expected actions for {num_envs} copies, got {len(actions)}")
    out = np.zeros((num_envs, len(agents), 3), dtype=np.float32)
    for i, per_agent in enumerate(actions):
        for agent_id, action in per_agent.items():
            try:
                row = list(agents).index(agent_id)
            except ValueError:
                raise ValueError(f"unknown agent id {agent_id!r} in the actions of copy {i}") from None
            out[i, row] = action
    return out


# ---------------------------------------------------------------- bulk sampling (numpy only)


class Segment:
    """One copy's steps within a fragment, from one episode: a whole episode, its start or end, or a middle piece.

    ``obs`` (L + 1, A, K) holds the observation before each step and the one after the last (the
    ending observation of a game that ended); the other arrays have L rows, agents second.
    """

    __slots__ = ("copy", "obs", "actions", "rewards", "extras", "terminated", "truncated", "first")

    def __init__(
        self, copy: int, obs: np.ndarray, actions: np.ndarray, rewards: np.ndarray, extras: dict[str, np.ndarray],
        terminated: bool, truncated: bool, first: bool,
    ) -> None:
        self.copy = copy
        self.obs = obs
        self.actions = actions
        self.rewards = rewards
        self.extras = extras
        self.terminated = terminated
        self.truncated = truncated
        #: True when the segment starts its episode (else it continues one from the previous fragment).
        self.first = first

    @property
    def done(self) -> bool:
        return self.terminated or self.truncated


class Fragment:
    """Steps of N copies (same-step autoreset) recorded as arrays, then cut into per-episode :class:`Segment` s.

    A copy whose game ends at step t continues at t + 1 with its next game, whose first observation
    the ending step returned; the ending observation itself comes from ``final_obs``. So every step
    of every copy is a transition of some episode, and no step is spent on a reset.
    """

    def __init__(self, first_obs: np.ndarray, fresh: np.ndarray) -> None:
        #: Observations (N, 2, K) before the fragment's first step; ``fresh`` (N,) marks copies whose
        #: episode starts there (not carried over from the previous fragment).
        self.first_obs = np.asarray(first_obs)
        self.fresh = np.asarray(fresh, dtype=bool).copy()
        self._actions: list[np.ndarray] = []
        self._rewards: list[np.ndarray] = []
        self._terminated: list[np.ndarray] = []
        self._truncated: list[np.ndarray] = []
        self._next_obs: list[np.ndarray] = []
        self._after: list[np.ndarray] = []  # the observation each step led to (final_obs where a game ended)
        self._extras: dict[str, list[np.ndarray]] = {}

    def __len__(self) -> int:
        return len(self._actions)

    def add(
        self, actions: np.ndarray, rewards: np.ndarray, terminated: np.ndarray, truncated: np.ndarray,
        next_obs: np.ndarray, final_obs: np.ndarray | None, extras: Mapping[str, np.ndarray] | None = None,
    ) -> None:
        """One step: actions (N, 2, A) as the policy drew them, the step's rewards (N, 2) and flags (N,),
        the returned observations (N, 2, K) and, where a copy ended, ``final_obs`` (N, 2, K); ``extras``
        are per-agent model outputs (N, 2, ...)."""
        ended = np.logical_or(terminated, truncated)
        after = next_obs
        if ended.any():
            if final_obs is None:
                raise ValueError("a copy ended but final_obs is missing")
            after = np.where(ended[:, None, None], final_obs, next_obs)
        self._actions.append(np.asarray(actions))
        self._rewards.append(np.asarray(rewards))
        self._terminated.append(np.asarray(terminated, dtype=bool))
        self._truncated.append(np.asarray(truncated, dtype=bool))
        self._next_obs.append(np.asarray(next_obs))
        self._after.append(np.asarray(after))
        for key, value in (extras or {}).items():
            self._extras.setdefault(key, []).append(np.asarray(value))

    @property
    def last_obs(self) -> np.ndarray:
        """The observations the next fragment starts from (N, 2, K)."""
        return self._next_obs[-1] if self._next_obs else self.first_obs

    @property
    def last_fresh(self) -> np.ndarray:
        """Copies whose game ended in the fragment's last step: their next fragment starts a new episode."""
        if not self._terminated:
            return self.fresh
        return np.logical_or(self._terminated[-1], self._truncated[-1])

    def segments(self) -> list[Segment]:
        """The fragment cut at every episode end, copy by copy, in time order per copy."""
        steps = len(self)
        if steps == 0:
            return []
        actions = np.stack(self._actions, axis=1)  # (N, T, 2, A)
        rewards = np.stack(self._rewards, axis=1)
        term = np.stack(self._terminated, axis=1)  # (N, T)
        trunc = np.stack(self._truncated, axis=1)
        nxt = np.stack(self._next_obs, axis=1)
        after = np.stack(self._after, axis=1)
        extras = {k: np.stack(v, axis=1) for k, v in self._extras.items()}
        ended = np.logical_or(term, trunc)
        out: list[Segment] = []
        for i in range(len(self.first_obs)):
            start, first, start_obs = 0, bool(self.fresh[i]), self.first_obs[i]
            ends = np.flatnonzero(ended[i]).tolist()
            if not ends or ends[-1] != steps - 1:
                ends.append(steps - 1)
            for end in ends:
                obs = np.concatenate([start_obs[None], after[i, start:end + 1]])
                out.append(Segment(
                    i, obs, actions[i, start:end + 1], rewards[i, start:end + 1],
                    {k: v[i, start:end + 1] for k, v in extras.items()},
                    bool(term[i, end]), bool(trunc[i, end] and not term[i, end]), first,
                ))
                start, first, start_obs = end + 1, True, nxt[i, end]
        return out


def learner_rows(chunks: Sequence[Mapping[str, Any]]) -> dict[str, np.ndarray]:
    """The rows PPO's learner trains on, from episode chunks given as arrays, as RLlib's default
    learner pipeline lays them out (every chunk extended by one bootstrap row for the value function).

    Each chunk holds ``obs`` (T + 1, ...: the observations before each of its T steps and the last
    one), ``actions`` (T, ...), ``rewards`` (T,), ``extras`` (name: (T, ...) model outputs such as
    the actions' log-probabilities) and the flags ``terminated`` and ``truncated``; chunks of no
    step are skipped. Chunk ``i`` gives T_i + 1 rows: its steps, then a bootstrap row with its last
    observation, a copy of its last action and model outputs, reward 0, ``loss_mask`` False. The
    flags are False but on the chunk's last step: ``terminateds`` as the chunk ended, ``truncateds``
    True unless it terminated (or as given), since the value after a cut chunk's last step is still
    a valid bootstrap. Returns one array per column, by RLlib's names (``ray.rllib.core.Columns``):
    ``obs``, ``actions``, ``rewards`` (float32), ``terminateds``, ``truncateds``, ``loss_mask`` (bool)
    and every extra, as RLlib's pipeline hands them to the learner."""
    kept = [c for c in chunks if len(c["actions"]) > 0]
    if not kept:
        raise ValueError("no episode chunk with a step to learn from")
    lengths = np.array([len(c["actions"]) for c in kept])
    ends = np.cumsum(lengths + 1)  # one past each chunk's bootstrap row
    starts = ends - lengths - 1
    last = ends - 2  # each chunk's last real step
    steps = np.cumsum(lengths)  # one past each chunk's steps in the concatenated step arrays
    # Row r of a step column: the chunk's step r, or its last step again for the bootstrap row.
    take = np.arange(int(ends[-1])) - np.repeat(starts - (steps - lengths), lengths + 1)
    take[ends - 1] -= 1

    def stepwise(arrays: list[Any]) -> np.ndarray:
        return np.concatenate([np.asarray(a) for a in arrays])[take]

    rows: dict[str, np.ndarray] = {"obs": np.concatenate([np.asarray(c["obs"]) for c in kept])}
    if len(rows["obs"]) != int(ends[-1]):
        raise ValueError("every chunk needs one more observation than steps")
    rows["actions"] = stepwise([c["actions"] for c in kept])
    rewards = stepwise([c["rewards"] for c in kept]).astype(np.float32)
    rewards[ends - 1] = 0.0
    rows["rewards"] = rewards
    terminated = np.array([bool(c["terminated"]) for c in kept])
    truncated = np.array([bool(c["truncated"]) for c in kept]) | ~terminated
    rows["terminateds"] = np.zeros(int(ends[-1]), bool)
    rows["terminateds"][last] = terminated
    rows["truncateds"] = np.zeros(int(ends[-1]), bool)
    rows["truncateds"][last] = truncated
    rows["loss_mask"] = np.ones(int(ends[-1]), bool)
    rows["loss_mask"][ends - 1] = False
    for name in kept[0]["extras"]:
        rows[name] = stepwise([c["extras"][name] for c in kept])
    return rows


class EpisodeTally:
    """Running returns and lengths of N copies' episodes across fragments (``agents`` returns per copy,
    2 by default); finished ones are handed out."""

    def __init__(self, num_envs: int, agents: int = 2) -> None:
        self.returns = np.zeros((num_envs, agents))
        self.lengths = np.zeros(num_envs, dtype=np.int64)

    def add(self, rewards: np.ndarray, ended: np.ndarray) -> list[tuple[float, ...]]:
        """Add one step's rewards (N, A); the (length, return of each agent...) of each episode that ended."""
        self.returns += rewards
        self.lengths += 1
        done = np.flatnonzero(ended)
        finished = [(int(self.lengths[i]), *self.returns[i].tolist()) for i in done]
        self.returns[done] = 0.0
        self.lengths[done] = 0
        return finished


# ---------------------------------------------------------------- the Ray classes, built on first access

_RAY_CLASSES: dict[str, type] = {}


def __getattr__(name: str) -> Any:
    if name in ("RynVectorMultiAgentEnv", "RynEnvRunner", "RynPPOLearnerConnector", "bulk_episode"):
        if not _RAY_CLASSES:
            _RAY_CLASSES.update(_build_ray_classes())
        return _RAY_CLASSES[name]
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def _build_ray_classes() -> dict[str, type]:
    try:
        import gymnasium as gym
        from ray.rllib.callbacks.utils import make_callback
        from ray.rllib.env.env_context import EnvContext
        from ray.rllib.env.multi_agent_env import MultiAgentEnv
        from ray.rllib.env.multi_agent_env_runner import MultiAgentEnvRunner
        from ray.rllib.connectors.connector_v2 import ConnectorV2
        from ray.rllib.core import DEFAULT_MODULE_ID
        from ray.rllib.core.rl_module.apis import ValueFunctionAPI
        from ray.rllib.evaluation.postprocessing import Postprocessing
        from ray.rllib.utils.postprocessing.value_predictions import compute_value_targets
        from ray.rllib.env.vector.vector_multi_agent_env import VectorMultiAgentEnv
        import torch
        from ray.rllib.core import Columns
        from ray.rllib.env.multi_agent_episode import MultiAgentEpisode
        from ray.rllib.env.single_agent_episode import SingleAgentEpisode
        from ray.rllib.env.utils.infinite_lookback_buffer import InfiniteLookbackBuffer
        from ray.rllib.utils.metrics import (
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
    except ModuleNotFoundError as missing:
        raise ModuleNotFoundError(f"{_TRAIN_EXTRA} ({missing.name} is missing)") from missing
    import uuid

    from .envs import _action_space, _agent_observation_space
    from .vector import first_seed

    class _CopySpaces(MultiAgentEnv):  # type: ignore[misc]
        """What RLlib reads of one copy (agents and spaces); the copies step through the vector env."""

        def __init__(self, observation: str, agents: tuple[str, ...]) -> None:
            super().__init__()
            self.possible_agents = list(agents)
            self.agents = list(agents)
            obs_space, act_space = _agent_observation_space(observation), _action_space()
            self.observation_spaces = {a: obs_space for a in agents}
            self.action_spaces = {a: act_space for a in agents}
            self.observation_space = gym.spaces.Dict(self.observation_spaces)
            self.action_space = gym.spaces.Dict(self.action_spaces)

        def reset(self, *, seed: int | None = None, options: dict[str, Any] | None = None) -> Any:
            raise RuntimeError("the copies of RynVectorMultiAgentEnv reset through the vector env")

        def step(self, action_dict: dict[str, Any]) -> Any:
            raise RuntimeError("the copies of RynVectorMultiAgentEnv step through the vector env")

    class RynVectorMultiAgentEnv(VectorMultiAgentEnv):  # type: ignore[misc]
        """``num_envs`` copies of the game for RLlib, stepped in one C++ call (next-step autoreset):
        self-play, or one side against a built-in opponent (``side``, ``opponent``: see :func:`env_config`)."""

        def __init__(self, num_envs: int = 1, **config: Any) -> None:
            """``config``: the keywords of :func:`env_config`."""
            super().__init__()
            self.venv = SideVectorEnv(num_envs, "next_step", **config)
            self.agents_learning = self.venv.agents
            self.num_envs = self.venv.num_envs
            copy_spaces = _CopySpaces(self.venv.observation, self.agents_learning)
            # RLlib reads agents and spaces from envs[i].unwrapped; one description serves all copies.
            self.envs = [copy_spaces] * self.num_envs
            self.single_observation_spaces = copy_spaces.observation_spaces
            self.single_action_spaces = copy_spaces.action_spaces
            self.single_observation_space = copy_spaces.observation_space
            self.single_action_space = copy_spaces.action_space
            self.observation_space = copy_spaces.observation_space
            self.action_space = copy_spaces.action_space
            self.metadata = {"autoreset_mode": "next_step"}

        def reset(
            self, *, seed: int | Sequence[int | None] | None = None, options: dict[str, Any] | None = None
        ) -> tuple[list[dict[str, np.ndarray]], list[dict[str, Any]]]:
            """Restart every copy; ``seed=s`` (or the list ``s, s+1, ...``) seeds copy ``i`` with ``s + i``."""
            seed = first_seed(seed, self.num_envs)
            super().reset(seed=seed)
            obs, _ = self.venv.reset(seed=seed, options=options)
            return reset_dicts(obs, self.agents_learning)

        def step(self, actions: Sequence[Mapping[str, Any]]) -> tuple[list[Any], list[Any], list[Any], list[Any], list[Any]]:
            agents = self.agents_learning
            return step_dicts(*self.venv.step(actions_array(actions, self.num_envs, agents)), agents)

        def close_extras(self, **kwargs: Any) -> None:
            self.venv.close()

    def bulk_episode(
        seg: Segment, agents: tuple[str, ...], episode_id: str, t0: int, weights_seq_no: int,
        observation_space: Any, action_space: Any,
    ) -> Any:
        """RLlib's (numpy) episode chunk of one :class:`Segment`, built from its arrays.

        Every agent acts in every step of a game, so each agent's own timeline is the env's and
        its single-agent episode takes the segment's columns whole; going through the per-step
        dicts of ``MultiAgentEpisode(observations=[...], ...)`` costs several times the rest of
        the sampling. The result equals that construction (a test compares them).
        """
        length = len(seg.actions)
        no_info: dict[str, Any] = {}  # the copies report no infos; one empty dict serves every step
        flags_t = {**dict.fromkeys(agents, seg.terminated), _ALL: seg.terminated}
        flags_u = {**dict.fromkeys(agents, seg.truncated), _ALL: seg.truncated}
        episode = MultiAgentEpisode(
            id_=episode_id, observation_space=observation_space, action_space=action_space,
            terminateds=flags_t, truncateds=flags_u, env_t_started=t0,
            agent_t_started=dict.fromkeys(agents, t0), len_lookback_buffer=0,
            agent_module_ids={a: MODULE_OF_AGENT[a] for a in agents},
        )
        for k, agent in enumerate(agents):
            extras = {key: np.ascontiguousarray(value[:, k]) for key, value in seg.extras.items()}
            extras[WEIGHTS_SEQ_NO] = np.full(length, weights_seq_no, dtype=np.int64)
            episode.agent_episodes[agent] = SingleAgentEpisode(
                agent_id=agent, module_id=MODULE_OF_AGENT[agent], multi_agent_episode_id=episode.id_,
                observations=np.ascontiguousarray(seg.obs[:, k]),
                observation_space=observation_space[agent],
                infos=[no_info] * (length + 1),
                actions=np.ascontiguousarray(seg.actions[:, k]),
                action_space=action_space[agent],
                rewards=np.ascontiguousarray(seg.rewards[:, k], dtype=np.float64),
                extra_model_outputs=extras,
                terminated=seg.terminated, truncated=seg.truncated, t_started=t0, len_lookback_buffer=0,
            )
            episode.env_t_to_agent_t[agent] = InfiniteLookbackBuffer(list(range(t0, t0 + length + 1)))
        episode.env_t = t0 + length
        return episode

    class RynEnvRunner(MultiAgentEnvRunner):  # type: ignore[misc]
        """RLlib's multi-agent env runner on :class:`RynVectorMultiAgentEnv` (``num_envs_per_env_runner``
        copies, options from ``env_config``). Sampling by timesteps hands out numpy episodes
        (:func:`bulk_episode`), whatever ``episodes_to_numpy`` says."""

        def make_env(self) -> None:
            if self.env is not None:
                self.env.close()
                self.env = None
            cfg = dict(self.config.env_config or {})
            self.env = RynVectorMultiAgentEnv(self.config.num_envs_per_env_runner, **cfg)
            self.num_envs = self.env.num_envs
            self._needs_initial_reset = True
            ctx = EnvContext(
                cfg, worker_index=self.worker_index, num_workers=self.config.num_env_runners,
                remote=self.config.remote_worker_envs,
            )
            make_callback(
                "on_environment_created",
                callbacks_objects=self._callbacks,
                callbacks_functions=self.config.callbacks_on_environment_created,
                kwargs=dict(env_runner=self, metrics_logger=self.metrics, env=self.env, env_context=ctx),
            )

        # ---- bulk sampling: the copies' steps as arrays, both modules called once per step

        def _sample(
            self, *, num_timesteps: int | None = None, num_episodes: int | None = None, explore: bool,
            random_actions: bool = False, force_reset: bool = False,
        ) -> list[Any]:
            if num_timesteps is None or random_actions or self.module is None:
                return super()._sample(
                    num_timesteps=num_timesteps, num_episodes=num_episodes, explore=explore,
                    random_actions=random_actions, force_reset=force_reset,
                )
            return self._sample_bulk(num_timesteps, explore, force_reset)

        def _bulk_setup(self) -> None:
            self._bulk_env = SideVectorEnv(self.num_envs, "same_step", **(self.config.env_config or {}))
            self._bulk_agents = self._bulk_env.agents
            seed = getattr(self, "_seed", None)
            obs, _ = self._bulk_env.reset(seed=seed)
            self._bulk_obs = obs
            self._bulk_fresh = np.ones(self.num_envs, dtype=bool)
            self._bulk_ids = [uuid.uuid4().hex for _ in range(self.num_envs)]
            self._bulk_t = np.zeros(self.num_envs, dtype=np.int64)
            self._bulk_tally = EpisodeTally(self.num_envs, len(self._bulk_agents))

        def _sample_bulk(self, num_timesteps: int, explore: bool, force_reset: bool) -> list[Any]:
            if force_reset or not hasattr(self, "_bulk_env"):
                self._bulk_setup()
            steps = max(1, -(-num_timesteps // self.num_envs))
            agents = self._bulk_agents
            modules = [self.module[MODULE_OF_AGENT[a]] for a in agents]
            dists = [m.get_exploration_action_dist_cls() if explore else m.get_inference_action_dist_cls() for m in modules]
            # The modules' own forward passes, in evaluation mode set once for the fragment (the
            # public forward_* switch the mode of every submodule on every call).
            was_training = [m.training for m in modules]
            for m in modules:
                m.eval()
            forward = [m._forward_exploration if explore else m._forward_inference for m in modules]
            fragment = Fragment(self._bulk_obs, self._bulk_fresh)
            obs = self._bulk_obs
            finished: list[tuple[float, ...]] = []
            reasons: Counter[str] = Counter()
            try:
                for _ in range(steps):
                    actions = np.empty((self.num_envs, len(agents), 3), dtype=np.float32)
                    logps = np.empty((self.num_envs, len(agents)), dtype=np.float32)
                    inputs: list[np.ndarray] = []
                    with torch.no_grad():
                        for k, (step_module, dist_cls) in enumerate(zip(forward, dists)):
                            batch = {Columns.OBS: torch.from_numpy(np.ascontiguousarray(obs[:, k]))}
                            out = step_module(batch)
                            logits = out[Columns.ACTION_DIST_INPUTS]
                            dist = dist_cls.from_logits(logits)
                            if not explore:
                                dist = dist.to_deterministic()
                            action = dist.sample()
                            actions[:, k] = action.numpy()
                            logps[:, k] = dist.logp(action).numpy()
                            inputs.append(logits.numpy())
                    new_obs, rewards, term, trunc, info = self._bulk_env.step(np.clip(actions, -1.0, 1.0))
                    ended = np.logical_or(term, trunc)
                    fragment.add(
                        actions, rewards, term, trunc, new_obs, info["final_obs"] if ended.any() else None,
                        {Columns.ACTION_LOGP: logps, Columns.ACTION_DIST_INPUTS: np.stack(inputs, axis=1)},
                    )
                    finished += self._bulk_tally.add(rewards, ended)
                    if ended.any():
                        reasons.update(info["final_info"]["end_reason"][ended].tolist())
                    obs = new_obs
            finally:
                for m, mode in zip(modules, was_training):
                    m.train(mode)
            self._bulk_obs, self._bulk_fresh = fragment.last_obs, fragment.last_fresh
            episodes = [self._bulk_episode(seg) for seg in fragment.segments()]
            self._bulk_metrics(steps, finished)
            for reason, count in reasons.items():
                # How the games ended, summed per iteration: captured, fuel_out, time_limit.
                self.metrics.log_value(("end_reason", reason), count, reduce="sum")
            return episodes

        def _bulk_episode(self, seg: Segment) -> Any:
            i = seg.copy
            if seg.first:
                self._bulk_ids[i] = uuid.uuid4().hex
                self._bulk_t[i] = 0
            t0 = int(self._bulk_t[i])
            length = len(seg.actions)
            self._bulk_t[i] += length
            return bulk_episode(
                seg, self._bulk_agents, self._bulk_ids[i], t0, self._weights_seq_no,
                self.env.single_observation_space, self.env.single_action_space,
            )

        def _bulk_metrics(self, steps: int, finished: list[tuple[float, ...]]) -> None:
            n = steps * self.num_envs
            self.num_env_steps_sampled_lifetime += n
            log = self.metrics.log_value
            log(NUM_ENV_STEPS_SAMPLED, n, reduce="sum")
            log(NUM_ENV_STEPS_SAMPLED_LIFETIME, n, reduce="lifetime_sum", with_throughput=True)
            for aid in self._bulk_agents:
                log((NUM_AGENT_STEPS_SAMPLED, aid), n, reduce="sum")
                log((NUM_AGENT_STEPS_SAMPLED_LIFETIME, aid), n, reduce="lifetime_sum")
                log((NUM_MODULE_STEPS_SAMPLED, MODULE_OF_AGENT[aid]), n, reduce="sum")
                log((NUM_MODULE_STEPS_SAMPLED_LIFETIME, MODULE_OF_AGENT[aid]), n, reduce="lifetime_sum")
            if finished:
                log(NUM_EPISODES, len(finished), reduce="sum")
                log(NUM_EPISODES_LIFETIME, len(finished), reduce="lifetime_sum")
            # The episode statistics are means, minima and maxima over a window of the last
            # episodes (RLlib's smoothing window shared out among the runners): episodes older
            # than the window's length would be pushed out of it at once, so only the newest count.
            window = max(1, math.ceil(self.config.metrics_num_episodes_for_smoothing / (self.config.num_env_runners or 1)))
            agents = self._bulk_agents
            for length, *returns in finished[-window:]:
                self._log_episode_metrics(
                    int(length), sum(returns), 0.0,
                    dict(zip(agents, returns)),
                    {MODULE_OF_AGENT[a]: r for a, r in zip(agents, returns)},
                    dict.fromkeys(agents, int(length)),
                )

    class RynPPOLearnerConnector(ConnectorV2):  # type: ignore[misc]
        """PPO's whole learner pipeline in one piece, for modules without memory: the rows of every
        module's episode chunks (:func:`learner_rows`, numpy, no per-step Python), one value-function
        pass per module and RLlib's own GAE (``compute_value_targets``, advantages standardised).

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
            groups: dict[str, list[Any]] = {}
            for episode in episodes:
                if isinstance(episode, MultiAgentEpisode):
                    for aid, sa in episode.agent_episodes.items():
                        mid = sa.module_id if sa.module_id is not None else episode.module_for(aid)
                        groups.setdefault(mid, []).append(sa)
                else:
                    groups.setdefault(DEFAULT_MODULE_ID, []).append(episode)
            modules = set(rl_module.keys())
            for mid, chunks in groups.items():
                if mid not in modules:
                    continue
                module = rl_module[mid]
                if module.is_stateful() or not isinstance(module, ValueFunctionAPI):
                    raise ValueError(f"RynPPOLearnerConnector needs a module without memory that has a "
                                     f"value function; {mid!r} is not one")
                rows = learner_rows([
                    {"obs": sa.get_observations(slice(0, len(sa) + 1)), "actions": sa.get_actions(slice(0, len(sa))),
                     "rewards": sa.get_rewards(slice(0, len(sa))),
                     "extras": {k: sa.get_extra_model_outputs(k, slice(0, len(sa))) for k in sa.extra_model_outputs},
                     "terminated": sa.is_terminated, "truncated": sa.is_truncated}
                    for sa in chunks if len(sa) > 0])
                device = next(module.parameters()).device
                tensors = {k: torch.from_numpy(np.ascontiguousarray(v)).to(device) for k, v in rows.items()}
                with torch.no_grad():
                    values = module.compute_values({Columns.OBS: tensors[Columns.OBS]}).cpu().numpy()
                targets = compute_value_targets(values=values, rewards=rows["rewards"],
                                                terminateds=rows["terminateds"], truncateds=rows["truncateds"],
                                                gamma=self.gamma, lambda_=self.lambda_)
                advantages = targets - values
                advantages = (advantages - advantages.mean()) / max(1e-4, advantages.std())
                tensors[Postprocessing.ADVANTAGES] = torch.from_numpy(advantages).to(device)
                tensors[Postprocessing.VALUE_TARGETS] = torch.from_numpy(targets).to(device)
                batch[mid] = tensors
            return batch

    for cls in (RynVectorMultiAgentEnv, RynEnvRunner, RynPPOLearnerConnector):
        # Found again by name (this module's __getattr__), so pickles refer to them, not copy them.
        cls.__module__ = __name__
        cls.__qualname__ = cls.__name__
    return {"RynVectorMultiAgentEnv": RynVectorMultiAgentEnv, "RynEnvRunner": RynEnvRunner,
            "RynPPOLearnerConnector": RynPPOLearnerConnector, "bulk_episode": bulk_episode}
