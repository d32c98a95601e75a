"""Vector environments stepped in C++: thousands of copies per call, the GIL released while they run.

* :class:`PursuerVectorEnv`, a ``gymnasium.vector.VectorEnv`` for red against a built-in evader
  (``"passive"`` or ``"random"``, both run in C++), also made by
  ``gymnasium.make_vec("ryn/Pursuer-v0", num_envs=N, vectorization_mode="vector_entry_point")``;
* :class:`PursuitEvasionVectorEnv`, both agents of every copy at once, for self-play.

Both drive one :class:`_ryn_py.RYNBatch`. Copy ``i`` runs with ``random_seed + i`` and is
bit-identical to a single environment seeded that way: with the passive evader,
:class:`PursuerVectorEnv` returns exactly what ``SyncVectorEnv`` of :class:`ryn.PursuerEnv` returns
for the same seeds and actions. Spaces, action scaling, observations and info keys are those of the
single environments (see :mod:`ryn.envs`); infos are arrays, one entry per copy, with Gymnasium's
``"_key"`` masks.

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
"""

from __future__ import annotations

import copy
from collections.abc import Mapping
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

from . import observation as _relative
from .envs import (
    AGENTS,
    BLUE,
    RED,
    _action_space,
    _agent_observation_space,
    _check_blue_reward,
    _setting_writes,
    _seed_or_entropy,
    _settings_from_options,
)
from .observation import ObservationKind
from .settings import SettingValue, apply_settings, apply_then

__all__ = ["PursuerVectorEnv", "PursuitEvasionVectorEnv"]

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


class _Batch:
    """The settings, seed and :class:`RYNBatch` behind a vector environment, rebuilt on demand."""

    def __init__(
        self,
        num_envs: int,
        settings: Mapping[str, SettingValue] | None,
        autoreset_mode: AutoresetMode,
        num_threads: int,
        evader: str,
        observation: str = "raw",
    ) -> None:
        #: One agent's observation space (checks the kind before anything is built).
        self.agent_space = _agent_observation_space(observation)
        self.observation = observation
        if isinstance(num_envs, bool) or not isinstance(num_envs, (int, np.integer)) or num_envs < 1:
            raise ValueError(f"num_envs must be a positive int, got {num_envs!r}")
        self.num_envs = int(num_envs)
        self.autoreset_mode = autoreset_mode
        self.num_threads = num_threads
        self.evader = evader
        # Settings live in an interface of their own, so that they are written and validated
        # exactly as a single environment's are.
        self.iface = RYNInterface()
        if settings:
            apply_settings(self.iface, settings)
        self.batch = self._build()
        self._fresh = True
        # Without a seed from the caller, the first reset draws one from the OS's entropy.
        self._needs_seed = not (settings and "random_seed" in settings)

    def _build(self, num_envs: int | None = None) -> RYNBatch:
        """A batch of ``num_envs`` copies (default: all) from the settings in force; copy i seeded random_seed + i."""
        batch = RYNBatch(
            self.num_envs if num_envs is None else num_envs,
            self.iface.get_settings(),
            autoreset=_AUTORESET_NAMES[self.autoreset_mode],
            num_threads=self.num_threads,
            evader=self.evader,
        )
        self._read_constants()
        return batch

    def _read_constants(self) -> None:
        self.terminal_time = self.iface.getFloat("terminal_time")
        self.dv_init = np.array([self.iface.getFloat("dv_init_blue"), self.iface.getFloat("dv_init_red")])

    def present(self, obs: np.ndarray, dv_remain: np.ndarray, time_s: np.ndarray) -> np.ndarray:
        """Observations of the chosen kind: the raw (N, 2, 12) rows, or (N, 2, 9) relative."""
        if self.observation == "raw":
            return obs
        return _relative.relative(obs, dv_remain, time_s, self.terminal_time, self.dv_init)

    def rebuild(self, overrides: Mapping[str, SettingValue], seed: int | None) -> None:
        """Write ``overrides`` (then ``seed`` as ``random_seed``) and rebuild; undo the writes on failure."""

        def build() -> RYNBatch:
            # Refused settings raise here, with the old batch still in place.
            self.iface.get_settings().validate()
            # One batch at a time: the old copies are freed before the new ones are built, so a
            # rebuild never holds twice the memory (the allocator keeps the freed pages, so the
            # process would stay at the doubled size).
            del self.batch
            return self._build()

        try:
            # On failure apply_then undoes the writes and _build never read them.
            self.batch = apply_then(self.iface, _setting_writes(overrides, seed), build)
        finally:
            if not hasattr(self, "batch"):  # the build failed after validation (e.g. out of memory)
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
        self, obs: np.ndarray, options: Mapping[str, Any] | None, agent: int | None
    ) -> tuple[np.ndarray, dict[str, Any]]:
        """Observations (of the chosen kind) and infos of a reset: the copies that started an episode
        (all, or those of ``reset_mask``) are marked in the infos."""
        state = self.batch.get_states()
        rel = state[:, RED, 0:3] - state[:, BLUE, 0:3]  # J2000 (km)
        # The copies left out of a masked reset keep their clocks, which the relative observation shows.
        raw = {
            "dv_remain": state[:, :, 6],
            "captured": state[:, BLUE, 7] == 0.0,
            "time": self.batch.get_times(),
            "distance": np.sqrt(np.einsum("ij,ij->i", rel, rel)),
        }
        mask = None if not options or options.get("reset_mask") is None else np.asarray(options["reset_mask"])
        seen = self.present(obs, raw["dv_remain"], raw["time"])
        return (seen if agent is None else seen[:, agent]), _info(raw, agent, mask=mask)

    def step(
        self, unit: np.ndarray, agent: int | None, blue_reward: str = "none"
    ) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, dict[str, Any]]:
        """One step of the batch from unit actions; observations and rewards of ``agent`` (None: both)."""
        obs, rewards, terminated, truncated, raw = self.batch.step_unit(unit)
        if blue_reward == "zero_sum":
            rewards[:, BLUE] = -rewards[:, RED]
        info = _info(raw, agent, terminated=terminated, truncated=truncated)
        if self.autoreset_mode is AutoresetMode.SAME_STEP:
            _final_infos(info, raw, agent, self, terminated, truncated)
        seen = self.present(obs, raw["dv_remain"], raw["time"])
        if agent is None:
            return seen, rewards, terminated, truncated, info
        return seen[:, agent], rewards[:, agent], terminated, truncated, info

    @property
    def seed(self) -> int:
        """The ``random_seed`` of copy 0 (copy ``i`` runs with ``seed + i``)."""
        return self.iface.getInt("random_seed")

    def reset_mask(self, options: Mapping[str, Any] | None) -> np.ndarray | None:
        """``options["reset_mask"]`` checked: a bool array of shape (num_envs,), or None."""
        if not options or options.get("reset_mask") is None:
            return None
        mask = np.asarray(options["reset_mask"])
        if mask.dtype != np.bool_ or mask.shape != (self.num_envs,):
            raise ValueError(f"reset_mask must be a bool array of shape ({self.num_envs},), got {mask.dtype} {mask.shape}")
        return mask

    def reset(self, seed: int | None, options: Mapping[str, Any] | None) -> np.ndarray:
        overrides = _settings_from_options(options)
        mask = self.reset_mask(options)
        if mask is not None and overrides:
            raise ValueError(
                'options["settings"] apply to every copy and cannot be combined with a reset_mask; '
                "reset all copies to change settings"
            )
        seed = _seed_or_entropy(seed, self._needs_seed, options)
        if seed is not None or overrides:
            if mask is None:
                self.rebuild(overrides, seed)
            else:
                self.batch = apply_then(self.iface, _setting_writes({}, seed), lambda: self._reseeded(mask))
            self._fresh = False
            self._needs_seed = False
            return self.batch.get_observations()
        if mask is not None:
            self._fresh = False
            return self.batch.reset(mask)
        if self._fresh:
            # The episodes built with the batch have not been handed out yet.
            self._fresh = False
            return self.batch.get_observations()
        return self.batch.reset()


def _info(
    raw: Mapping[str, np.ndarray],
    agent: int | None,
    prefix: str = "",
    mask: np.ndarray | None = None,
    terminated: np.ndarray | None = None,
    truncated: np.ndarray | None = None,
) -> dict[str, Any]:
    """Gymnasium-style vector infos (arrays plus ``_key`` masks, all true by default) of one agent or of both."""
    dv = raw[prefix + "dv_remain"]
    captured = raw[prefix + "captured"]
    values: dict[str, np.ndarray] = {
        "distance": raw[prefix + "distance"],
        "dv_remain": dv if agent is None else dv[:, agent],
        "captured": captured,
        "time": raw[prefix + "time"],
    }
    if terminated is not None and truncated is not None:
        reasons = np.empty(len(captured), dtype=object)  # all None
        if terminated.any() or truncated.any():
            reasons[truncated] = "time_limit"
            reasons[terminated] = "fuel_out"
            reasons[terminated & captured] = "captured"
        values["end_reason"] = reasons
    if mask is None:
        mask = np.ones(len(captured), dtype=bool)
    info: dict[str, Any] = {}
    for key, value in values.items():
        info[key] = value
        info["_" + key] = mask
    return info


def _final_infos(
    info: dict[str, Any],
    raw: Mapping[str, np.ndarray],
    agent: int | None,
    core: _Batch,
    terminated: np.ndarray,
    truncated: np.ndarray,
) -> None:
    """Add ``final_obs`` and ``final_info`` (same-step autoreset) masked by the copies that ended."""
    ended = raw["ended"]
    info["end_reason"][ended] = None  # those copies already show their next episode
    info["final_info"] = _info(raw, agent, prefix="final_", mask=ended, terminated=terminated, truncated=truncated)
    info["_final_info"] = ended
    final_obs = core.present(raw["final_obs"], raw["final_dv_remain"], raw["final_time"])
    info["final_obs"] = final_obs if agent is None else final_obs[:, agent]
    info["_final_obs"] = ended


class _CoreBacked:
    """What both vector environments read from their :class:`_Batch`."""

    _core: _Batch

    def __copy__(self) -> Any:
        # A shallow copy would share one core batch; copies are always full.
        return copy.deepcopy(self)

    @property
    def batch(self) -> RYNBatch:
        """The core batch (read-only attribute), e.g. for ``get_states``."""
        return self._core.batch

    @property
    def seed(self) -> int:
        """The ``random_seed`` of copy 0 (copy ``i`` runs with ``seed + i``), given or drawn at the first reset."""
        return self._core.seed


class PursuerVectorEnv(_CoreBacked, gymnasium.vector.VectorEnv[np.ndarray, np.ndarray, np.ndarray]):
    """``num_envs`` copies of :class:`ryn.PursuerEnv` stepped together in C++.

    Args:
        num_envs: Number of copies; copy ``i`` runs with ``random_seed + i``.
        evader: ``"passive"`` (no manoeuvre) or ``"random"`` (each component of blue's request uniform
            in [-cap, cap], drawn in C++ from a stream per copy derived from its seed: the
            distribution of :class:`ryn.PursuerEnv`'s random evader, not its numbers).
        settings: Core settings by key, as for the single environments.
        autoreset_mode: A :class:`gymnasium.vector.AutoresetMode` or its value (see the module docstring).
        num_threads: Worker threads; 0 for the hardware's threads, 1 for the caller's thread only.
        render_mode: Only ``None`` (vector environments do not render).
    """

    metadata: dict[str, Any] = {"autoreset_mode": AutoresetMode.NEXT_STEP, "render_modes": []}

    def __init__(
        self,
        num_envs: int = 1,
        evader: Literal["passive", "random"] = "passive",
        settings: Mapping[str, SettingValue] | None = None,
        autoreset_mode: AutoresetMode | str = AutoresetMode.NEXT_STEP,
        num_threads: int = 0,
        render_mode: None = None,
        observation: ObservationKind = "raw",
    ) -> None:
        if evader not in ("passive", "random"):
            raise ValueError(f"evader must be 'passive' or 'random', got {evader!r}")
        if render_mode is not None:
            raise ValueError("vector environments do not render; render_mode must be None")
        mode = _autoreset_mode(autoreset_mode)
        self._core = _Batch(num_envs, settings, mode, num_threads, evader, observation)
        self.num_envs = self._core.num_envs
        self.metadata = {**type(self).metadata, "autoreset_mode": mode}
        self.render_mode = None
        self.single_observation_space = self._core.agent_space
        self.single_action_space = _action_space()
        self.observation_space = batch_space(self.single_observation_space, self.num_envs)
        self.action_space = batch_space(self.single_action_space, self.num_envs)

    @property
    def num_threads(self) -> int:
        return int(self._core.batch.num_threads)

    def reset(
        self, *, seed: int | list[int | None] | None = None, options: dict[str, Any] | None = None
    ) -> tuple[np.ndarray, dict[str, Any]]:
        """Start episodes: all of them, or those of ``options["reset_mask"]``.

        ``seed=s`` rebuilds every copy with ``random_seed = s`` (copy ``i`` gets ``s + i``), as
        ``SyncVectorEnv`` seeds its environments; ``options["settings"]`` rebuilds with new settings.
        ``seed=s`` with a ``reset_mask`` restarts only the masked copies, copy ``i`` as a single
        environment after ``reset(seed=s + i)`` (its episode, random engine and evader stream); the
        others keep their episodes, clocks and engines. The mask must be a bool array of shape
        (num_envs,); settings cannot be combined with a mask (they apply to every copy).
        """
        if isinstance(seed, (list, tuple)):
            first = seed[0] if seed else None
            if first is None or len(seed) != self.num_envs or any(s != first + i for i, s in enumerate(seed)):
                raise ValueError("per-copy seeds must be consecutive (seed, seed + 1, ...); pass one int")
            seed = first
        super().reset(seed=seed)
        return self._core.reset_result(self._core.reset(seed, options), options, RED)

    def step(self, actions: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, dict[str, Any]]:
        """Step every copy with red's actions, shape (num_envs, 3) in [-1, 1] units."""
        red = np.asarray(actions)
        if red.shape != (self.num_envs, 3):
            raise ValueError(f"actions must have shape ({self.num_envs}, 3), got {red.shape}")
        return self._core.step(red, RED)

    def close_extras(self, **kwargs: Any) -> None:
        pass


class PursuitEvasionVectorEnv(_CoreBacked):
    """``num_envs`` copies of :class:`ryn.PursuitEvasionEnv` stepped together in C++, both agents at once.

    Arrays put the copy first and the agent second, in roster order (0 ``"blue_sat"``, 1 ``"red_sat"``):
    actions (num_envs, 2, 3) in [-1, 1] units, observations (num_envs, 2, 12), rewards (num_envs, 2),
    terminations and truncations (num_envs,) (an episode ends for both agents together). Infos are
    arrays as in :class:`PursuerVectorEnv`, with ``dv_remain`` of shape (num_envs, 2). Autoreset
    modes, seeding and threads as there.
    """

    metadata: dict[str, Any] = {"autoreset_mode": AutoresetMode.NEXT_STEP}
    possible_agents: tuple[str, str] = AGENTS

    def __init__(
        self,
        num_envs: int = 1,
        settings: Mapping[str, SettingValue] | None = None,
        autoreset_mode: AutoresetMode | str = AutoresetMode.NEXT_STEP,
        num_threads: int = 0,
        blue_reward: Literal["none", "zero_sum"] = "none",
        observation: ObservationKind = "raw",
    ) -> None:
        _check_blue_reward(blue_reward)
        self.blue_reward = blue_reward
        mode = _autoreset_mode(autoreset_mode)
        self._core = _Batch(num_envs, settings, mode, num_threads, "external", observation)
        self.num_envs = self._core.num_envs
        self.metadata = {**type(self).metadata, "autoreset_mode": mode}
        single_obs = self._core.agent_space
        single_act = _action_space()
        self.single_observation_space = gymnasium.spaces.Box(
            np.stack([single_obs.low] * 2), np.stack([single_obs.high] * 2), dtype=single_obs.dtype
        )
        self.single_action_space = gymnasium.spaces.Box(-1.0, 1.0, shape=(2, 3), dtype=single_act.dtype)
        self.observation_space = batch_space(self.single_observation_space, self.num_envs)
        self.action_space = batch_space(self.single_action_space, self.num_envs)

    def reset(
        self, *, seed: int | None = None, options: dict[str, Any] | None = None
    ) -> tuple[np.ndarray, dict[str, Any]]:
        """Start episodes, as :meth:`PursuerVectorEnv.reset`; observations (num_envs, 2, 12)."""
        return self._core.reset_result(self._core.reset(seed, options), options, None)

    def step(self, actions: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, dict[str, Any]]:
        """Step every copy with both agents' actions, shape (num_envs, 2, 3) in [-1, 1] units."""
        unit = np.asarray(actions)
        # RYNBatch checks too; this message speaks of this environment's own shape.
        if unit.shape != (self.num_envs, 2, 3):
            raise ValueError(f"actions must have shape ({self.num_envs}, 2, 3), got {unit.shape}")
        return self._core.step(unit, None, self.blue_reward)

    def close(self) -> None:
        """Nothing to release; present for the vector-environment protocol."""
