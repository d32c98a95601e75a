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
  correction, -1, 1)``;
* :class:`LineOfSightPolicy`: an inner policy's actions read in line-of-sight axes (x towards the
  other satellite) and turned into the agent's LVLH axes (:func:`line_of_sight_axes`);
* :class:`ReservePolicy`: burns cut so that the agent's budget never drops below a reserve (red
  running dry ends the game).
"""

from __future__ import annotations

from collections.abc import Callable, Sequence
from typing import Any

import numpy as np

from .frames import lvlh_dcm, relative_state_lvlh
from .policy import AGENT, ScriptPolicy, View, check_side, reset_policy

__all__ = [
    "FRAMES",
    "DeadZonePolicy",
    "LineOfSightPolicy",
    "NetworkPolicy",
    "ObservationPolicy",
    "ReservePolicy",
    "ResidualPolicy",
    "ScriptUnits",
    "UnitPolicy",
    "WrappedUnits",
    "apply_dead_zone",
    "apply_line_of_sight",
    "apply_reserve",
    "apply_residual",
    "line_of_sight_axes",
    "line_of_sight_observation",
]

#: The axes a policy's unit actions may be read in: the agent's own LVLH axes (what the core takes)
#: or line-of-sight axes (:func:`line_of_sight_axes`).
FRAMES = ("lvlh", "line_of_sight")
#: Where each observation kind holds vectors in the agent's LVLH axes: the relative position and
#: velocity (scaled as :mod:`ryn.observation` scales them, 10 km and 0.01 km/s, clipped to 10), and
#: ``"tracking"``'s two last burns.
LOS_VECTORS: dict[str, tuple[int, ...]] = {"relative": (), "scaled": (), "tracking": (13, 16)}
_POS_SCALE_KM, _VEL_SCALE_KMS, _CLIP = 10.0, 0.01, 10.0
#: Below this sine of the angle between the line of sight and the orbit normal, the normal cannot
#: fix the line-of-sight frame's roll and the radial axis does instead.
_ROLL_MIN_SINE = 1e-6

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


def line_of_sight_axes(states: np.ndarray, side: str) -> np.ndarray:
    """The line-of-sight axes of ``side``'s satellite in its own LVLH axes, (N, 3, 3): column 0 is
    x, the unit vector towards the other satellite; column 2 is z, the agent's orbit normal with its
    part along x removed (the radial axis instead when the other satellite lies within 1e-6 rad of
    the normal); column 1 is y = z cross x, so (x, y, z) is right-handed. A unit action ``u`` in
    these axes is ``axes @ u`` in LVLH. ``states`` as :attr:`ryn.policy.View.states`, (N, 2, 8).

    With the satellites in one place (or a state without LVLH axes) the axes are LVLH's own.
    """
    s = np.asarray(states, dtype=np.float64)
    own, other = s[:, AGENT[check_side(side)]], s[:, 1 - AGENT[side]]
    with np.errstate(invalid="ignore", divide="ignore", over="ignore"):
        toward = (lvlh_dcm(own[:, 0:3], own[:, 3:6]) @ (other[:, 0:3] - own[:, 0:3])[..., None])[..., 0]
        x = toward / np.linalg.norm(toward, axis=1, keepdims=True)
        # The normal's part across the line of sight: (0, 0, 1) - x_z x; the radial's if that is tiny.
        z = -x[:, 2:3] * x
        z[:, 2] += 1.0
        tilted = np.linalg.norm(z, axis=1) < _ROLL_MIN_SINE
        z[tilted] = -x[tilted, 0:1] * x[tilted]
        z[tilted, 0] += 1.0
        z /= np.linalg.norm(z, axis=1, keepdims=True)
        y = np.cross(z, x)
    axes = np.stack([x, y, z], axis=2)
    undefined = ~np.isfinite(axes).all(axis=(1, 2))
    axes[undefined] = np.eye(3)
    return axes


def apply_line_of_sight(unit: np.ndarray, axes: np.ndarray) -> np.ndarray:
    """Unit actions (N, 3) read in the line-of-sight ``axes`` (N, 3, 3, :func:`line_of_sight_axes`)
    as unit actions in LVLH. A row longer than 1 is first cut to length 1, as the core cuts a
    request to the cap, so the burn fired is the one asked for and every component stays in [-1, 1]."""
    u = np.asarray(unit, dtype=np.float64)
    u = u / np.maximum(1.0, np.linalg.norm(u, axis=1, keepdims=True))
    out: np.ndarray = np.clip((axes @ u[..., None])[..., 0], -1.0, 1.0)
    return out


def line_of_sight_observation(obs: np.ndarray, kind: str, states: np.ndarray, side: str) -> np.ndarray:
    """``side``'s observations (N, K) of ``kind`` with their vectors in line-of-sight axes
    (:func:`line_of_sight_axes`): the relative position and velocity recomputed from ``states`` (N,
    2, 8) in those axes (so the position is (distance, 0, 0)), scaled and clipped as the core does,
    and ``"tracking"``'s last burns turned into them. The states must be those the observations were
    made of; kinds without a relative state (``"raw"``) are refused."""
    if kind not in LOS_VECTORS:
        raise ValueError(f"observations of kind {kind!r} cannot be read in line-of-sight axes "
                         f"(kinds: {', '.join(LOS_VECTORS)})")
    s = np.asarray(states, dtype=np.float64)
    own, other = s[:, AGENT[check_side(side)]], s[:, 1 - AGENT[side]]
    axes = line_of_sight_axes(s, side)
    with np.errstate(invalid="ignore", over="ignore"):
        rho, rho_dot = relative_state_lvlh(own[:, 0:3], own[:, 3:6], other[:, 0:3], other[:, 3:6])
        pos = np.einsum("nji,nj->ni", axes, rho) / _POS_SCALE_KM
        vel = np.einsum("nji,nj->ni", axes, rho_dot) / _VEL_SCALE_KMS
    out = np.array(obs, dtype=np.float32)
    out[:, 0:3] = np.clip(np.nan_to_num(pos, nan=0.0), -_CLIP, _CLIP)
    out[:, 3:6] = np.clip(np.nan_to_num(vel, nan=0.0), -_CLIP, _CLIP)
    for first in LOS_VECTORS[kind]:
        out[:, first:first + 3] = np.einsum("nji,nj->ni", axes, out[:, first:first + 3].astype(np.float64))
    return out


def apply_reserve(unit: np.ndarray, left: np.ndarray, per_unit: float | np.ndarray, cap: float | np.ndarray,
                  reserve: float) -> np.ndarray:
    """Unit actions (N, 3) with every burn shortened so that at least ``reserve`` km/s of the budget
    ``left`` (N,) stays unspent; ``per_unit`` is the km/s a unit action requests and ``cap`` the km/s
    the core fires at most per step (each one value, or one per game, (N,) or (N, 1)). Burns that keep the reserve are unchanged; with nothing above
    the reserve nothing fires.

    Red's budget running out ends the game as a loss, so a pursuer that burns its last fuel at the
    other satellite loses the game the burn was to win; the scripts keep a reserve for this reason."""
    u = np.asarray(unit, dtype=np.float64)
    asked = np.linalg.norm(u, axis=1) * np.ravel(per_unit)
    allowed = np.maximum(np.asarray(left, dtype=np.float64) - reserve, 0.0)
    over = np.minimum(asked, np.ravel(cap)) > allowed
    if not over.any():
        return u
    scale = np.ones_like(asked)
    scale[over] = allowed[over] / asked[over]  # the request itself shortened to what may be spent
    out: np.ndarray = u * scale[:, None]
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

    def __init__(self, side: str, observation: str, layers: Layers, squash: str, cap: float,
                 frame: str = "lvlh") -> None:
        self.side = check_side(side)
        self.observation = observation
        self.layers = tuple(layers)
        self.squash = squash
        self.cap = float(cap)
        #: The axes of the observation's vectors (:func:`line_of_sight_observation`).
        self.frame = frame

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
        obs = view.observations(self.observation)[:, AGENT[self.side]]
        if self.frame == "line_of_sight":
            obs = line_of_sight_observation(obs, self.observation, view.states, self.side)
        return self.forward(obs)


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


class WrappedUnits(UnitPolicy):
    """A unit policy that transforms ``inner``'s unit actions: it plays ``inner``'s side with its cap
    and resets with it; subclasses say what :meth:`units` does to them."""

    def __init__(self, inner: UnitPolicy) -> None:
        self.inner = inner
        self.side = inner.side
        self.cap = inner.cap

    def reset(self, seeds: Any = None) -> None:
        self.inner.reset(seeds)


class DeadZonePolicy(WrappedUnits):
    """``inner``'s unit actions through a dead zone (:func:`apply_dead_zone`)."""

    def __init__(self, inner: UnitPolicy, dead_zone: float) -> None:
        super().__init__(inner)
        self.dead_zone = float(dead_zone)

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


class LineOfSightPolicy(WrappedUnits):
    """``inner``'s unit actions read in line-of-sight axes (:func:`line_of_sight_axes`): (1, 0, 0)
    burns at the cap straight at the other satellite, whatever the geometry."""

    def units(self, view: View) -> np.ndarray:
        return apply_line_of_sight(self.inner.units(view), line_of_sight_axes(view.states, self.side))


class ReservePolicy(WrappedUnits):
    """``inner``'s burns shortened to keep ``reserve`` km/s of the budget (:func:`apply_reserve`)."""

    def __init__(self, inner: UnitPolicy, reserve: float) -> None:
        super().__init__(inner)
        self.reserve = float(reserve)

    def units(self, view: View) -> np.ndarray:
        left = view.states[:, AGENT[self.side], 6]
        return apply_reserve(self.inner.units(view), left, self.cap, view.cap(self.side), self.reserve)
