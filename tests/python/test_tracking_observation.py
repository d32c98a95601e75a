"""The "tracking" observation: "scaled" and both agents' last applied burns, computed by the core."""

from __future__ import annotations

import numpy as np
import pytest

from _ryn_py import RYNBatch, observation_bounds, observation_size
from ryn import PursuerEnv
from ryn.frames import lvlh_dcm
from ryn.settings import settings_interface
from ryn.vector import PursuerVectorEnv

CAP_SCALE = 0.01  # km/s per unit of the burn columns


def _batch(n: int, evader: str) -> RYNBatch:
    settings = settings_interface({"random_seed": 5}).get_settings()
    return RYNBatch(n, settings, autoreset="disabled", num_threads=1, evader=evader, observation="tracking")


@pytest.mark.parametrize("evader", ["flee", "orbit_raise", "random", "passive"])
def test_the_burn_columns_are_the_applied_burns(evader: str) -> None:
    """Columns 16-18: own burn as applied over the scale; 13-15: the other's, turned into this
    agent's axes through J2000 with the other's frame now (a rotation: its size is kept)."""
    batch = _batch(4, evader)
    obs, _ = batch.observe()
    assert not obs[:, :, 13:].any()  # a fresh episode has no burns
    scaled, _ = batch.observe("scaled")
    np.testing.assert_array_equal(obs[:, :, :13], scaled)
    red = np.tile([0.3, -0.5, 0.8], (4, 1))
    for _ in range(3):
        actions = np.zeros((4, 2, 3))
        actions[:, 1] = red
        obs, *_ = batch.step_unit(actions)
    applied = batch.get_applied()
    states = batch.get_states()
    np.testing.assert_allclose(obs[:, :, 16:], applied / CAP_SCALE, rtol=1e-6, atol=1e-6)
    for k in (0, 1):
        other = 1 - k
        j2000 = np.einsum("nji,nj->ni", lvlh_dcm(states[:, other, 0:3], states[:, other, 3:6]), applied[:, other])
        mine = np.einsum("nij,nj->ni", lvlh_dcm(states[:, k, 0:3], states[:, k, 3:6]), j2000)
        np.testing.assert_allclose(obs[:, k, 13:16], mine / CAP_SCALE, rtol=1e-5, atol=1e-5)
    low, high = observation_bounds("tracking")
    assert observation_size("tracking") == 19 == len(low)
    assert np.all((obs >= low) & (obs <= high))


def test_single_and_vector_environments_agree() -> None:
    vec = PursuerVectorEnv(3, evader="random", observation="tracking", num_threads=1)
    single = PursuerEnv(evader="random", observation="tracking")
    obs_v, _ = vec.reset(seed=20)
    obs_s, _ = single.reset(seed=21)
    rng = np.random.default_rng(0)
    for _ in range(30):
        np.testing.assert_array_equal(obs_v[1], obs_s)
        act = rng.uniform(-1, 1, size=(3, 3))
        obs_v, *_ = vec.step(act)
        obs_s, _, terminated, truncated, _ = single.step(act[1])
        if terminated or truncated:
            break
    assert single.observation_space.shape == (19,) and single.observation_space.contains(obs_s)
