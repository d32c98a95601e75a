"""Self-play for the pursuit-evasion game: red and blue learn against each other and a pool of opponents.

The trainer (:func:`self_play`, the ``ryn train`` command) keeps one PPO agent per side
(:mod:`ryn.train`, the ``"scaled"`` observation) and trains them in turn, a short phase each. In a
phase the learner plays a *mixture* of opponents at once: one :class:`MixtureVectorEnv` that
concatenates one-side vector environments, one per opponent, each with its share of the copies.
The pool of a side's opponents holds

* the scripted policies of the other side (run in C++ inside the batch);
* the other learner's latest weights and a few of its past snapshots, frozen as numpy policies
  (:class:`ryn.checkpoint.CheckpointPolicy`), so the learner keeps beating its opponent's past selves
  (fictitious self-play).

The copies are shared out by prioritised sampling: an opponent the learner currently does badly
against gets more of them (:func:`hard_weights`, weight ``(1 - score) ** power + floor``, where the
score is the learner's win rate against it, red's captures or blue's escapes, a running average of
the training episodes), spread by :func:`allocate` in whole slices of at least ``min_copies``.

Red's game is the hard one: to catch ``flee`` it must match blue's burns almost without loss in
the fuel race (2 % more fuel than blue), then keep a reserve, since running dry ends the episode.
A network learning from scratch, or imitating the ``intercept`` script, spends fuel on every
imprecise burn: imitation reached about half of the script's capture rate against ``flee``. So by
default red *steers a built-in pursuer's burns* (residual learning, ``red_base="intercept"``): its
network's output turns and resizes each burn of the script by at most ``red_base_scale`` of the
burn (:func:`ryn.checkpoint.apply_residual`) and fires nothing while the script coasts, so the
script's fuel plan stands. The network's last layer starts at zero, so red starts as the script
plays; its critic then learns alone for a moment, and self-play fine-tunes it at a low learning
rate with small exploration noise. The checkpoint records the base, and plays it wherever it is
loaded. The other ways stay available: ``red_base=None`` with ``red_teacher="intercept"``
(behaviour cloning, then DAgger rounds through a dead zone on red's actions, :func:`apply_dead_zone`,
which keeps an exploring network from firing a little every step) or neither (from scratch).

``intercept`` plans against a blue that flees along the line of sight; a blue that keeps burning
another way (``orbit_raise``, ``cw``) wastes red's fuel on wrong aim points. So before PPO starts
red's base learns a *flight model* (:mod:`ryn.flight`): blue's last burns, read from consecutive
states, blended with the line of sight by three weights that an evolution strategy fits against
red's opponents (:func:`fit_flight_model`, ``flight_seconds`` of the training time). The base alone
is validated before the fit and with the fitted weights after it; the weights stay only when they
are clearly better (:func:`clearly_better`), and then go with red's snapshots and checkpoints
(``action.base_flight``), so blue trains against, and the league plays, the red that plans with them.

The validation league decides which snapshot is kept, the starting one included; a later one
replaces it only when it is better by more than the validation's noise (:func:`clearly_better`).

Training uses seeds from 1,000,000 on and a training reward of its own (settings only change the
reward weights, plus a penalty for red running dry, which the core charges nothing for; blue's
``"evader"`` reward pays blue the same): see :data:`TRAIN_SETTINGS`. Every ``eval_seconds`` both
agents play a validation league (``eval_episodes`` per pair, seeds from :data:`VALIDATION_SEED`,
outside both the training seeds and the final league's 0..999) against the other side's scripts:
red's guarantee (its worst capture rate) and blue's (its worst conceded rate) are logged, plotted
against training time (``progress.png``) and decide which snapshot becomes ``trained_red.npz`` /
``trained_blue.npz``. At the end the league plays every script and the trained agents in the
scenario's own game (``league.json``, ``league.md``, ``league.png``).

Only :func:`self_play` (and the imitation's :func:`fit_actor`) need PyTorch; the mixture
environment, the sampling weights, the teacher's labels and the evaluation run on numpy.
"""

from __future__ import annotations

import json
import math
import time
from collections.abc import Callable, Mapping, Sequence
from dataclasses import asdict, dataclass, field
from pathlib import Path
from typing import Any

import numpy as np

from .checkpoint import (
    FLIGHT_BASE,
    CheckpointPolicy,
    apply_dead_zone,
    apply_residual,
    cap_key,
    check_flight_base,
    clip_action,
    scripted_unit_actions,
)
from .flight import FEATURES, FlightModel
from .policies import EVADERS, PURSUERS
from .scenarios import scenario_settings

__all__ = [
    "TRAIN_SEED",
    "TRAIN_SETTINGS",
    "VALIDATION_SEED",
    "MixtureVectorEnv",
    "OpponentPool",
    "SelfPlayConfig",
    "allocate",
    "clearly_better",
    "fit_flight_model",
    "frozen_policy",
    "guarantees",
    "hard_weights",
    "self_play",
]

#: First seed of the training episodes (seeds below 100,000 are kept for evaluation).
TRAIN_SEED = 1_000_000
#: First seed of the validation league played during training: held out from training and outside
#: the final league's seeds 0..999.
VALIDATION_SEED = 90_000
#: The training reward (the league plays the game's own): a capture is worth 10, the distance term
#: is small, time and fuel cost nothing (a per-step cost makes running dry, which ends the episode,
#: look attractive to red).
TRAIN_SETTINGS: dict[str, float] = {
    "reward_capture_weight": 10.0,
    "reward_phase_dist_weight": 0.01,
    "reward_time_weight": 0.0,
    "reward_fuel_weight": 0.0,
}
#: Charged to red in the step it runs out of fuel without capturing (blue's ``"evader"`` reward
#: already pays blue ``reward_capture_weight`` then).
FUEL_OUT_PENALTY = 10.0
SIDES = ("red", "blue")
#: Values per agent of the ``"scaled"`` observation the trainer uses.
OBSERVATION_SIZE = 13
#: The score of an opponent not met yet (the learner's win rate, between 0 and 1).
PRIOR_SCORE = 0.5


def other(side: str) -> str:
    """The opposing side's name."""
    return "blue" if side == "red" else "red"


# ----------------------------------------------------------------------------------------------
# Opponent sampling


def hard_weights(scores: Sequence[float] | np.ndarray, power: float = 2.0, floor: float = 0.05) -> np.ndarray:
    """Sampling weights (summing to 1) of opponents from the learner's scores against them.

    ``scores`` are the learner's win rates in [0, 1] (NaN: not met yet, taken as
    :data:`PRIOR_SCORE`). The weight ``(1 - score) ** power + floor`` favours the opponents the
    learner does worst against; ``floor`` keeps the beaten ones in play, so they are not forgotten.
    """
    s = np.asarray(scores, dtype=np.float64)
    if s.ndim != 1 or s.size == 0:
        raise ValueError(f"scores must be a non-empty 1-d sequence, got shape {s.shape}")
    if power < 0 or floor < 0:
        raise ValueError(f"power and floor must be non-negative, got {power} and {floor}")
    s = np.clip(np.where(np.isnan(s), PRIOR_SCORE, s), 0.0, 1.0)
    w = (1.0 - s) ** power + floor
    total = w.sum()
    if total <= 0:  # every score 1 with no floor: sample evenly
        return np.full(s.size, 1.0 / s.size)
    weights: np.ndarray = w / total
    return weights


def allocate(num_envs: int, weights: Sequence[float] | np.ndarray, min_copies: int = 1) -> np.ndarray:
    """Copies per opponent (ints summing to ``num_envs``) in proportion to ``weights``.

    Opponents whose share would fall below ``min_copies`` get none (the lightest dropped first,
    their weight going to the others), so that no slice is too small to learn from; at least the
    heaviest opponent is kept. Shares are rounded by largest remainder (ties to the earlier one).
    """
    w = np.asarray(weights, dtype=np.float64)
    if w.ndim != 1 or w.size == 0 or np.any(w < 0) or not np.all(np.isfinite(w)) or w.sum() <= 0:
        raise ValueError(f"weights must be non-negative, finite and not all zero, got {w}")
    if num_envs < 1 or min_copies < 1:
        raise ValueError(f"num_envs and min_copies must be positive, got {num_envs} and {min_copies}")
    keep = w > 0
    while True:
        share = np.where(keep, w, 0.0)
        share = num_envs * share / share.sum()
        small = keep & (share < min_copies)
        if not small.any() or keep.sum() == 1:
            break
        # Drop the lightest of the too-small ones (the last of equals), then share again.
        candidates = np.flatnonzero(small)[::-1]
        keep[candidates[np.argmin(w[candidates])]] = False
    counts: np.ndarray = np.floor(share).astype(np.int64)
    remainder = share - counts
    order = np.argsort(-remainder, kind="stable")
    for i in order[: num_envs - int(counts.sum())]:
        counts[i] += 1
    return counts


@dataclass
class OpponentPool:
    """One learner's opponents and its running scores against them.

    ``specs`` maps a name to what a one-side vector environment takes as its opponent: a built-in
    name, or a frozen policy. ``scores`` are the learner's win rates (NaN until met), updated by
    :meth:`record` as a running average with weight ``ema`` on the newest phase.
    """

    specs: dict[str, Any] = field(default_factory=dict)
    scores: dict[str, float] = field(default_factory=dict)
    ema: float = 0.5

    def add(self, name: str, spec: Any, score: float | None = None) -> None:
        """Add (or replace the policy of) an opponent; a new one starts unmet unless ``score`` is given."""
        self.specs[name] = spec
        if score is not None:
            self.scores[name] = float(score)
        else:
            self.scores.setdefault(name, math.nan)

    def remove(self, name: str) -> None:
        self.specs.pop(name, None)
        self.scores.pop(name, None)

    @property
    def names(self) -> list[str]:
        return list(self.specs)

    def weights(self, power: float = 2.0, floor: float = 0.05) -> np.ndarray:
        return hard_weights([self.scores[n] for n in self.names], power, floor)

    def record(self, name: str, wins: int, episodes: int) -> None:
        """Fold in a phase's ``wins`` out of ``episodes`` against ``name`` (nothing if none ended)."""
        if episodes <= 0 or name not in self.scores:
            return
        rate = wins / episodes
        old = self.scores[name]
        self.scores[name] = rate if math.isnan(old) else (1.0 - self.ema) * old + self.ema * rate


# ----------------------------------------------------------------------------------------------
# The mixture of opponents as one vector environment


def _concat_infos(infos: Sequence[Mapping[str, Any]], sizes: Sequence[int]) -> dict[str, Any]:
    """Concatenate per-copy info arrays of several vector envs (keys common to all, first axis the copy)."""
    out: dict[str, Any] = {}
    keys = [k for k in infos[0] if all(k in info for info in infos[1:])]
    for key in keys:
        values = [info[key] for info in infos]
        if all(isinstance(v, np.ndarray) and v.ndim >= 1 and len(v) == n for v, n in zip(values, sizes)):
            out[key] = np.concatenate(values)
        elif all(isinstance(v, Mapping) for v in values):
            out[key] = _concat_infos(values, sizes)
    return out


class MixtureVectorEnv:
    """One side's copies against several opponents at once, as one vector environment.

    Slice ``k`` of the copies (``slices[k]``) is ``envs[k]``, a one-side vector environment of its
    own against opponent ``names[k]``; observations, rewards, flags and per-copy infos are
    concatenated in that order, and each slice keeps its own next-step autoreset, so the whole
    behaves as :mod:`ryn.train` expects (:class:`ryn.train.VectorEnvLike`). ``reset(seed=s)`` seeds
    slice ``k`` with ``s + start_k``, so copy ``i`` of the mixture runs with seed ``s + i``, as in a
    single vector environment.

    The mixture counts, per slice, the episodes that ended, red's captures and red's fuel-outs
    (:meth:`take_counts`), and charges red ``fuel_out_penalty`` in the step it runs dry without
    capturing (red learners only; a blue learner's ``"evader"`` reward already pays for it).

    With a ``base`` (a built-in policy of the learner's side) the learner's actions steer the base's
    burns (:func:`ryn.checkpoint.apply_residual`; ``dead_zone`` is then not applied), as a
    checkpoint with that base plays; with ``base_flight`` the base plans with that
    :class:`ryn.flight.FlightModel`'s weights, as a checkpoint with them does.
    """

    def __init__(self, side: str, envs: Sequence[Any], names: Sequence[str], fuel_out_penalty: float = 0.0,
                 dead_zone: float = 0.0, potential: tuple[float, float, float] | None = None,
                 base: str | None = None, base_scale: float = 1.0,
                 base_flight: Sequence[float] | None = None) -> None:
        if side not in SIDES:
            raise ValueError(f"side must be 'red' or 'blue', got {side!r}")
        if not envs or len(envs) != len(names):
            raise ValueError(f"need one name per environment, got {len(envs)} environments and {len(names)} names")
        self.side = side
        self.envs = list(envs)
        self.names = list(names)
        self.fuel_out_penalty = float(fuel_out_penalty) if side == "red" else 0.0
        self.dead_zone = float(dead_zone)
        self.base = base
        self.base_scale = float(base_scale)
        self.flight: FlightModel | None = None
        if base_flight is not None:
            check_flight_base(side, base)
            self.flight = FlightModel(base_flight, float(self.envs[0].batch.get_settings().get_float("timestep")))
        #: (capture reward, distance weight, capture distance km): replace red's reward by the
        #: capture reward plus weight * (previous distance - distance) / capture distance.
        self.potential = potential if side == "red" else None
        self._distance = np.zeros(0)
        self._pending = np.zeros(0, bool)
        sizes = [int(env.num_envs) for env in self.envs]
        starts = np.concatenate([[0], np.cumsum(sizes)])
        self.sizes = sizes
        self.slices = [slice(int(a), int(b)) for a, b in zip(starts[:-1], starts[1:])]
        self.num_envs = int(starts[-1])
        self.single_observation_space = self.envs[0].single_observation_space
        self.single_action_space = self.envs[0].single_action_space
        for env in self.envs[1:]:
            if env.single_observation_space.shape != self.single_observation_space.shape:
                raise ValueError("every slice must have the same observation shape")
        self._counts = np.zeros((len(self.envs), 3), np.int64)
        self._games: list[tuple[Any, float]] | None = None

    def slice_games(self) -> list[tuple[Any, float]]:
        """Each slice's game: its :class:`_ryn_py.RYNSettings` and terminal time (s), read once per
        reset (a copy of the settings costs more than the rest of a step's bookkeeping)."""
        if self._games is None:
            self._games = [(env.batch.get_settings(), env._core.terminal_time()) for env in self.envs]
        return self._games

    @classmethod
    def build(
        cls,
        side: str,
        opponents: Mapping[str, Any],
        counts: Mapping[str, int],
        *,
        observation: str = "scaled",
        scenario: str | None = "balanced",
        settings: Mapping[str, Any] | None = None,
        fuel_out_penalty: float = FUEL_OUT_PENALTY,
        num_threads: int = 1,
        dead_zone: float = 0.0,
        potential: tuple[float, float, float] | None = None,
        base: str | None = None,
        base_scale: float = 1.0,
        base_flight: Sequence[float] | None = None,
    ) -> MixtureVectorEnv:
        """One :class:`ryn.vector.PursuerVectorEnv` (red) or :class:`ryn.vector.EvaderVectorEnv` (blue,
        ``"evader"`` reward) per opponent with a positive count, in the order of ``opponents``."""
        from .vector import EvaderVectorEnv, PursuerVectorEnv

        envs: list[Any] = []
        names: list[str] = []
        for name, spec in opponents.items():
            n = int(counts.get(name, 0))
            if n <= 0:
                continue
            common: dict[str, Any] = dict(settings=dict(settings or {}), num_threads=num_threads, observation=observation,
                          scenario=scenario)
            if side == "red":
                envs.append(PursuerVectorEnv(n, evader=spec, **common))
            else:
                envs.append(EvaderVectorEnv(n, pursuer=spec, blue_reward="evader", **common))
            names.append(name)
        return cls(side, envs, names, fuel_out_penalty, dead_zone, potential, base, base_scale, base_flight)

    def reset(self, *, seed: int | None = None, options: dict[str, Any] | None = None) -> tuple[np.ndarray, dict[str, Any]]:
        self._games = None  # options may bring new settings
        if self.flight is not None:
            self.flight.reset()
        results = [env.reset(seed=None if seed is None else seed + s.start, options=options)
                   for env, s in zip(self.envs, self.slices)]
        obs = np.concatenate([r[0] for r in results])
        info = _concat_infos([r[1] for r in results], self.sizes)
        self._distance = np.asarray(info.get("distance", np.zeros(self.num_envs)), dtype=np.float64).copy()
        self._pending = np.zeros(self.num_envs, bool)
        return obs, info

    def step(self, actions: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, dict[str, Any]]:
        actions = np.asarray(actions)
        if actions.shape[0] != self.num_envs:
            raise ValueError(f"actions must have {self.num_envs} rows, got shape {actions.shape}")
        if self.base is not None:
            actions = apply_residual(script_unit_actions(self.base, self.side, self, flight=self.flight), actions,
                                     self.base_scale)
        elif self.dead_zone > 0:
            actions = apply_dead_zone(actions, self.dead_zone)
        results = [env.step(actions[s]) for env, s in zip(self.envs, self.slices)]
        obs = np.concatenate([r[0] for r in results])
        rewards = np.concatenate([np.asarray(r[1], dtype=np.float64) for r in results])
        terminated = np.concatenate([r[2] for r in results])
        truncated = np.concatenate([r[3] for r in results])
        info = _concat_infos([r[4] for r in results], self.sizes)
        done = terminated | truncated
        if self.potential is not None:
            capture_reward, weight, capture_distance = self.potential
            distance = np.asarray(info["distance"], dtype=np.float64)
            shaped = weight * (self._distance - distance) / capture_distance + capture_reward * np.asarray(info["captured"])
            # A copy's reset step (next-step autoreset) has reward 0 and only restarts the distance.
            rewards = np.where(self._pending, 0.0, shaped)
            self._distance = distance.copy()
        self._pending = done
        if done.any() and "end_reason" in info:
            reason = info["end_reason"]
            captured = done & (reason == "captured")
            fuel_out = done & (reason == "fuel_out")
            if self.fuel_out_penalty and self.potential is None:
                rewards = rewards - self.fuel_out_penalty * fuel_out
            for k, s in enumerate(self.slices):
                self._counts[k] += (int(done[s].sum()), int(captured[s].sum()), int(fuel_out[s].sum()))
        return obs, rewards, terminated, truncated, info

    def take_counts(self) -> dict[str, tuple[int, int, int]]:
        """Per opponent: (episodes ended, red's captures, red's fuel-outs) since the last call; resets them."""
        out = {name: tuple(int(x) for x in row) for name, row in zip(self.names, self._counts)}
        self._counts[:] = 0
        return out  # type: ignore[return-value]

    def close(self) -> None:
        for env in self.envs:
            close = getattr(env, "close", None)
            if callable(close):
                close()


# ----------------------------------------------------------------------------------------------
# Frozen policies and evaluation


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
    action = {**clip_action(dead_zone, base, base_scale, base_flight), "cap_key": cap_key(side)}
    meta = {"side": side, "observation": observation, "action": action,
            "settings": {**(settings or {}), cap_key(side): cap}, "training": {"name": name}}
    return CheckpointPolicy(side=side, observation=observation, meta=meta, layers=frozen, cap=float(cap))


def clearly_better(side: str, new: float, old: float, episodes: int) -> bool:
    """Whether a validation guarantee ``new`` beats the kept snapshot's ``old`` by more than one
    standard error of ``old`` over ``episodes`` episodes: red's higher, blue's lower.

    Picking the best of many noisy validations favours lucky ones; a snapshot replaces the kept one
    only when its edge is larger than the noise, so a snapshot no better than the kept one (a red
    whose fine-tuning drifted, say) is not taken on luck."""
    if episodes < 1:
        raise ValueError(f"episodes must be positive, got {episodes}")
    margin = math.sqrt(max(old * (1.0 - old), 0.0) / episodes)
    return new > old + margin if side == "red" else new < old - margin


def guarantees(rates: Mapping[str, Mapping[str, float]]) -> dict[str, float]:
    """Each side's guarantee from capture rates ``rates[side][opponent]``: red's worst (lowest)
    capture rate, blue's worst (highest) conceded rate, over the opponents listed."""
    out: dict[str, float] = {}
    if rates.get("red"):
        out["red"] = float(min(rates["red"].values()))
    if rates.get("blue"):
        out["blue"] = float(max(rates["blue"].values()))
    return out


def evaluate_against_scripts(
    policies: Mapping[str, Any], episodes: int, seed: int, settings: Mapping[str, Any], threads: int = 1
) -> dict[str, dict[str, float]]:
    """Capture rates of each given policy (``{"red": ..., "blue": ...}``) against every script of the
    other side, and of the two against each other (key ``"trained"``) when both are given."""
    from .league import play_pair

    rates: dict[str, dict[str, float]] = {}
    if "red" in policies:
        rates["red"] = {e: play_pair(policies["red"], e, episodes, seed, settings, threads).capture_rate for e in EVADERS}
    if "blue" in policies:
        rates["blue"] = {p: play_pair(p, policies["blue"], episodes, seed, settings, threads).capture_rate for p in PURSUERS}
    if "red" in policies and "blue" in policies:
        rates["trained"] = {"red_vs_blue": play_pair(policies["red"], policies["blue"], episodes, seed, settings,
                                                     threads).capture_rate}
    return rates


def plot_progress(history: Sequence[Mapping[str, Any]], path: str | Path, reference: Mapping[str, float] | None = None) -> None:
    """Each side's validation guarantee against training time (matplotlib, headless)."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(7.5, 4.2))
    try:
        minutes = [h["minutes"] for h in history]
        for side, colour, label in (("red", "tab:red", "trained red: worst capture rate vs scripted evaders"),
                                    ("blue", "tab:blue", "trained blue: worst conceded rate vs scripted pursuers")):
            ys = [h["guarantee"].get(side, math.nan) for h in history]
            if not all(math.isnan(y) for y in ys):
                ax.plot(minutes, ys, marker="o", color=colour, label=label)
        by_value: dict[float, list[str]] = {}
        for side, value in (reference or {}).items():
            by_value.setdefault(value, []).append(side)
        for value, sides in by_value.items():
            ax.axhline(value, color="grey", linestyle=":", linewidth=1)
            ax.text(minutes[-1] if minutes else 0, value, f"best scripts' guarantee ({', '.join(sides)}) {value:.3f}",
                    va="bottom", ha="right", fontsize=8, color="grey")
        ax.set_xlabel("training time (min)")
        ax.set_ylabel("capture rate")
        ax.set_ylim(0, 1)
        ax.set_title("self-play: each side's guarantee against the scripts (validation league)")
        ax.legend(loc="best", fontsize=8)
        fig.tight_layout()
        fig.savefig(path, dpi=100)
    finally:
        plt.close(fig)


# ----------------------------------------------------------------------------------------------
# Warm start: imitating a script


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
        every = flight(np.concatenate(states), np.concatenate(time_left))
        flights = [every[s] for s in env.slices]
    parts = []
    for (own, _), state, left, direction in zip(games, states, time_left, flights):
        game = settings if settings is not None else own
        parts.append(scripted_unit_actions(name, side, state, left, game, float(game.get_float(cap_key(side))),
                                           direction))
    return np.concatenate(parts)


def collect_demonstrations(
    teacher: str, env: MixtureVectorEnv, settings: Any, steps: int, seed: int,
    student: Callable[[np.ndarray], np.ndarray] | None = None,
) -> tuple[np.ndarray, np.ndarray]:
    """``steps`` steps of every copy of ``env`` labelled with the teacher script's unit actions.

    The teacher drives when ``student`` is None; otherwise the student's actions drive and the
    teacher only labels (DAgger: the states the student itself reaches)."""
    obs, _ = env.reset(seed=seed)
    xs, ys = [], []
    for _ in range(steps):
        label = script_unit_actions(teacher, env.side, env, settings)
        xs.append(np.asarray(obs, dtype=np.float32))
        ys.append(label.astype(np.float32))
        act = label if student is None else student(obs)
        obs, *_ = env.step(act)
    return np.concatenate(xs), np.concatenate(ys)


def fit_actor(agent: Any, x: np.ndarray, y: np.ndarray, epochs: int = 8, batch: int = 4096,
              lr: float = 1e-3, seed: int = 0) -> float:
    """Regress the agent's action mean on ``y`` (MSE, Adam); returns the last epoch's mean loss."""
    import torch

    generator = torch.Generator().manual_seed(seed)
    tx, ty = torch.from_numpy(x), torch.from_numpy(y)
    optimizer = torch.optim.Adam(agent.actor.parameters(), lr=lr)
    loss_sum = 0.0
    for _ in range(epochs):
        perm = torch.randperm(len(tx), generator=generator)
        loss_sum, count = 0.0, 0
        for start in range(0, len(tx), batch):
            idx = perm[start:start + batch]
            loss = ((agent.actor(tx[idx]) - ty[idx]) ** 2).mean()
            optimizer.zero_grad(set_to_none=True)
            loss.backward()
            optimizer.step()
            loss_sum += float(loss.detach()) * len(idx)
            count += len(idx)
        loss_sum /= max(1, count)
    return loss_sum


# ----------------------------------------------------------------------------------------------
# The trainer


def fit_flight_model(
    score: Callable[[np.ndarray, int], float],
    start: Sequence[float],
    seconds: float,
    seed: int,
    pairs: int = 4,
    sigma: float = 0.15,
    learning_rate: float = 0.05,
    seed_stride: int = 1000,
    log: Callable[[str], None] | None = None,
    iterations: int | None = None,
) -> tuple[np.ndarray, list[dict[str, Any]]]:
    """Learn the weights of red's :class:`ryn.flight.FlightModel` with an evolution strategy.

    ``score(weights, seed)`` plays the games from ``seed`` and returns how well red did (higher is
    better). Each iteration draws ``pairs`` Gaussian directions, scores the weights moved by
    ``+- sigma`` along each on the same games (antithetic pairs and common seeds, so the game's luck
    cancels between a pair), ranks the ``2 pairs`` scores (centred ranks in [-0.5, 0.5], tied
    scores sharing their mean rank, so that equal scores move nothing) and moves the weights by
    ``learning_rate * sum(rank * direction) / (pairs * sigma)``; the next iteration plays new games
    (``seed + seed_stride``). It runs until ``seconds`` have passed, at least one iteration and at
    most ``iterations`` (None: no limit). Returns the weights and one record per iteration (the
    weights, the mean and best of the candidates' scores)."""
    rng = np.random.default_rng(seed)
    w = np.asarray(start, dtype=np.float64).copy()
    history: list[dict[str, Any]] = []
    started = time.monotonic()
    games = seed
    while not history or (time.monotonic() - started < seconds and (iterations is None or len(history) < iterations)):
        eps = rng.standard_normal((pairs, w.size))
        scores = np.array([score(w + sign * sigma * e, games) for e in eps for sign in (1.0, -1.0)])
        ranks = np.empty(scores.size)
        ranks[np.argsort(scores, kind="stable")] = np.arange(scores.size)
        for value in np.unique(scores):
            tied = scores == value
            ranks[tied] = ranks[tied].mean()
        centred = ranks / max(1, scores.size - 1) - 0.5
        step = (centred[0::2] - centred[1::2]) @ eps / (pairs * sigma)
        w = w + learning_rate * step
        history.append({"weights": [round(float(x), 4) for x in w], "mean_score": round(float(scores.mean()), 4),
                        "best_score": round(float(scores.max()), 4), "seconds": round(time.monotonic() - started, 1)})
        if log is not None:
            log(f"flight model: iteration {len(history)}, candidates' score mean {scores.mean():.3f} best "
                f"{scores.max():.3f}, weights {np.round(w, 3).tolist()}")
        games += seed_stride
    return w, history


@dataclass
class SelfPlayConfig:
    """The self-play trainer's settings (the PPO ones are :class:`ryn.train.PPOConfig`'s)."""

    side: str = "both"
    minutes: float = 25.0
    scenario: str = "balanced"
    seed: int = 0
    #: Copies per learner (shared out among its opponents).
    num_envs: int = 512
    #: Training seconds per phase of one learner; sides alternate.
    phase_seconds: float = 20.0
    #: Share of the training time given to red when both sides learn (red's game is the harder).
    red_share: float = 0.75
    #: A frozen snapshot joins the other side's pool every this many phases of a learner.
    snapshot_every: int = 3
    #: Past snapshots kept per side (besides the latest weights).
    pool_size: int = 6
    #: Prioritised sampling: weight (1 - score) ** power + floor; slices of at least min_copies.
    power: float = 2.0
    floor: float = 0.05
    min_copies: int = 32
    #: Validation league every this many seconds of training (episodes per pair).
    eval_seconds: float = 120.0
    eval_episodes: int = 500
    #: Final league: episodes per pair from seed 0 (0: skip it).
    league_episodes: int = 1000
    #: Curriculum: red's budget (km/s) in its training games starts here and falls linearly to the
    #: scenario's over the first ``curriculum_fraction`` of the time (None: no curriculum).
    red_budget_start: float | None = None
    curriculum_fraction: float = 0.5
    #: Dead zone of each side's actions, in training and in play (:func:`apply_dead_zone`; 0: none).
    red_dead_zone: float = 0.5
    blue_dead_zone: float = 0.0
    #: Training reward settings written over :data:`TRAIN_SETTINGS` (e.g. the distance weight).
    train_settings: dict[str, float] = field(default_factory=dict)
    #: Charged to red in the step it runs dry without capturing (``"core"`` reward only).
    fuel_out_penalty: float = FUEL_OUT_PENALTY
    #: Warm start of red: imitate this script of its own side (None: start from scratch) for
    #: ``teacher_rounds`` rounds (the first driven by the teacher, the others by the student through
    #: its dead zone and labelled by the teacher), keeping the newest ``teacher_samples``; then the
    #: critic alone learns for ``critic_warmup_seconds`` before self-play, and red trains at
    #: ``finetune_learning_rate``. All of it counts as training time.
    red_teacher: str | None = None
    teacher_rounds: int = 8
    teacher_samples: int = 1_200_000
    critic_warmup_seconds: float = 30.0
    finetune_learning_rate: float = 3e-5
    #: Log standard deviation of red's actions from the warm start on (None: keep ``log_std_init``).
    #: Small, so that exploring does not cost the precision the fuel race needs.
    finetune_log_std: float | None = -2.5
    #: Red learns a correction to this built-in pursuer (residual learning: its actor starts at
    #: zero, so red starts as the script plays, and self-play moves it from there; see
    #: :func:`ryn.checkpoint.apply_residual`); None: red's network alone decides. Takes precedence
    #: over ``red_teacher`` (``red_init`` keeps its checkpoint's base); the critic warm-up,
    #: ``finetune_learning_rate`` and ``finetune_log_std`` apply as for the imitation.
    red_base: str | None = "intercept"
    #: The largest correction of red's base burns, relative to each burn (a trust region: the
    #: base's fuel plan stands, the network refines the burns' direction and size).
    red_base_scale: float = 0.1
    #: Red's base plans with a flight model (:mod:`ryn.flight`: the direction blue keeps burning
    #: in, read from consecutive states) learned by an evolution strategy for ``flight_seconds``
    #: of the training time (at most a quarter of it) before PPO starts (``intercept`` base only;
    #: 0: no flight model), playing
    #: ``flight_episodes`` games against each of red's opponents per candidate
    #: (:func:`fit_flight_model`; score: the worst capture rate plus a quarter of the mean).
    flight_seconds: float = 240.0
    flight_episodes: int = 300
    flight_pairs: int = 4
    flight_sigma: float = 0.15
    flight_learning_rate: float = 0.05
    #: Start red from this checkpoint's actor (a red ``"scaled"`` checkpoint with ``red_hidden``
    #: layers) instead of imitating ``red_teacher``.
    red_init: str | None = None
    #: Red's training reward: ``"core"`` (the core's reward under the training settings, minus the
    #: fuel-out penalty) or ``"potential"`` (the capture reward plus the distance closed each step,
    #: so that running dry and timing out at the same distance are worth the same).
    red_reward: str = "core"
    #: Hidden layers of red's networks (blue's: ``hidden``).
    red_hidden: tuple[int, ...] = (128, 128)
    #: PPO.
    learning_rate: float = 5e-4
    final_learning_rate: float = 1e-4
    gamma: float = 0.997
    gae_lambda: float = 0.95
    num_steps: int = 32
    minibatch_size: int = 4096
    update_epochs: int = 4
    log_std_init: float = -1.6
    hidden: tuple[int, ...] = (64, 64)
    progress: bool = True
    tensorboard: bool = True
    threads: int = 1


def _imitate(cfg: SelfPlayConfig, game: Mapping[str, Any], caps: Mapping[str, float], seed: int,
             log: Callable[[str], None]) -> Any:
    """A new red agent that imitates ``cfg.red_teacher`` (behaviour cloning, then DAgger rounds)."""
    import torch

    from .settings import settings_interface
    from .train import PPOAgent

    torch.manual_seed(seed)
    torch.set_num_threads(max(1, cfg.threads))
    agent = PPOAgent(OBSERVATION_SIZE, cfg.red_hidden, cfg.log_std_init)
    settings = settings_interface(game).get_settings()
    # Demonstrations against every scripted evader, most of them against the hard ones.
    share = {"passive": 1, "random": 1, "flee": 4, "orbit_raise": 4, "cw": 4, "evade": 2}
    total = sum(share.get(e, 1) for e in EVADERS)
    counts = {e: max(1, cfg.num_envs * share.get(e, 1) // total) for e in EVADERS}
    env = MixtureVectorEnv.build("red", {e: e for e in EVADERS}, counts, scenario=cfg.scenario,
                                 settings=TRAIN_SETTINGS, num_threads=cfg.threads)
    steps = int(round(float(game.get("terminal_time", 3600.0)) / float(game.get("timestep", 10.0))))

    def student(obs: np.ndarray) -> np.ndarray:
        return apply_dead_zone(agent.unit_actions(obs), cfg.red_dead_zone)

    xs: list[np.ndarray] = []
    ys: list[np.ndarray] = []
    for r in range(cfg.teacher_rounds):
        x, y = collect_demonstrations(cfg.red_teacher or "intercept", env, settings, steps, seed + 10_000 * r,
                                      student=None if r == 0 else student)
        xs.append(x)
        ys.append(y)
        while sum(len(a) for a in xs) - len(xs[0]) >= cfg.teacher_samples and len(xs) > 1:
            xs.pop(0)
            ys.pop(0)
        loss = fit_actor(agent, np.concatenate(xs), np.concatenate(ys), epochs=12 if r == 0 else 6,
                         lr=1e-3 if r == 0 else 5e-4, seed=seed + r)
        log(f"imitating {cfg.red_teacher}: round {r + 1}/{cfg.teacher_rounds}, "
            f"{sum(len(a) for a in xs):,} samples, loss {loss:.4f}")
    return agent


def _zero_actor_agent(cfg: SelfPlayConfig, seed: int) -> Any:
    """A new red agent whose actor's last layer is zero: its correction to the base is nothing yet."""
    import torch

    from .train import PPOAgent

    torch.manual_seed(seed)
    agent = PPOAgent(OBSERVATION_SIZE, cfg.red_hidden, cfg.log_std_init)
    last = [m for m in agent.actor if isinstance(m, torch.nn.Linear)][-1]
    with torch.no_grad():
        last.weight.zero_()
        last.bias.zero_()
    return agent


def _agent_from_checkpoint(path: str, cfg: SelfPlayConfig, seed: int) -> Any:
    """A new red agent whose actor holds the layers of the checkpoint at ``path`` (critic untrained)."""
    import torch

    from .checkpoint import load_policy
    from .train import PPOAgent

    policy = load_policy(path)
    if policy.side != "red" or policy.observation != "scaled":
        raise ValueError(f"{path!r}: need a red 'scaled' checkpoint, got {policy.side} {policy.observation!r}")
    torch.manual_seed(seed)
    agent = PPOAgent(OBSERVATION_SIZE, cfg.red_hidden, cfg.log_std_init)
    linears = [m for m in agent.actor if isinstance(m, torch.nn.Linear)]
    if [w.shape for w, _ in policy.layers] != [tuple(m.weight.shape[::-1]) for m in linears]:
        raise ValueError(f"{path!r}: layers do not match red_hidden {cfg.red_hidden}")
    with torch.no_grad():
        for m, (w, b) in zip(linears, policy.layers):
            m.weight.copy_(torch.from_numpy(np.ascontiguousarray(w.T)))
            m.bias.copy_(torch.from_numpy(b))
    return agent


def _scenario_cap(settings: Mapping[str, Any], side: str) -> float:
    from .settings import settings_interface

    return float(settings_interface(settings).getFloat(cap_key(side)))


def _write_json(path: Path, data: Any) -> None:
    path.write_text(json.dumps(data, indent=2) + "\n")


def self_play(config: SelfPlayConfig, out: str | Path, log: Callable[[str], None] = print) -> dict[str, Any]:
    """Run self-play as :class:`SelfPlayConfig` says and write its outputs under ``out``; return the record
    (also ``selfplay.json``). Needs PyTorch."""
    from .train import PPOConfig, config_record, train

    cfg = config
    if cfg.side not in ("red", "blue", "both"):
        raise ValueError(f"side must be 'red', 'blue' or 'both', got {cfg.side!r}")
    learners = list(SIDES) if cfg.side == "both" else [cfg.side]
    out_dir = Path(out)
    (out_dir / "checkpoints").mkdir(parents=True, exist_ok=True)
    game = scenario_settings(cfg.scenario)
    caps = {side: _scenario_cap(game, side) for side in SIDES}
    red_budget = float(game.get("dv_init_red", 0.2))

    writer = None
    if cfg.tensorboard:
        try:
            from torch.utils.tensorboard import SummaryWriter

            writer = SummaryWriter(str(out_dir / "tb" / "selfplay"))
        except ImportError:
            writer = None

    ppo = {side: PPOConfig(num_steps=cfg.num_steps, learning_rate=cfg.learning_rate, anneal_lr=False,
                           gamma=cfg.gamma, gae_lambda=cfg.gae_lambda, update_epochs=cfg.update_epochs,
                           minibatch_size=cfg.minibatch_size, hidden=cfg.red_hidden if side == "red" else cfg.hidden,
                           log_std_init=cfg.log_std_init,
                           torch_threads=cfg.threads, progress=False,
                           log_dir=str(out_dir / "tb" / side) if writer is not None else None)
           for side in SIDES}
    agents: dict[str, Any] = {side: None for side in SIDES}
    pools = {"red": OpponentPool(), "blue": OpponentPool()}
    for e in EVADERS:
        pools["red"].add(e, e)
    for p in PURSUERS:
        pools["blue"].add(p, p)
    snapshots: dict[str, list[str]] = {"red": [], "blue": []}
    phases = {"red": 0, "blue": 0}
    seed_counter = TRAIN_SEED + 100_000 * cfg.seed
    history: list[dict[str, Any]] = []
    best: dict[str, dict[str, Any]] = {}
    budget_s = 60.0 * cfg.minutes
    share = {"red": cfg.red_share if cfg.side == "both" else 1.0, "blue": 1.0 - cfg.red_share if cfg.side == "both" else 1.0}
    train_clock = 0.0
    next_eval = 0.0
    started = time.monotonic()

    bar = None
    if cfg.progress:
        from tqdm.auto import tqdm  # type: ignore[import-untyped, unused-ignore]

        bar = tqdm(total=round(budget_s), unit="s", desc="self-play", dynamic_ncols=True)

    def layers(side: str) -> list[tuple[np.ndarray, np.ndarray]]:
        return agents[side].to_layers()  # type: ignore[no-any-return]

    bases = {"red": cfg.red_base, "blue": None}
    flights: dict[str, tuple[float, ...] | None] = {"red": None, "blue": None}
    flight_history: list[dict[str, Any]] = []
    dead_zones = {"red": cfg.red_dead_zone if cfg.red_base is None else 0.0, "blue": cfg.blue_dead_zone}
    base_scales = {"red": cfg.red_base_scale, "blue": 1.0}
    warm_red = "red" in learners and (cfg.red_base is not None or cfg.red_teacher is not None or cfg.red_init is not None)

    def potential(side: str) -> tuple[float, float, float] | None:
        if side != "red" or cfg.red_reward == "core":
            return None
        settings = training_settings(side)
        return (float(settings["reward_capture_weight"]), float(settings["reward_phase_dist_weight"]),
                float(game.get("capture_distance", 5.0)))

    def phase_env(side: str) -> MixtureVectorEnv:
        # The learner's copies shared out among its pool's opponents as its scores stand now.
        pool = pools[side]
        counts = allocate(cfg.num_envs, pool.weights(cfg.power, cfg.floor), cfg.min_copies)
        return MixtureVectorEnv.build(side, pool.specs, dict(zip(pool.names, counts.tolist())), scenario=cfg.scenario,
                                      settings=training_settings(side), num_threads=cfg.threads,
                                      dead_zone=dead_zones[side], potential=potential(side), base=bases[side],
                                      base_scale=base_scales[side], base_flight=flights[side],
                                      fuel_out_penalty=cfg.fuel_out_penalty)

    def checkpoint_settings(side: str) -> dict[str, Any]:
        # The game and the training reward's weights, as a checkpoint records them.
        return {**game, **TRAIN_SETTINGS, **cfg.train_settings, cap_key(side): caps[side]}

    def snapshot(side: str, name: str) -> Any:
        # The policy as it plays: through its side's dead zone, which its checkpoint records.
        return frozen_policy(layers(side), side, caps[side], name=name, dead_zone=dead_zones[side],
                             base=bases[side], settings=game, base_scale=base_scales[side],
                             base_flight=flights[side])

    def training_settings(side: str) -> dict[str, Any]:
        settings: dict[str, Any] = {**TRAIN_SETTINGS, **cfg.train_settings}
        if side == "red" and cfg.red_budget_start is not None:
            frac = min(1.0, train_clock / max(1e-9, cfg.curriculum_fraction * budget_s))
            settings["dv_init_red"] = cfg.red_budget_start + frac * (red_budget - cfg.red_budget_start)
        return settings

    def evaluate() -> None:
        nonlocal next_eval
        policies = {s: snapshot(s, f"{s}@{agents[s].steps_trained}") for s in learners if agents[s] is not None}
        if not policies:
            return
        tick = time.monotonic()
        rates = evaluate_against_scripts(policies, cfg.eval_episodes, VALIDATION_SEED, game, threads=cfg.threads)
        g = guarantees(rates)
        point = {"minutes": round(train_clock / 60.0, 3), "wall_minutes": round((time.monotonic() - started) / 60, 3),
                 "steps": {s: int(agents[s].steps_trained) for s in learners if agents[s] is not None},
                 "guarantee": g, "rates": rates, "eval_seconds": round(time.monotonic() - tick, 2)}
        history.append(point)
        for side in policies:
            steps = int(agents[side].steps_trained)
            path = agents[side].save(out_dir / "checkpoints" / f"{side}_{steps:010d}_{len(history):03d}.npz", side=side,
                                     observation="scaled", settings=checkpoint_settings(side), scenario=cfg.scenario,
                                     dead_zone=dead_zones[side], base=bases[side], base_scale=base_scales[side],
                                     base_flight=flights[side],
                                     training={"validation_guarantee": g[side], "minutes": point["minutes"]})
            if side not in best or clearly_better(side, g[side], best[side]["guarantee"], cfg.eval_episodes):
                best[side] = {"guarantee": g[side], "path": str(path), "minutes": point["minutes"], "steps": steps}
        if writer is not None:
            for side, value in g.items():
                writer.add_scalar(f"guarantee/{side}", value, round(train_clock))
            for side in rates:
                for opp, rate in rates[side].items():
                    writer.add_scalar(f"capture_rate/{side}_vs_{opp}", rate, round(train_clock))
            writer.flush()
        text = "  ".join(f"{s} {v:.3f}" for s, v in g.items())
        detail = "; ".join(f"{s}: " + " ".join(f"{o} {r:.2f}" for o, r in rates[s].items()) for s in rates)
        log(f"[{point['minutes']:6.2f} min] guarantee {text}  ({detail})")
        _write_json(out_dir / "progress.json", history)
        try:
            plot_progress(history, out_dir / "progress.png", REFERENCE_GUARANTEES.get(cfg.scenario))
        except ImportError:
            pass
        next_eval = train_clock + cfg.eval_seconds

    if warm_red:
        tick = time.monotonic()
        if cfg.red_init is not None:
            from .checkpoint import load_policy

            agents["red"] = _agent_from_checkpoint(cfg.red_init, cfg, seed_counter)
            init = load_policy(cfg.red_init)  # its own base and scale
            bases["red"] = init.base
            dead_zones["red"] = init.dead_zone
            base_scales["red"] = init.base_scale
            flights["red"] = init.base_flight
        elif cfg.red_base is not None:
            agents["red"] = _zero_actor_agent(cfg, seed_counter)
        else:
            agents["red"] = _imitate(cfg, game, caps, seed_counter, log)
            seed_counter += 10_000 * (cfg.teacher_rounds + 1)
        train_clock += time.monotonic() - tick
        fitted = cfg.flight_seconds > 0 and bases["red"] == FLIGHT_BASE
        if fitted:
            # The base alone first, so that the validation league keeps it unless the flight model
            # is clearly better.
            evaluate()
            tick = time.monotonic()
            from .league import play_pair

            def flight_score(weights: np.ndarray, games: int) -> float:
                red = frozen_policy(layers("red"), "red", caps["red"], dead_zone=dead_zones["red"], base=bases["red"],
                                    settings=game, base_scale=base_scales["red"], base_flight=weights.tolist())
                rates = [play_pair(red, spec, episodes=cfg.flight_episodes, seed=games, settings=game,
                                   threads=cfg.threads).capture_rate for spec in pools["red"].specs.values()]
                return float(min(rates) + 0.25 * np.mean(rates))

            start = flights["red"] if flights["red"] is not None else np.zeros(len(FEATURES))
            weights, flight_history = fit_flight_model(
                flight_score, start, min(cfg.flight_seconds, 0.25 * budget_s), seed_counter, pairs=cfg.flight_pairs, sigma=cfg.flight_sigma,
                learning_rate=cfg.flight_learning_rate, seed_stride=cfg.flight_episodes, log=log)
            seed_counter += cfg.flight_episodes * len(flight_history)
            flights["red"] = tuple(float(x) for x in weights)
            train_clock += time.monotonic() - tick
            if bar is not None:
                bar.update(round(time.monotonic() - tick))
            base_alone = history[-1]["guarantee"]["red"]
            evaluate()
            if not clearly_better("red", history[-1]["guarantee"]["red"], base_alone, cfg.eval_episodes):
                flights["red"] = None  # not clearly better than the base alone: red goes on without it
                log("flight model not clearly better than the base alone: dropped")
        if cfg.finetune_log_std is not None:
            import torch

            with torch.no_grad():
                agents["red"].actor_logstd.fill_(cfg.finetune_log_std)
        if not fitted:  # (the fit's own validations cover the starting red)
            evaluate()
        # The critic learns the imitated policy's values before the actor moves.
        red_actor = [*agents["red"].actor.parameters(), agents["red"].actor_logstd]
        for param in red_actor:
            param.requires_grad_(False)
        env = phase_env("red")
        tick = time.monotonic()
        ppo["red"].learning_rate = cfg.finetune_learning_rate
        train(env, ppo["red"], minutes=cfg.critic_warmup_seconds / 60.0, agent=agents["red"], seed=seed_counter)
        seed_counter += cfg.num_envs
        train_clock += time.monotonic() - tick
        for param in red_actor:
            param.requires_grad_(True)
        log(f"[{train_clock / 60:6.2f} min] critic warm-up done")

    try:
        # Every learner trains at least one phase, even when the warm start used up the budget.
        while train_clock < budget_s or any(phases[s] == 0 for s in learners):
            for side in learners:
                if train_clock >= budget_s and phases[side] > 0:  # every learner trains at least once
                    break
                pool = pools[side]
                env = phase_env(side)
                frac = min(1.0, train_clock / budget_s)
                lr = cfg.learning_rate + frac * (cfg.final_learning_rate - cfg.learning_rate)
                if side == "red" and warm_red:
                    lr = cfg.finetune_learning_rate
                ppo[side].learning_rate = lr
                if agents[side] is not None and agents[side].optimizer is not None:
                    for group in agents[side].optimizer.param_groups:
                        group["lr"] = lr
                seconds = max(1.0, min(cfg.phase_seconds * share[side], budget_s - train_clock))
                tick = time.monotonic()
                agents[side] = train(env, ppo[side], minutes=seconds / 60.0, agent=agents[side], seed=seed_counter)
                elapsed = time.monotonic() - tick
                seed_counter += cfg.num_envs
                train_clock += elapsed
                if bar is not None:
                    bar.update(round(elapsed))
                phases[side] += 1
                for name, (episodes, captures, _fuel_outs) in env.take_counts().items():
                    wins = captures if side == "red" else episodes - captures
                    pool.record(name, wins, episodes)
                if writer is not None:
                    for name in pool.names:
                        score = pool.scores[name]
                        if not math.isnan(score):
                            writer.add_scalar(f"score/{side}_vs_{name}", score, round(train_clock))
                if bar is not None:
                    bar.set_postfix_str(" ".join(f"{n}:{pool.scores[n]:.2f}" for n in pool.names
                                                 if not math.isnan(pool.scores[n]))[:120], refresh=False)
                # The learner's latest weights, and now and then a snapshot, join the other side's pool.
                if cfg.side == "both":
                    them = pools[other(side)]
                    frozen = snapshot(side, f"{side}@latest")
                    them.add(f"{side}_latest", frozen)
                    if phases[side] % cfg.snapshot_every == 0:
                        name = f"{side}_{agents[side].steps_trained // 1000}k"
                        them.add(name, snapshot(side, name),
                                 score=them.scores.get(f"{side}_latest"))
                        snapshots[side].append(name)
                        while len(snapshots[side]) > cfg.pool_size:
                            them.remove(snapshots[side].pop(0))
            if train_clock >= next_eval or train_clock >= budget_s:
                evaluate()
    finally:
        if bar is not None:
            bar.close()

    # The final agents: the snapshots with the best validation guarantee.
    from .checkpoint import load_policy

    record: dict[str, Any] = {"config": {**asdict(cfg), "hidden": list(cfg.hidden), "red_hidden": list(cfg.red_hidden)},
                              "ppo": {s: config_record(ppo[s]) for s in learners},
                              "train_settings": {**TRAIN_SETTINGS, **cfg.train_settings}, "fuel_out_penalty": cfg.fuel_out_penalty,
                              "train_minutes": round(train_clock / 60.0, 3),
                              "steps": {s: int(agents[s].steps_trained) for s in learners},
                              "history": history, "best": best, "flight_model": {"red": flights["red"],
                                                                                 "history": flight_history},
                              "final_scores": {s: pools[s].scores for s in learners}}
    final: dict[str, Any] = {}
    for side in learners:
        agents[side].save(out_dir / f"{side}_last.npz", side=side, observation="scaled",
                          settings=checkpoint_settings(side), scenario=cfg.scenario,
                          dead_zone=dead_zones[side], base=bases[side], base_scale=base_scales[side],
                          base_flight=flights[side])
        chosen = Path(best[side]["path"]) if side in best else out_dir / f"{side}_last.npz"
        target = out_dir / f"trained_{side}.npz"
        target.write_bytes(chosen.read_bytes())
        final[side] = load_policy(target)
        log(f"trained_{side}.npz: {chosen.name} (validation guarantee {best.get(side, {}).get('guarantee')})")

    if cfg.league_episodes > 0:
        from .league import play

        tick = time.monotonic()
        policies: dict[str, Any] = {f"trained_{s}": final[s] for s in final}
        result = play(pursuers=[*PURSUERS, *(["trained_red"] if "red" in final else [])],
                      evaders=[*EVADERS, *(["trained_blue"] if "blue" in final else [])],
                      episodes=cfg.league_episodes, scenario=cfg.scenario, seed=0, threads=cfg.threads,
                      progress=cfg.progress, policies=policies)
        result.write(out_dir)
        record["league_wall_s"] = round(time.monotonic() - tick, 1)
        league_rates = {"red": {e: result.rate("trained_red", e) for e in EVADERS} if "red" in final else {},
                        "blue": {p: result.rate(p, "trained_blue") for p in PURSUERS} if "blue" in final else {}}
        record["league"] = {"rates": league_rates, "guarantee": guarantees(league_rates), "value": result.value()}
        if "red" in final and "blue" in final:
            record["league"]["trained_red_vs_trained_blue"] = result.rate("trained_red", "trained_blue")
        log(result.to_markdown())
    record["wall_minutes"] = round((time.monotonic() - started) / 60.0, 3)
    _write_json(out_dir / "selfplay.json", record)
    if writer is not None:
        writer.close()
    return record


#: The scripted guarantees of the README's league tables (seeds 0..999), drawn on progress.png.
REFERENCE_GUARANTEES: dict[str, dict[str, float]] = {"balanced": {"red": 0.523, "blue": 0.523}}
