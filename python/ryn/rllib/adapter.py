"""The RLlib adapter's parts that need neither Ray nor PyTorch: numpy and the C++ vector environments.

The env runner of :mod:`ryn.rllib.runner` builds on these: the options of its environment
(:func:`env_config`, :class:`SideVectorEnv`), the conversions between the core's arrays and
RLlib's per-copy dicts (:func:`reset_dicts`, :func:`step_dicts`, :func:`actions_array`), the bulk
sampler's bookkeeping (:class:`Fragment`, :class:`Segment`, :class:`EpisodeTally`), PPO's learner
rows (:func:`learner_rows`) and the Ray versions the runner was tested with
(:func:`check_ray_version`).
"""

from __future__ import annotations

import re
from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np

from ..envs import AGENTS
from ..settings import SettingValue

__all__ = [
    "AGENT_IDS",
    "DEFAULTS",
    "END_INFO_KEYS",
    "MODULE_OF_AGENT",
    "OPPONENTS",
    "RAY_VERSIONS",
    "EpisodeTally",
    "Fragment",
    "Segment",
    "SideVectorEnv",
    "actions_array",
    "agents_of_side",
    "check_ray_version",
    "env_config",
    "learner_rows",
    "policy_mapping_fn",
    "reset_dicts",
    "step_dicts",
]

#: The Ray releases the env runner and learner connector were tested with: (major, minor) of the
#: first and the last, inclusive. They replace a private step of RLlib's env runner, so another
#: minor release may break them; :mod:`ryn.rllib.runner` refuses to load with one.
RAY_VERSIONS: tuple[tuple[int, int], tuple[int, int]] = ((2, 61), (2, 61))
#: What to install for the Ray names of :mod:`ryn.rllib`.
RLLIB_EXTRA = "ryn.rllib's env runner needs Ray RLlib and PyTorch; install the 'rllib' extra of ryn-orbit (pip install '.[rllib]' in its source tree)"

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
        from ..policies import EVADERS, PURSUERS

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
        from ..vector import EvaderVectorEnv, PursuerVectorEnv, PursuitEvasionVectorEnv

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
        obs_space, act_space = self.venv.single_observation_space, self.venv.single_action_space
        if not self._one:  # the self-play copies' spaces hold both agents' rows, which are alike
            obs_space = type(obs_space)(obs_space.low[0], obs_space.high[0], dtype=obs_space.dtype)
            act_space = type(act_space)(act_space.low[0], act_space.high[0], dtype=act_space.dtype)
        #: The spaces of one learning agent's observation (K,) and action (3,).
        self.agent_observation_space: Any = obs_space
        self.agent_action_space: Any = act_space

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




def check_ray_version(version: str) -> None:
    """Refuses a Ray release outside :data:`RAY_VERSIONS` with an error that names the supported range."""
    (lo_major, lo_minor), (hi_major, hi_minor) = RAY_VERSIONS
    supported = f">={lo_major}.{lo_minor},<{hi_major}.{hi_minor + 1}"
    found = re.match(r"(\d+)\.(\d+)", version)
    if found is None or not (lo_major, lo_minor) <= (int(found[1]), int(found[2])) <= (hi_major, hi_minor):
        raise ImportError(
            f"ryn.rllib's env runner and learner connector support Ray {supported} (they stand in for steps "
            f"of RLlib's own env runner and learner pipeline); found Ray {version}. "
            f"Install a supported one: pip install 'ray[rllib]{supported}'"
        )
