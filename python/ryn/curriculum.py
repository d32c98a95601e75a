"""A budget curriculum: a learner trained first in an easier game, annealed to the one it is for.

Against a fleeing evader in the ``balanced`` game a pursuer learning from scratch meets no capture:
the chase is a fuel race that red wins only by burning almost all of its 2 % more fuel straight at
blue. With a richer red (0.24 km/s against blue's 0.2) captures are common and the outcome reward
has something to teach; :class:`BudgetSchedule` then moves one setting (red's budget by default)
linearly to the target game's value over a number of environment steps, in stages, and holds it
there. Results are measured in the target game only.

:class:`BudgetCurriculum` wraps a one-side vector environment of :mod:`ryn.vector` (next-step
autoreset) for :func:`ryn.train.train`. It counts the environment steps it takes (``num_envs`` per
call, reset steps included, as the trainer counts them). When a stage ends, every copy's episode is
cut as by a time limit (``truncated``, so the trainer bootstraps it) and the next call, the reset step
of every copy, rebuilds the copies with the new value (``reset(options={"settings": ...})``) and seeds
them afresh: stage ``k`` plays ``random_seed = seed + k * num_envs``, so no stage repeats another's
first episodes.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import numpy as np

__all__ = ["BudgetCurriculum", "BudgetSchedule"]


@dataclass(frozen=True)
class BudgetSchedule:
    """One setting moved linearly from ``start`` to ``end`` over ``steps`` environment steps, in
    ``stages`` equal stages (stage ``k`` plays ``start + (end - start) * k / stages``), then held at
    ``end``."""

    start: float
    end: float
    steps: int
    stages: int = 10
    key: str = "dv_init_red"

    def __post_init__(self) -> None:
        if isinstance(self.steps, bool) or not isinstance(self.steps, (int, np.integer)) or self.steps < 1:
            raise ValueError(f"a schedule's steps must be a positive int (environment steps), got {self.steps!r}")
        if isinstance(self.stages, bool) or not isinstance(self.stages, (int, np.integer)) or self.stages < 1:
            raise ValueError(f"a schedule's stages must be a positive int, got {self.stages!r}")

    def stage(self, steps: int) -> int:
        """The stage in force after ``steps`` environment steps (``stages`` once the annealing is over)."""
        return min(self.stages, int(steps) * self.stages // self.steps)

    def stage_value(self, stage: int) -> float:
        """The setting's value in stage ``stage``."""
        return self.start + (self.end - self.start) * min(int(stage), self.stages) / self.stages

    def value(self, steps: int) -> float:
        """The setting's value after ``steps`` environment steps."""
        return self.stage_value(self.stage(steps))


class BudgetCurriculum:
    """A vector environment whose game follows a :class:`BudgetSchedule` (see the module docstring)."""

    def __init__(self, env: Any, schedule: BudgetSchedule) -> None:
        self.env = env
        self.schedule = schedule
        self.num_envs = int(env.num_envs)
        self.single_observation_space = env.single_observation_space
        self.single_action_space = env.single_action_space
        #: Environment steps taken, reset steps included.
        self.steps = 0
        self.stage = schedule.stage(0)
        self._seed: int | None = None
        self._restart = False

    @property
    def batch(self) -> Any:
        return self.env.batch

    def _settings(self) -> dict[str, Any]:
        return {"settings": {self.schedule.key: self.schedule.stage_value(self.stage)}}

    def reset(self, *, seed: int | None = None, options: dict[str, Any] | None = None) -> Any:
        """Start every copy in the stage of the steps taken so far; ``seed`` is stage 0's."""
        if seed is not None:
            self._seed = int(seed)
        self.stage = self.schedule.stage(self.steps)
        self._restart = False
        merged = {**(options or {}), **self._settings()}
        return self.env.reset(seed=self._stage_seed(), options=merged)

    def _stage_seed(self) -> int | None:
        return None if self._seed is None else self._seed + self.stage * self.num_envs

    def step(self, actions: np.ndarray) -> Any:
        """A step of every copy; at a stage's end every episode is cut, and the next call restarts them."""
        n = self.num_envs
        self.steps += n
        if self._restart:
            self._restart = False
            obs, info = self.env.reset(seed=self._stage_seed(), options=self._settings())
            zeros = np.zeros(n, dtype=bool)
            return obs, np.zeros(n, dtype=np.float32), zeros, zeros.copy(), info
        obs, rewards, terminated, truncated, info = self.env.step(actions)
        stage = self.schedule.stage(self.steps)
        if stage != self.stage:
            self.stage = stage
            self._restart = True
            # Every copy's episode ends here, those the last step restarted included.
            truncated = np.logical_or(truncated, ~np.asarray(terminated, dtype=bool))
        return obs, rewards, terminated, truncated, info
