"""Scripted policies: relative-state geometry, CW targeting, the hill pursuer and the evaders."""

from __future__ import annotations

import numpy as np
import pytest

from ryn.policies import (
    HillPursuer,
    PassivePolicy,
    RandomPolicy,
    cw_transfer_velocity,
    make_policy,
    relative_state_lvlh,
)
from ryn.rollout import rollout

MU = 398600.4418
GEO_A = 42164.0
N_GEO = np.sqrt(MU / GEO_A**3)


def circular_state(a: float, nu: float, incl: float = 0.0) -> tuple[np.ndarray, np.ndarray]:
    """Position and velocity on a circular orbit of radius ``a`` at argument ``nu``."""
    speed = np.sqrt(MU / a)
    r = a * np.array([np.cos(nu), np.sin(nu) * np.cos(incl), np.sin(nu) * np.sin(incl)])
    v = speed * np.array([-np.sin(nu), np.cos(nu) * np.cos(incl), np.cos(nu) * np.sin(incl)])
    return r, v


def cw_propagate(rho: np.ndarray, rho_dot: np.ndarray, n: float, t: float, steps: int = 2000) -> np.ndarray:
    """Integrate the Hill equations with RK4 (independent of the closed-form transition matrix)."""

    def deriv(y: np.ndarray) -> np.ndarray:
        x, _, z, vx, vy, vz = y
        return np.array([vx, vy, vz, 3 * n * n * x + 2 * n * vy, -2 * n * vx, -n * n * z])

    y = np.concatenate([rho, rho_dot])
    h = t / steps
    for _ in range(steps):
        k1 = deriv(y)
        k2 = deriv(y + 0.5 * h * k1)
        k3 = deriv(y + 0.5 * h * k2)
        k4 = deriv(y + h * k3)
        y = y + h / 6 * (k1 + 2 * k2 + 2 * k3 + k4)
    return y[:3]


class TestRelativeState:
    def test_known_geometry(self) -> None:
        # Chief on the x axis moving along y: LVLH axes are the J2000 axes; a deputy 10 km ahead with
        # the same inertial velocity is seen drifting outward at 10 km times the frame rate.
        r_c, v_c = np.array([GEO_A, 0.0, 0.0]), np.array([0.0, 3.07, 0.0])
        rho, rho_dot = relative_state_lvlh(r_c, v_c, r_c + [0.0, 10.0, 0.0], v_c)
        np.testing.assert_allclose(rho, [0.0, 10.0, 0.0], atol=1e-12)
        np.testing.assert_allclose(rho_dot, [10.0 * 3.07 / GEO_A, 0.0, 0.0], rtol=1e-12, atol=1e-15)

    def test_co_orbiting_deputy_is_at_rest_and_batches_match_rows(self) -> None:
        # Two points of the same inclined circular orbit keep their LVLH offset: zero relative velocity.
        chief = [circular_state(GEO_A, nu, incl=0.3) for nu in (0.2, 2.0, 4.5)]
        deputy = [circular_state(GEO_A, nu + 15.0 / GEO_A, incl=0.3) for nu in (0.2, 2.0, 4.5)]
        r_c, v_c = (np.array([s[i] for s in chief]) for i in (0, 1))
        r_d, v_d = (np.array([s[i] for s in deputy]) for i in (0, 1))
        rho, rho_dot = relative_state_lvlh(r_c, v_c, r_d, v_d)
        assert rho.shape == rho_dot.shape == (3, 3)
        np.testing.assert_allclose(np.linalg.norm(rho, axis=1), np.linalg.norm(r_d - r_c, axis=1), rtol=1e-12)
        assert np.all(rho[:, 1] > 14.99) and np.all(np.abs(rho[:, 2]) < 1e-9)
        np.testing.assert_allclose(rho_dot, 0.0, atol=1e-9)
        for k in range(3):
            single = relative_state_lvlh(r_c[k], v_c[k], r_d[k], v_d[k])
            np.testing.assert_allclose(single[0], rho[k], rtol=1e-14)


@pytest.mark.parametrize(
    ("rho", "tof"),
    [
        pytest.param([0.0, 20.0, 0.0], 800.0, id="along-track"),
        pytest.param([-15.0, 0.0, 0.0], 300.0, id="radial"),
        pytest.param([4.0, -22.0, 6.0], 1500.0, id="mixed-with-normal"),
    ],
)
def test_cw_transfer_velocity_reaches_the_origin(rho: list[float], tof: float) -> None:
    start = np.array(rho)
    v = cw_transfer_velocity(start, N_GEO, tof)
    end = cw_propagate(start, v, N_GEO, tof)
    assert np.linalg.norm(end) < 1e-6 * np.linalg.norm(start)


class TestHillPursuer:
    def test_request_is_clipped_and_points_at_blue(self) -> None:
        r_b, v_b = circular_state(GEO_A, 1.0)
        r_r, v_r = circular_state(GEO_A, 1.0 + 25.0 / GEO_A)  # red 25 km ahead of blue
        dv = HillPursuer(dv_cap=0.01, gain=1.0).delta_v(r_r, v_r, r_b, v_b, time_left=3600.0)
        assert np.linalg.norm(dv) == pytest.approx(0.01)
        assert dv[1] < 0 and abs(dv[2]) < 1e-12  # back along the track, no out-of-plane burn

    def test_on_course_red_does_not_burn(self) -> None:
        # Give red exactly the relative velocity that its own plan asks for: nothing left to correct
        # (full gain, no dead-band, so any residual would show).
        pursuer = HillPursuer(gain=1.0, deadband=0.0)
        r_b, v_b = circular_state(GEO_A, 0.5)
        r_r, v_r = circular_state(GEO_A - 8.0, 0.5 - 12.0 / GEO_A)
        rho, rho_dot = relative_state_lvlh(r_r, v_r, r_b, v_b)
        n = np.linalg.norm(np.cross(r_r, v_r)) / (r_r @ r_r)
        tof = np.linalg.norm(rho) / pursuer.closing_speed
        burn = rho_dot - cw_transfer_velocity(rho, n, tof)  # red LVLH components, as the simulator applies them
        dcm_t = np.column_stack([r_r / np.linalg.norm(r_r), np.cross(np.cross(r_r, v_r), r_r), np.cross(r_r, v_r)])
        dcm_t /= np.linalg.norm(dcm_t, axis=0)
        obs = np.zeros((2, 12))
        obs[0, :6] = np.concatenate([r_b, v_b])
        obs[1, :6] = np.concatenate([r_r, v_r + dcm_t @ burn])
        assert np.linalg.norm(burn) > 0.005
        # Only the slight turn of red's own frame by that burn is left.
        assert np.linalg.norm(pursuer(obs, 3600.0)) < 1e-4 * np.linalg.norm(burn)


def test_random_policy_is_seeded_and_within_the_box() -> None:
    policy = RandomPolicy(dv_cap=0.01)
    obs = np.zeros((2, 12))
    policy.reset(7)
    first = np.array([policy(obs, 1.0) for _ in range(500)])
    policy.reset(7)
    again = np.array([policy(obs, 1.0) for _ in range(500)])
    policy.reset(8)
    other = np.array([policy(obs, 1.0) for _ in range(500)])
    np.testing.assert_array_equal(first, again)
    assert not np.array_equal(first, other)
    assert np.abs(first).max() <= 0.01 and np.abs(first).max() > 0.0099
    assert np.all(np.abs(first.mean(axis=0)) < 0.001)


def test_make_policy() -> None:
    assert isinstance(make_policy("hill", 0.01), HillPursuer)
    assert isinstance(make_policy("passive", 0.01), PassivePolicy)
    assert make_policy("random", 0.02).dv_cap == 0.02
    with pytest.raises(ValueError, match="unknown policy"):
        make_policy("greedy", 0.01)


@pytest.mark.parametrize("evader", ["passive", "random"])
def test_hill_pursuer_captures_default_episodes(evader: str) -> None:
    summary = rollout(100, pursuer="hill", evader=evader, seed=1000)
    assert summary.capture_rate >= 0.95, summary.to_dict()["per_episode"]
    for ep in summary.results:
        assert ep.red_dv_used_kms <= summary.red_budget_kms
        if ep.captured:
            assert 0 < ep.time_to_capture_s <= 3600.0
            assert ep.final_distance_km < summary.capture_distance_km


# ---------------------------------------------------------------------------------------------
# The core's zem pursuer and sidestep evader, through _ryn_py.scripted_actions.


def _pair_states(rng: np.random.Generator, n: int, red_budget: float, blue_budget: float) -> np.ndarray:
    """(n, 2, 8) rows blue, red: blue on GEO at a random phase, red 6-30 km away, drifting."""
    states = np.zeros((n, 2, 8))
    for k in range(n):
        r_b, v_b = circular_state(GEO_A, rng.uniform(0, 2 * np.pi))
        offset = rng.normal(size=3)
        states[k, 0, :3], states[k, 0, 3:6] = r_b, v_b
        states[k, 1, :3] = r_b + offset / np.linalg.norm(offset) * rng.uniform(6.0, 30.0)
        states[k, 1, 3:6] = v_b + rng.uniform(-0.004, 0.004, 3)
    states[:, 0, 6], states[:, 1, 6] = blue_budget, red_budget
    states[:, :, 7] = 1.0
    return states


def _lvlh_to_j2000(r: np.ndarray, v: np.ndarray, w: np.ndarray) -> np.ndarray:
    """Rows w (N, 3) in the LVLH axes of (r, v) (N, 3) as J2000 vectors."""
    x = r / np.linalg.norm(r, axis=1, keepdims=True)
    h = np.cross(r, v)
    z = h / np.linalg.norm(h, axis=1, keepdims=True)
    y = np.cross(z, x)
    return w[:, :1] * x + w[:, 1:2] * y + w[:, 2:] * z


def test_sidestep_burns_at_the_cap_across_the_line_of_sight_against_reds_sideways_motion() -> None:
    import _ryn_py

    states = _pair_states(np.random.default_rng(5), 300, 0.204, 0.2)
    dv = _ryn_py.scripted_actions("sidestep", "evader", states, np.full(300, 3600.0))
    cap = float(np.float32(0.01))
    np.testing.assert_allclose(np.linalg.norm(dv, axis=1), cap, rtol=1e-12)
    # In J2000: perpendicular to the line of sight, and against red's cross-line-of-sight velocity
    # relative to blue's LVLH frame (numpy's relative state, independent of the core's).
    r_b, v_b, r_r, v_r = states[:, 0, :3], states[:, 0, 3:6], states[:, 1, :3], states[:, 1, 3:6]
    burn = _lvlh_to_j2000(r_b, v_b, dv)
    line = (r_r - r_b) / np.linalg.norm(r_r - r_b, axis=1, keepdims=True)
    assert np.abs(np.sum(burn * line, axis=1)).max() < 1e-12 * cap
    rho, rho_dot = relative_state_lvlh(r_b, v_b, r_r, v_r)
    u = rho / np.linalg.norm(rho, axis=1, keepdims=True)
    side = rho_dot - u * np.sum(u * rho_dot, axis=1, keepdims=True)
    expected = -side / np.linalg.norm(side, axis=1, keepdims=True) * cap
    np.testing.assert_allclose(dv, expected, atol=1e-12 * cap)


@pytest.mark.parametrize(
    ("red_budget", "blue_budget", "hold", "bound"),
    [
        pytest.param(0.204, 0.2, 1.0, 0.004, id="holds-blues-budget"),
        pytest.param(0.2, 0.2, 1.0, 0.0, id="equal-budgets-match-only"),
        pytest.param(0.204, 0.2, 0.0, 0.01, id="hold-knob-off"),
        pytest.param(0.204, 0.0, 1.0, 0.01, id="blue-dry"),
    ],
)
def test_zem_spends_no_more_than_its_margin_over_what_blue_can_still_do(
    red_budget: float, blue_budget: float, hold: float, bound: float
) -> None:
    import _ryn_py

    # Red 20-30 km from a co-moving blue with an hour left: no plan that holds back blue's whole
    # budget closes that far, so red's request is at most its margin over blue.
    n = 100
    rng = np.random.default_rng(9)
    states = np.zeros((n, 2, 8))
    for k in range(n):
        nu = rng.uniform(0, 2 * np.pi)
        states[k, 0, :3], states[k, 0, 3:6] = circular_state(GEO_A, nu)
        states[k, 1, :3], states[k, 1, 3:6] = circular_state(GEO_A, nu + rng.choice([-1, 1]) * rng.uniform(20, 30) / GEO_A)
    states[:, 0, 6], states[:, 1, 6], states[:, :, 7] = blue_budget, red_budget, 1.0
    dv = _ryn_py.scripted_actions("zem", "pursuer", states, np.full(n, 3600.0), params={"zem_hold": hold})
    norms = np.linalg.norm(dv, axis=1)
    cap = float(np.float32(0.01))
    assert norms.max() <= min(bound, cap) + 1e-12
    if bound > 0:
        # It does fire, towards blue (along-track, the sign of blue's offset).
        assert norms.min() > 0.9 * min(bound, cap) - 1e-6
        rho, _ = relative_state_lvlh(states[:, 1, :3], states[:, 1, 3:6], states[:, 0, :3], states[:, 0, 3:6])
        assert np.all(np.sign(dv[:, 1]) == np.sign(rho[:, 1]))


@pytest.mark.parametrize(
    ("name", "side"),
    [pytest.param("zem", "pursuer", id="zem"), pytest.param("sidestep", "evader", id="sidestep")],
)
def test_new_policies_are_registered_and_stay_within_the_cap(name: str, side: str) -> None:
    import _ryn_py

    assert name in _ryn_py.policy_names(side)
    other = "evader" if side == "pursuer" else "pursuer"
    assert name not in _ryn_py.policy_names(other)
    states = _pair_states(np.random.default_rng(13), 200, 0.204, 0.2)
    rng = np.random.default_rng(14)
    states[:, :, 6] = rng.uniform(0.0, 0.25, (200, 2))
    dv = _ryn_py.scripted_actions(name, side, states, rng.uniform(0.0, 3600.0, 200))
    assert np.all(np.isfinite(dv))
    assert np.linalg.norm(dv, axis=1).max() <= float(np.float32(0.01)) * (1 + 1e-12)
    assert np.linalg.norm(dv, axis=1).max() > 0.009


def test_zem_knobs_are_known_to_scripted_actions() -> None:
    import _ryn_py

    states = _pair_states(np.random.default_rng(21), 20, 0.204, 0.2)
    left = np.full(20, 3600.0)
    base = _ryn_py.scripted_actions("zem", "pursuer", states, left)
    same = _ryn_py.scripted_actions(
        "zem", "pursuer", states, left, params={"zem_reserve": 1e-6, "zem_aim_fraction": 0.6, "zem_hold": 1.0}
    )
    np.testing.assert_array_equal(base, same)
    # A large reserve leaves red nothing to spend; a different aim moves the plan.
    dry = _ryn_py.scripted_actions("zem", "pursuer", states, left, params={"zem_reserve": 0.204})
    assert not np.any(dry)
    aimed = _ryn_py.scripted_actions("zem", "pursuer", states, left, params={"zem_aim_fraction": np.linspace(0, 0.9, 20)})
    assert not np.array_equal(aimed, base)
