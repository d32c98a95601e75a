"""The one episode loop: N seeded games of red against blue on the core's batch, and their outcomes.

Game ``k`` of :func:`play_episodes` with seed ``s`` is the first episode of an environment built with
``random_seed = s + k``, so every pairing meets the same starting geometries, and each game is
bit-identical to a single environment seeded that way. A side given as a built-in name (or a
:class:`ryn.policy.ScriptPolicy` without knobs) runs inside the batch in C++; any other policy
(:mod:`ryn.policy`) is called once per step with a :class:`ryn.policy.View` of all the games.

The league, ``ryn rollout``, the trainer's evaluation and self-play's scoring all play through here.
"""

from __future__ import annotations

import time
from collections.abc import Mapping
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from _ryn_py import RYNBatch, end_reasons

from .policy import AGENT, Policy, View, as_policy, core_script, requests_of, reset_policy
from .randomization import Randomize, check_randomize, core_randomize
from .settings import Sensing, SettingValue, sensing_dict, settings_interface

__all__ = ["Outcomes", "Trajectories", "play_episodes"]

#: The core's end reason codes.
CAPTURED, FUEL_OUT, TIME_LIMIT = (end_reasons().index(r) for r in ("captured", "fuel_out", "time_limit"))


@dataclass
class Trajectories:
    """Per-step records of every game (kept when :func:`play_episodes` is asked to record).

    ``times`` (T + 1,) s and ``relative`` (N, T + 1, 3) km: red's position in blue's LVLH frame
    (radial, along-track, cross-track) at each step instant, the first row the start; rows after a
    game's end repeat its last state. ``steps`` (N,) says how many steps each game lasted.
    ``dv_remain`` (N, T + 1, 2) km/s: each agent's budget left at the same instants, blue's then
    red's (empty when the records were made without it).
    """

    times: np.ndarray
    relative: np.ndarray
    steps: np.ndarray
    dv_remain: np.ndarray = field(default_factory=lambda: np.zeros((0, 0, 2)))

    def episode(self, k: int) -> tuple[np.ndarray, np.ndarray]:
        """Game ``k``'s step instants (s) and red's positions in blue's LVLH frame (km)."""
        n = int(self.steps[k]) + 1
        return self.times[:n], self.relative[k, :n]

    def budgets(self, k: int) -> np.ndarray:
        """Game ``k``'s budgets left (km/s) at its step instants, shape (steps + 1, 2): blue, red."""
        return self.dv_remain[k, : int(self.steps[k]) + 1]


@dataclass
class Outcomes:
    """How N games ended (arrays, one entry per game; budgets and burns in km/s, times in s)."""

    seeds: np.ndarray
    end_reason: np.ndarray
    end_time: np.ndarray
    min_distance_km: np.ndarray
    final_distance_km: np.ndarray
    dv_spent: np.ndarray
    #: (N, 2) each agent's return, blue's then red's (blue's under the game's ``blue_reward``).
    returns: np.ndarray
    steps: np.ndarray
    core_time_s: float
    wall_time_s: float
    trajectories: Trajectories | None = field(default=None, repr=False)
    #: Under ``randomize``, each game's drawn values by key (N,) float64 (km/s, km, as the settings
    #: hold them), and ``"scenario"`` (N,) its scenario's name when the ranges list scenarios; None
    #: otherwise.
    params: dict[str, np.ndarray] | None = field(default=None, repr=False)

    @property
    def episodes(self) -> int:
        return int(len(self.seeds))

    @classmethod
    def concatenate(cls, parts: list[Outcomes]) -> Outcomes:
        """The outcomes of several calls as one (their trajectories are not kept)."""
        if len(parts) == 1:
            return parts[0]
        arrays = {name: np.concatenate([getattr(p, name) for p in parts])
                  for name in ("seeds", "end_reason", "end_time", "min_distance_km", "final_distance_km", "dv_spent",
                               "returns", "steps")}
        params = None
        if all(p.params is not None for p in parts):
            params = {key: np.concatenate([p.params[key] for p in parts])  # type: ignore[index]
                      for key in parts[0].params}  # type: ignore[union-attr]
        return cls(**arrays, core_time_s=sum(p.core_time_s for p in parts),
                   wall_time_s=sum(p.wall_time_s for p in parts), params=params)

    @property
    def captured(self) -> np.ndarray:
        return self.end_reason == CAPTURED

    @property
    def fuel_out(self) -> np.ndarray:
        return self.end_reason == FUEL_OUT

    @property
    def time_out(self) -> np.ndarray:
        return self.end_reason == TIME_LIMIT

    @property
    def red_return(self) -> np.ndarray:
        return self.returns[:, 1]

    @property
    def captures(self) -> int:
        return int(self.captured.sum())

    @property
    def total_steps(self) -> int:
        """Environment steps of live games, over all games."""
        return int(self.steps.sum())


class _Game:
    """The batch of one call of :func:`play_episodes` and the views it shows the Python policies."""

    def __init__(self, episodes: int, seed: int, settings: Mapping[str, SettingValue], threads: int,
                 red: str | None, blue: str | None, blue_reward: str = "none", dynamics: str = "two_body",
                 sensing: Sensing | Mapping[str, Any] | None = None, randomize: Randomize = None) -> None:
        iface = settings_interface(dict(settings))
        iface.setInt("random_seed", int(seed))
        self.settings = iface.get_settings()
        self.terminal_time = float(iface.getFloat("terminal_time"))
        ranges = check_randomize(randomize)
        self.randomized = ranges is not None
        self.batch = RYNBatch(episodes, self.settings, autoreset="disabled", num_threads=threads,
                              evader=blue or "external", pursuer=red or "external", blue_reward=blue_reward,
                              dynamics=dynamics, sensing=sensing_dict(sensing),
                              randomize=core_randomize(ranges, settings, None))
        self.params = None if ranges is None else _drawn(self.batch.episode_params(), ranges)
        self.seeds = np.asarray(self.batch.seeds)
        self.started = np.ones(episodes, dtype=bool)
        self.senses = sensing_dict(sensing) is not None

    def view(self, side: str) -> View:
        """The games as ``side``'s policy sees them (the other satellite as sensed, under sensing)."""
        batch = self.batch
        randomized = self.randomized
        states, applied = batch.get_sensed_view(side)
        return View(states=states,
                    time_left=batch.get_time_left() if randomized else self.terminal_time - batch.get_times(),
                    applied=applied, started=self.started.copy(), settings=self.settings,
                    observe=lambda kind: batch.observe(kind)[0], seeds=self.seeds,
                    caps=batch.get_caps() if randomized else None)


def _drawn(params: dict[str, np.ndarray], ranges: Mapping[str, Any]) -> dict[str, np.ndarray]:
    """Each game's drawn values, its scenario by name (the games play one episode each, so the
    draws of the batch's first reset are the games')."""
    drawn = {key: np.asarray(value) for key, value in params.items() if key != "scenario"}
    if "scenarios" in ranges:
        drawn["scenario"] = np.asarray(ranges["scenarios"])[np.asarray(params["scenario"])]
    return drawn


def _sides(red: object, blue: object) -> tuple[tuple[str | None, Policy | None], tuple[str | None, Policy | None]]:
    out = []
    for obj, side in ((red, "red"), (blue, "blue")):
        script = core_script(obj)
        out.append((script, None) if script is not None else (None, as_policy(obj, side)))
    return out[0], out[1]


def play_episodes(
    red: str | Policy | Any,
    blue: str | Policy | Any,
    episodes: int,
    seed: int,
    settings: Mapping[str, SettingValue] | None = None,
    threads: int = 0,
    record: bool = False,
    blue_reward: str = "none",
    dynamics: str = "two_body",
    sensing: Sensing | Mapping[str, Any] | None = None,
    randomize: Randomize = None,
) -> Outcomes:
    """Play ``episodes`` games of ``red`` against ``blue`` from ``random_seed = seed, seed + 1, ...``.

    A side is a built-in name or a policy (anything :func:`ryn.policy.as_policy` takes); ``settings``
    are the game's (the scenario's already merged in); ``blue_reward`` blue's reward as the
    environments define it; ``dynamics`` the coast's force model (``"two_body"`` or ``"j2"``); ``sensing``
    the game's imperfect sensing (:class:`ryn.settings.Sensing`, a dict of its fields, or None), which
    the built-in sides plan under and a Python policy's view shows (its ``observations``, and the
    other satellite in its ``states`` and ``applied``, as ``RYNBatch.get_sensed_view``); ``randomize``
    draws each game's values (:mod:`ryn.randomization`; ``settings`` are written over each scenario of
    its list, which keep their own force models; each game's draw is in :attr:`Outcomes.params`). ``record`` keeps every
    step's relative position (:class:`Trajectories`).
    Returns the :class:`Outcomes`.
    """
    (red_script, red_policy), (blue_script, blue_policy) = _sides(red, blue)
    game = _Game(episodes, seed, settings or {}, threads, red_script, blue_script, blue_reward, dynamics, sensing,
                 randomize)
    for policy in (red_policy, blue_policy):
        if policy is not None:
            reset_policy(policy, game.seeds)
    started_at = time.perf_counter()
    _, start = game.batch.observe("raw")
    budget = start["dv_remain"].copy()
    acc = _Accumulator(episodes, start, budget, record, game)
    actions = np.zeros((episodes, 2, 3))
    external = [(AGENT[p.side], p) for p in (blue_policy, red_policy) if p is not None]
    core_time = 0.0
    while acc.live.any():
        if external:
            shared = None if game.senses else game.view("red")  # both sides see the same games
            for agent, policy in external:
                actions[:, agent] = requests_of(policy, shared if shared is not None else game.view(policy.side))
        tick = time.perf_counter()
        obs, rewards, _, _, info = game.batch.step(actions if external else None)
        core_time += time.perf_counter() - tick
        game.started[:] = False
        acc.add(obs, rewards, info)
    return acc.outcomes(game.seeds, core_time, time.perf_counter() - started_at)


class _Accumulator:
    """What :func:`play_episodes` keeps of each game while it runs."""

    def __init__(self, n: int, start: Mapping[str, np.ndarray], budget: np.ndarray, record: bool, game: _Game) -> None:
        self.live = np.ones(n, dtype=bool)
        self.reason = np.zeros(n, dtype=np.uint8)
        self.end_time = np.zeros(n)
        self.budget = budget
        self.dv_left = budget.copy()
        self.min_distance = start["distance"].copy()
        self.final_distance = start["distance"].copy()
        self.returns = np.zeros((n, 2))
        self.steps = np.zeros(n, dtype=np.int64)
        self.times: list[float] | None = [0.0] if record else None
        self.relative: list[np.ndarray] = [game.batch.get_observations()[:, 0, 6:9].copy()] if record else []
        self.dv_remain: list[np.ndarray] = [np.array(budget, dtype=np.float64)] if record else []
        self.game = game

    def add(self, obs: Any, rewards: np.ndarray, info: Mapping[str, np.ndarray]) -> None:
        live = self.live
        distance = info["distance"]
        # In place where a game is live (masked updates without fancy indexing: the loop's hot path).
        np.add(self.steps, 1, out=self.steps, where=live)
        np.add(self.returns, rewards, out=self.returns, where=live[:, None])
        np.minimum(self.min_distance, distance, out=self.min_distance, where=live)
        np.copyto(self.final_distance, distance, where=live)
        ended = live & (info["end_reason"] != 0)
        if ended.any():
            self.reason[ended] = info["end_reason"][ended]
            self.end_time[ended] = info["time"][ended]
            self.dv_left[ended] = info["dv_remain"][ended]
        if self.times is not None:
            self.times.append(float(np.max(info["time"])))
            now = self.game.batch.get_observations()[:, 0, 6:9]
            self.relative.append(np.where(live[:, None], now, self.relative[-1]))
            self.dv_remain.append(np.where(live[:, None], info["dv_remain"], self.dv_remain[-1]))
        self.live = live & ~ended

    def outcomes(self, seeds: np.ndarray, core_time: float, wall: float) -> Outcomes:
        trajectories = None
        if self.times is not None:
            trajectories = Trajectories(np.asarray(self.times), np.stack(self.relative, axis=1), self.steps.copy(),
                                        np.stack(self.dv_remain, axis=1))
        return Outcomes(seeds=seeds, end_reason=self.reason, end_time=self.end_time,
                        min_distance_km=self.min_distance, final_distance_km=self.final_distance,
                        dv_spent=self.budget - self.dv_left, returns=self.returns, steps=self.steps,
                        core_time_s=core_time, wall_time_s=wall, trajectories=trajectories,
                        params=self.game.params)
