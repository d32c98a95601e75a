"""Line-of-sight axes and a reserve as parts of a policy (ryn.wrappers), in checkpoints (ryn.checkpoint)
and on a learner's vector environment (ryn.exploit.LearnerActions). No PyTorch."""

from __future__ import annotations

from pathlib import Path
from typing import Any

import numpy as np
import pytest

from ryn.checkpoint import action_meta, load_policy, save_policy
from ryn.frames import lvlh_dcm
from ryn.policy import View
from ryn.scenarios import scenario_settings
from ryn.wrappers import (
    DeadZonePolicy,
    LineOfSightPolicy,
    NetworkPolicy,
    ReservePolicy,
    UnitPolicy,
    apply_reserve,
    line_of_sight_axes,
    line_of_sight_observation,
)

DATA = Path(__file__).parent / "data"
CAP = 0.01
MU = 398600.4418
GEO = 42164.0


class Constant(UnitPolicy):
    """The same unit action in every game."""

    def __init__(self, unit: Any, side: str = "red", cap: float = CAP) -> None:
        self.unit = np.asarray(unit, dtype=np.float64)
        self.side, self.cap = side, cap

    def units(self, view: View) -> np.ndarray:
        return np.tile(self.unit, (view.num_games, 1))


def circular(radius: float = GEO, inclination: float = 0.0, phase: float = 0.0) -> tuple[np.ndarray, np.ndarray]:
    """Position (km) and velocity (km/s) on a circular orbit."""
    speed = np.sqrt(MU / radius)
    r = radius * np.array([np.cos(phase), np.sin(phase), 0.0])
    v = speed * np.array([-np.sin(phase), np.cos(phase), 0.0])
    tilt = np.array([[1, 0, 0], [0, np.cos(inclination), -np.sin(inclination)],
                     [0, np.sin(inclination), np.cos(inclination)]])
    return tilt @ r, tilt @ v


def game_states(own: tuple[np.ndarray, np.ndarray], offset_lvlh: Any, side: str = "red",
                left: float = 0.2) -> np.ndarray:
    """States (1, 2, 8) with ``side``'s satellite at ``own`` and the other ``offset_lvlh`` km from it
    (in ``side``'s LVLH axes), on the same velocity."""
    r, v = own
    other = r + lvlh_dcm(r, v).T @ np.asarray(offset_lvlh, dtype=np.float64)
    states = np.zeros((1, 2, 8))
    me, it = (1, 0) if side == "red" else (0, 1)
    states[0, me] = [*r, *v, left, 1.0]
    states[0, it] = [*other, *v, 0.2, 1.0]
    return states


def j2000_request(policy: UnitPolicy, states: np.ndarray) -> np.ndarray:
    """The policy's request (km/s) turned from its agent's LVLH axes into J2000."""
    view = View.of_arrays(states, np.full(len(states), 3600.0))
    row = 1 if policy.side == "red" else 0
    return np.einsum("nji,nj->ni", lvlh_dcm(states[:, row, 0:3], states[:, row, 3:6]), policy(view))


GEOMETRIES = {
    "ahead-along-track": (circular(), [0.0, 12.0, 0.0], "red"),
    "above-radial": (circular(), [7.0, 0.0, 0.0], "red"),
    "behind-below-and-across": (circular(), [-5.0, -9.0, 3.0], "red"),
    "straight-across-the-orbit-plane": (circular(), [0.0, 0.0, 20.0], "red"),
    "inclined-orbit-mixed": (circular(inclination=0.9, phase=2.0), [3.0, -4.0, 12.0], "red"),
    "blue-towards-red": (circular(phase=-1.0), [2.0, 15.0, -1.0], "blue"),
}


@pytest.mark.parametrize("own, offset, side", GEOMETRIES.values(), ids=GEOMETRIES.keys())
def test_the_unit_x_action_burns_at_the_cap_straight_at_the_other_satellite(own: Any, offset: Any, side: str) -> None:
    states = game_states(own, offset, side)
    me, it = (1, 0) if side == "red" else (0, 1)
    toward = states[0, it, 0:3] - states[0, me, 0:3]
    burn = j2000_request(LineOfSightPolicy(Constant([1.0, 0.0, 0.0], side)), states)[0]
    np.testing.assert_allclose(burn, CAP * toward / np.linalg.norm(toward), rtol=0, atol=1e-12)
    # A request beyond the unit ball fires what the core would fire of it: the cap, same direction.
    far = j2000_request(LineOfSightPolicy(Constant([3.0, 0.0, 0.0], side)), states)[0]
    np.testing.assert_allclose(far, burn, rtol=0, atol=1e-12)


@pytest.mark.parametrize("own, offset, side", GEOMETRIES.values(), ids=GEOMETRIES.keys())
def test_the_axes_are_right_handed_with_z_the_orbit_normal_across_the_line_of_sight(own: Any, offset: Any,
                                                                                     side: str) -> None:
    states = game_states(own, offset, side)
    axes = line_of_sight_axes(states, side)[0]
    np.testing.assert_allclose(axes.T @ axes, np.eye(3), atol=1e-12)
    assert np.linalg.det(axes) == pytest.approx(1.0)
    x, z = axes[:, 0], axes[:, 2]
    normal = np.array([0.0, 0.0, 1.0])  # the orbit normal in LVLH
    if abs(x @ normal) > 1 - 1e-9:  # along the normal: the radial fixes the roll instead
        assert z[0] > 0.99
    else:
        across = normal - (x @ normal) * x
        np.testing.assert_allclose(z, across / np.linalg.norm(across), atol=1e-12)


def test_one_place_for_both_satellites_leaves_the_action_in_lvlh() -> None:
    states = game_states(circular(), [0.0, 0.0, 0.0])
    np.testing.assert_array_equal(line_of_sight_axes(states, "red")[0], np.eye(3))


def test_the_core_fires_the_burn_along_the_line_of_sight() -> None:
    """One step of the core from the same start, with and without the (1, 0, 0) burn: the burn's
    displacement over the step points at blue (the LVLH convention is the core's)."""
    from ryn.exploit import LearnerActions
    from ryn.vector import PursuerVectorEnv

    def first_step(actions: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        env = LearnerActions(PursuerVectorEnv(6, evader="passive", num_threads=1), side="red", frame="line_of_sight")
        env.reset(seed=11)
        before = env.batch.get_states()
        env.step(actions)
        return before, env.batch.get_states()

    before, burnt = first_step(np.tile([1.0, 0.0, 0.0], (6, 1)))
    _, coasted = first_step(np.zeros((6, 3)))
    moved = burnt[:, 1, 0:3] - coasted[:, 1, 0:3]
    toward = before[:, 0, 0:3] - before[:, 1, 0:3]
    cosine = np.einsum("ni,ni->n", moved, toward) / np.linalg.norm(moved, axis=1) / np.linalg.norm(toward, axis=1)
    assert np.all(cosine > 1 - 1e-8)
    np.testing.assert_allclose(np.linalg.norm(moved, axis=1), CAP * 10.0, rtol=1e-4)


@pytest.mark.parametrize(
    "unit, left, reserve, fired",
    [([1.0, 0.0, 0.0], 0.2, 1e-6, CAP), ([0.0, 0.6, 0.8], 0.0045, 0.001, 0.0035),
     ([2.0, 0.0, 0.0], 0.004, 1e-6, 0.004 - 1e-6), ([0.5, 0.0, 0.0], 0.0008, 0.001, 0.0),
     ([0.3, 0.4, 0.0], 0.05, 0.0, 0.005)],
    ids=["far-above", "cut-to-keep-it", "beyond-the-cap-and-cut", "nothing-above-it", "no-reserve"],
)
def test_a_reserve_shortens_burns_to_keep_it(unit: list[float], left: float, reserve: float, fired: float) -> None:
    out = apply_reserve(np.array([unit]), np.array([left]), CAP, CAP, reserve)[0]
    assert min(np.linalg.norm(out), 1.0) * CAP == pytest.approx(fired, abs=1e-15)
    if fired > 0:  # the direction stays
        np.testing.assert_allclose(out / np.linalg.norm(out), np.array(unit) / np.linalg.norm(unit))


def test_a_pursuer_keeping_a_reserve_never_runs_dry() -> None:
    from ryn.league import play_pair

    game = scenario_settings("balanced", None)
    spender = LineOfSightPolicy(Constant([1.0, 0.0, 0.0]))
    dry = play_pair(spender, "flee", 40, 0, game, threads=1)
    kept = play_pair(ReservePolicy(spender, 1e-6), "flee", 40, 0, game, threads=1)
    assert dry.fuel_outs == 40 and kept.fuel_outs == 0 and kept.captures > 0


@pytest.mark.parametrize("kind", ["relative", "scaled", "tracking"])
def test_observations_in_line_of_sight_axes_are_the_cores_turned(kind: str) -> None:
    from ryn.vector import PursuerVectorEnv

    env = PursuerVectorEnv(8, evader="flee", observation=kind, num_threads=1, settings={"dist_init_offset_max": 5.0})
    env.reset(seed=4)
    for _ in range(4):
        obs, *_ = env.step(np.tile([0.3, -0.8, 0.5], (8, 1)))
    states = env.batch.get_states()
    turned = line_of_sight_observation(obs, kind, states, "red")
    axes = line_of_sight_axes(states, "red")
    vectors = [0, 3] + ([13, 16] if kind == "tracking" else [])
    for first in vectors:
        back = np.einsum("nij,nj->ni", axes, turned[:, first:first + 3].astype(np.float64))
        np.testing.assert_allclose(back, obs[:, first:first + 3], atol=2e-5)
    np.testing.assert_allclose(turned[:, 0], np.linalg.norm(obs[:, 0:3], axis=1), rtol=1e-5)
    np.testing.assert_allclose(turned[:, 1:3], 0.0, atol=1e-6)
    others = [i for i in range(obs.shape[1]) if not any(f <= i < f + 3 for f in vectors)]
    np.testing.assert_array_equal(turned[:, others], obs[:, others])
    with pytest.raises(ValueError, match="raw"):
        line_of_sight_observation(np.zeros((8, 12)), "raw", states, "red")


def los_meta(**action: Any) -> dict[str, Any]:
    return {"side": "red", "observation": "tracking", "observation_frame": "line_of_sight",
            "action": action_meta(0.5, frame="line_of_sight", reserve=1e-6, **action),
            "settings": {"dv_max_per_step_red": CAP, "dv_init_red": 0.204}, "scenario": "balanced"}


def tiny_layers(sizes: list[int], seed: int = 0) -> list[tuple[np.ndarray, np.ndarray]]:
    rng = np.random.default_rng(seed)
    return [(rng.normal(0, 0.7, (a, b)).astype(np.float32), rng.normal(0, 0.8, b).astype(np.float32))
            for a, b in zip(sizes[:-1], sizes[1:])]


def played_view(kind: str, games: int = 16) -> View:
    """A view of games in progress against flee (red burning a little), as a policy sees them."""
    from ryn.vector import PursuerVectorEnv

    env = PursuerVectorEnv(games, evader="flee", observation=kind, num_threads=1)
    env.reset(seed=21)
    for _ in range(3):
        env.step(np.tile([0.2, 0.9, -0.3], (games, 1)))
    batch = env.batch
    return View(states=batch.get_states(), time_left=3600.0 - batch.get_times(), applied=batch.get_applied(),
                started=np.zeros(games, bool), settings=batch.get_settings(),
                observe=lambda k: batch.observe(k)[0])


def test_a_line_of_sight_checkpoint_round_trips_and_plays_as_its_parts(tmp_path: Path) -> None:
    (w0, b0), (w1, b1) = tiny_layers([19, 8, 3])
    layers = [(w0, b0), (w1 * np.float32(0.25), b1 * np.float32(0.25))]  # outputs about the dead zone
    policy = load_policy(save_policy(tmp_path / "los.npz", layers, los_meta()))
    assert (policy.observation_frame, policy.frame, policy.reserve, policy.dead_zone) == \
        ("line_of_sight", "line_of_sight", 1e-6, 0.5)
    assert policy.meta["action"]["frame"] == "line_of_sight" and policy.meta["observation_frame"] == "line_of_sight"
    view = played_view("tracking")
    network = NetworkPolicy("red", "tracking", layers, "clip", CAP, frame="line_of_sight")
    by_hand = ReservePolicy(LineOfSightPolicy(DeadZonePolicy(network, 0.5)), 1e-6)
    np.testing.assert_allclose(policy(view), by_hand(view), rtol=1e-6, atol=1e-12)
    fires = np.abs(policy(view)).max(axis=1) > 0
    assert 0 < fires.sum() < view.num_games  # the dead zone silences some games, not all
    obs = view.observations("tracking")[:, 1]
    np.testing.assert_allclose(policy.act(obs, states=view.states) * CAP, policy(view), rtol=1e-6, atol=1e-12)
    # The network reads line-of-sight observations: the same layers read in LVLH act otherwise.
    lvlh = NetworkPolicy("red", "tracking", layers, "clip", CAP)
    assert not np.allclose(network.units(view), lvlh.units(view))
    with pytest.raises(ValueError, match="states="):
        policy.act(obs)


def test_a_checkpoint_written_before_frames_existed_still_plays_in_lvlh() -> None:
    policy = load_policy(DATA / "red_dead.npz")
    assert "frame" not in policy.meta["action"] and "observation_frame" not in policy.meta
    assert (policy.observation_frame, policy.frame, policy.reserve) == ("lvlh", "lvlh", 0.0)
    view = played_view("relative")
    network = NetworkPolicy("red", "relative", policy.layers, "clip", policy.cap)
    np.testing.assert_array_equal(policy(view), DeadZonePolicy(network, 0.5)(view))
    obs = view.observations("relative")[:, 1]
    np.testing.assert_allclose(policy.act(obs) * policy.cap, policy(view), rtol=1e-6)


@pytest.mark.parametrize(
    "change, message",
    [({"action": {"squash": "clip", "frame": "polar"}}, "action.frame"),
     ({"observation_frame": "body"}, "observation_frame"),
     ({"action": {"squash": "clip", "reserve": -1e-3}}, "action.reserve"),
     ({"action": {"squash": "clip", "reserve": True}}, "action.reserve"),
     ({"action": {"squash": "clip", "frame": "line_of_sight", "base": "intercept"}}, "cannot go with a base"),
     ({"observation": "raw"}, "cannot be read in line_of_sight axes")],
    ids=["unknown-frame", "unknown-observation-frame", "negative-reserve", "bool-reserve", "frame-with-base",
         "raw-in-line-of-sight"],
)
def test_faulty_frames_and_reserves_are_refused(tmp_path: Path, change: dict[str, Any], message: str) -> None:
    meta = {**los_meta(), **change}
    size = 12 if meta["observation"] == "raw" else 19
    with pytest.raises(ValueError, match=message):
        save_policy(tmp_path / "bad.npz", tiny_layers([size, 4, 3]), meta)
