"""Vector environments stepped in C++: thousands of copies per call, the GIL released while they run.

* :class:`PursuerVectorEnv`, a ``gymnasium.vector.VectorEnv`` for red against an evader (any built-in
  evader, run in C++, or a batch callable), also made by ``gymnasium.make_vec("ryn/Pursuer-v0",
  num_envs=N, vectorization_mode="vector_entry_point")``;
* :class:`EvaderVectorEnv`, the same for blue against a pursuer (``"ryn/Evader-v0"``);
* :class:`PursuitEvasionVectorEnv`, both agents of every copy at once, for self-play.

All drive one :class:`_ryn_py.RYNBatch`. Copy ``i`` runs with ``random_seed + i`` and is
bit-identical to a single environment seeded that way: :class:`PursuerVectorEnv` returns exactly what
``SyncVectorEnv`` of :class:`ryn.PursuerEnv` returns for the same seeds, evader and actions (the
built-in opponents, the random ones included, run in the same core code with the same streams), and
so for :class:`EvaderVectorEnv` and :class:`ryn.EvaderEnv`. Spaces, action scaling, observations,
rewards and info keys are those of the single environments (see :mod:`ryn.envs`); infos are arrays,
one entry per copy, with Gymnasium's ``"_key"`` masks.

An opponent is a built-in name (run in C++ per copy) or any policy of :mod:`ryn.policy` (a trained
checkpoint, a user's policy, ...), called once per step with a :class:`ryn.policy.View` of all the
copies (``started`` marks the copies whose episode just began); an older batch callable
``opponent(states, time_left[, observations])`` returning (N, 3) km/s is wrapped
(:func:`ryn.policy.as_policy`).

Autoreset (``autoreset_mode``, as Gymnasium's :class:`~gymnasium.vector.AutoresetMode`):

* ``NEXT_STEP`` (default): the step after a copy's episode ended ignores that copy's action, starts
  its next episode and returns its first observation with reward 0 and both flags false;
* ``SAME_STEP``: the copy is reset within the ending step; the step's reward and flags are the
  ending ones, the observation is the new episode's first, and ``infos["final_obs"]`` /
  ``infos["final_info"]`` (masked by ``infos["_final_obs"]``) hold the ending step's;
* ``DISABLED``: nothing resets by itself; call ``reset(options={"reset_mask": mask})`` (with
  ``seed=s`` too, the masked copies restart as if seeded ``s + i``).

Threads: ``num_threads`` workers (default: the hardware's threads; 1 steps on the caller's
thread). Results never depend on the number of threads.

Domain randomisation: ``randomize=`` (:mod:`ryn.randomization`) makes each copy draw its episode's
budgets, caps, capture distance, initial separations and scenario at each of its resets;
``episode_params()`` shows what each copy plays, and each copy is then bit-identical to a single
environment built with its drawn settings.
"""

from __future__ import annotations

import copy
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from typing import Any, Literal

import numpy as np

try:
    import gymnasium
    from gymnasium.vector import AutoresetMode
    from gymnasium.vector.utils import batch_space
except ModuleNotFoundError as missing:
    from . import _rl_extra_missing

    raise _rl_extra_missing(missing) from missing

from _ryn_py import RYNBatch, RYNInterface

from .envs import (
    AGENTS,
    BLUE,
    END_REASONS,
    RED,
    _action_space,
    _agent_observation_space,
    _check_blue_reward,
    _opponent,
    _setting_writes,
    _seed_or_entropy,
    _settings_from_options,
    check_options,
    OPTION_KEYS,
    SensingArg,
)
from .observation import ObservationKind
from .rewards import OutcomeReward, check_reward
from .policy import Policy, View, requests_of, reset_policy
from .randomization import Randomize, check_randomize, core_randomize
from .scenarios import scenario_dynamics, scenario_settings
from .settings import Sensing, SettingValue, apply_settings, apply_then, sensing_dict

__all__ = ["EvaderVectorEnv", "Matchup", "PursuerVectorEnv", "PursuitEvasionVectorEnv"]


@dataclass(frozen=True)
class Matchup:
    """A one-side environment's game: who learns, against whom, in what settings."""

    side: str
    opponent: str | Policy
    settings: dict[str, SettingValue]
    observation: str
    blue_reward: str
    dynamics: str = "two_body"
    sensing: Sensing | None = None

#: ``end_reason`` by the core's code, for numpy's ``take``.
_REASONS = np.array(END_REASONS, dtype=object)

_AUTORESET_NAMES = {
    AutoresetMode.NEXT_STEP: "next_step",
    AutoresetMode.SAME_STEP: "same_step",
    AutoresetMode.DISABLED: "disabled",
}
def _autoreset_mode(mode: AutoresetMode | str) -> AutoresetMode:
    if isinstance(mode, AutoresetMode):
        return mode
    for member, name in _AUTORESET_NAMES.items():
        if mode in (name, member.value, member.name):
            return member
    raise ValueError(f"autoreset_mode must be one of {[m.value for m in AutoresetMode]}, got {mode!r}")


def first_seed(seed: int | Sequence[int | None] | None, num_envs: int) -> int | None:
    """The one seed of a reset: ``seed`` itself, or ``s`` for the per-copy list ``[s, s + 1, ...]``
    of ``num_envs`` seeds, or None for a list of Nones (unseeded, as ``SyncVectorEnv`` takes it)."""
    if not isinstance(seed, (list, tuple)):
        return seed
    if len(seed) == num_envs and all(s is None for s in seed):
        return None
    first = seed[0] if seed else None
    if first is None or len(seed) != num_envs or any(s != first + i for i, s in enumerate(seed)):
        raise ValueError("per-copy seeds must be consecutive (seed, seed + 1, ...); pass one int")
    return first


# Looked up once: an enum member costs a step a tenth of a microsecond per look.
_SAME_STEP = AutoresetMode.SAME_STEP
_NEXT_STEP = AutoresetMode.NEXT_STEP


class _BatchDriver:
    """The settings, seed and :class:`RYNBatch` behind a vector environment, rebuilt on demand."""

    def __init__(
        self,
        num_envs: int,
        settings: Mapping[str, SettingValue] | None,
        autoreset_mode: AutoresetMode,
        num_threads: int,
        evader: str = "external",
        observation: str = "raw",
        *,
        pursuer: str = "external",
        blue_reward: str = "none",
        scenario: str | None = None,
        reward: str = "game",
        dynamics: str | None = None,
        sensing: SensingArg = None,
        randomize: Randomize = None,
    ) -> None:
        #: The sensing of the other satellite (None: perfect).
        self.sensing = Sensing.of(sensing)
        #: The randomisation, checked (None: off), and the settings written over its scenarios.
        self.randomize = check_randomize(randomize)
        if self.randomize is not None and "scenarios" in self.randomize and scenario is not None:
            raise ValueError("randomize['scenarios'] chooses the scenario of every episode; leave scenario= None")
        self._explicit_dynamics = dynamics
        self._written: dict[str, SettingValue] = dict(settings or {})
        #: One agent's observation space (checks the kind before anything is built).
        self.agent_space = _agent_observation_space(observation, self.sensing)
        _check_blue_reward(blue_reward)
        #: The outcome reward's state (``reward="outcome"``), or None for the game's own reward.
        self.outcome: OutcomeReward | None = OutcomeReward(int(num_envs)) if check_reward(reward) == "outcome" else None
        self.observation = observation
        if isinstance(num_envs, bool) or not isinstance(num_envs, (int, np.integer)) or num_envs < 1:
            raise ValueError(f"num_envs must be a positive int, got {num_envs!r}")
        self.num_envs = int(num_envs)
        self.autoreset_mode = autoreset_mode
        self.num_threads = num_threads
        self.evader = evader
        self.pursuer = pursuer
        self.blue_reward = blue_reward
        self.scenario = "default" if scenario is None else scenario
        self.dynamics = scenario_dynamics(scenario, dynamics)
        settings = scenario_settings(scenario, settings)
        # Settings live in an interface of their own, so that they are written and validated
        # exactly as a single environment's are.
        self.iface = RYNInterface()
        if settings:
            apply_settings(self.iface, settings)
        self.batch = self._build()
        self._fresh = True
        #: Copies whose episode starts at the next decision, and (next-step mode) copies that the
        #: next step resets.
        self.started = np.ones(self.num_envs, dtype=bool)
        self.pending = np.zeros(self.num_envs, dtype=bool)
        self._none_started = np.zeros(self.num_envs, dtype=bool)
        # Without a seed from the caller, the first reset draws one from the OS's entropy.
        self._needs_seed = "random_seed" not in settings

    def _build(self, num_envs: int | None = None) -> RYNBatch:
        """A batch of ``num_envs`` copies (default: all) from the settings in force; copy i seeded random_seed + i."""
        return RYNBatch(
            self.num_envs if num_envs is None else num_envs,
            self.iface.get_settings(),
            autoreset=_AUTORESET_NAMES[self.autoreset_mode],
            num_threads=self.num_threads,
            evader=self.evader,
            pursuer=self.pursuer,
            blue_reward=self.blue_reward,
            observation=self.observation,
            dynamics=self.dynamics,
            sensing=sensing_dict(self.sensing),
            randomize=core_randomize(self.randomize, self._written, self._explicit_dynamics),
        )

    def settings_dict(self) -> dict[str, SettingValue]:
        """Every setting in force, by key (the core's table), e.g. to play the same game elsewhere."""
        return {info.key: (self.iface.getInt(info.key) if info.type == "int" else self.iface.getFloat(info.key))
                for info in self.iface.get_settings().table()}

    def caps(self) -> np.ndarray:
        """Both agents' per-step caps (km/s), blue's then red's, as the core widens them: (2,), or each
        copy's (N, 2) in its current episode when the copies randomise."""
        if self.randomize is not None:
            return np.asarray(self.batch.get_caps())
        return np.array([self.iface.getFloat("dv_max_per_step_blue"), self.iface.getFloat("dv_max_per_step_red")])

    def terminal_time(self) -> float:
        """The settings' time limit (s); each copy's own under a randomised scenario list: :meth:`time_left`."""
        return float(self.iface.getFloat("terminal_time"))

    def time_left(self) -> np.ndarray:
        """Each copy's time to its episode's limit, (N,) s."""
        if self.randomize is not None:
            return np.asarray(self.batch.get_time_left())
        return self.terminal_time() - self.batch.get_times()

    def episode_params(self) -> dict[str, np.ndarray]:
        """Each copy's current episode: ``"scenario"`` (N,) names (the environment's own scenario
        without a randomised list) and each randomisable value (N,) km/s or km, as the settings hold it."""
        params = dict(self.batch.episode_params())
        names = self.randomize.get("scenarios") if self.randomize is not None else None
        params["scenario"] = np.asarray(names if names else (self.scenario,), dtype=object)[params["scenario"]]
        return params

    def rebuild(self, overrides: Mapping[str, SettingValue], seed: int | None) -> None:
        """Write ``overrides`` (then ``seed`` as ``random_seed``) and rebuild; undo the writes on failure."""

        def build() -> RYNBatch:
            # Refused settings raise here, with the old batch still in place.
            self.iface.get_settings().validate()
            # One batch at a time: the old copies are freed before the new ones are built, so a
            # rebuild never holds twice the memory (the allocator keeps the freed pages, so the
            # process would stay at the doubled size).
            del self.batch
            self._written = {**written, **overrides}
            return self._build()

        written = self._written
        try:
            # On failure apply_then undoes the writes and _build never read them.
            self.batch = apply_then(self.iface, _setting_writes(overrides, seed), build)
        finally:
            if not hasattr(self, "batch"):  # the build failed after validation (e.g. out of memory)
                self._written = written
                self.batch = self._build()  # from the settings as they were, new episodes

    def _reseeded(self, mask: np.ndarray) -> RYNBatch:
        """The batch with the copies of ``mask`` started afresh from the ``random_seed`` in force.

        Copy ``i`` of ``mask`` becomes copy ``i`` of a batch newly built with that seed (its first
        episode, its random engine and its evader stream, as a single environment after
        ``reset(seed=random_seed + i)``); the other copies are kept as they are, clock and engine.
        The batch binding has no call that re-seeds single copies, so the copies are spliced
        through its pickled state.
        """
        picked = np.flatnonzero(mask)
        if picked.size == 0:
            return self.batch
        fresh = self._build(int(picked[-1]) + 1).__getstate__()
        state = list(self.batch.__getstate__())
        envs = list(state[6])
        for i in picked:
            envs[i] = fresh[6][i]
        # The settings in force (the new random_seed; ``seeds`` then reports seed + i for every copy).
        state[1] = fresh[1]
        state[6] = envs
        merged = RYNBatch.__new__(RYNBatch)
        merged.__setstate__(tuple(state))
        return merged

    def reset_result(
        self, result: tuple[np.ndarray, Mapping[str, np.ndarray]], options: Mapping[str, Any] | None, agent: int | None
    ) -> tuple[np.ndarray, dict[str, Any]]:
        """Observations and infos of a reset: the copies that started an episode (all, or those of
        ``reset_mask``) are marked in the infos."""
        obs, raw = result
        mask = self.reset_mask(options)
        return (obs if agent is None else obs[:, agent]), _info(raw, agent, mask=mask)

    def opponent_view(self, side: str) -> View:
        """The copies as ``side``'s opponent policy sees them now (the other satellite as sensed,
        under sensing)."""
        batch = self.batch
        states, applied = batch.get_sensed_view(side)
        return View(states=states, time_left=self.time_left(), applied=applied, started=self.started.copy(),
                    settings=batch.get_settings(), observe=lambda kind: batch.observe(kind)[0],
                    seeds=self.seed + np.arange(self.num_envs), caps=None if self.randomize is None else self.caps())

    def step_actions(
        self, actions: np.ndarray, agent: int | None, opponent: Policy | None = None
    ) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, dict[str, Any]]:
        """One step of the batch from unit actions (of ``agent``, or of both); an ``opponent`` policy
        (of a single-agent environment) plays the other side in km/s."""
        if opponent is None:
            result = self.batch.step_unit(actions)
        else:
            requests = np.empty((self.num_envs, 2, 3))
            requests[:, 1 - agent] = requests_of(opponent, self.opponent_view(opponent.side))  # type: ignore[operator]
            # The same product as the core's unit * cap, one rounding per component.
            caps = self.caps()
            cap = caps[agent] if caps.ndim == 1 else caps[:, agent, None]
            requests[:, agent] = np.asarray(actions, dtype=np.float64) * cap
            result = self.batch.step(requests)
        obs, rewards, terminated, truncated, raw = result
        self.note_step(terminated, truncated, raw)
        if self.outcome is not None:
            rewards = self.outcome_rewards(raw)
        info = _info(raw, agent)
        if self.autoreset_mode is _SAME_STEP:
            ended = raw["ended"]
            info["final_info"] = _info(raw, agent, prefix="final_", mask=ended)
            info["_final_info"] = ended
            info["final_obs"] = raw["final_obs"] if agent is None else raw["final_obs"][:, agent]
            info["_final_obs"] = ended
        if agent is None:
            return obs, rewards, terminated, truncated, info
        return obs[:, agent], rewards[:, agent], terminated, truncated, info

    def outcome_rewards(self, raw: Mapping[str, np.ndarray]) -> np.ndarray:
        """The outcome reward of the step just taken (after :meth:`note_step`), (N, 2)."""
        assert self.outcome is not None
        if self.autoreset_mode is _SAME_STEP:
            rewards = self.outcome.step(raw["final_distance"], raw["final_end_reason"])
            self.outcome.start(raw["distance"], np.asarray(raw["ended"], dtype=bool))
            return rewards
        reset_now = self.started if self.autoreset_mode is _NEXT_STEP else None
        return self.outcome.step(raw["distance"], raw["end_reason"], reset_now)

    def note_step(self, terminated: np.ndarray, truncated: np.ndarray, raw: Mapping[str, np.ndarray]) -> None:
        """Which copies start an episode at the next decision: those reset by this step (same-step),
        or those this step ended, which the next step resets (next-step). The arrays kept here are
        never written in place, so they may be shared."""
        if self.autoreset_mode is _SAME_STEP:
            self.started = raw["ended"].copy()  # the caller's info holds the core's array
        elif self.autoreset_mode is _NEXT_STEP:
            self.started = self.pending
            self.pending = terminated | truncated
        else:
            self.started = self._none_started

    def note_reset(self, mask: np.ndarray | None, opponent: Policy | None) -> None:
        """Copies of ``mask`` (None: all) start an episode; a full reset resets the opponent too."""
        if self.outcome is not None:
            self.outcome.weight = OutcomeReward(1, self.iface.getFloat("reward_phase_dist_weight")).weight
            self.outcome.start(self.batch.observe("raw")[1]["distance"], mask)
        if mask is None:
            self.started = np.ones(self.num_envs, dtype=bool)
            self.pending = np.zeros(self.num_envs, dtype=bool)
            if opponent is not None:
                reset_policy(opponent, self.seed + np.arange(self.num_envs))
        else:
            self.started = self.started | mask
            self.pending = self.pending & ~mask

    @property
    def seed(self) -> int:
        """The ``random_seed`` of copy 0 (copy ``i`` runs with ``seed + i``)."""
        return self.iface.getInt("random_seed")

    def check_copy_seeds(self, seed: int | None) -> None:
        """Copy ``i`` plays seed ``seed + i`` as a single environment would: every one of them must be
        a seed a single environment takes (below 2**32), so no copy wraps round to another's."""
        if isinstance(seed, (int, np.integer)) and not isinstance(seed, bool) and int(seed) + self.num_envs - 1 >= 2**32:
            raise ValueError(f"seed {seed} gives copies seeds up to {int(seed) + self.num_envs - 1}; "
                             f"every copy's seed must be below 2**32")

    def reset_mask(self, options: Mapping[str, Any] | None) -> np.ndarray | None:
        """``options["reset_mask"]`` checked: a bool array of shape (num_envs,), or None."""
        if not options or options.get("reset_mask") is None:
            return None
        mask = np.asarray(options["reset_mask"])
        if mask.dtype != np.bool_ or mask.shape != (self.num_envs,):
            raise ValueError(f"reset_mask must be a bool array of shape ({self.num_envs},), got {mask.dtype} {mask.shape}")
        return mask

    def reset(self, seed: int | None, options: Mapping[str, Any] | None) -> tuple[np.ndarray, Mapping[str, np.ndarray]]:
        """Start episodes as the environments' ``reset`` describes; (observations, the core's info)."""
        check_options(options, OPTION_KEYS)
        overrides = _settings_from_options(options)
        mask = self.reset_mask(options)
        if mask is not None and overrides:
            raise ValueError(
                'options["settings"] apply to every copy and cannot be combined with a reset_mask; '
                "reset all copies to change settings"
            )
        seed = _seed_or_entropy(seed, self._needs_seed, options)
        self.check_copy_seeds(seed)
        if seed is not None or overrides:
            if mask is None:
                self.rebuild(overrides, seed)
            else:
                self.batch = apply_then(self.iface, _setting_writes({}, seed), lambda: self._reseeded(mask))
            self._fresh = False
            self._needs_seed = False
            return self.batch.observe()  # type: ignore[no-any-return]
        if mask is not None:
            self._fresh = False
            return self.batch.reset(mask, infos=True)  # type: ignore[no-any-return]
        if self._fresh:
            # The episodes built with the batch have not been handed out yet.
            self._fresh = False
            return self.batch.observe()  # type: ignore[no-any-return]
        return self.batch.reset(None, infos=True)  # type: ignore[no-any-return]


def _info(
    raw: Mapping[str, np.ndarray], agent: int | None, prefix: str = "", mask: np.ndarray | None = None
) -> dict[str, Any]:
    """Gymnasium-style vector infos (arrays plus ``_key`` masks, all true by default) of one agent or of
    both, from the core's info columns (``prefix`` ``"final_"`` for the ending step of a same-step reset)."""
    dv = raw[prefix + "dv_remain"]
    captured = raw[prefix + "captured"]
    values: dict[str, np.ndarray] = {
        "distance": raw[prefix + "distance"],
        "dv_remain": dv if agent is None else dv[:, agent],
        "captured": captured,
        "time": raw[prefix + "time"],
        "end_reason": _REASONS.take(raw[prefix + "end_reason"]),
    }
    if mask is None:
        mask = np.ones(len(captured), dtype=bool)
    info: dict[str, Any] = {}
    for key, value in values.items():
        info[key] = value
        info["_" + key] = mask
    return info


class _CoreBacked:
    """What both vector environments read from their :class:`_BatchDriver`."""

    _driver: _BatchDriver

    def __copy__(self) -> Any:
        # A shallow copy would share one core batch; copies are always full.
        return copy.deepcopy(self)

    @property
    def batch(self) -> RYNBatch:
        """The core batch (read-only attribute), e.g. for ``get_states``."""
        return self._driver.batch

    @property
    def dynamics(self) -> str:
        """The coast's force model: ``"two_body"`` or ``"j2"``."""
        return str(self._driver.dynamics)

    @property
    def sensing(self) -> Sensing | None:
        """The sensing of the other satellite (None: perfect)."""
        return self._driver.sensing

    @property
    def randomize(self) -> dict[str, Any] | None:
        """The randomisation of every episode (:mod:`ryn.randomization`), checked; None when off."""
        return None if self._driver.randomize is None else dict(self._driver.randomize)

    def episode_params(self) -> dict[str, np.ndarray]:
        """What each copy's current episode plays: ``"scenario"`` (num_envs,) names, and each value
        :mod:`ryn.randomization` may draw, (num_envs,) float64 in km/s or km as the settings hold it
        (the settings' own where nothing is drawn)."""
        return self._driver.episode_params()

    @property
    def seed(self) -> int:
        """The ``random_seed`` of copy 0 (copy ``i`` runs with ``seed + i``), given or drawn at the first reset."""
        return self._driver.seed


class _OneSideVectorEnv(_CoreBacked, gymnasium.vector.VectorEnv[np.ndarray, np.ndarray, np.ndarray]):
    """``num_envs`` copies of one satellite (``_agent``) against an opponent, stepped together in C++."""

    metadata: dict[str, Any] = {"autoreset_mode": AutoresetMode.NEXT_STEP, "render_modes": []}
    _agent: int

    def _setup(
        self,
        num_envs: int,
        opponent: Any,
        settings: Mapping[str, SettingValue] | None,
        autoreset_mode: AutoresetMode | str,
        num_threads: int,
        render_mode: None,
        observation: str,
        scenario: str | None,
        blue_reward: str,
        reward: str = "game",
        dynamics: str | None = None,
        sensing: SensingArg = None,
        randomize: Randomize = None,
    ) -> None:
        me_blue = self._agent == BLUE
        name, self._opponent = _opponent(opponent, "red" if me_blue else "blue")
        if render_mode is not None:
            raise ValueError("vector environments do not render; render_mode must be None")
        mode = _autoreset_mode(autoreset_mode)
        sides = {"evader": "external", "pursuer": name} if me_blue else {"evader": name, "pursuer": "external"}
        self._driver = _BatchDriver(
            num_envs, settings, mode, num_threads, observation=observation, scenario=scenario,
            blue_reward=blue_reward, reward=reward, dynamics=dynamics, sensing=sensing, randomize=randomize, **sides,
        )
        self.num_envs = self._driver.num_envs
        self.metadata = {**type(self).metadata, "autoreset_mode": mode}
        self.render_mode = None
        self.single_observation_space = self._driver.agent_space
        self.single_action_space = _action_space()
        self.observation_space = batch_space(self.single_observation_space, self.num_envs)
        self.action_space = batch_space(self.single_action_space, self.num_envs)

    @property
    def num_threads(self) -> int:
        return int(self._driver.batch.num_threads)

    def matchup(self) -> Matchup:
        """This environment's game as the episode loop plays it: the learner's side, its opponent,
        the settings in force, the observation kind and blue's reward."""
        side = "red" if self._agent == RED else "blue"
        core = self._driver
        opponent = self._opponent if self._opponent is not None else (core.evader if side == "red" else core.pursuer)
        return Matchup(side, opponent, core.settings_dict(), core.observation, core.blue_reward, core.dynamics,
                       core.sensing)

    def reset(
        self, *, seed: int | list[int | None] | None = None, options: dict[str, Any] | None = None
    ) -> tuple[np.ndarray, dict[str, Any]]:
        """Start episodes: all of them, or those of ``options["reset_mask"]``.

        ``seed=s`` rebuilds every copy with ``random_seed = s`` (copy ``i`` gets ``s + i``), as
        ``SyncVectorEnv`` seeds its environments; ``options["settings"]`` rebuilds with new settings.
        ``seed=s`` with a ``reset_mask`` restarts only the masked copies, copy ``i`` as a single
        environment after ``reset(seed=s + i)`` (its episode, random engine and policy streams); the
        others keep their episodes, clocks and engines. The mask must be a bool array of shape
        (num_envs,); settings cannot be combined with a mask (they apply to every copy).
        """
        seed = first_seed(seed, self.num_envs)
        super().reset(seed=seed)
        result = self._driver.reset(seed, options)
        self._driver.note_reset(self._driver.reset_mask(options), self._opponent)
        return self._driver.reset_result(result, options, self._agent)

    def step(self, actions: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, dict[str, Any]]:
        """Step every copy with this side's actions, shape (num_envs, 3) in [-1, 1] units."""
        own = np.asarray(actions)
        if own.shape != (self.num_envs, 3):
            raise ValueError(f"actions must have shape ({self.num_envs}, 3), got {own.shape}")
        return self._driver.step_actions(own, self._agent, self._opponent)

    def close_extras(self, **kwargs: Any) -> None:
        pass


class PursuerVectorEnv(_OneSideVectorEnv):
    """``num_envs`` copies of :class:`ryn.PursuerEnv` stepped together in C++.

    Args:
        num_envs: Number of copies; copy ``i`` runs with ``random_seed + i``.
        evader: A built-in evader of :data:`ryn.policies.EVADERS`, run in C++ per copy (the random
            one from a stream per copy derived from its seed, bit-identical to :class:`ryn.PursuerEnv`
            seeded alike), or a batch callable (see the module docstring).
        settings: Core settings by key, as for the single environments.
        autoreset_mode: A :class:`gymnasium.vector.AutoresetMode` or its value (see the module docstring).
        num_threads: Worker threads; 0 for the hardware's threads, 1 for the caller's thread only.
        render_mode: Only ``None`` (vector environments do not render).
        observation: ``"raw"``, ``"relative"`` or ``"scaled"``, computed in C++.
        scenario: A name of :data:`ryn.scenarios.SCENARIOS`.
        dynamics: The coast between burns, ``"two_body"`` or ``"j2"``, as for :class:`ryn.PursuerEnv`
            (None: the scenario's).
        sensing: Imperfect sensing of the other satellite, as for :class:`ryn.PursuerEnv`; each copy
            senses with a noise stream of its own, bit-identical to the single environment seeded alike.
        randomize: Domain randomisation (:mod:`ryn.randomization`): a dict of ranges ``(low, high)`` of
            budgets, caps, capture distance and initial separations and a ``"scenarios"`` list, or
            ``"default"``; each copy draws its episode's values at each of its resets
            (:meth:`episode_params` shows them). None: off.
        reward: ``"game"`` (the game's own reward) or ``"outcome"`` (the training reward of
            :mod:`ryn.rewards`: 1 for a capture, potential-based shaping by distance, nothing for a
            fuel-out or a time-out; zero-sum for blue).
    """

    _agent = RED

    def __init__(
        self,
        num_envs: int = 1,
        evader: str | Any = "passive",
        settings: Mapping[str, SettingValue] | None = None,
        autoreset_mode: AutoresetMode | str = AutoresetMode.NEXT_STEP,
        num_threads: int = 0,
        render_mode: None = None,
        observation: ObservationKind = "raw",
        scenario: str | None = None,
        reward: Literal["game", "outcome"] = "game",
        dynamics: Literal["two_body", "j2"] | None = None,
        sensing: SensingArg = None,
        randomize: Randomize = None,
    ) -> None:
        self._setup(num_envs, evader, settings, autoreset_mode, num_threads, render_mode, observation, scenario, "none",
                    reward, dynamics, sensing, randomize)


class EvaderVectorEnv(_OneSideVectorEnv):
    """``num_envs`` copies of :class:`ryn.EvaderEnv` stepped together in C++.

    Args as :class:`PursuerVectorEnv`, with ``pursuer`` (a built-in pursuer of
    :data:`ryn.policies.PURSUERS` or a batch callable) for the opponent and ``blue_reward``
    (``"evader"`` by default, as :class:`ryn.EvaderEnv`).
    """

    _agent = BLUE

    def __init__(
        self,
        num_envs: int = 1,
        pursuer: str | Any = "hill",
        settings: Mapping[str, SettingValue] | None = None,
        autoreset_mode: AutoresetMode | str = AutoresetMode.NEXT_STEP,
        num_threads: int = 0,
        render_mode: None = None,
        observation: ObservationKind = "raw",
        scenario: str | None = None,
        blue_reward: Literal["none", "zero_sum", "evader"] = "evader",
        reward: Literal["game", "outcome"] = "game",
        dynamics: Literal["two_body", "j2"] | None = None,
        sensing: SensingArg = None,
        randomize: Randomize = None,
    ) -> None:
        self._setup(
            num_envs, pursuer, settings, autoreset_mode, num_threads, render_mode, observation, scenario, blue_reward,
            reward, dynamics, sensing, randomize,
        )


class PursuitEvasionVectorEnv(_CoreBacked):
    """``num_envs`` copies of :class:`ryn.PursuitEvasionEnv` stepped together in C++, both agents at once.

    Arrays put the copy first and the agent second, in roster order (0 ``"blue_sat"``, 1 ``"red_sat"``):
    actions (num_envs, 2, 3) in [-1, 1] units, observations (num_envs, 2, K), rewards (num_envs, 2),
    terminations and truncations (num_envs,) (an episode ends for both agents together). Infos are
    arrays as in :class:`PursuerVectorEnv`, with ``dv_remain`` of shape (num_envs, 2). Autoreset
    modes, seeding, threads, ``observation``, ``scenario``, ``dynamics``, ``sensing`` and ``randomize`` as there;
    ``blue_reward`` as for :class:`ryn.PursuitEvasionEnv`.
    """

    metadata: dict[str, Any] = {"autoreset_mode": AutoresetMode.NEXT_STEP}
    possible_agents: tuple[str, str] = AGENTS

    def __init__(
        self,
        num_envs: int = 1,
        settings: Mapping[str, SettingValue] | None = None,
        autoreset_mode: AutoresetMode | str = AutoresetMode.NEXT_STEP,
        num_threads: int = 0,
        blue_reward: Literal["none", "zero_sum", "evader"] = "none",
        observation: ObservationKind = "raw",
        scenario: str | None = None,
        reward: Literal["game", "outcome"] = "game",
        dynamics: Literal["two_body", "j2"] | None = None,
        sensing: SensingArg = None,
        randomize: Randomize = None,
    ) -> None:
        mode = _autoreset_mode(autoreset_mode)
        self._driver = _BatchDriver(
            num_envs, settings, mode, num_threads, observation=observation, blue_reward=blue_reward, scenario=scenario,
            reward=reward, dynamics=dynamics, sensing=sensing, randomize=randomize,
        )
        self.blue_reward = blue_reward
        self.num_envs = self._driver.num_envs
        self.metadata = {**type(self).metadata, "autoreset_mode": mode}
        single_obs = self._driver.agent_space
        single_act = _action_space()
        self.single_observation_space = gymnasium.spaces.Box(
            np.stack([single_obs.low] * 2), np.stack([single_obs.high] * 2), dtype=single_obs.dtype
        )
        self.single_action_space = gymnasium.spaces.Box(-1.0, 1.0, shape=(2, 3), dtype=single_act.dtype)
        self.observation_space = batch_space(self.single_observation_space, self.num_envs)
        self.action_space = batch_space(self.single_action_space, self.num_envs)

    def reset(
        self, *, seed: int | list[int | None] | None = None, options: dict[str, Any] | None = None
    ) -> tuple[np.ndarray, dict[str, Any]]:
        """Start episodes, as :meth:`PursuerVectorEnv.reset`; observations (num_envs, 2, K)."""
        result = self._driver.reset(first_seed(seed, self.num_envs), options)
        self._driver.note_reset(self._driver.reset_mask(options), None)
        return self._driver.reset_result(result, options, None)

    def step(self, actions: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, dict[str, Any]]:
        """Step every copy with both agents' actions, shape (num_envs, 2, 3) in [-1, 1] units."""
        unit = np.asarray(actions)
        # RYNBatch checks too; this message speaks of this environment's own shape.
        if unit.shape != (self.num_envs, 2, 3):
            raise ValueError(f"actions must have shape ({self.num_envs}, 2, 3), got {unit.shape}")
        return self._driver.step_actions(unit, None)

    def close(self) -> None:
        """Nothing to release; present for the vector-environment protocol."""
