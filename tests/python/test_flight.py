"""ryn.flight: blue's burns as the core reports them, the blend red's intercept plans with, and the
flight model as a checkpoint, a league policy and a mixture's base play it."""

from __future__ import annotations

import math
from pathlib import Path

import numpy as np
import pytest
from _ryn_py import RYNBatch, scripted_actions

from ryn.checkpoint import load_policy, save_policy
from ryn.flight import FlightModel
from ryn.frames import lvlh_dcm
from ryn.league import play_pair
from ryn.policy import View
from ryn.scenarios import scenario_settings
from ryn.selfplay import MixtureVectorEnv, fit_flight_model, frozen_policy
from ryn.settings import settings_interface
from ryn.vector import PursuerVectorEnv

SEED = 1_000_000
CAP = 0.01
GAME = scenario_settings("balanced")
MU = 398600.4418  # km^3/s^2, the core's Earth


def _batch(n: int, evader: str = "external", pursuer: str = "external") -> RYNBatch:
    settings = settings_interface(GAME).get_settings()
    return RYNBatch(n, settings, autoreset="disabled", num_threads=1, evader=evader, pursuer=pursuer)


def _view(batch: RYNBatch, started: bool) -> View:
    return View(states=batch.get_states(), time_left=3600.0 - batch.get_times(), applied=batch.get_applied(),
                started=np.full(batch.num_envs, started), settings=batch.get_settings(),
                observe=lambda kind: batch.observe(kind)[0])


def _coast(r: np.ndarray, v: np.ndarray, dt: float, steps: int = 100) -> np.ndarray:
    """Velocity after ``dt`` s of two-body coasting (classical RK4, an independent reference)."""
    def acc(x: np.ndarray) -> np.ndarray:
        return -MU * x / np.linalg.norm(x, axis=1, keepdims=True) ** 3
    h = dt / steps
    for _ in range(steps):
        k1r, k1v = v, acc(r)
        k2r, k2v = v + h / 2 * k1v, acc(r + h / 2 * k1r)
        k3r, k3v = v + h / 2 * k2v, acc(r + h / 2 * k2r)
        k4r, k4v = v + h * k3v, acc(r + h * k3r)
        r, v = r + h / 6 * (k1r + 2 * k2r + 2 * k3r + k4r), v + h / 6 * (k1v + 2 * k2v + 2 * k3v + k4v)
    return v


# Columns: blue's request (km/s, its own LVLH axes at the step's start), each at the cap.
BURNS = [
    pytest.param([0.0, 0.0, 0.0], id="coast"),
    pytest.param([0.0, CAP, 0.0], id="prograde"),
    pytest.param([-0.006, 0.0, 0.008], id="inward-normal"),
    pytest.param([0.006, -0.0048, 0.0064], id="oblique"),
]


@pytest.mark.parametrize("request_lvlh", BURNS)
def test_the_reported_burn_turned_by_the_frame_before_it_is_the_velocity_change(request_lvlh: list[float]) -> None:
    """What the flight model reads (the applied burn, in blue's LVLH axes before the step, turned into
    J2000) is blue's velocity after the step minus its coast, to the one step's coasting."""
    batch = _batch(4)
    before = batch.get_states()
    actions = np.zeros((4, 2, 3))
    actions[:, 0] = np.asarray(request_lvlh) / CAP
    batch.step_unit(actions)
    after = batch.get_states()
    applied = batch.get_applied()[:, 0]
    # Each request is at the cap (held as a float32 value in this scenario): applied as asked.
    np.testing.assert_allclose(applied, np.tile(request_lvlh, (4, 1)), rtol=0, atol=1e-9)
    burn = np.einsum("nji,nj->ni", lvlh_dcm(before[:, 0, 0:3], before[:, 0, 3:6]), applied)
    seen = after[:, 0, 3:6] - _coast(before[:, 0, 0:3], before[:, 0, 3:6], 10.0)
    # One step of coasting turns the burn by (n dt)^2 ~ 5e-7 of itself.
    np.testing.assert_allclose(burn, seen, rtol=0, atol=1e-6 * CAP)


def _orbit_raise_views(steps: int, n: int = 3) -> list[View]:
    """Views of ``steps`` + 1 decisions of blue burning prograde at the cap, red coasting."""
    batch = _batch(n, evader="orbit_raise")
    out = []
    for k in range(steps + 1):
        out.append(_view(batch, started=k == 0))
        batch.step(np.zeros((n, 2, 3)))
    return out


# Columns: weights (bias, consistency, alignment), the blend m at the first, second and third decision.
BLENDS = [
    pytest.param([0.0, 0.0, 0.0], (0.0, 0.0, 0.0), id="zero-is-the-script"),
    pytest.param([0.4, 0.0, 0.0], (0.0, 0.4, 0.4), id="bias"),
    pytest.param([0.0, 0.7, 0.0], (0.0, 0.0, 0.7), id="consistency-needs-two-burns"),
    pytest.param([2.0, 0.0, 0.0], (0.0, 1.0, 1.0), id="clipped-at-one"),
    pytest.param([-0.5, 0.2, 0.0], (0.0, 0.0, 0.0), id="clipped-at-zero"),
]


@pytest.mark.parametrize("weights, blends", BLENDS)
def test_the_blend_reads_the_burns_seen_so_far(weights: list[float], blends: tuple[float, ...]) -> None:
    model = FlightModel(weights)
    for view, want in zip(_orbit_raise_views(2), blends):
        m, burn, los = model.blend(view)
        np.testing.assert_allclose(m, want, atol=1e-6)
    # Blue burns along its own along-track axis, nearly red's at these ranges.
    np.testing.assert_allclose(burn, np.tile([0.0, 1.0, 0.0], (3, 1)), atol=5e-3)
    np.testing.assert_allclose(np.linalg.norm(los, axis=1), 1.0)


def test_history_is_kept_per_game_until_it_starts_again() -> None:
    """A game marked as started has no burn to read; the others keep theirs. A repeated view gives
    the same answer; another number of games, or reset, starts every record afresh."""
    views = _orbit_raise_views(3)
    model = FlightModel([0.0, 1.0, 0.0])  # consistency: needs the last two burns
    model(views[0])
    model(views[1])
    restarted = View(**{**{k: getattr(views[2], k) for k in ("states", "time_left", "applied", "settings",
                                                              "observe")}, "started": np.array([False, True, False])})
    flight = model(restarted)
    np.testing.assert_array_equal(model(restarted), flight)  # asked again: the same answer
    assert np.linalg.norm(flight[[0, 2]], axis=1) == pytest.approx([1.0, 1.0])
    assert not flight[1].any()
    # Games 0 and 2 kept their history through it; game 1 has seen one burn since, not the two it needs.
    np.testing.assert_array_equal(model(views[3]).any(axis=1), [True, False, True])
    model.reset()
    assert not model(views[3]).any()  # reset forgets
    small = View(**{**{k: getattr(views[3], k)[:2] for k in ("states", "time_left", "applied", "started")},
                    "settings": views[3].settings, "observe": views[3].observe})
    assert not model(small).any()  # another number of games: no history
    with pytest.raises(ValueError, match="3 finite numbers"):
        FlightModel([1.0, 0.0])


def test_scripted_actions_takes_a_flight_per_view() -> None:
    batch = _batch(5)
    states, left = batch.get_states(), np.full(5, 3000.0)
    settings = settings_interface(GAME).get_settings()
    plain = scripted_actions("intercept", "pursuer", states, left, settings)
    np.testing.assert_array_equal(scripted_actions("intercept", "pursuer", states, left, settings,
                                                   flight=np.zeros((5, 3))), plain)
    across = np.tile([0.0, 0.0, 1.0], (5, 1))
    assert np.abs(scripted_actions("intercept", "pursuer", states, left, settings, flight=across) - plain).max() > 1e-4
    np.testing.assert_array_equal(scripted_actions("hill", "pursuer", states, left, settings, flight=across),
                                  scripted_actions("hill", "pursuer", states, left, settings))
    for bad, message in ((np.zeros((4, 3)), "flight must have shape"), (np.zeros((5, 2)), "flight must have shape"),
                         (np.full((5, 3), np.nan), "flight must be finite")):
        with pytest.raises(ValueError, match=message):
            scripted_actions("intercept", "pursuer", states, left, settings, flight=bad)


def _red(weights: list[float] | None, tmp_path: Path) -> object:
    rng = np.random.default_rng(0)
    layers = [(rng.normal(size=(13, 8)).astype(np.float32), np.zeros(8, np.float32)),
              (np.zeros((8, 3), np.float32), np.zeros(3, np.float32))]
    frozen = frozen_policy(layers, "red", CAP, base="intercept", base_scale=0.1, settings=GAME, base_flight=weights)
    return load_policy(save_policy(tmp_path / "red.npz", frozen.layers, frozen.meta))


def test_a_flight_model_checkpoint_plays_in_the_league_and_as_a_mixtures_base(tmp_path: Path) -> None:
    """Zero weights play the script's games; learned ones change them (here: more captures of a blue
    that keeps burning prograde), the same in the league as in an auto-resetting mixture."""
    n = 60
    script = play_pair("intercept", "orbit_raise", n, SEED, GAME, 1)
    zero = play_pair(_red([0.0, 0.0, 0.0], tmp_path), "orbit_raise", n, SEED, GAME, 1)
    assert (zero.captures, zero.time_outs) == (script.captures, script.time_outs)
    policy = _red([0.5, 0.0, 0.0], tmp_path)
    assert policy.base_flight == (0.5, 0.0, 0.0)
    learned = play_pair(policy, "orbit_raise", n, SEED, GAME, 1)
    assert learned.captures > script.captures

    mixture = MixtureVectorEnv("red", [PursuerVectorEnv(k, evader="orbit_raise", observation="scaled",
                                                        scenario="balanced", num_threads=1) for k in (25, 35)],
                               ["a", "b"], base="intercept", base_scale=0.1, base_flight=[0.5, 0.0, 0.0])
    mixture.reset(seed=SEED)
    ended = np.zeros(n, bool)
    captured = np.zeros(n, bool)
    for _ in range(400):  # past every first ending, through the autoresets that follow
        _, _, terminated, truncated, info = mixture.step(np.zeros((n, 3)))
        first = (terminated | truncated) & ~ended
        captured[first] = info["captured"][first]
        ended |= first
    assert ended.all() and int(captured.sum()) == learned.captures
    for build in (lambda: MixtureVectorEnv("red", mixture.envs, ["a", "b"], base="hill", base_flight=[0.5, 0.0, 0.0]),
                  lambda: frozen_policy(policy.layers, "red", CAP, base="hill", settings=GAME, base_flight=[0.5, 0, 0]),
                  lambda: frozen_policy(policy.layers, "blue", CAP, base="flee", settings=GAME, base_flight=[0.5, 0, 0])):
        with pytest.raises(ValueError, match="base_flight is for red's 'intercept' base"):
            build()


def test_the_evolution_strategy_climbs_a_smooth_score() -> None:
    """On a noiseless concave score the weights move to its peak; common seeds reach the score."""
    peak = np.array([0.3, -0.2, 0.5])
    seeds: list[int] = []

    def score(w: np.ndarray, seed: int) -> float:
        seeds.append(seed)
        return -float(np.sum((w - peak) ** 2))

    w, history = fit_flight_model(score, np.zeros(3), seconds=0.0, seed=7, pairs=4, sigma=0.1, learning_rate=0.05)
    assert len(history) == 1 and len(set(seeds)) == 1  # one iteration: every candidate on the same games
    w, history = fit_flight_model(score, w, seconds=math.inf, seed=8, pairs=4, sigma=0.1, learning_rate=0.02,
                                  iterations=60)
    assert len(history) == 60
    assert np.linalg.norm(w - peak) < 0.25 * np.linalg.norm(peak)
    # A flat score (every candidate ties) leaves the weights where they are.
    still, _ = fit_flight_model(lambda w, seed: 0.5, [0.2, 0.1, 0.0], seconds=math.inf, seed=3, iterations=5)
    np.testing.assert_allclose(still, [0.2, 0.1, 0.0])
