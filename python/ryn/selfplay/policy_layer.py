"""Every call self-play makes into the policy layer, in one place.

Checkpoints and frozen copies of a learner (:mod:`ryn.checkpoint`), the built-in scripts' unit
actions, the residual and dead-zone transforms of a learner's actions, red's flight model
(:mod:`ryn.flight`), the one-side vector environments (:mod:`ryn.vector`) and the games of the
league (:mod:`ryn.league`). The rest of the package goes through these functions only.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Any

import numpy as np

from ..checkpoint import (
    FLIGHT_BASE,
    CheckpointPolicy,
    apply_dead_zone,
    apply_residual,
    check_flight_base,
    action_meta,
    load_policy,
    scripted_unit_actions,
)
from ..flight import FEATURES, FlightModel
from ..policies import EVADERS, PURSUERS
from ..policy import View, cap_key

if TYPE_CHECKING:
    from .mixture import MixtureVectorEnv

__all__ = [
    "EVADERS",
    "FEATURES",
    "FLIGHT_BASE",
    "PURSUERS",
    "CheckpointPolicy",
    "FlightModel",
    "cap_key",
    "capture_rate",
    "flight_model",
    "frozen_policy",
    "learner_actions",
    "load_policy",
    "one_side_env",
    "play_league",
    "scenario_cap",
    "script_unit_actions",
    "student_actions",
]


def frozen_policy(layers: Sequence[tuple[np.ndarray, np.ndarray]], side: str, cap: float,
                  observation: str = "scaled", name: str = "", dead_zone: float = 0.0,
                  base: str | None = None, settings: Mapping[str, Any] | None = None,
                  base_scale: float = 1.0, base_flight: Sequence[float] | None = None) -> CheckpointPolicy:
    """A numpy copy of an actor's layers (``(w (inputs, outputs), b)``) that plays as an opponent
    or in the league (deterministic, clipped, through ``dead_zone``, correcting the built-in ``base``
    if given, with the flight model ``base_flight``; ``cap`` km/s per unit; ``settings``: the game,
    which a base policy reads)."""
    if base_flight is not None:
        check_flight_base(side, base)
    frozen = tuple((np.array(w, dtype=np.float32), np.array(b, dtype=np.float32)) for w, b in layers)
    action = {**action_meta(dead_zone, base, base_scale, base_flight), "cap_key": cap_key(side)}
    meta = {"side": side, "observation": observation, "action": action,
            "settings": {**(settings or {}), cap_key(side): cap}, "training": {"name": name}}
    return CheckpointPolicy(side=side, observation=observation, meta=meta, layers=frozen, cap=float(cap))


def scenario_cap(settings: Mapping[str, Any], side: str) -> float:
    """``side``'s per-step delta-v cap (km/s) in the game ``settings``."""
    from ..settings import settings_interface

    return float(settings_interface(settings).getFloat(cap_key(side)))


def flight_model(side: str, base: str | None, weights: Sequence[float], timestep: float) -> FlightModel:
    """Red's flight model with ``weights`` for a game of ``timestep`` seconds (only red's intercept base has one)."""
    check_flight_base(side, base)
    return FlightModel(weights, timestep)


def script_unit_actions(name: str, side: str, env: MixtureVectorEnv, settings: Any = None,
                        flight: FlightModel | None = None) -> np.ndarray:
    """The unit actions (N, 3) the built-in policy ``name`` would take for ``side`` in every copy of
    ``env`` now (its request in km/s over the side's per-step cap, as the environments scale);
    ``settings`` is the game's :class:`_ryn_py.RYNSettings` (caps, timestep, capture distance), or
    None for each slice's own; ``flight`` a flight model the policy plans with (it sees every
    copy's states, and remembers them)."""
    games = env.slice_games()
    states = [sub.batch.get_states() for sub in env.envs]
    time_left = [terminal_time - sub.batch.get_times() for sub, (_, terminal_time) in zip(env.envs, games)]
    flights: list[np.ndarray | None] = [None] * len(env.envs)
    if flight is not None:
        applied = np.concatenate([sub.batch.get_applied() for sub in env.envs])
        view = View.of_arrays(np.concatenate(states), np.concatenate(time_left), settings=games[0][0],
                              applied=applied, started=env.started)
        every = flight(view)
        flights = [every[s] for s in env.slices]
    parts = []
    for (own, _), state, left, direction in zip(games, states, time_left, flights):
        game = settings if settings is not None else own
        parts.append(scripted_unit_actions(name, side, state, left, game, float(game.get_float(cap_key(side))),
                                           direction))
    return np.concatenate(parts)


def learner_actions(env: MixtureVectorEnv, actions: np.ndarray) -> np.ndarray:
    """What the learner's unit actions fire in ``env``, as its checkpoint will play them: the
    corrections of ``env.base``'s burns (:func:`ryn.checkpoint.apply_residual`) when it has a base,
    else the actions through its dead zone."""
    if env.base is not None:
        base = script_unit_actions(env.base, env.side, env, flight=env.flight)
        return apply_residual(base, actions, env.base_scale)
    if env.dead_zone > 0:
        return apply_dead_zone(actions, env.dead_zone)
    return actions


def student_actions(agent: Any, obs: np.ndarray, dead_zone: float) -> np.ndarray:
    """A PPO agent's deterministic unit actions through ``dead_zone``, as its checkpoint plays them."""
    return apply_dead_zone(agent.unit_actions(obs), dead_zone)


def one_side_env(side: str, num_envs: int, opponent: Any, **common: Any) -> Any:
    """A :class:`ryn.vector.PursuerVectorEnv` (red) or :class:`ryn.vector.EvaderVectorEnv` (blue,
    ``"evader"`` reward) of ``num_envs`` copies against ``opponent``."""
    from ..vector import EvaderVectorEnv, PursuerVectorEnv

    if side == "red":
        return PursuerVectorEnv(num_envs, evader=opponent, **common)
    return EvaderVectorEnv(num_envs, pursuer=opponent, blue_reward="evader", **common)


def capture_rate(red: Any, blue: Any, episodes: int, seed: int, settings: Mapping[str, Any], threads: int = 1) -> float:
    """Red's capture rate against blue over ``episodes`` games from ``seed``."""
    from ..league import play_pair

    return float(play_pair(red, blue, episodes, seed, settings, threads).capture_rate)


def play_league(policies: Mapping[str, Any], episodes: int, scenario: str, threads: int, progress: bool,
                extra_evaders: list[str] | None = None, extra_pursuers: list[str] | None = None,
                extra: Mapping[str, Any] | None = None) -> Any:
    """The league of every script, the extra opponents (names in ``extra``) and the ``policies``
    (``trained_red`` / ``trained_blue``) from seed 0."""
    from ..league import play

    return play(pursuers=[*PURSUERS, *(extra_pursuers or []), *(["trained_red"] if "trained_red" in policies else [])],
                evaders=[*EVADERS, *(extra_evaders or []), *(["trained_blue"] if "trained_blue" in policies else [])],
                episodes=episodes, scenario=scenario, seed=0, threads=threads, progress=progress,
                policies={**(extra or {}), **policies})


def policy_label(policy: Any) -> str:
    """A policy's name for pools and tables (:func:`ryn.policy.policy_label`)."""
    from ..policy import policy_label as label

    return label(policy)


def resolve_entry(entry: Any, side: str, game: Mapping[str, Any]) -> Any:
    """An opponent entry as a policy of ``side``: a name resolved (:func:`ryn.loading.resolve_policy`),
    an object checked (:func:`ryn.policy.as_policy`)."""
    from ..loading import resolve_policy
    from ..policy import as_policy

    return resolve_policy(entry, side, game) if isinstance(entry, str) else as_policy(entry, side)
