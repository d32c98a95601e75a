"""Policies built from parts: a network, a built-in script, a dead zone and a residual correction.

Each part is a :class:`UnitPolicy`: it computes unit actions (N, 3) in [-1, 1] for a
:class:`ryn.policy.View` (:meth:`UnitPolicy.units`), and as a policy it requests those times its
side's per-step cap (km/s), the way the environments scale actions. A trained checkpoint is a
composition of them (:func:`ryn.checkpoint.load_policy` builds it from the file):

* :class:`NetworkPolicy`: a tanh MLP reading its own agent's observation of one kind;
* :class:`ScriptUnits`: a built-in script's requests over the cap, clipped to [-1, 1], optionally
  planning with a flight model (:class:`ryn.flight.FlightModel`);
* :class:`DeadZonePolicy`: rows whose largest component is below the zone fire nothing;
* :class:`ResidualPolicy`: a correction steering a base's burns, ``clip(base + scale * |base| *
  correction, -1, 1)``.
"""

from __future__ import annotations

from collections.abc import Callable, Sequence
from typing import Any

import numpy as np

from .policy import AGENT, ScriptPolicy, View, check_side, reset_policy

__all__ = [
    "DeadZonePolicy",
    "NetworkPolicy",
    "ObservationPolicy",
    "ResidualPolicy",
    "ScriptUnits",
    "UnitPolicy",
    "apply_dead_zone",
    "apply_residual",
]

Layers = Sequence[tuple[np.ndarray, np.ndarray]]


def apply_dead_zone(unit: np.ndarray, dead_zone: float) -> np.ndarray:
    """``unit`` actions (N, 3) with every row whose largest component is below ``dead_zone`` in
    magnitude set to zero (no burn); other rows unchanged.

    A Gaussian policy never coasts while it explores: its noise fires a little every step, so a red
    that explores runs dry within the hour whatever its mean says, and running dry ends the episode.
    With a dead zone small requests fire nothing, exploring costs little fuel and coasting can be
    learned; a policy trained so plays through the same dead zone, which its checkpoint records.
    """
    a = np.asarray(unit)
    small = np.abs(a).max(axis=1) < dead_zone
    if not small.any():
        return a
    out = a.copy()
    out[small] = 0.0
    return out


def apply_residual(base: np.ndarray, correction: np.ndarray, scale: float = 1.0) -> np.ndarray:
    """A correction steering a base policy's unit actions (both (N, 3)): ``clip(base + scale *
    |base| * clip(correction, -1, 1), -1, 1)``, ``|base|`` the Euclidean norm of the row.

    The correction is relative to the base's burn: where the base coasts nothing fires, and a burn
    is turned and resized by at most ``scale`` of itself, so the base's fuel plan (when to burn,
    what to keep in reserve) stands while the network refines each burn."""
    b = np.asarray(base, dtype=np.float64)
    size = np.linalg.norm(b, axis=1, keepdims=True)
    corr = np.clip(np.asarray(correction, dtype=np.float64), -1.0, 1.0)
    out: np.ndarray = np.clip(b + scale * size * corr, -1.0, 1.0)
    return out


class UnitPolicy:
    """A policy whose requests are unit actions times its side's cap (``cap`` km/s per unit)."""

    side: str
    cap: float
    name: str = ""

    def units(self, view: View) -> np.ndarray:
        """Unit actions (N, 3) in [-1, 1] (float32 or float64)."""
        raise NotImplementedError

    def reset(self, seeds: Any = None) -> None:
        """Nothing to forget (parts with state override this)."""

    def __call__(self, view: View) -> np.ndarray:
        out: np.ndarray = np.asarray(self.units(view)).astype(np.float64) * self.cap
        return out


class NetworkPolicy(UnitPolicy):
    """A tanh MLP (``x @ w + b`` per layer, tanh between layers) on its agent's observation of one
    kind; its output clipped to [-1, 1] (``squash="clip"``) or squashed by tanh."""

    def __init__(self, side: str, observation: str, layers: Layers, squash: str, cap: float) -> None:
        self.side = check_side(side)
        self.observation = observation
        self.layers = tuple(layers)
        self.squash = squash
        self.cap = float(cap)

    @property
    def input_size(self) -> int:
        return int(self.layers[0][0].shape[0])

    def forward(self, obs: np.ndarray) -> np.ndarray:
        """Unit actions (N, 3) from observations (N, K) of this network's kind."""
        x = np.asarray(obs, dtype=np.float32)
        if x.ndim != 2 or x.shape[1] != self.input_size:
            raise ValueError(f"observations must have shape (N, {self.input_size}) ({self.observation!r}), "
                             f"got {x.shape}")
        for w, b in self.layers[:-1]:
            x = np.tanh(x @ w + b)
        w, b = self.layers[-1]
        out: np.ndarray = x @ w + b
        return np.tanh(out) if self.squash == "tanh" else np.clip(out, -1.0, 1.0)

    def units(self, view: View) -> np.ndarray:
        return self.forward(view.observations(self.observation)[:, AGENT[self.side]])


class ObservationPolicy(UnitPolicy):
    """A function of one agent's observations (N, K) of one kind to unit actions (N, 3) as a policy:
    a trained network's deterministic action, a model's ``predict``, an agent under training."""

    def __init__(self, fn: Callable[[np.ndarray], Any], side: str, observation: str, cap: float | None = None,
                 name: str = "") -> None:
        self.fn = fn
        self.side = check_side(side)
        self.observation = observation
        #: km/s per unit; None: the view's cap for the side.
        self.fixed_cap = cap
        self.name = name or getattr(fn, "__name__", "") or type(fn).__name__

    def units(self, view: View) -> np.ndarray:
        out: np.ndarray = np.asarray(self.fn(view.observations(self.observation)[:, AGENT[self.side]]))
        return out

    def __call__(self, view: View) -> np.ndarray:
        cap = view.cap(self.side) if self.fixed_cap is None else self.fixed_cap
        out: np.ndarray = np.asarray(self.units(view), dtype=np.float64).reshape(view.num_games, -1) * cap
        return out


class ScriptUnits(UnitPolicy):
    """A built-in script's requests as unit actions: over the cap, clipped to [-1, 1]. With a
    ``flight`` model (red's ``intercept`` only) the script plans with blue's observed burns."""

    def __init__(self, script: str, side: str, cap: float, flight: Any = None, settings: Any = None) -> None:
        self.script = ScriptPolicy(script, side)
        self.side = side
        self.cap = float(cap)
        self.flight = flight
        #: The game the script plans in (a checkpoint's own); None: the view's.
        self.settings = settings

    def reset(self, seeds: Any = None) -> None:
        reset_policy(self.script, seeds)
        if self.flight is not None:
            self.flight.reset()

    def units(self, view: View) -> np.ndarray:
        direction = self.flight(view) if self.flight is not None else None
        requests = self.script(view, flight=direction, settings=self.settings)
        out: np.ndarray = np.clip(requests / self.cap, -1.0, 1.0)
        return out


class DeadZonePolicy(UnitPolicy):
    """``inner``'s unit actions through a dead zone (:func:`apply_dead_zone`)."""

    def __init__(self, inner: UnitPolicy, dead_zone: float) -> None:
        self.inner = inner
        self.side = inner.side
        self.cap = inner.cap
        self.dead_zone = float(dead_zone)

    def reset(self, seeds: Any = None) -> None:
        self.inner.reset(seeds)

    def units(self, view: View) -> np.ndarray:
        return apply_dead_zone(self.inner.units(view), self.dead_zone)


class ResidualPolicy(UnitPolicy):
    """``correction`` steering ``base``'s burns by at most ``scale`` of each (:func:`apply_residual`)."""

    def __init__(self, base: UnitPolicy, correction: UnitPolicy, scale: float) -> None:
        if base.side != correction.side:
            raise ValueError(f"a residual's base plays {base.side}, its correction {correction.side}")
        self.base = base
        self.correction = correction
        self.side = base.side
        self.cap = correction.cap
        self.scale = float(scale)

    def reset(self, seeds: Any = None) -> None:
        self.base.reset(seeds)
        self.correction.reset(seeds)

    def units(self, view: View) -> np.ndarray:
        base = self.base.units(view)
        return apply_residual(base, self.correction.units(view), self.scale)
