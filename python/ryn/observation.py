"""The ``"relative"`` observation: what an agent needs to learn from, in its own frame, scaled to order 1.

Per agent, 9 float32 values:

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

The LVLH frame has x
radial outward, y along-track (in the orbit plane, towards the motion) and z along the orbit normal;
its angular velocity is ``|h| / r^2`` about z (Curtis, Orbital Mechanics for Engineering Students,
Section 7.2, relative motion in a rotating frame).
"""

from __future__ import annotations

from typing import Literal

import numpy as np
from gymnasium import spaces

from .policies import relative_state_lvlh

__all__ = ["CLIP", "POS_SCALE_KM", "RELATIVE_SIZE", "SUN_ANGLE", "VEL_SCALE_KMS", "ObservationKind", "relative", "relative_space"]

ObservationKind = Literal["raw", "relative"]

#: Scale of the relative position (km): the starting separation is a few of these.
POS_SCALE_KM = 10.0
#: Scale of the relative velocity (km/s): 10 m/s, the size of one full per-step burn.
VEL_SCALE_KMS = 0.01
#: Bound of the scaled position and velocity components.
CLIP = 10.0
RELATIVE_SIZE = 9
#: Element of the raw observation holding the Sun phase angle.
SUN_ANGLE = 9


def relative_space() -> spaces.Box:
    low = np.array([-CLIP] * 6 + [0.0] * 3, dtype=np.float32)
    high = np.array([CLIP] * 6 + [1.0] * 3, dtype=np.float32)
    return spaces.Box(low, high, dtype=np.float32)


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
