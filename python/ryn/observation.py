"""Observations made for learning: ``"relative"`` and ``"scaled"``, computed by the core.

The environments ask the core for these (``RYNInterface.play`` / ``RYNBatch.step``); this module holds
their spaces and sizes, and :func:`relative`, the numpy formula of ``"relative"`` kept as a reference
(the core's values agree with it to float32 rounding; a test checks it on a table of states).

``"relative"``, per agent, 9 float32 values:

==========  =======================================================================  ==============
index       quantity                                                                  scaled by
==========  =======================================================================  ==============
0..2        the other satellite's position in the agent's own LVLH frame              ``POS_SCALE_KM``
            (radial, along-track, orbit normal)
3..5        the other satellite's velocity relative to the agent, in the agent's      ``VEL_SCALE_KMS``
            own rotating LVLH frame (the frame's rotation removed)
6           the agent's remaining delta-v as a fraction of its budget                 (fraction)
7           the fraction of the episode's time left                                   (fraction)
8           the angle between the agent's local vertical and the Sun direction        pi
==========  =======================================================================  ==============

Positions and velocities are clipped to ``[-CLIP, CLIP]`` after scaling (100 km, 0.1 km/s), the
fractions and the angle to ``[0, 1]``, so the observation space is bounded.

Degenerate states. The core accepts states where the LVLH frame is undefined or the arithmetic
overflows: a satellite at rest or moving purely radially (no angular momentum, so no orbit normal),
or positions near 1e154 km and velocities near 1e150 km/s (squares beyond the float64 range). The raw
observation stays finite there, but the frame's arithmetic gives NaN or +/-inf. The rule, applied to
every component after the values are computed as above: +/-inf is clipped like any other value (to
+/-``CLIP`` for positions and velocities, to ``[0, 1]`` for the fractions and the angle), and NaN
becomes 0. So the observation is finite and inside :func:`relative_space` for every state the core
accepts. An implementation of this observation elsewhere (in C++) must keep exactly this rule.

``"scaled"``, per agent, 13 float32 values: the game's scales as well, so that a policy trained with
one set of settings sees what changed in another (a pursuer trained on ``"relative"`` in the default
game loses most of its captures when the separation, capture distance or budget change, because
that observation hides them):

==========  =======================================================================  ==============
index       quantity                                                                  scaled by
==========  =======================================================================  ==============
0..5        as ``"relative"``                                                         as there
6           the agent's own budget left (km/s)                                        ``DV_SCALE_KMS``
7           the other agent's budget left (km/s)                                      ``DV_SCALE_KMS``
8           the agent's own per-step cap (km/s)                                       ``CAP_SCALE_KMS``
9           the other agent's per-step cap (km/s)                                     ``CAP_SCALE_KMS``
10          the capture distance (km)                                                 ``POS_SCALE_KM``
11          the time left in the episode (s)                                          ``TIME_SCALE_S``
12          the Sun angle, as in ``"relative"``                                       pi
==========  =======================================================================  ==============

Elements 6..11 are clipped to ``[0, CLIP]``; blue thus sees how close red is to running dry. The same
rule for degenerate states holds.

The LVLH frame has x
radial outward, y along-track (in the orbit plane, towards the motion) and z along the orbit normal;
its angular velocity is ``|h| / r^2`` about z (Curtis, Orbital Mechanics for Engineering Students,
Section 7.2, relative motion in a rotating frame).

Sensing. Every environment takes ``sensing=`` (a :class:`ryn.settings.Sensing`, or a dict of some of its fields;
None, the default, senses perfectly): each side then sees the other through a sensor with Gaussian
errors on range, angles and range rate, a delay, a cut-off range and the other's budget hidden, as
the core models it (``_ryn_py.sensing_options`` lists the options and defaults). Under sensing the
learnable observations (and the built-in opponents) show the sensed state; the raw observation
stays exact. With a cut-off range (``max_range_km`` > 0 and finite) each learnable row is one
value longer: its last value, ``"seen"``, is 1.0 while the other is within range and 0.0 when it
is not (its entries then read 0).
"""

from __future__ import annotations

from typing import Literal

import numpy as np
from gymnasium import spaces

from _ryn_py import observation_bounds, observation_kinds
from _ryn_py import observation_size as _core_observation_size

from .frames import relative_state_lvlh

__all__ = [
    "CAP_SCALE_KMS",
    "CLIP",
    "DV_SCALE_KMS",
    "OBSERVATION_KINDS",
    "POS_SCALE_KM",
    "RELATIVE_SIZE",
    "SCALED_SIZE",
    "SUN_ANGLE",
    "TIME_SCALE_S",
    "VEL_SCALE_KMS",
    "ObservationKind",
    "observation_size",
    "relative",
    "relative_space",
    "scaled_space",
]

ObservationKind = Literal["raw", "relative", "scaled", "tracking"]
#: The kinds the core computes (its own list): "raw", "relative", "scaled", "tracking".
OBSERVATION_KINDS: tuple[str, ...] = tuple(observation_kinds())

#: Scale of the relative position (km): the starting separation is a few of these.
POS_SCALE_KM = 10.0
#: Scale of the relative velocity (km/s): 10 m/s, the size of one full per-step burn.
VEL_SCALE_KMS = 0.01
#: Bound of the scaled position and velocity components.
CLIP = 10.0
RELATIVE_SIZE = _core_observation_size("relative")
SCALED_SIZE = _core_observation_size("scaled")
#: Scale of the budgets in "scaled" (km/s): half the default budget.
DV_SCALE_KMS = 0.1
#: Scale of the per-step caps in "scaled" (km/s): the default cap.
CAP_SCALE_KMS = 0.01
#: Scale of the time left in "scaled" (s): the default time limit.
TIME_SCALE_S = 3600.0
#: Element of the raw observation holding the Sun phase angle.
SUN_ANGLE = 9


def observation_size(kind: str) -> int:
    """Values per agent of an observation kind (the core's): raw 12, relative 9, scaled 13, tracking 19."""
    if kind not in OBSERVATION_KINDS:
        raise ValueError(f"observation must be one of {', '.join(repr(k) for k in OBSERVATION_KINDS)}, got {kind!r}")
    return int(_core_observation_size(kind))


def _space(kind: str) -> spaces.Box:
    low, high = observation_bounds(kind)
    return spaces.Box(np.asarray(low, dtype=np.float32), np.asarray(high, dtype=np.float32), dtype=np.float32)


def scaled_space() -> spaces.Box:
    """One agent's ``"scaled"`` observation space (the core's bounds)."""
    return _space("scaled")


def relative_space() -> spaces.Box:
    """One agent's ``"relative"`` observation space (the core's bounds)."""
    return _space("relative")


def relative(
    raw_obs: np.ndarray,
    dv_remain: np.ndarray,
    time_s: np.ndarray | float,
    terminal_time: float,
    dv_init: np.ndarray,
) -> np.ndarray:
    """Relative observations of both agents, from the raw ones of the same step.

    Args:
        raw_obs: (..., 2, 12) raw observations, rows blue, red (each row starts with the agent's
            own J2000 position, km, and velocity, km/s; element 9 is its Sun angle).
        dv_remain: (..., 2) each agent's remaining delta-v (km/s).
        time_s: simulated time (s), scalar or shape (...).
        terminal_time: the episode's time limit (s).
        dv_init: (2,) each agent's delta-v budget (km/s), rows blue, red.

    Returns:
        (..., 2, 9) float32.
    """
    r = raw_obs[..., 0:3]
    v = raw_obs[..., 3:6]
    other = [1, 0]
    out = np.empty(raw_obs.shape[:-1] + (RELATIVE_SIZE,), dtype=np.float32)
    # Degenerate states (see the module docstring) give inf and NaN on purpose; no warnings for them.
    with np.errstate(all="ignore"):
        # The other satellite relative to the agent, in the agent's rotating LVLH frame (km, km/s).
        pos, vel = relative_state_lvlh(r, v, r[..., other, :], v[..., other, :])
        out[..., 0:3] = np.clip(pos / POS_SCALE_KM, -CLIP, CLIP)
        out[..., 3:6] = np.clip(vel / VEL_SCALE_KMS, -CLIP, CLIP)
        out[..., 6] = np.clip(dv_remain / dv_init, 0.0, 1.0)
        left = (terminal_time - np.asarray(time_s, dtype=float)) / terminal_time
        out[..., 7] = np.clip(left, 0.0, 1.0)[..., None]
        out[..., 8] = np.clip(raw_obs[..., SUN_ANGLE] / np.pi, 0.0, 1.0)
    # np.clip has already clipped every +/-inf; what is left to settle is NaN.
    out[np.isnan(out)] = 0.0
    return out
