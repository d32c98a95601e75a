"""Named bundles of settings: the games researchers play, selectable by name.

Every environment takes ``scenario=NAME`` (the bundle is written first, then the environment's own
``settings`` on top of it), and so do ``ryn rollout`` and ``ryn league`` (``--scenario NAME``, with
``--set KEY=VALUE`` on top). Each bundle lists only the keys it changes from the core's defaults.

============  ============================================================================================
name          what it changes, and why
============  ============================================================================================
default       nothing: the core's defaults (GEO, 42164 km circular equatorial; both budgets 0.2 km/s,
              caps 0.01 km/s per 10 s step; capture within 5 km; start 6-25 km apart; one hour). Under
              these, the budgets decide the game: a blue that burns straight away from red at full
              thrust is never caught, and one that does not try is always caught.
balanced      red's budget 2 % larger than blue's (0.204 against 0.2 km/s). Against an evader that
              spends its whole budget running, the chase is a fuel race: with equal budgets no
              scripted pursuer catches a fleeing blue, with red 5 % richer the intercept pursuer
              always does. At 2 % the best scripted pursuer and the best scripted evader each hold
              the other near even (chosen with the league on tuning seeds; measured on the league's
              held-out seeds in the README).
close         co-orbital close approach: the satellites start 0.5-3 km outside the capture distance
              on nearly equal orbits (sma offsets within 1 km); the end game alone.
inclined      the base orbit inclined 51.6 degrees with its node at 40 degrees: the LVLH dynamics are
              those of any circular orbit, but the Sun geometry and the J2000 coordinates the raw
              observation carries are not equatorial (a test of what a policy really learned).
eccentric     an eccentric base orbit (e = 0.2, periapsis at 90 degrees): relative motion no longer
              follows the circular-orbit Clohessy-Wiltshire model the scripted pursuers plan with.
leo           low Earth orbit (400 km altitude, 6778 km semi-major axis): the orbital rate is 18 times
              GEO's, so relative motion curls within an episode of 40 minutes (2400 s).
long_range    a long-range rendezvous: the satellites start 50-100 km apart with sma offsets up to
              20 km, over three hours.
j2_geo        ``default`` with the Earth's oblateness: both satellites coast under point-mass gravity
              plus the J2 zonal term (integrated; see :data:`SCENARIO_DYNAMICS`).
j2_leo        ``leo`` with J2, where it matters most: over one 40-minute episode it moves a satellite by
              kilometres, more than the capture distance, though far less relative to the other one.
============  ============================================================================================

A scenario's force model is not a setting: environments, the league and the episode loop take it
from :func:`scenario_dynamics` (``dynamics=`` chooses it explicitly: ``"two_body"`` or ``"j2"``).

Angles are radians (``incl_base``, ``RA_base``, ``w_base``); distances km; speeds km/s; times s.
"""

from __future__ import annotations

import math
from collections.abc import Mapping
from types import MappingProxyType

__all__ = ["DYNAMICS", "SCENARIOS", "SCENARIO_DYNAMICS", "scenario_dynamics", "scenario_settings"]

_Settings = Mapping[str, float | int]

SCENARIOS: Mapping[str, _Settings] = MappingProxyType(
    {
        "default": MappingProxyType({}),
        "balanced": MappingProxyType({"dv_init_red": 0.204}),
        "close": MappingProxyType({"dist_init_offset_min": 0.5, "dist_init_offset_max": 3.0, "sma_perturb_max": 1.0}),
        "inclined": MappingProxyType({"incl_base": math.radians(51.6), "RA_base": math.radians(40.0)}),
        "eccentric": MappingProxyType({"ecc_base": 0.2, "w_base": math.radians(90.0)}),
        "leo": MappingProxyType({"sma_base": 6778.0, "sma_perturb_max": 2.0, "terminal_time": 2400.0}),
        "long_range": MappingProxyType(
            {
                "dist_init_offset_min": 50.0,
                "dist_init_offset_max": 100.0,
                "sma_perturb_max": 20.0,
                "terminal_time": 10800.0,
            }
        ),
        "j2_geo": MappingProxyType({}),
        "j2_leo": MappingProxyType({"sma_base": 6778.0, "sma_perturb_max": 2.0, "terminal_time": 2400.0}),
    }
)

#: The coast's force models: Kepler's two-body motion, or point mass plus the Earth's J2 term.
DYNAMICS = ("two_body", "j2")
#: The scenarios that coast under another force model than two-body motion.
SCENARIO_DYNAMICS: Mapping[str, str] = MappingProxyType({"j2_geo": "j2", "j2_leo": "j2"})


def scenario_dynamics(scenario: str | None, dynamics: str | None = None) -> str:
    """The force model of a game: ``dynamics`` when given, else the scenario's (``"two_body"`` unless
    :data:`SCENARIO_DYNAMICS` names another). ``ValueError`` for an unknown model."""
    chosen = dynamics if dynamics is not None else SCENARIO_DYNAMICS.get(scenario or "default", "two_body")
    if chosen not in DYNAMICS:
        raise ValueError(f"dynamics must be one of {', '.join(repr(d) for d in DYNAMICS)}, got {chosen!r}")
    return chosen


def scenario_settings(
    scenario: str | None, settings: Mapping[str, float | int | str | bool] | None = None
) -> dict[str, float | int | str | bool]:
    """The settings of ``scenario`` (None: ``"default"``) with ``settings`` written over them.

    Raises ``ValueError`` for an unknown name, listing the known ones.
    """
    name = "default" if scenario is None else scenario
    if name not in SCENARIOS:
        raise ValueError(f"unknown scenario {name!r}; choose one of {', '.join(SCENARIOS)}")
    merged: dict[str, float | int | str | bool] = dict(SCENARIOS[name])
    if settings:
        merged.update(settings)
    return merged
