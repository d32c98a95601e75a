"""LVLH frames and relative motion (numpy, batch-capable): the geometry every layer shares.

The LVLH frame of an orbit has x radial outward, y along-track (in the orbit plane, towards the
motion) and z along the orbit normal; its angular velocity is ``|h| / r^2`` about z (Curtis,
*Orbital Mechanics for Engineering Students*, Section 7.2, relative motion in a rotating frame).
Positions are km and velocities km/s, J2000 unless named otherwise.
"""

from __future__ import annotations

import numpy as np
from numpy.typing import ArrayLike, NDArray

__all__ = ["cw_transfer_velocity", "lvlh_dcm", "relative_state_lvlh"]

FloatArray = NDArray[np.float64]

_NEXT = np.array([1, 2, 0])
_PREV = np.array([2, 0, 1])


def _cross(a: FloatArray, b: FloatArray) -> FloatArray:
    """Cross product over the last axis (faster than ``np.cross`` for small batches)."""
    return a[..., _NEXT] * b[..., _PREV] - a[..., _PREV] * b[..., _NEXT]


def _dot(a: FloatArray, b: FloatArray) -> FloatArray:
    return np.einsum("...i,...i->...", a, b)


def lvlh_dcm(r: ArrayLike, v: ArrayLike) -> FloatArray:
    """J2000 -> LVLH rotation (``(..., 3, 3)``, rows: radial out, along-track, orbit normal in J2000)
    of the orbit with position ``r`` (km) and velocity ``v`` (km/s), leading batch dimensions allowed."""
    r_c = np.asarray(r, dtype=np.float64)
    h = _cross(r_c, np.asarray(v, dtype=np.float64))
    r_hat = r_c / np.sqrt(_dot(r_c, r_c))[..., None]
    h_hat = h / np.sqrt(_dot(h, h))[..., None]
    return np.stack([r_hat, _cross(h_hat, r_hat), h_hat], axis=-2)


def relative_state_lvlh(
    r_chief: ArrayLike, v_chief: ArrayLike, r_deputy: ArrayLike, v_deputy: ArrayLike
) -> tuple[FloatArray, FloatArray]:
    """Deputy position (km) and velocity (km/s) relative to the chief, in the chief's LVLH axes.

    The velocity is the one seen in the rotating frame (the transport term ``w x dr`` removed).
    All arguments may carry leading batch dimensions (``(..., 3)``).
    """
    r_c = np.asarray(r_chief, dtype=np.float64)
    v_c = np.asarray(v_chief, dtype=np.float64)
    dr = np.asarray(r_deputy, dtype=np.float64) - r_c
    dv = np.asarray(v_deputy, dtype=np.float64) - v_c
    h = _cross(r_c, v_c)
    r2 = _dot(r_c, r_c)[..., None]
    dcm = lvlh_dcm(r_c, v_c)
    dv_rot = dv - _cross(h / r2, dr)
    rho = (dcm @ dr[..., None])[..., 0]
    rho_dot = (dcm @ dv_rot[..., None])[..., 0]
    return rho, rho_dot


def cw_transfer_velocity(rho: ArrayLike, n: ArrayLike, tof: ArrayLike) -> FloatArray:
    """Relative velocity that takes relative position ``rho`` to the origin in ``tof`` seconds.

    Clohessy-Wiltshire dynamics about a circular reference orbit of mean motion ``n`` (rad/s), axes
    x radial, y along-track, z normal. Batch dimensions broadcast; ``n * tof`` must stay away from
    multiples of 2 pi (the transfer is singular there), which holds for transfers under ~11 h in GEO.
    """
    rho = np.asarray(rho, dtype=np.float64)
    n = np.asarray(n, dtype=np.float64)
    nt = n * np.asarray(tof, dtype=np.float64)
    s, c = np.sin(nt), np.cos(nt)
    x, y, z = rho[..., 0], rho[..., 1], rho[..., 2]
    # In-plane: [x, y](T) = A [x, y] + B [vx, vy] = 0 with
    #   A = [[4 - 3c, 0], [6 (s - nt), 1]],  B = [[s, 2 (1 - c)], [2 (c - 1), 4 s - 3 nt]] / n.
    ax = (4.0 - 3.0 * c) * x
    ay = 6.0 * (s - nt) * x + y
    b11, b12 = s, 2.0 * (1.0 - c)
    b21, b22 = 2.0 * (c - 1.0), 4.0 * s - 3.0 * nt
    det = b11 * b22 - b12 * b21  # = 8 (1 - c) - 3 nt s, > 0 for 0 < nt < 2 pi
    vx = -n * (b22 * ax - b12 * ay) / det
    vy = -n * (-b21 * ax + b11 * ay) / det
    # Out of plane: z(T) = c z + (s / n) vz = 0.
    vz = -n * c * z / s
    return np.stack([vx, vy, vz], axis=-1)
