"""Where an evader is heading: its burns read from consecutive states, for the intercept pursuer.

One step's states show where blue is, not how it burns; two consecutive ones do. Blue's last burn
is its velocity now minus the velocity its previous state coasts to in one step (two-body motion,
one classical Runge-Kutta step, which agrees with the core's propagator to 1e-16 km/s in GEO and
1e-11 km/s in LEO; the burn is an impulse at the start of the step, so the residual is the burn carried through one step of coasting, which over a 10 s step in
GEO turns it by under 1e-6 rad). The direction is then expressed in red's LVLH axes now.

The ``intercept`` pursuer plans against an evader that spends its remaining budget fleeing along the
line of sight. :class:`FlightModel` blends that assumption with blue's observed burn direction::

    flight = (1 - m) * line_of_sight + m * burn_direction,   m = clip(w . f, 0, 1)
    f = [1, consistency, alignment]

where ``consistency`` is the cosine between blue's last two burns (1 for an evader that keeps
burning one way, near 0 for random jinks) and ``alignment`` the cosine between the burn and the line
of sight. ``w`` is learned (:func:`ryn.selfplay.fit_flight_model`); ``w = 0`` is ``intercept`` itself.
The flight is handed to :func:`_ryn_py.scripted_actions` (``flight=``); a zero row (no burn seen, or
``m = 0``) keeps the line of sight.

A model keeps one record per row of the (N, 2, 8) states it is given and trusts a row's record only
when the row has moved on by one step since: its time left fell by between 0 and 1.5 timesteps,
blue's budget did not grow, and the burn read back is the budget blue spent (to 1e-4 of it), which
rows of another batch of games are not. A copy that reset, or another batch of games of the same
size, starts afresh by itself, so one model plays as an opponent inside auto-resetting vector
environments too. Asked again with the same states, it gives the same answer and keeps its history.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np

from .policies import lvlh_dcm

__all__ = ["FEATURES", "MU_EARTH", "FlightModel", "check_weights", "coast", "observed_burns"]

#: Earth's gravitational parameter (km^3/s^2), as the core's two-body motion uses it.
MU_EARTH = 398600.4418
#: The features the blend weight reads, in order.
FEATURES = ("bias", "consistency", "alignment")
_SUBSTEPS = 1  # RK4 steps per coast: one step of 10 s errs by about (n dt)^5 of the velocity
_MIN_BURN = 1e-9  # km/s of budget spent in a step that count as a burn
_MATCH = 1e-4  # relative agreement of the burn read back and the budget spent


def _accel(r: np.ndarray) -> np.ndarray:
    r2 = np.einsum("ni,ni->n", r, r)[:, None]
    out: np.ndarray = r * (-MU_EARTH / (r2 * np.sqrt(r2)))
    return out


def coast(r: np.ndarray, v: np.ndarray, dt: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Position (km) and velocity (km/s) after coasting ``dt`` (s, one per row) on a two-body orbit
    from ``r``, ``v`` (N, 3), J2000: classical fourth-order Runge-Kutta in equal sub-steps."""
    h = (np.asarray(dt, dtype=np.float64) / _SUBSTEPS)[:, None]
    r = np.array(r, dtype=np.float64)
    v = np.array(v, dtype=np.float64)
    for _ in range(_SUBSTEPS):
        k1r, k1v = v, _accel(r)
        k2r, k2v = v + 0.5 * h * k1v, _accel(r + 0.5 * h * k1r)
        k3r, k3v = v + 0.5 * h * k2v, _accel(r + 0.5 * h * k2r)
        k4r, k4v = v + h * k3v, _accel(r + h * k3r)
        r = r + h / 6.0 * (k1r + 2.0 * k2r + 2.0 * k3r + k4r)
        v = v + h / 6.0 * (k1v + 2.0 * k2v + 2.0 * k3v + k4v)
    return r, v


def observed_burns(previous: np.ndarray, current: np.ndarray, dt: np.ndarray) -> np.ndarray:
    """Each row's burn (N, 3) km/s, J2000, between two (N, 8) states of one satellite ``dt`` s apart
    (columns r km, v km/s, ...): its velocity now minus its previous state's coast."""
    _, v_coast = coast(previous[:, 0:3], previous[:, 3:6], dt)
    burns: np.ndarray = current[:, 3:6] - v_coast
    return burns


def check_weights(weights: Any) -> np.ndarray:
    """``weights`` as a float array, or ``ValueError`` unless they are one finite number per feature."""
    numbers = isinstance(weights, (list, tuple, np.ndarray)) and len(weights) == len(FEATURES) and all(
        isinstance(x, (int, float, np.integer, np.floating)) and not isinstance(x, (bool, np.bool_)) for x in weights)
    w = np.zeros(0)
    if numbers:
        try:
            w = np.array([float(x) for x in weights])
        except OverflowError:
            numbers = False
    if not numbers or not np.all(np.isfinite(w)):
        raise ValueError(f"flight model weights must be {len(FEATURES)} finite numbers ({', '.join(FEATURES)}), "
                         f"got {weights!r}")
    return w


def _unit(x: np.ndarray) -> np.ndarray:
    norm = np.linalg.norm(x, axis=-1, keepdims=True)
    out: np.ndarray = np.divide(x, norm, out=np.zeros_like(x), where=norm > 0)
    return out


class FlightModel:
    """Blue's expected flight direction for red's ``intercept`` base, from blue's burns so far.

    ``weights`` are the blend's (one per :data:`FEATURES`); ``timestep`` (s) is the game's. Call it
    each step with the (N, 2, 8) states (rows blue, red) and (N,) time left; it returns the (N, 3)
    flight directions in red's LVLH axes (zero rows: the line of sight) and remembers the states.
    """

    def __init__(self, weights: Sequence[float], timestep: float) -> None:
        w = check_weights(weights)
        if not timestep > 0:
            raise ValueError(f"timestep must be positive, got {timestep}")
        self.weights = w
        self.timestep = float(timestep)
        self.reset()

    def reset(self) -> None:
        """Forget every row's history."""
        self._states: np.ndarray | None = None
        self._time_left = np.zeros(0)
        self._burn = np.zeros((0, 3))  # last burn direction, J2000; zero: none seen
        self._last: tuple[np.ndarray, np.ndarray, np.ndarray] | None = None

    def blend(self, states: np.ndarray, time_left: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        """The blend weight ``m`` (N,), blue's last burn direction (zero where none was seen) and the
        line of sight (both (N, 3), unit, red's LVLH axes), updating the history."""
        states = np.asarray(states, dtype=np.float64)
        time_left = np.asarray(time_left, dtype=np.float64).reshape(-1)
        n = states.shape[0]
        if states.shape[1:] != (2, 8) or time_left.shape != (n,):
            raise ValueError(f"need states (N, 2, 8) and time left (N,), got {states.shape} and {time_left.shape}")
        if (self._last is not None and self._states is not None and self._states.shape == states.shape
                and np.array_equal(self._time_left, time_left) and np.array_equal(self._states, states)):
            return tuple(a.copy() for a in self._last)  # type: ignore[return-value]
        burn = np.zeros((n, 3))
        previous = np.zeros((n, 3))
        if self._states is not None and self._states.shape[0] == n:
            dt = self._time_left - time_left
            spent = self._states[:, 0, 6] - states[:, 0, 6]
            moved_on = (dt > 0) & (dt <= 1.5 * self.timestep) & (spent >= 0)
            seen = np.zeros((n, 3))
            if moved_on.any():
                seen[moved_on] = observed_burns(self._states[moved_on, 0], states[moved_on, 0], dt[moved_on])
            # The burn read back is the budget blue spent; in a row of another game it is not.
            moved_on &= np.abs(np.linalg.norm(seen, axis=1) - spent) <= _MATCH * spent + _MIN_BURN
            burned = moved_on & (spent > _MIN_BURN)
            burn[burned] = _unit(seen[burned])
            previous[moved_on] = self._burn[moved_on]
        self._states = states.copy()
        self._time_left = time_left.copy()
        self._burn = burn
        red = states[:, 1]
        dcm = lvlh_dcm(red[:, 0:3], red[:, 3:6])
        burn_lvlh = np.einsum("nij,nj->ni", dcm, burn)
        los = _unit(np.einsum("nij,nj->ni", dcm, states[:, 0, 0:3] - red[:, 0:3]))
        features = np.stack([np.ones(n), np.einsum("ni,ni->n", burn, previous),
                             np.einsum("ni,ni->n", burn_lvlh, los)], axis=1)
        m = np.clip(features @ self.weights, 0.0, 1.0)
        m[~burn.any(axis=1)] = 0.0
        self._last = (m.copy(), burn_lvlh.copy(), los.copy())
        return m, burn_lvlh, los

    def __call__(self, states: np.ndarray, time_left: np.ndarray) -> np.ndarray:
        m, burn_lvlh, los = self.blend(states, time_left)
        flight: np.ndarray = (1.0 - m)[:, None] * los + m[:, None] * burn_lvlh
        flight[m == 0] = 0.0  # the line of sight, exactly as the script computes it
        return flight
