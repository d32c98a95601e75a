"""Where an evader is heading: its burns, as the core reports them, for the intercept pursuer.

One step's states show where blue is, not how it burns; the core reports the burn each agent
applied in the last step (:attr:`ryn.policy.View.applied`, km/s, in that agent's LVLH axes at the
start of the step). :class:`FlightModel` turns blue's into J2000 with blue's frame at the start of
the step (the previous view's state) and then into red's LVLH axes now.

The ``intercept`` pursuer plans against an evader that spends its remaining budget fleeing along the
line of sight. :class:`FlightModel` blends that assumption with blue's observed burn direction::

    flight = (1 - m) * line_of_sight + m * burn_direction,   m = clip(w . f, 0, 1)
    f = [1, consistency, alignment]

where ``consistency`` is the cosine between blue's last two burns (1 for an evader that keeps
burning one way, near 0 for random jinks) and ``alignment`` the cosine between the burn and the line
of sight. ``w`` is learned (:func:`ryn.selfplay.fit_flight_model`); ``w = 0`` is ``intercept`` itself.
The flight is handed to :func:`_ryn_py.scripted_actions` (``flight=``); a zero row (no burn seen, or
``m = 0``) keeps the line of sight.

A model keeps one record per game of the views it is shown: blue's state and last burn direction.
A game that just started (:attr:`ryn.policy.View.started`) has none, and a view of another number
of games starts every record afresh. Asked again with the same view, it gives the same answer.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np

from .frames import lvlh_dcm
from .policy import View

__all__ = ["FEATURES", "FlightModel", "check_weights"]

#: The features the blend weight reads, in order.
FEATURES = ("bias", "consistency", "alignment")
_MIN_BURN = 1e-9  # km/s: a smaller applied burn is no burn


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

    ``weights`` are the blend's (one per :data:`FEATURES`). Call it each step with a
    :class:`ryn.policy.View`; it returns the (N, 3) flight directions in red's LVLH axes (zero rows:
    the line of sight) and remembers what it needs of the view.
    """

    def __init__(self, weights: Sequence[float], timestep: float | None = None) -> None:
        self.weights = check_weights(weights)
        self.reset()

    def reset(self, seeds: Any = None) -> None:
        """Forget every game's history."""
        self._blue = np.zeros((0, 8))  # blue's state at the last view
        self._burn = np.zeros((0, 3))  # blue's last burn direction, J2000; zero: none seen
        self._last: tuple[View, np.ndarray, np.ndarray, np.ndarray] | None = None

    def blend(self, view: View) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        """The blend weight ``m`` (N,), blue's last burn direction (zero where none was seen) and the
        line of sight (both (N, 3), unit, red's LVLH axes), updating the history."""
        if self._last is not None and self._last[0] is view:
            return self._last[1].copy(), self._last[2].copy(), self._last[3].copy()
        states = np.asarray(view.states, dtype=np.float64)
        n = states.shape[0]
        known = ~np.asarray(view.started, dtype=bool) if self._blue.shape[0] == n else np.zeros(n, dtype=bool)
        burn = np.zeros((n, 3))
        previous = np.zeros((n, 3))
        applied = np.asarray(view.applied, dtype=np.float64)[:, 0]
        burned = known & (np.linalg.norm(applied, axis=1) > _MIN_BURN)
        if burned.any():
            # The burn was applied in blue's LVLH axes at the start of the step: the last view's frame.
            dcm = lvlh_dcm(self._blue[burned, 0:3], self._blue[burned, 3:6])
            burn[burned] = _unit(np.einsum("nji,nj->ni", dcm, applied[burned]))
        if known.any():
            previous[known] = self._burn[known]
        self._blue = states[:, 0].copy()
        self._burn = burn
        red = states[:, 1]
        dcm = lvlh_dcm(red[:, 0:3], red[:, 3:6])
        burn_lvlh = np.einsum("nij,nj->ni", dcm, burn)
        los = _unit(np.einsum("nij,nj->ni", dcm, states[:, 0, 0:3] - red[:, 0:3]))
        features = np.stack([np.ones(n), np.einsum("ni,ni->n", burn, previous),
                             np.einsum("ni,ni->n", burn_lvlh, los)], axis=1)
        m = np.clip(features @ self.weights, 0.0, 1.0)
        m[~burn.any(axis=1)] = 0.0
        self._last = (view, m.copy(), burn_lvlh.copy(), los.copy())
        return m, burn_lvlh, los

    def __call__(self, view: View) -> np.ndarray:
        m, burn_lvlh, los = self.blend(view)
        flight: np.ndarray = (1.0 - m)[:, None] * los + m[:, None] * burn_lvlh
        flight[m == 0] = 0.0  # the line of sight, exactly as the script computes it
        return flight
