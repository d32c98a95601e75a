"""One learner's copies against several opponents at once, as one vector environment."""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np

from .policy_layer import FlightModel, flight_model, learner_actions, one_side_env
from .pool import SIDES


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
    single vector environment. The rewards are the slices' own (the trainer's shaping wraps the
    mixture: :mod:`ryn.selfplay.shaping`).

    The mixture counts, per slice, the episodes that ended, red's captures and red's fuel-outs
    (:meth:`take_counts`).

    With a ``base`` (a built-in policy of the learner's side) the learner's actions steer the base's
    burns (:func:`ryn.checkpoint.apply_residual`; ``dead_zone`` is then not applied), as a
    checkpoint with that base plays; with ``base_flight`` the base plans with that
    :class:`ryn.flight.FlightModel`'s weights, as a checkpoint with them does.
    """

    def __init__(self, side: str, envs: Sequence[Any], names: Sequence[str], *, dead_zone: float = 0.0,
                 base: str | None = None, base_scale: float = 1.0,
                 base_flight: Sequence[float] | None = None) -> None:
        if side not in SIDES:
            raise ValueError(f"side must be 'red' or 'blue', got {side!r}")
        if not envs or len(envs) != len(names):
            raise ValueError(f"need one name per environment, got {len(envs)} environments and {len(names)} names")
        self.side = side
        self.envs = list(envs)
        self.names = list(names)
        self.dead_zone = float(dead_zone)
        self.base = base
        self.base_scale = float(base_scale)
        self.flight: FlightModel | None = None
        if base_flight is not None:
            timestep = float(self.envs[0].batch.get_settings().get_float("timestep"))
            self.flight = flight_model(side, base, base_flight, timestep)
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
        #: The copies whose episode began at the last reset or step (under next-step autoreset, the
        #: step after an episode's end), as a base's flight model must know.
        self.started = np.ones(self.num_envs, bool)
        self._pending = np.zeros(self.num_envs, bool)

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
        num_threads: int = 1,
        dead_zone: float = 0.0,
        base: str | None = None,
        base_scale: float = 1.0,
        base_flight: Sequence[float] | None = None,
    ) -> MixtureVectorEnv:
        """One :class:`ryn.vector.PursuerVectorEnv` (red) or :class:`ryn.vector.EvaderVectorEnv` (blue,
        ``"evader"`` reward) per opponent with a positive count, in the order of ``opponents``."""
        envs: list[Any] = []
        names: list[str] = []
        for name, spec in opponents.items():
            n = int(counts.get(name, 0))
            if n <= 0:
                continue
            envs.append(one_side_env(side, n, spec, settings=dict(settings or {}), num_threads=num_threads,
                                     observation=observation, scenario=scenario))
            names.append(name)
        return cls(side, envs, names, dead_zone=dead_zone, base=base, base_scale=base_scale, base_flight=base_flight)

    def slice_games(self) -> list[tuple[Any, float]]:
        """Each slice's game: its :class:`_ryn_py.RYNSettings` and terminal time (s), read once per
        reset (a copy of the settings costs more than the rest of a step's bookkeeping)."""
        if self._games is None:
            self._games = []
            for env in self.envs:
                game = env.batch.get_settings()
                self._games.append((game, float(game.get_float("terminal_time"))))
        return self._games

    def reset(self, *, seed: int | None = None,
              options: dict[str, Any] | None = None) -> tuple[np.ndarray, dict[str, Any]]:
        self._games = None  # options may bring new settings
        if self.flight is not None:
            self.flight.reset()
        results = [env.reset(seed=None if seed is None else seed + s.start, options=options)
                   for env, s in zip(self.envs, self.slices)]
        self.started = np.ones(self.num_envs, bool)
        self._pending = np.zeros(self.num_envs, bool)
        obs = np.concatenate([r[0] for r in results])
        return obs, _concat_infos([r[1] for r in results], self.sizes)

    def step(self, actions: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, dict[str, Any]]:
        actions = np.asarray(actions)
        if actions.shape[0] != self.num_envs:
            raise ValueError(f"actions must have {self.num_envs} rows, got shape {actions.shape}")
        actions = learner_actions(self, actions)
        results = [env.step(actions[s]) for env, s in zip(self.envs, self.slices)]
        obs = np.concatenate([r[0] for r in results])
        rewards = np.concatenate([np.asarray(r[1], dtype=np.float64) for r in results])
        terminated = np.concatenate([r[2] for r in results])
        truncated = np.concatenate([r[3] for r in results])
        info = _concat_infos([r[4] for r in results], self.sizes)
        done = terminated | truncated
        self.started, self._pending = self._pending, done
        self._count(done, info)
        return obs, rewards, terminated, truncated, info

    def _count(self, done: np.ndarray, info: Mapping[str, Any]) -> None:
        if not done.any() or "end_reason" not in info:
            return
        reason = info["end_reason"]
        captured = done & (reason == "captured")
        fuel_out = done & (reason == "fuel_out")
        for k, s in enumerate(self.slices):
            self._counts[k] += (int(done[s].sum()), int(captured[s].sum()), int(fuel_out[s].sum()))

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
