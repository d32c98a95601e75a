"""The relative observation stays finite and inside its Box for every state the core accepts."""

from __future__ import annotations

import warnings

import numpy as np
import pytest

from _ryn_py import SatState
from ryn.envs import PursuerEnv
from ryn.observation import CLIP, relative, relative_space
from ryn.vector import PursuerVectorEnv

R_GEO = 42164.0  # km
V_GEO = float(np.sqrt(398600.4418 / R_GEO))  # km/s, circular
NEAR = ([R_GEO, 0.0, 0.0], [0.0, V_GEO, 0.0])
BESIDE = ([R_GEO, 8.0, 0.0], [0.0, V_GEO, 0.0])

# Columns: id, blue's (r km, v km/s), red's (r km, v km/s). Each state is accepted by the core and
# leaves the LVLH frame of one agent undefined (no angular momentum) or overflows its arithmetic.
DEGENERATE = [
    pytest.param(([R_GEO, 0.0, 0.0], [0.0, 0.0, 0.0]), BESIDE, id="blue-at-rest"),
    pytest.param(NEAR, ([R_GEO, 8.0, 0.0], [0.0, 0.0, 0.0]), id="red-at-rest"),
    pytest.param(([R_GEO, 0.0, 0.0], [0.0, 0.0, 0.0]), ([R_GEO, 8.0, 0.0], [0.0, 0.0, 0.0]), id="both-at-rest"),
    pytest.param(([R_GEO, 0.0, 0.0], [2.5, 0.0, 0.0]), BESIDE, id="blue-radial-velocity"),
    pytest.param(NEAR, ([R_GEO, 8.0, 0.0], [0.0, 1.5, 0.0]), id="red-radial-velocity"),
    pytest.param(([1e154, 0.0, 0.0], [0.0, V_GEO, 0.0]), BESIDE, id="blue-r-1e154"),
    pytest.param(NEAR, ([7e153, 7e153, 0.0], [0.0, V_GEO, 0.0]), id="red-r-1e154-diagonal"),
    pytest.param(([R_GEO, 0.0, 0.0], [0.0, 1e150, 0.0]), BESIDE, id="blue-v-1e150"),
    pytest.param(NEAR, ([R_GEO, 8.0, 0.0], [6e149, 6e149, 6e149]), id="red-v-1e150-diagonal"),
    pytest.param(([1e154, 0.0, 0.0], [1e150, 0.0, 0.0]), BESIDE, id="blue-huge-radial"),
]


def _inject(iface: object, blue: tuple, red: tuple, dv: float = 0.1) -> None:
    states = {}
    for name, (r, v) in (("blue_sat", blue), ("red_sat", red)):
        s = SatState()
        s.r_j2000, s.v_j2000, s.dv_remain, s.is_alive = np.array(r), np.array(v), dv, True
        states[name] = s
    iface.reset_with_states(states)  # type: ignore[attr-defined]


def _assert_in_space(obs: np.ndarray) -> None:
    space = relative_space()
    assert obs.dtype == np.float32 and np.isfinite(obs).all(), obs
    for row in obs.reshape(-1, obs.shape[-1]):
        assert space.contains(row), row


@pytest.mark.parametrize(("blue", "red"), DEGENERATE)
def test_degenerate_states_give_finite_bounded_observations(blue: tuple, red: tuple) -> None:
    env = PursuerEnv(observation="relative")
    env.reset(seed=0)
    _inject(env.interface, blue, red)
    raw = env.interface.get_observations()
    assert np.isfinite(raw).all()  # the core's own observation of these states
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no RuntimeWarning for the inf/NaN the rule settles
        obs = relative(raw, np.array([0.1, 0.1]), 0.0, 3600.0, np.array([0.2, 0.2]))
    _assert_in_space(obs)
    # The same through the vector environment: inject, then step (the propagation may refuse a state).
    vec = PursuerVectorEnv(2, observation="relative", num_threads=1)
    vec.reset(seed=0)
    row = np.array([[*blue[0], *blue[1], 0.1, 1.0], [*red[0], *red[1], 0.1, 1.0]])
    vec.batch.set_states(np.stack([row, row]))
    try:
        stepped, *_ = vec.step(np.zeros((2, 3), dtype=np.float32))
    except RuntimeError:
        return
    _assert_in_space(stepped)


def test_nan_becomes_zero_and_inf_is_clipped() -> None:
    raw = np.zeros((4, 2, 12))
    raw[..., 0] = R_GEO
    raw[..., 4] = V_GEO
    raw[:, 1, 1] = 8.0  # red 8 km ahead of blue
    dv = np.full((4, 2), 0.1)
    time_s = np.zeros(4)
    raw[0, 0, 9] = np.nan  # Sun angle
    dv[0, 0] = np.nan
    raw[1, 0, 9] = np.inf
    dv[1, 0] = np.inf
    raw[2, 0, 9] = -np.inf
    dv[2, 0] = -np.inf
    time_s[3] = np.nan
    obs = relative(raw, dv, time_s, 3600.0, np.array([0.2, 0.2]))
    _assert_in_space(obs)
    np.testing.assert_array_equal(obs[0, 0, [6, 8]], [0.0, 0.0])  # NaN -> 0
    np.testing.assert_array_equal(obs[1, 0, [6, 8]], [1.0, 1.0])  # +inf -> top of [0, 1]
    np.testing.assert_array_equal(obs[2, 0, [6, 8]], [0.0, 0.0])  # -inf -> bottom of [0, 1]
    np.testing.assert_array_equal(obs[3, :, 7], [0.0, 0.0])  # NaN time -> 0
    # Red seen from blue: 8 km along-track, scaled by 10 km.
    assert obs[0, 0, 1] == pytest.approx(0.8)
    # A huge separation clips to the bound; a NaN one makes every relative component 0.
    far = raw[:1].copy()
    far[0, 1, 1] = 1e300
    assert relative(far, dv[:1], 0.0, 3600.0, np.array([0.2, 0.2]))[0, 0, 1] == CLIP
    far[0, 1, 1] = np.nan
    np.testing.assert_array_equal(relative(far, dv[:1], 0.0, 3600.0, np.array([0.2, 0.2]))[0, 0, 0:6], 0.0)
