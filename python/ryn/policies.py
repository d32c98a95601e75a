"""Numpy references of scripted policies: a closed-loop Clohessy-Wiltshire pursuer and two simple evaders.

The environments, the league and the rollout play the core's C++ scripts of the same names
(:class:`ryn.policy.ScriptPolicy`); these are kept for reading and testing. Every policy returns a delta-v
request in km/s, in the acting satellite's own LVLH axes (radial out, along-track, orbit normal),
which is what :meth:`_ryn_py.RYNInterface.act` expects; divide by the agent's per-step cap to get
the ``[-1, 1]^3`` action of the PettingZoo environment.

Policies are called with a *global* view of both satellites: an array whose row 0 is blue and row 1
is red, and whose columns 0..5 are that satellite's J2000 position (km) and velocity (km/s). Both the
``(2, 12)`` observation of ``RYNInterface.get_observations()`` and the ``(2, 8)``
``PursuitEvasionEnv.state()`` have this layout, and so has each view of an (N, 2, 6) or (N, 2, 8)
batch, for which they return (N, 3): so each of them plays wherever a batch callable
``f(states, time_left)`` does (:func:`ryn.policy.as_policy`).

Hill pursuer (red)
------------------
Every step, blue's position and velocity relative to red are expressed in red's LVLH frame::

    D     = rows (r_hat, h_hat x r_hat, h_hat) of red's state, h = r x v
    w     = (r x v) / |r|^2                               (frame rate)
    rho   = D (r_b - r_r)
    rho'  = D (v_b - v_r - w x (r_b - r_r))

and the Clohessy-Wiltshire two-impulse transfer (Curtis, *Orbital Mechanics for Engineering
Students*, ch. 7; Vallado, *Fundamentals of Astrodynamics and Applications*, ch. 6) that brings red
onto blue's predicted position after a time-to-go ``T`` is solved in closed form::

    rho(T) = Phi_rr(T) rho + Phi_rv(T) rho'+ = 0   =>   rho'+ = -Phi_rv(T)^-1 Phi_rr(T) rho

A red impulse ``dv`` changes blue's relative velocity by ``-dv``, so the first impulse of that
transfer is ``dv = rho' - rho'+``. Only a fraction ``gain`` of it is fired (the damping that keeps
red from answering each random jink of the evader at full cost), burns below ``deadband`` are
skipped, and the request is clipped to the per-step cap. ``T`` is ``distance / closing_speed``,
clamped to ``[t_min, t_max]`` and never beyond the time left in the episode; with ``T``
proportional to distance the plan stays consistent from step to step while red closes at roughly
``closing_speed``. The mean motion is red's own instantaneous angular rate ``|r x v| / |r|^2``.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

from _ryn_py import policy_names

from .frames import _cross, _dot, cw_transfer_velocity, lvlh_dcm, relative_state_lvlh

__all__ = [
    "HillPursuer",
    "PassivePolicy",
    "RandomPolicy",
    "lvlh_dcm",
    "relative_state_lvlh",
    "cw_transfer_velocity",
    "make_policy",
    "PURSUERS",
    "EVADERS",
    "NUMPY_POLICIES",
]

FloatArray = NDArray[np.float64]
Seed = int | np.random.SeedSequence | None

BLUE = 0
RED = 1


def _clip_norm(dv: FloatArray, cap: float) -> FloatArray:
    norm = np.sqrt(_dot(dv, dv))[..., None]
    return dv * np.minimum(1.0, cap / np.maximum(norm, 1e-300))


@dataclass
class HillPursuer:
    """Damped, re-planned Clohessy-Wiltshire targeting for red (see the module docstring).

    The defaults suit the default game (0.2 km/s budget, 0.01 km/s cap, 5 km capture, 1 h): red
    closes at about 25 m/s and spends roughly 0.025 km/s on a passive evader and 0.07 km/s on the
    random one. With ``gain=1`` the same law chases every jink of the random evader and runs out of
    fuel in most episodes.

    Attributes:
        dv_cap: per-step delta-v cap, km/s (the setting ``dv_max_per_step_red``).
        gain: fraction of the planned first impulse fired each step, in (0, 1].
        deadband: planned burns (after the gain) below this norm are skipped, km/s.
        closing_speed: time-to-go is ``distance / closing_speed``, km/s.
        t_min, t_max: bounds of the time-to-go, s.
        t_floor: smallest time-to-go used even when the episode is about to end, s.
    """

    dv_cap: float = 0.01
    gain: float = 0.1
    deadband: float = 2e-4
    closing_speed: float = 0.025
    t_min: float = 200.0
    t_max: float = 1500.0
    t_floor: float = 20.0

    def reset(self, seed: Seed = None) -> None:
        """The pursuer keeps no state between steps."""

    def delta_v(
        self,
        r_red: ArrayLike,
        v_red: ArrayLike,
        r_blue: ArrayLike,
        v_blue: ArrayLike,
        time_left: ArrayLike = np.inf,
    ) -> FloatArray:
        """Red's delta-v request (km/s, red's LVLH axes) from both J2000 states; batch-capable."""
        r_r = np.asarray(r_red, dtype=np.float64)
        v_r = np.asarray(v_red, dtype=np.float64)
        rho, rho_dot = relative_state_lvlh(r_r, v_r, r_blue, v_blue)
        h = _cross(r_r, v_r)
        n = np.sqrt(_dot(h, h)) / _dot(r_r, r_r)
        dist = np.sqrt(_dot(rho, rho))
        tof = np.clip(dist / self.closing_speed, self.t_min, self.t_max)
        tof = np.maximum(np.minimum(tof, np.asarray(time_left, dtype=np.float64)), self.t_floor)
        wanted = cw_transfer_velocity(rho, n, tof)
        dv = self.gain * (rho_dot - wanted)
        dv = np.where(_dot(dv, dv)[..., None] < self.deadband**2, 0.0, dv)
        return _clip_norm(dv, self.dv_cap)

    def __call__(self, observations: FloatArray, time_left: float) -> FloatArray:
        """Red's request from the global view (rows blue, red; columns 0..5 J2000 r, v)."""
        obs = np.asarray(observations, dtype=np.float64)
        return self.delta_v(
            obs[..., RED, 0:3], obs[..., RED, 3:6], obs[..., BLUE, 0:3], obs[..., BLUE, 3:6], time_left
        )


@dataclass
class PassivePolicy:
    """Never manoeuvres."""

    def reset(self, seed: Seed = None) -> None:
        """Nothing to reset."""

    def __call__(self, observations: FloatArray, time_left: float) -> FloatArray:
        """Zero requests: (3,) for one view (2, K), (N, 3) for N views (N, 2, K)."""
        return np.zeros(np.shape(observations)[:-2] + (3,))


@dataclass
class RandomPolicy:
    """Each delta-v component drawn uniformly from ``[-dv_cap, dv_cap]`` (km/s) every step.

    This is the ``random`` evader of the environments (a uniform ``[-1, 1]^3`` action times the cap);
    the simulator clips the request's norm to the cap and the remaining budget. The numpy
    ``Generator`` is re-seeded by :meth:`reset`.
    """

    dv_cap: float = 0.01
    seed: Seed = None
    rng: np.random.Generator = field(init=False, repr=False)

    def __post_init__(self) -> None:
        self.rng = np.random.default_rng(self.seed)

    def reset(self, seed: Seed = None) -> None:
        """Re-seed the generator (a fresh unseeded one when ``seed`` is None)."""
        self.rng = np.random.default_rng(seed)

    def __call__(self, observations: FloatArray, time_left: float) -> FloatArray:
        """Uniform requests: (3,) for one view (2, K), (N, 3) for N views (N, 2, K)."""
        return self.rng.uniform(-self.dv_cap, self.dv_cap, size=np.shape(observations)[:-2] + (3,))


#: The built-in pursuers and evaders, run in C++ by the environments, the league and the rollout
#: (see the core's src/policies for the physics of each): pursuers ``hill`` (the C++ port of
#: :class:`HillPursuer`), ``intercept`` (a single-impulse CW intercept of a blue that keeps fleeing,
#: fired at the cap), ``zem`` (zero-effort-miss guidance in the CW frame that holds back what it needs
#: to answer blue's remaining budget and closes on its fuel margin), ``passive``, ``random``; evaders
#: ``passive``, ``random``, ``flee`` (the full cap straight away from red every step), ``orbit_raise``
#: (the full cap along-track every step), ``cw`` (the burn that makes red's cheapest CW intercept
#: dearest), ``evade`` (flee once red is within 7 km) and ``sidestep`` (the full cap across the line of
#: sight, against red's sideways velocity).
PURSUERS: tuple[str, ...] = tuple(policy_names("pursuer"))
EVADERS: tuple[str, ...] = tuple(policy_names("evader"))
#: The policies that also exist here in numpy (:func:`make_policy`).
NUMPY_POLICIES = ("hill", "passive", "random")


def make_policy(name: str, dv_cap: float) -> HillPursuer | PassivePolicy | RandomPolicy:
    """Build a numpy policy by name (``hill``, ``passive`` or ``random``) for an agent with cap ``dv_cap``.

    These are references for reading and testing; the environments, the league and the rollout
    run the C++ policies of the same names (``hill`` agrees with :class:`HillPursuer` to 1e-12).
    """
    if name == "hill":
        return HillPursuer(dv_cap=dv_cap)
    if name == "passive":
        return PassivePolicy()
    if name == "random":
        return RandomPolicy(dv_cap=dv_cap)
    raise ValueError(f"unknown policy {name!r}; choose one of {', '.join(NUMPY_POLICIES)}")
