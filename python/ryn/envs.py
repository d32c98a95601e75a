"""Reinforcement-learning environments over the ``_ryn_py`` simulation core.

Three environments share one thin driver of a :class:`_ryn_py.RYNInterface`:

* :class:`PursuitEvasionEnv`, a PettingZoo ``ParallelEnv`` with both satellites as agents
  (``"blue_sat"`` evades, ``"red_sat"`` pursues);
* :class:`PursuerEnv`, a Gymnasium ``Env`` for the red satellite against an evader policy,
  registered as ``ryn/Pursuer-v0``;
* :class:`EvaderEnv`, a Gymnasium ``Env`` for the blue satellite against a pursuer policy,
  registered as ``ryn/Evader-v0``.

All physics, clipping, rewards, observations, end reasons and the built-in opponents live in the
core (``RYNInterface.configure`` / ``play``, the same code the vector environments run); this module
only converts between the RL conventions and the core's arrays. Every environment takes
``scenario=`` (a name of :data:`ryn.scenarios.SCENARIOS`; its settings are written first, then
``settings`` over them) and ``sensing=`` (imperfect sensing of the other satellite, see
:mod:`ryn.observation`; None senses perfectly).

Observations
    Each agent observes the 12 float64 values of its row of ``RYNInterface.get_observations()``:
    own J2000 position (0..2, km) and velocity (3..5, km/s), the other satellite's position in the
    agent's own LVLH frame (6..8, km: radial, along-track, orbit normal), the angle between the
    agent's local vertical and the direction to the Sun (9, rad, in [0, pi]) and two zeros (10, 11).
    Positions and velocities have no natural bound, so only element 9 of the observation space is
    bounded; the two zeros carry no quantity and are left unbounded too (a degenerate [0, 0] range
    would break normalisers that divide by the range). ``observation="relative"`` selects a
    bounded float32 observation made for learning instead (:mod:`ryn.observation`).

Actions
    A Box of shape (3,) in [-1, 1] per agent, a delta-v request in the agent's own LVLH axes
    (radial, along-track, orbit normal). Component-wise, the request sent to the core is
    ``action * cap`` km/s, where ``cap`` is the agent's ``dv_max_per_step_blue`` or
    ``dv_max_per_step_red`` setting. The core then clips the request's Euclidean norm to the cap
    and to the remaining budget, so a corner of the box such as (1, 1, 1) fires ``cap`` km/s along
    the diagonal, not ``sqrt(3) * cap``; values outside [-1, 1] are scaled the same way and clipped
    by the core.

Seeding and settings
    ``reset(seed=s)`` writes ``s`` into the ``random_seed`` setting and rebuilds the core
    environment (``init``), so a seed always gives the same episode. ``reset(options={"settings":
    {...}})`` writes the given settings (they stay in force for later episodes; values are read as
    :mod:`ryn.settings` describes: a number of the key's type or text that parses whole as one) and
    rebuilds too. A
    ``reset()`` with neither starts the next episode of the core's random sequence, so the episodes
    after a seeded reset are reproducible. The first ``reset()`` of a new environment that was given
    neither a seed nor a ``random_seed`` setting draws its seed from the operating system's entropy,
    so unseeded copies play different episodes. The seed in force is the attribute ``seed`` and the
    reset info's ``"seed"``; ``"episode"`` counts the episodes since that seed was set, so episode
    ``k`` replays with ``reset(seed=seed)`` followed by ``k`` plain ``reset()`` calls.

Rewards
    Red's reward is the core's. Blue's depends on ``blue_reward``: ``"none"`` (always 0),
    ``"zero_sum"`` (minus red's) or ``"evader"`` (minus red's, plus ``reward_capture_weight`` in the
    step where red runs out of fuel without capturing: the core charges red nothing for its
    fuel-out, so under plain zero-sum a fuel-out would cost blue the rest of an episode it was
    winning). :class:`EvaderEnv` uses ``"evader"`` by default.

Info (per agent)
    ``"distance"`` (km, between the satellites), ``"dv_remain"`` (km/s, the agent's own budget left),
    ``"captured"`` (bool), ``"time"`` (s since the episode started) and ``"end_reason"``: ``None``
    while the episode runs, else ``"captured"``, ``"fuel_out"`` (red's budget used up) or
    ``"time_limit"``, in that order of precedence when several happen in one step. Reset infos add
    ``"seed"`` and ``"episode"``.
"""

from __future__ import annotations

import copy
import difflib
import secrets
from collections.abc import Callable, Mapping
from typing import Any, Literal

import numpy as np

try:
    import gymnasium
    from gymnasium import spaces
    from pettingzoo import ParallelEnv
except ModuleNotFoundError as missing:
    from . import _rl_extra_missing

    raise _rl_extra_missing(missing) from missing

from _ryn_py import RYNInterface

from _ryn_py import end_reasons, observation_bounds, policy_names

from .observation import OBSERVATION_KINDS, ObservationKind
from .policy import AGENT, OpponentCallablePolicy, Policy, View, as_policy, core_script, requests_of, reset_policy
from .rewards import OutcomeReward, check_reward
from .scenarios import scenario_dynamics, scenario_settings
from .settings import INT_SETTINGS, Sensing, SettingValue, apply_settings, apply_then, sensing_dict

__all__ = ["AGENTS", "END_REASONS", "INT_SETTINGS", "EvaderEnv", "PursuerEnv", "PursuitEvasionEnv", "apply_settings"]

#: Agent names in roster order: row i of every core array belongs to ``AGENTS[i]``.
AGENTS: tuple[str, str] = ("blue_sat", "red_sat")
BLUE, RED = 0, 1
#: Settings keys holding each agent's per-step delta-v cap (km/s), in roster order.
DV_CAP_KEYS: tuple[str, str] = ("dv_max_per_step_blue", "dv_max_per_step_red")
RENDER_FPS = 20
_BLUE_NAME, _RED_NAME = AGENTS

RenderMode = Literal["rgb_array"]
BlueReward = Literal["none", "zero_sum", "evader"]
Dynamics = Literal["two_body", "j2"]
#: An environment's ``sensing=``: a :class:`ryn.settings.Sensing`, a dict of some of its fields, or None.
SensingArg = Sensing | Mapping[str, Any] | None
#: A callable opponent of a single-agent environment: its own 12 raw values to a unit action.
OpponentPolicy = Callable[[np.ndarray], Any]
EvaderPolicy = OpponentPolicy
#: ``info["end_reason"]`` by the core's end reason code (0 running, 1, 2, 3).
END_REASONS: tuple[str | None, ...] = tuple(end_reasons())

#: Element of the observation holding the other satellite's LVLH position (3 values).
REL_POS = slice(6, 9)


#: The keys a reset's ``options`` may hold (``reset_mask`` in the vector environments only).
OPTION_KEYS = ("settings", "reset_mask")


def check_options(options: Mapping[str, Any] | None, known: tuple[str, ...] = ("settings",), strict: bool = True) -> None:
    """Refuse a reset option this environment does not know, naming the closest known one.

    ``strict=False`` (the PettingZoo environment, whose API lets other keys pass through to
    wrappers) refuses only a key close to a known one, a typo of it."""
    if not options:
        return
    if not isinstance(options, Mapping):
        raise TypeError(f"options must be a mapping (dict), got {type(options).__name__}")
    for key in options:
        if key not in known:
            close = difflib.get_close_matches(str(key), known, n=1)
            if strict or close:
                hint = f"; did you mean {close[0]!r}?" if close else ""
                raise ValueError(f"unknown reset option {key!r}{hint} (options are {', '.join(map(repr, known))})")


def _settings_from_options(options: Mapping[str, Any] | None) -> Mapping[str, SettingValue]:
    """The settings overrides carried by reset ``options``."""
    if not options or options.get("settings") is None:
        return {}
    overrides = options["settings"]
    if not isinstance(overrides, Mapping):
        raise TypeError(f'options["settings"] must be a mapping of key to value, got {type(overrides).__name__}')
    return overrides


def _setting_writes(overrides: Mapping[str, SettingValue], seed: int | None) -> dict[str, SettingValue]:
    """The settings a reset writes: ``overrides``, then ``seed`` as ``random_seed``."""
    writes = dict(overrides)
    if seed is not None:
        writes["random_seed"] = _seed_as_int32(seed)
    return writes


def _seed_as_int32(seed: int) -> int:
    """The ``random_seed`` value whose 32-bit pattern is ``seed`` (the core seeds MT19937 with it)."""
    if isinstance(seed, (bool, np.bool_)) or not isinstance(seed, (int, np.integer)):
        raise TypeError(f"seed must be an int, got {type(seed).__name__}")
    seed = int(seed)
    if not -(2**31) <= seed < 2**32:
        raise ValueError(f"seed must be in [-2**31, 2**32), got {seed}")
    return seed - 2**32 if seed >= 2**31 else seed


def _agent_observation_space(kind: str, sensing: Sensing | None = None) -> spaces.Box:
    """One agent's observation space of ``kind``, with the core's bounds (raw float64, else float32;
    a learnable kind one value longer, "seen", under a sensing cut-off range)."""
    if kind not in OBSERVATION_KINDS:
        raise ValueError(f"observation must be one of {', '.join(map(repr, OBSERVATION_KINDS))}, got {kind!r}")
    dtype = np.float64 if kind == "raw" else np.float32
    low, high = observation_bounds(kind, sensing_dict(sensing))
    return spaces.Box(np.asarray(low, dtype=dtype), np.asarray(high, dtype=dtype), dtype=dtype)


def _action_space() -> spaces.Box:
    # float32 as RL libraries expect; float64 actions are accepted all the same.
    return spaces.Box(-1.0, 1.0, shape=(3,), dtype=np.float32)


def _seed_or_entropy(seed: int | None, needs_seed: bool, options: Mapping[str, Any] | None) -> int | None:
    """The seed of a reset: ``seed``, or one drawn from the OS's entropy while none was ever given.

    Neither a ``random_seed`` setting in ``options`` nor a partial reset (``reset_mask``) draws one.
    """
    if seed is None and needs_seed and not _options_set_seed(options):
        return secrets.randbits(32)
    return seed


def _options_set_seed(options: Mapping[str, Any] | None) -> bool:
    return "random_seed" in _settings_from_options(options) or bool(options and options.get("reset_mask") is not None)


def _check_blue_reward(blue_reward: str) -> None:
    if blue_reward not in ("none", "zero_sum", "evader"):
        raise ValueError(f"blue_reward must be 'none', 'zero_sum' or 'evader', got {blue_reward!r}")


def _opponent(policy: Any, side: str, single: bool = False) -> tuple[str, Policy | None]:
    """The core's controller for an environment's opponent playing ``side``: a built-in name (run in
    the core), or ``"external"`` and the policy called from Python (``single``: an older callable is
    a single environment's ``f(own_raw) -> unit action``)."""
    script = core_script(policy)
    if script is not None:
        names = policy_names("pursuer" if side == "red" else "evader")
        if script not in names:
            what = "pursuer" if side == "red" else "evader"
            raise ValueError(f"{what} must be one of {', '.join(repr(b) for b in names)} or a policy, got {policy!r}")
        return script, None
    return "external", as_policy(policy, side, opponent_callable=single)


# The step's fast paths look these up as module globals (cheaper than np.ndarray, (3,) each time).
_NDARRAY = np.ndarray
_ONE_ACTION = (3,)


def unit_action(action: Any, agent: str = "") -> np.ndarray:
    """One agent's action as a (3,) float64 array, or ``ValueError`` naming the shape expected (a
    NaN component is the core's to handle: it fires nothing)."""
    if type(action) is np.ndarray and action.shape == (3,) and action.dtype.kind == "f":
        return action  # the common case, checked without a copy
    arr = np.asarray(action) if action is not None else np.asarray(None, dtype=object)
    who = f" of {agent!r}" if agent else ""
    if arr.dtype.kind not in "fiu":
        raise ValueError(f"the action{who} must be 3 real numbers in [-1, 1] (shape (3,)), got {type(action).__name__}"
                         f" of dtype {arr.dtype}")
    if arr.shape != (3,):
        raise ValueError(f"the action{who} must have shape (3,), got {arr.shape}")
    return arr.astype(np.float64)


def interface_states(iface: RYNInterface) -> np.ndarray:
    """Both satellites' states of an interface, shape (2, 8), rows blue, red: r_j2000 (3, km),
    v_j2000 (3, km/s), dv_remain (km/s), is_alive (as a batch's ``get_states`` rows)."""
    states = iface.get_sat_states()
    out = np.empty((2, 8))
    for i, name in enumerate(AGENTS):
        s = states[name]
        out[i, 0:3] = s.r_j2000
        out[i, 3:6] = s.v_j2000
        out[i, 6] = s.dv_remain
        out[i, 7] = 1.0 if s.is_alive else 0.0
    return out


def agent_info(core: Mapping[str, Any], agent: int) -> dict[str, Any]:
    """The info of ``agent`` (0 blue, 1 red) from the core's info of a step or reset (keys in the module docstring)."""
    return {
        "distance": core["distance"],
        "dv_remain": core["dv_remain"][agent],
        "captured": core["captured"],
        "time": core["time"],
        "end_reason": END_REASONS[core["end_reason"]],
    }


def agent_infos(core: Mapping[str, Any]) -> tuple[dict[str, Any], dict[str, Any]]:
    """Blue's and red's infos from the core's info of a step or reset."""
    blue_dv, red_dv = core["dv_remain"]
    red = {
        "distance": core["distance"],
        "dv_remain": red_dv,
        "captured": core["captured"],
        "time": core["time"],
        "end_reason": END_REASONS[core["end_reason"]],
    }
    blue = red.copy()
    blue["dv_remain"] = blue_dv
    return blue, red


def _state_space() -> spaces.Box:
    low = np.full((len(AGENTS), 8), -np.inf)
    high = np.full((len(AGENTS), 8), np.inf)
    low[:, 7], high[:, 7] = 0.0, 1.0
    return spaces.Box(low, high, dtype=np.float64)


class _Simulation:
    """One core interface driven the way the environments need it.

    Owns the :class:`RYNInterface` configured with the game (who controls each side, blue's reward,
    the observation kind), applies settings and seeds with rollback on failure, and keeps the path
    that rendering draws.
    """

    def __init__(
        self,
        settings: Mapping[str, SettingValue] | None,
        render_mode: str | None,
        observation: str = "raw",
        *,
        scenario: str | None = None,
        evader: str = "external",
        pursuer: str = "external",
        blue_reward: str = "none",
        reward: str = "game",
        dynamics: str | None = None,
        sensing: SensingArg = None,
    ) -> None:
        if render_mode is not None and render_mode != "rgb_array":
            raise ValueError(f"render_mode must be None or 'rgb_array', got {render_mode!r}")
        _agent_observation_space(observation)
        _check_blue_reward(blue_reward)
        self.render_mode = render_mode
        self.observation = observation
        #: Whether a reset refuses every option it does not know (else only typos of known ones).
        self.strict_options = True
        self.scenario = "default" if scenario is None else scenario
        settings = scenario_settings(scenario, settings)
        self.iface = RYNInterface()
        self.dynamics = scenario_dynamics(scenario, dynamics)
        #: The sensing of the other satellite (None: perfect).
        self.sensing = Sensing.of(sensing)
        self.iface.configure(evader=evader, pursuer=pursuer, blue_reward=blue_reward, observation=observation,
                             dynamics=self.dynamics, sensing=sensing_dict(self.sensing))
        #: One agent's observation space.
        self.agent_space = _agent_observation_space(observation, self.sensing)
        if settings:
            apply_settings(self.iface, settings)
        self.iface.init()
        self._fresh = True  # the episode built by init() has not been handed out yet
        # Without a seed from the caller, the first reset draws one from the OS's entropy.
        self._needs_seed = "random_seed" not in settings
        self.seed = self.iface.getInt("random_seed")
        self.episode = -1  # episodes handed out since the seed in force was set
        self._read_episode_constants()
        self._path: list[np.ndarray] = []
        self._renderer: Any = None
        #: The outcome reward's state (``reward="outcome"``), or None for the game's own reward.
        self.outcome: OutcomeReward | None = OutcomeReward(1) if check_reward(reward) == "outcome" else None

    def _read_episode_constants(self) -> None:
        self.capture_distance = self.iface.getFloat("capture_distance")
        self.terminal_time = self.iface.getFloat("terminal_time")

    def _rebuild(self, overrides: Mapping[str, SettingValue], seed: int | None) -> None:
        """Write ``overrides`` (then ``seed`` as ``random_seed``) and ``init``; undo the writes if anything fails."""
        # The core keeps its previous environment when init fails; so do the settings.
        apply_then(self.iface, _setting_writes(overrides, seed), self.iface.init)

    def seed_for_reset(self, seed: int | None, options: Mapping[str, Any] | None) -> int | None:
        """``seed``, or a fresh one from the OS's entropy when none was ever given."""
        return _seed_or_entropy(seed, self._needs_seed, options)

    def new_episode(self, seed: int | None, options: Mapping[str, Any] | None) -> tuple[np.ndarray, dict[str, Any]]:
        """Start an episode as the module docstring describes; return both agents' observations
        (of the configured kind) and the core's info."""
        check_options(options, strict=self.strict_options)
        overrides = _settings_from_options(options)
        seed = self.seed_for_reset(seed, options)
        if seed is not None or overrides:
            self._rebuild(overrides, seed)
            self._needs_seed = False
            self.seed = self.iface.getInt("random_seed")
            self.episode = 0
        elif not self._fresh:
            self.iface.reset()
            self.episode += 1
        else:
            self.episode = 0
        self._fresh = False
        self._read_episode_constants()
        obs, info = self.iface.observe()
        if self.outcome is not None:
            self.outcome.weight = OutcomeReward(1, self.iface.getFloat("reward_phase_dist_weight")).weight
            self.outcome.start(np.array([info["distance"]]))
        if self.render_mode is not None:
            self._path = [self.raw_observations()[BLUE, REL_POS].copy()]
        return obs, info

    def raw_observations(self) -> np.ndarray:
        """The core's (2, 12) raw observations of the current state."""
        return self.iface.get_observations()

    def view(self, started: bool, side: str) -> View:
        """The game as ``side``'s policy sees it (one game of a :class:`ryn.policy.View`; the other
        satellite as sensed, under sensing)."""
        iface = self.iface
        states, applied = iface.get_sensed_view(side)
        return View(states=states[None], time_left=np.array([self.terminal_time - iface.get_current_time()]),
                    applied=applied[None], started=np.array([started]), settings=iface.get_settings(),
                    observe=lambda kind: iface.observe(kind)[0][None], seeds=np.array([self.seed]))

    def step(self, actions: np.ndarray, units: bool = True) -> tuple[np.ndarray, np.ndarray, bool, bool, dict[str, Any]]:
        """Advance one step with actions in [-1, 1] units (``units=False``: requests in km/s), shape
        (2, 3) (a scripted side's row is not read).

        Returns both agents' observations (of the configured kind), the (2,) rewards, the terminal
        and truncated flags and the core's info (see :func:`agent_infos`).
        """
        result = self.iface.play(actions, units)
        if self.outcome is not None:
            core = result[4]
            rewards = self.outcome.step(np.array([core["distance"]]), np.array([core["end_reason"]]))[0]
            result = (result[0], rewards, *result[2:])
        if self.render_mode is not None:
            self._path.append(self.raw_observations()[BLUE, REL_POS].copy())
        return result  # type: ignore[no-any-return]

    def reset_infos(self, core: Mapping[str, Any]) -> tuple[dict[str, Any], dict[str, Any]]:
        """Blue's and red's infos of a fresh episode: the step keys plus ``seed`` and ``episode``."""
        blue, red = agent_infos(core)
        for info in (blue, red):
            info["seed"] = self.seed
            info["episode"] = self.episode
        return blue, red

    def __getstate__(self) -> dict[str, Any]:
        # The core interface pickles itself (settings, records, clock, engine, game); a renderer does not.
        state = self.__dict__.copy()
        state["_renderer"] = None
        return state

    def state(self) -> np.ndarray:
        """Both satellites' states, shape (2, 8): r_j2000 (3, km), v_j2000 (3, km/s), dv_remain, is_alive."""
        return interface_states(self.iface)

    def render(self) -> np.ndarray | None:
        """An RGB frame of red's path in blue's LVLH frame (both views, with the distance, the budgets and
        the end reason), or None (with a warning) without a render mode."""
        if self.render_mode is None:
            gymnasium.logger.warn(
                "render() called without a render mode; create the environment with render_mode='rgb_array'."
            )
            return None
        if self._renderer is None:
            from ryn.render import RelativeTrajectoryRenderer

            self._renderer = RelativeTrajectoryRenderer()
        from ryn.render import frame_status

        path = np.array(self._path) if self._path else np.empty((0, 3))
        return self._renderer.render(path, self.capture_distance, self.iface.get_current_time(), frame_status(self.iface))

    def close(self) -> None:
        if self._renderer is not None:
            self._renderer.close()
            self._renderer = None


def _render_mode_check(mode: str | None, own: str | None) -> None:
    if mode is not None and mode != own:
        raise ValueError(f"render mode {mode!r} differs from the environment's {own!r}")


class PursuitEvasionEnv(ParallelEnv[str, np.ndarray, np.ndarray]):
    """Both satellites as agents of a PettingZoo parallel environment.

    Agents ``["blue_sat", "red_sat"]`` (roster order). Each observes its row of the core's
    observations and acts with a unit delta-v request (see the module docstring for layouts and
    scaling). The core rewards red only; ``blue_reward`` chooses blue's reward: ``"none"`` (the
    default, always 0.0), ``"zero_sum"`` (minus red's reward) or ``"evader"`` (zero-sum plus a bonus
    for red's fuel-out, for self-play). When the episode is terminal (capture or red out of fuel) or
    truncated (time limit), both agents leave :attr:`agents` together.

    Args:
        render_mode: ``None`` or ``"rgb_array"``.
        settings: Core settings to write before the first build, by key (see :func:`apply_settings`).
            Invalid values raise ``ValueError`` here.
        blue_reward: ``"none"``, ``"zero_sum"`` or ``"evader"``.
        observation: ``"raw"`` (the core's 12 float64 values, the default), ``"relative"`` (9 float32
            values in the agent's own frame, scaled to order 1 and bounded) or ``"scaled"`` (13, with
            the game's scales); see :mod:`ryn.observation`.
        scenario: A name of :data:`ryn.scenarios.SCENARIOS` (default ``"default"``).
        dynamics: The coast between burns: ``"two_body"`` (Kepler) or ``"j2"`` (point mass plus the
            Earth's J2 term); None takes the scenario's (:func:`ryn.scenarios.scenario_dynamics`).
        sensing: Imperfect sensing of the other satellite: a :class:`ryn.settings.Sensing` or a dict
            of some of its fields (:class:`ryn.settings.Sensing`: noise, range_sigma_km, angle_sigma_rad, range_rate_sigma_kms,
            delay_steps, max_range_km, hide_other_budget); None (the default) senses perfectly. It
            degrades the learnable observations and the built-in opponents' view; with a cut-off
            range each learnable observation ends with "seen" (1.0 or 0.0).
    """

    metadata = {
        "name": "ryn_pursuit_evasion_v0",
        "render_modes": ["rgb_array"],
        "is_parallelizable": True,
        "render_fps": RENDER_FPS,
    }

    def __init__(
        self,
        render_mode: RenderMode | None = None,
        settings: Mapping[str, SettingValue] | None = None,
        blue_reward: BlueReward = "none",
        observation: ObservationKind = "raw",
        scenario: str | None = None,
        dynamics: Dynamics | None = None,
        sensing: SensingArg = None,
    ) -> None:
        self._sim = _Simulation(settings, render_mode, observation, scenario=scenario, blue_reward=blue_reward,
                                dynamics=dynamics, sensing=sensing)
        self._sim.strict_options = False  # PettingZoo lets other option keys pass through
        self.blue_reward = blue_reward
        self.render_mode = render_mode
        self.possible_agents: list[str] = list(AGENTS)
        self.agents: list[str] = []
        self._agent_index = {name: i for i, name in enumerate(AGENTS)}
        self._unit = np.zeros((len(AGENTS), 3))
        self.observation_spaces = {name: _agent_observation_space(observation, self._sim.sensing) for name in AGENTS}
        self.action_spaces = {name: _action_space() for name in AGENTS}
        #: Space of :meth:`state`: shape (2, 8), see :meth:`state` for the layout.
        self.state_space = _state_space()

    @property
    def interface(self) -> RYNInterface:
        """The core interface (read-only attribute), e.g. for policies that read satellite states."""
        return self._sim.iface

    def observation_space(self, agent: str) -> spaces.Box:
        """The observation space of ``agent`` (the same object on every call)."""
        return self.observation_spaces[agent]

    def action_space(self, agent: str) -> spaces.Box:
        """The action space of ``agent`` (the same object on every call)."""
        return self.action_spaces[agent]

    def reset(
        self, seed: int | None = None, options: dict[str, Any] | None = None
    ) -> tuple[dict[str, np.ndarray], dict[str, dict[str, Any]]]:
        """Start an episode; ``options["settings"]`` may override settings (see the module docstring).

        Returns the observations and infos of both agents.
        """
        obs, core = self._sim.new_episode(seed, options)
        self.agents = list(AGENTS)
        blue, red = self._sim.reset_infos(core)
        return {_BLUE_NAME: obs[BLUE], _RED_NAME: obs[RED]}, {_BLUE_NAME: blue, _RED_NAME: red}

    @property
    def dynamics(self) -> str:
        """The coast's force model: ``"two_body"`` or ``"j2"``."""
        return str(self._sim.dynamics)

    @property
    def sensing(self) -> Sensing | None:
        """The sensing of the other satellite (None: perfect)."""
        return self._sim.sensing

    @property
    def seed(self) -> int:
        """The ``random_seed`` in force (given, or drawn from the OS's entropy at the first reset)."""
        return int(self._sim.seed)

    def __copy__(self) -> PursuitEvasionEnv:
        # A shallow copy would share one core interface; copies are always full.
        return copy.deepcopy(self)

    def step(
        self, actions: Mapping[str, Any]
    ) -> tuple[
        dict[str, np.ndarray],
        dict[str, float],
        dict[str, bool],
        dict[str, bool],
        dict[str, dict[str, Any]],
    ]:
        """Step both satellites; an agent missing from ``actions`` (or given None) fires nothing.

        Raises ``RuntimeError`` when :attr:`agents` is empty: before the first :meth:`reset` or after
        the episode ended.
        """
        if not self.agents:
            raise RuntimeError(
                "step() called with no agents: the episode has ended (or reset() was never called); call reset() first"
            )
        unit = self._unit
        if len(actions) != (_BLUE_NAME in actions) + (_RED_NAME in actions):
            unknown = next(a for a in actions if a not in self._agent_index)
            raise KeyError(f"unknown agent {unknown!r}; agents are {list(AGENTS)}")
        blue, red = actions.get(_BLUE_NAME), actions.get(_RED_NAME)
        if type(blue) is type(red) is _NDARRAY and blue.shape == red.shape == _ONE_ACTION:  # the common case
            unit[BLUE] = blue
            unit[RED] = red
        else:
            unit[BLUE] = 0.0 if blue is None else unit_action(blue, _BLUE_NAME)
            unit[RED] = 0.0 if red is None else unit_action(red, _RED_NAME)
        obs, rewards, terminal, truncated, core = self._sim.step(unit)
        if terminal or truncated:
            self.agents = []
        blue_reward, red_reward = rewards.tolist()
        blue_info, red_info = agent_infos(core)
        return (
            {_BLUE_NAME: obs[BLUE], _RED_NAME: obs[RED]},
            {_BLUE_NAME: blue_reward, _RED_NAME: red_reward},
            dict.fromkeys(AGENTS, terminal),
            dict.fromkeys(AGENTS, truncated),
            {_BLUE_NAME: blue_info, _RED_NAME: red_info},
        )

    def state(self) -> np.ndarray:
        """Global state, shape (2, 8), row i for ``possible_agents[i]``.

        Columns: J2000 position (0..2, km), J2000 velocity (3..5, km/s), remaining delta-v (6, km/s)
        and the alive flag (7, 1.0 or 0.0).
        """
        return self._sim.state()

    def render(self, mode: str | None = None) -> np.ndarray | None:
        """An (H, W, 3) uint8 frame of red's path in blue's LVLH frame (``render_mode="rgb_array"``).

        ``mode`` is accepted for wrappers that pass the render mode again (e.g. RLlib's); it must
        be ``None`` or the environment's own mode.
        """
        _render_mode_check(mode, self.render_mode)
        return self._sim.render()

    def close(self) -> None:
        """Release the rendering figure; the environment may not be used afterwards."""
        self._sim.close()


class _OneSideEnv(gymnasium.Env[np.ndarray, np.ndarray]):
    """One satellite (``_agent``) as a Gymnasium agent against an opponent policy (the other side)."""

    metadata = {"render_modes": ["rgb_array"], "render_fps": RENDER_FPS}
    _agent: int

    def _setup(
        self,
        opponent: Any,
        render_mode: str | None,
        settings: Mapping[str, SettingValue] | None,
        observation: str,
        scenario: str | None,
        blue_reward: str,
        reward: str = "game",
        dynamics: str | None = None,
        sensing: SensingArg = None,
    ) -> None:
        me_blue = self._agent == BLUE
        name, self._opponent_policy = _opponent(opponent, "red" if me_blue else "blue", single=True)
        sides = {"evader": "external", "pursuer": name} if me_blue else {"evader": name, "pursuer": "external"}
        self._sim = _Simulation(settings, render_mode, observation, scenario=scenario, blue_reward=blue_reward,
                                reward=reward, dynamics=dynamics, sensing=sensing, **sides)
        self.observation_space = self._sim.agent_space
        self.render_mode = render_mode
        self.action_space = _action_space()
        self._unit = np.zeros((len(AGENTS), 3))
        # Steps taken since the episode ended (None while it runs), for the warning of step().
        self._steps_beyond_end: int | None = None

    @property
    def interface(self) -> RYNInterface:
        """The core interface (read-only attribute)."""
        return self._sim.iface

    @property
    def scenario(self) -> str:
        return self._sim.scenario

    def state(self) -> np.ndarray:
        """Both satellites' global state, shape (2, 8), as :meth:`PursuitEvasionEnv.state`.

        Row 0 is blue, row 1 red; columns: J2000 position (0..2, km), J2000 velocity (3..5, km/s),
        remaining delta-v (6, km/s) and the alive flag (7, 1.0 or 0.0). The scripted policies of
        :mod:`ryn.policies` take this view: ``HillPursuer()(env.state(), time_left)``.
        """
        return self._sim.state()

    def reset(
        self, *, seed: int | None = None, options: dict[str, Any] | None = None
    ) -> tuple[np.ndarray, dict[str, Any]]:
        """Start an episode; returns this side's observation and info."""
        seed = self._sim.seed_for_reset(seed, options)
        super().reset(seed=seed)
        obs, core = self._sim.new_episode(seed, options)
        self._steps_beyond_end = None
        self._started = True
        if self._opponent_policy is not None:
            reset_policy(self._opponent_policy, np.array([self._sim.seed]))
        return obs[self._agent], self._sim.reset_infos(core)[self._agent]

    @property
    def dynamics(self) -> str:
        """The coast's force model: ``"two_body"`` or ``"j2"``."""
        return str(self._sim.dynamics)

    @property
    def sensing(self) -> Sensing | None:
        """The sensing of the other satellite (None: perfect)."""
        return self._sim.sensing

    @property
    def seed(self) -> int:
        """The ``random_seed`` in force (given, or drawn from the OS's entropy at the first reset)."""
        return int(self._sim.seed)

    def __copy__(self) -> Any:
        # A shallow copy would share one core interface; copies are always full.
        return copy.deepcopy(self)

    def step(self, action: Any) -> tuple[np.ndarray, float, bool, bool, dict[str, Any]]:
        """Step with this side's ``action`` and the opponent's reply.

        A built-in opponent runs in the core; a callable one is given a copy of its own 12 raw
        values and returns its unit action. Stepping after the episode ended (without ``reset``)
        warns once, as Gymnasium's own environments do; the core keeps answering.
        """
        if self._steps_beyond_end is not None:
            if self._steps_beyond_end == 0:
                gymnasium.logger.warn(
                    "You are calling 'step()' even though this environment has already returned terminated = True "
                    "or truncated = True. You should always call 'reset()' once you receive 'terminated = True' "
                    "or 'truncated = True' -- any further steps are undefined behavior."
                )
            self._steps_beyond_end += 1
        unit = self._unit
        # An array of three is the common case: it goes straight into the row (numpy refuses text).
        own = action if type(action) is _NDARRAY and action.shape == _ONE_ACTION else unit_action(action)
        policy = self._opponent_policy
        if policy is None or isinstance(policy, OpponentCallablePolicy):  # both rows in units
            if policy is not None:
                unit[1 - self._agent] = policy.units(self._sim.raw_observations()[1 - self._agent])
            unit[self._agent] = own
            obs, rewards, terminated, truncated, core = self._sim.step(unit)
        else:  # a policy answers in km/s: own unit * cap (the core's one rounding) beside it
            view = self._sim.view(self._started, policy.side)
            unit[1 - self._agent] = requests_of(policy, view)[0]
            unit[self._agent] = own * view.cap("red" if self._agent == RED else "blue")
            obs, rewards, terminated, truncated, core = self._sim.step(unit, units=False)
        self._started = False
        if (terminated or truncated) and self._steps_beyond_end is None:
            self._steps_beyond_end = 0
        return obs[self._agent], float(rewards[self._agent]), terminated, truncated, agent_info(core, self._agent)

    def render(self, mode: str | None = None) -> np.ndarray | None:
        """An (H, W, 3) uint8 frame of red's path in blue's LVLH frame (``render_mode="rgb_array"``).

        ``mode`` is accepted for wrappers that pass the render mode again (e.g. RLlib's); it must
        be ``None`` or the environment's own mode.
        """
        _render_mode_check(mode, self.render_mode)
        return self._sim.render()

    def close(self) -> None:
        """Release the rendering figure; closing twice is allowed."""
        self._sim.close()


class PursuerEnv(_OneSideEnv):
    """The red satellite as a single Gymnasium agent against an evader policy.

    Observation, action, reward (red's), seeding, reset options and info (red's entry) are those of
    :class:`PursuitEvasionEnv`.

    Args:
        evader: Blue's policy: a built-in evader of :data:`ryn.policies.EVADERS` (``"passive"``,
            ``"random"``, ``"flee"``, ``"orbit_raise"``, ``"cw"``, ``"evade"``), run in the core; the
            random one draws from a stream seeded with the environment's seed, bit-identical to copy
            ``i`` of :class:`ryn.vector.PursuerVectorEnv` seeded ``seed - i``. Or a callable mapping
            blue's raw observation (a copy of its 12 values) to an action in [-1, 1]^3, scaled like
            red's by blue's per-step cap.
        render_mode: ``None`` or ``"rgb_array"``.
        settings: Core settings to write before the first build (see :func:`apply_settings`).
        observation: ``"raw"``, ``"relative"`` or ``"scaled"``, as for :class:`PursuitEvasionEnv`.
        scenario: A name of :data:`ryn.scenarios.SCENARIOS`.
        dynamics: The coast between burns: ``"two_body"`` (Kepler) or ``"j2"`` (point mass plus the
            Earth's J2 term); None takes the scenario's (:func:`ryn.scenarios.scenario_dynamics`).
        sensing: Imperfect sensing of the other satellite, as for :class:`PursuitEvasionEnv`.
        reward: ``"game"`` (the game's own reward) or ``"outcome"`` (the training reward of
            :mod:`ryn.rewards`).
    """

    _agent = RED

    def __init__(
        self,
        evader: str | OpponentPolicy = "passive",
        render_mode: RenderMode | None = None,
        settings: Mapping[str, SettingValue] | None = None,
        observation: ObservationKind = "raw",
        scenario: str | None = None,
        reward: Literal["game", "outcome"] = "game",
        dynamics: Dynamics | None = None,
        sensing: SensingArg = None,
    ) -> None:
        self._setup(evader, render_mode, settings, observation, scenario, "none", reward, dynamics, sensing)


class EvaderEnv(_OneSideEnv):
    """The blue satellite as a single Gymnasium agent against a pursuer policy.

    Registered as ``ryn/Evader-v0``. Observation and action as for :class:`PursuitEvasionEnv` (blue's
    entry); the reward is blue's under ``blue_reward`` (default ``"evader"``: minus red's reward,
    plus ``reward_capture_weight`` when red runs out of fuel without capturing).

    Args:
        pursuer: Red's policy: a built-in pursuer of :data:`ryn.policies.PURSUERS` (``"hill"``,
            ``"intercept"``, ``"passive"``, ``"random"``), run in the core, or a callable mapping red's
            raw observation (its 12 values) to an action in [-1, 1]^3.
        render_mode, settings, observation, scenario, dynamics, sensing: as for :class:`PursuerEnv`.
        blue_reward: ``"evader"``, ``"zero_sum"`` or ``"none"``.
    """

    _agent = BLUE

    def __init__(
        self,
        pursuer: str | OpponentPolicy = "hill",
        render_mode: RenderMode | None = None,
        settings: Mapping[str, SettingValue] | None = None,
        observation: ObservationKind = "raw",
        scenario: str | None = None,
        blue_reward: BlueReward = "evader",
        reward: Literal["game", "outcome"] = "game",
        dynamics: Dynamics | None = None,
        sensing: SensingArg = None,
    ) -> None:
        self._setup(pursuer, render_mode, settings, observation, scenario, blue_reward, reward, dynamics, sensing)
