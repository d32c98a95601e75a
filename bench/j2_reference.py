"""Reference states for the J2 coast: one day of point-mass gravity plus the J2 zonal term.

Each orbit of the table below starts from its classical elements and is integrated over one day
(86,400 s) in the J2000 frame, with the Earth's pole along z, by scipy's ``solve_ivp`` with
``method="DOP853", rtol=1e-13, atol=1e-12``. The same problem is integrated a second time with
``method="Radau"`` at ``rtol=1e-13, atol=1e-12`` (an implicit collocation method, so the two share
no formula); the largest difference of the two end positions is printed as the references'
own uncertainty.

The printed lines are the C++ test's table (tests/cpp/astro/j2_test.cpp): name, initial position
(km) and velocity (km/s), then the DOP853 state after one day. Nothing here reads the library's
code. It takes about a minute (Radau is slow at these tolerances).

    python bench/j2_reference.py
"""

from __future__ import annotations

import numpy as np
from scipy.integrate import solve_ivp

# Constants: mu as the library uses it; J2 and the equatorial radius as Vallado,
# Fundamentals of Astrodynamics and Applications, gives them (WGS-84 radius).
MU = 398600.4418  # km^3/s^2
J2 = 1.08262668e-3
R_EARTH = 6378.137  # km
DAY = 86400.0  # s
DEG = np.pi / 180.0

# name, a (km), e, i (deg), RAAN (deg), argument of perigee (deg), true anomaly (deg)
ORBITS = [
    ("leo_circular", 6778.0, 0.0, 0.0, 0.0, 0.0, 0.0),
    ("geo", 42164.0, 0.0, 0.0, 0.0, 0.0, 0.0),
    ("leo_inclined_51_6", 6778.0, 0.0005, 51.6, 30.0, 40.0, 10.0),
    ("eccentric_0_2", 8500.0, 0.2, 28.5, 120.0, 60.0, 0.0),
    ("molniya", 26600.0, 0.74, 63.4, 80.0, 270.0, 0.0),
]


def state_from_elements(a, e, i, raan, argp, nu):
    """Perifocal state rotated into the inertial frame (Curtis, Algorithm 4.5)."""
    p = a * (1.0 - e * e)
    r_pf = p / (1.0 + e * np.cos(nu)) * np.array([np.cos(nu), np.sin(nu), 0.0])
    v_pf = np.sqrt(MU / p) * np.array([-np.sin(nu), e + np.cos(nu), 0.0])

    def rot3(t):
        c, s = np.cos(t), np.sin(t)
        return np.array([[c, -s, 0.0], [s, c, 0.0], [0.0, 0.0, 1.0]])

    def rot1(t):
        c, s = np.cos(t), np.sin(t)
        return np.array([[1.0, 0.0, 0.0], [0.0, c, -s], [0.0, s, c]])

    q = rot3(raan) @ rot1(i) @ rot3(argp)
    return q @ r_pf, q @ v_pf


def derivative(_t, y):
    """d/dt (r, v) under -grad of U = -mu/r + mu J2 R^2 (3 z^2/r^2 - 1) / (2 r^3)."""
    x, yy, z = y[0], y[1], y[2]
    r2 = x * x + yy * yy + z * z
    r = np.sqrt(r2)
    kepler = -MU / (r2 * r)
    k = -1.5 * J2 * MU * R_EARTH**2 / (r2 * r2 * r)
    zz = 5.0 * z * z / r2
    return np.array([
        y[3], y[4], y[5],
        kepler * x + k * x * (1.0 - zz),
        kepler * yy + k * yy * (1.0 - zz),
        kepler * z + k * z * (3.0 - zz),
    ])


def propagate(y0, method):
    sol = solve_ivp(derivative, (0.0, DAY), y0, method=method, rtol=1e-13, atol=1e-12)
    if not sol.success:
        raise RuntimeError(f"{method}: {sol.message}")
    return sol.y[:, -1]


def main():
    worst = 0.0
    for name, a, e, i, raan, argp, nu in ORBITS:
        r0, v0 = state_from_elements(a, e, i * DEG, raan * DEG, argp * DEG, nu * DEG)
        y0 = np.concatenate([r0, v0])
        y_dop = propagate(y0, "DOP853")
        y_radau = propagate(y0, "Radau")
        spread = np.linalg.norm(y_dop[:3] - y_radau[:3])
        worst = max(worst, spread)
        start = ", ".join(f"{x:.17g}" for x in y0)
        day = ", ".join(f"{x:.17g}" for x in y_dop)
        print(f"    // {name}: DOP853 - Radau = {spread:.1e} km")
        print(f'    J2Case{{"{name}", {{{start}}},')
        print(f"           {{{day}}}}},")
    print(f"// largest DOP853 - Radau end-position difference: {worst:.2e} km")


if __name__ == "__main__":
    main()
