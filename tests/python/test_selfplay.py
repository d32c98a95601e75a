"""ryn.selfplay without PyTorch: the mixture environment, opponent sampling, frozen policies, the CLI's refusal."""

from __future__ import annotations

import math
from collections.abc import Callable
import sys
from pathlib import Path

import numpy as np
import pytest

from ryn.checkpoint import apply_dead_zone, load_policy, save_policy
from ryn.policy import View, requests_of
from ryn.cli import main
from ryn.selfplay import (
    FUEL_OUT_PENALTY,
    FuelOutPenalty,
    MixtureVectorEnv,
    OpponentPool,
    PotentialReward,
    allocate,
    clearly_better,
    collect_demonstrations,
    frozen_policy,
    guarantees,
    hard_weights,
    script_unit_actions,
    shape_reward,
)
from ryn.vector import EvaderVectorEnv, PursuerVectorEnv

SEED = 1_000_000


def _layers(rng: np.random.Generator, sizes: tuple[int, ...] = (13, 8, 3)) -> list[tuple[np.ndarray, np.ndarray]]:
    return [(rng.normal(size=(a, b)).astype(np.float32), rng.normal(size=b).astype(np.float32))
            for a, b in zip(sizes[:-1], sizes[1:])]


def _requests(policy: object, obs: np.ndarray, states: np.ndarray | None = None, left: np.ndarray | None = None,
              settings: object = None) -> np.ndarray:
    """A policy's requests (N, 3) km/s on a view of both agents' "scaled" observations ``obs`` (N, 2, 13)."""
    n = len(obs)
    view = View.of_arrays(np.zeros((n, 2, 8)) if states is None else states,
                          np.full(n, 100.0) if left is None else left, observations={"scaled": obs}, settings=settings)
    return requests_of(policy, view)


def _pursuer_slices(sizes: tuple[int, ...], evaders: tuple[str, ...]) -> list[PursuerVectorEnv]:
    return [PursuerVectorEnv(n, evader=e, observation="scaled", scenario="balanced", num_threads=1)
            for n, e in zip(sizes, evaders)]


# ----------------------------------------------------------------------------------------------
# The mixture environment


def test_mixture_equals_its_slices_stepped_alone_through_autoresets() -> None:
    """Copy i of the mixture is copy i - start_k of slice k seeded s + start_k: observations, rewards,
    flags and infos agree step for step, over episode ends and the next-step resets after them."""
    sizes, evaders = (3, 1, 4), ("passive", "flee", "random")
    mixture = MixtureVectorEnv("red", _pursuer_slices(sizes, evaders), list(evaders))
    alone = _pursuer_slices(sizes, evaders)
    assert mixture.num_envs == 8
    assert [(s.start, s.stop) for s in mixture.slices] == [(0, 3), (3, 4), (4, 8)]

    obs, info = mixture.reset(seed=SEED)
    parts = [env.reset(seed=SEED + s.start) for env, s in zip(alone, mixture.slices)]
    np.testing.assert_array_equal(obs, np.concatenate([p[0] for p in parts]))
    np.testing.assert_array_equal(np.concatenate([env.batch.seeds for env in mixture.envs]), np.arange(SEED, SEED + 8))
    np.testing.assert_array_equal(info["distance"], np.concatenate([p[1]["distance"] for p in parts]))

    rng = np.random.default_rng(0)
    ended_then_reset = 0
    pending = np.zeros(8, bool)
    for _ in range(400):  # past the 360-step time limit: every copy ends and restarts at least once
        actions = rng.uniform(-1, 1, size=(8, 3)).astype(np.float32)
        obs, rewards, terminated, truncated, info = mixture.step(actions)
        parts = [env.step(actions[s]) for env, s in zip(alone, mixture.slices)]
        np.testing.assert_array_equal(obs, np.concatenate([p[0] for p in parts]))
        np.testing.assert_array_equal(rewards, np.concatenate([p[1] for p in parts]))
        np.testing.assert_array_equal(terminated, np.concatenate([p[2] for p in parts]))
        np.testing.assert_array_equal(truncated, np.concatenate([p[3] for p in parts]))
        for key in ("distance", "dv_remain", "captured", "end_reason"):
            np.testing.assert_array_equal(info[key], np.concatenate([p[4][key] for p in parts]))
        # Next-step autoreset: the step after an end returns reward 0 and no flags.
        assert np.all(rewards[pending] == 0) and not np.any((terminated | truncated)[pending])
        ended_then_reset += int(pending.sum())
        pending = terminated | truncated
    assert ended_then_reset >= 8


def test_mixture_counts_outcomes_per_slice_and_the_wrapper_charges_red_for_running_dry() -> None:
    """Full thrust empties red's tank in about 21 steps: every episode ends by capture or fuel-out,
    counted in its own slice; the penalty wrapper charges the fuel-out step, the other steps nothing."""
    sizes, evaders = (6, 5), ("flee", "passive")
    mixture = MixtureVectorEnv("red", _pursuer_slices(sizes, evaders), list(evaders))
    env = FuelOutPenalty(mixture, FUEL_OUT_PENALTY)
    alone = _pursuer_slices(sizes, evaders)
    env.reset(seed=SEED)
    for sub, s in zip(alone, mixture.slices):
        sub.reset(seed=SEED + s.start)
    full = np.ones((11, 3), np.float32)
    expected = {name: np.zeros(3, np.int64) for name in evaders}
    ended = np.zeros(11, bool)
    for _ in range(40):
        _, rewards, terminated, truncated, info = env.step(full)
        base = np.concatenate([sub.step(full[s])[1] for sub, s in zip(alone, mixture.slices)])
        done = (terminated | truncated) & ~ended
        fuel_out = done & (info["end_reason"] == "fuel_out")
        np.testing.assert_allclose(rewards, base - FUEL_OUT_PENALTY * fuel_out)
        for name, s in zip(evaders, mixture.slices):
            expected[name] += (done[s].sum(), (done & info["captured"])[s].sum(), fuel_out[s].sum())
        ended |= terminated | truncated
    assert ended.all()
    counts = mixture.take_counts()
    assert {k: tuple(v) for k, v in expected.items()} == counts
    assert counts["flee"][2] > 0  # the fleeing evader makes red run dry at least once
    assert sum(c[0] for c in counts.values()) == 11
    assert mixture.take_counts() == {name: (0, 0, 0) for name in evaders}


def test_build_skips_empty_slices_and_a_blue_learner_trains_on_its_own_reward() -> None:
    """build() makes one slice per opponent with copies, in pool order; a blue learner's reward is
    the env's own (its "evader" reward pays red's fuel-outs already), penalty or potential asked or not."""
    frozen_red = frozen_policy(_layers(np.random.default_rng(1)), "red", 0.01)
    opponents = {"hill": "hill", "passive": "passive", "red_latest": frozen_red}
    mixture = MixtureVectorEnv.build("blue", opponents, {"hill": 2, "passive": 0, "red_latest": 3})
    assert mixture.names == ["hill", "red_latest"] and mixture.sizes == [2, 3]
    assert shape_reward(mixture, "blue", FUEL_OUT_PENALTY, (10.0, 0.5, 5.0)) is mixture
    alone = [EvaderVectorEnv(2, pursuer="hill", observation="scaled", scenario="balanced", num_threads=1),
             EvaderVectorEnv(3, pursuer=frozen_red, observation="scaled", scenario="balanced", num_threads=1)]
    mixture.reset(seed=SEED)
    for env, s in zip(alone, mixture.slices):
        env.reset(seed=SEED + s.start)
    rng = np.random.default_rng(2)
    for _ in range(30):
        actions = rng.uniform(-1, 1, size=(5, 3))
        _, rewards, *_ = mixture.step(actions)
        np.testing.assert_array_equal(rewards, np.concatenate([env.step(actions[s])[1]
                                                               for env, s in zip(alone, mixture.slices)]))


# Columns: side, fuel-out penalty, potential, the wrapper red trains in (None: the mixture itself).
SHAPING_CASES = [
    ("red", FUEL_OUT_PENALTY, None, FuelOutPenalty),
    ("red", FUEL_OUT_PENALTY, (10.0, 0.5, 5.0), PotentialReward),
    ("red", 0.0, None, None),
    ("blue", FUEL_OUT_PENALTY, None, None),
]


@pytest.mark.parametrize(("side", "penalty", "potential", "wrapper"), SHAPING_CASES,
                         ids=["red-core-penalised", "red-potential-no-penalty", "red-no-penalty", "blue"])
def test_shape_reward_picks_one_wrapper(side: str, penalty: float, potential: tuple | None, wrapper: type | None) -> None:
    mixture = MixtureVectorEnv(side, _pursuer_slices((2,), ("passive",)), ["passive"])
    shaped = shape_reward(mixture, side, penalty, potential)
    if wrapper is None:
        assert shaped is mixture
    else:
        assert type(shaped) is wrapper and shaped.env is mixture and shaped.num_envs == 2


@pytest.mark.parametrize(
    ("side", "names", "message"),
    [("green", ["a"], "side"), ("red", ["a", "b"], "one name per environment")],
    ids=["unknown-side", "names-mismatch"],
)
def test_mixture_refuses_bad_arguments(side: str, names: list[str], message: str) -> None:
    with pytest.raises(ValueError, match=message):
        MixtureVectorEnv(side, _pursuer_slices((1,), ("passive",)), names)


def test_mixture_dead_zone_turns_small_requests_into_coasting() -> None:
    """With a dead zone, a request below it in every component fires nothing: the copies keep their
    budget and follow the passive-red trajectory; larger requests pass unchanged."""
    actions = np.array([[0.3, -0.49, 0.1], [0.3, -0.51, 0.1], [0.0, 0.0, 0.0]], np.float32)
    zoned = MixtureVectorEnv("red", _pursuer_slices((3,), ("passive",)), ["passive"], dead_zone=0.5)
    plain = MixtureVectorEnv("red", _pursuer_slices((3,), ("passive",)), ["passive"])
    zoned.reset(seed=SEED)
    plain.reset(seed=SEED)
    obs_z, _, _, _, info_z = zoned.step(actions)
    obs_p, _, _, _, info_p = plain.step(apply_dead_zone(actions, 0.5))
    np.testing.assert_array_equal(obs_z, obs_p)
    budget = 0.204
    np.testing.assert_allclose(info_z["dv_remain"][[0, 2]], budget, rtol=1e-6)
    assert info_z["dv_remain"][1] < budget - 0.005


def test_potential_reward_is_the_distance_closed_step_by_step() -> None:
    """Red's "potential" reward, step by step from the slices' own infos: weight * (previous - new
    distance) / capture distance plus the capture reward on a capture, 0 in the reset step after an
    end (which only restarts the distance); over an episode it sums to the distance closed, so
    running dry is no different from timing out, and no fuel-out penalty is charged."""
    capture, weight, cd = 10.0, 0.5, 5.0
    sizes, evaders = (4, 4), ("flee", "passive")
    mixture = MixtureVectorEnv("red", _pursuer_slices(sizes, evaders), list(evaders))
    env = PotentialReward(mixture, capture, weight, cd)
    alone = _pursuer_slices(sizes, evaders)
    _, info = env.reset(seed=SEED)
    parts = [sub.reset(seed=SEED + s.start)[1] for sub, s in zip(alone, mixture.slices)]
    previous = np.concatenate([p["distance"] for p in parts])
    np.testing.assert_array_equal(info["distance"], previous)
    start, total = previous.copy(), np.zeros(8)
    end, captured = np.full(8, np.nan), np.zeros(8, bool)
    pending = np.zeros(8, bool)
    rng = np.random.default_rng(5)
    for _ in range(380):  # past the time limit: every copy's first episode ends, and it restarts
        # The first slice at full thrust with jitter runs dry; the second, steered by intercept, captures.
        actions = np.clip(1.0 + 0.3 * rng.normal(size=(8, 3)), -1, 1) * np.sign(rng.normal(size=(8, 1)))
        actions[4:] = script_unit_actions("intercept", "red", mixture)[4:]
        _, rewards, terminated, truncated, info = env.step(actions)
        steps = [sub.step(actions[s]) for sub, s in zip(alone, mixture.slices)]
        distance = np.concatenate([p[4]["distance"] for p in steps])
        hit = np.concatenate([p[4]["captured"] for p in steps])
        hand = np.where(pending, 0.0, weight * (previous - distance) / cd + capture * hit)
        np.testing.assert_array_equal(rewards, hand)
        first = np.isnan(end)
        total[first] += rewards[first]
        done = terminated | truncated
        end[first & done] = distance[first & done]
        captured[first & done] = hit[first & done]
        previous, pending = distance, done
    assert not np.isnan(end).any() and captured.any() and not captured.all()
    np.testing.assert_allclose(total, weight * (start - end) / cd + capture * captured, rtol=1e-9, atol=1e-9)
    assert sum(c[2] for c in mixture.take_counts().values()) > 0  # some ran dry, and were charged nothing


# Columns: unit actions, dead zone, expected.
DEAD_ZONE_CASES = [
    ([[0.4, -0.4, 0.0]], 0.5, [[0.0, 0.0, 0.0]]),
    ([[0.4, -0.6, 0.0]], 0.5, [[0.4, -0.6, 0.0]]),
    ([[0.5, 0.0, 0.0]], 0.5, [[0.5, 0.0, 0.0]]),
    ([[0.1, 0.1, 0.1], [1.0, 1.0, 1.0]], 0.0, [[0.1, 0.1, 0.1], [1.0, 1.0, 1.0]]),
]


@pytest.mark.parametrize(("unit", "zone", "expected"), DEAD_ZONE_CASES,
                         ids=["inside", "one-component-outside", "on-the-edge-fires", "no-zone"])
def test_apply_dead_zone(unit: list, zone: float, expected: list) -> None:
    np.testing.assert_array_equal(apply_dead_zone(np.array(unit), zone), expected)


def test_a_checkpoints_dead_zone_zeroes_its_small_requests_and_survives_the_file(tmp_path: Path) -> None:
    rng = np.random.default_rng(4)
    layers = _layers(rng)
    layers[-1] = (0.2 * layers[-1][0], 0.2 * layers[-1][1])  # outputs of order 1: some inside the zone
    inner = frozen_policy(layers, "red", 0.01)
    zoned = frozen_policy(layers, "red", 0.01, dead_zone=0.6)
    obs = rng.normal(size=(200, 2, 13)).astype(np.float32)
    raw, out = _requests(inner, obs), _requests(zoned, obs)
    small = np.abs(raw).max(axis=1) < 0.6 * 0.01
    assert 0 < small.sum() < 200
    np.testing.assert_array_equal(out[small], 0.0)
    np.testing.assert_allclose(out[~small], raw[~small])
    # Written and read back, the policy plays through the same dead zone.
    path = save_policy(tmp_path / "red.npz", zoned.layers, {**zoned.meta, "settings": {"dv_max_per_step_red": 0.01}})
    np.testing.assert_array_equal(_requests(load_policy(path), obs), out)


@pytest.mark.parametrize("evader", ["flee", "orbit_raise", "cw"])
def test_teacher_labels_replay_the_script(evader: str) -> None:
    """Driving red with the intercept script's unit labels plays the script's own episodes: the
    same end reasons, times and final distances as the league's intercept pursuer on those seeds."""
    from _ryn_py import RYNInterface

    from ryn.league import play_pair
    from ryn.scenarios import scenario_settings
    from ryn.settings import apply_settings

    game = scenario_settings("balanced")
    iface = RYNInterface()
    apply_settings(iface, game)
    n = 12
    mixture = MixtureVectorEnv("red", _pursuer_slices((5, 7), (evader, evader)), ["a", "b"])
    mixture.reset(seed=SEED)
    reason = np.full(n, None, dtype=object)
    end_time = np.zeros(n)
    while any(r is None for r in reason):
        labels = script_unit_actions("intercept", "red", mixture, iface.get_settings())
        assert labels.shape == (n, 3) and np.all(np.abs(labels) <= 1.0)
        _, _, terminated, truncated, info = mixture.step(labels)
        first = (terminated | truncated) & np.array([r is None for r in reason])
        reason[first] = info["end_reason"][first]
        end_time[first] = info["time"][first]
    league = play_pair("intercept", evader, n, SEED, game, 1)
    assert int((reason == "captured").sum()) == league.captures
    assert int((reason == "time_limit").sum()) == league.time_outs
    assert int((reason == "fuel_out").sum()) == league.fuel_outs


def test_demonstrations_pair_observations_with_labels() -> None:
    from _ryn_py import RYNInterface

    mixture = MixtureVectorEnv("red", _pursuer_slices((3,), ("flee",)), ["flee"])
    x, y = collect_demonstrations("hill", mixture, RYNInterface().get_settings(), 5, SEED)
    assert x.shape == (15, 13) and y.shape == (15, 3)
    assert x.dtype == np.float32 and np.all(np.abs(y) <= 1.0)
    first, _ = MixtureVectorEnv("red", _pursuer_slices((3,), ("flee",)), ["flee"]).reset(seed=SEED)
    np.testing.assert_array_equal(x[:3], first)


# ----------------------------------------------------------------------------------------------
# Opponent sampling


# Columns: scores, power, floor, expected weights.
WEIGHT_CASES = [
    ([0.0, 1.0], 1.0, 0.0, [1.0, 0.0]),
    ([0.0, 0.5], 2.0, 0.0, [0.8, 0.2]),
    ([1.0, 1.0, 1.0], 2.0, 0.0, [1 / 3, 1 / 3, 1 / 3]),
    ([math.nan, 0.0], 1.0, 0.0, [1 / 3, 2 / 3]),
    ([1.0, 0.0], 2.0, 0.25, [1 / 6, 5 / 6]),
    ([1.5, -0.5], 1.0, 0.0, [0.0, 1.0]),
]


@pytest.mark.parametrize(("scores", "power", "floor", "expected"), WEIGHT_CASES,
                         ids=["linear", "squared", "all-beaten-uniform", "unmet-is-prior", "floor", "clipped"])
def test_hard_weights(scores: list[float], power: float, floor: float, expected: list[float]) -> None:
    np.testing.assert_allclose(hard_weights(scores, power, floor), expected)


@pytest.mark.parametrize("scores", [[], [[0.5]]], ids=["empty", "2-d"])
def test_hard_weights_refuses_bad_scores(scores: list) -> None:
    with pytest.raises(ValueError, match="non-empty 1-d"):
        hard_weights(scores)


# Columns: copies, weights, min_copies, expected counts.
ALLOCATE_CASES = [
    (10, [1, 1, 1], 1, [4, 3, 3]),
    (512, [0.3, 0.3, 0.01, 0.39], 32, [155, 155, 0, 202]),
    (100, [0.1, 0.1, 0.8], 30, [0, 0, 100]),
    (100, [0.2, 0.2, 0.6], 25, [25, 0, 75]),
    (64, [0.0, 1.0], 1, [0, 64]),
    (8, [1.0], 32, [8]),
]


@pytest.mark.parametrize(("num_envs", "weights", "min_copies", "expected"), ALLOCATE_CASES,
                         ids=["remainder-to-first", "drop-small", "drop-two", "drop-lightest-last-of-ties",
                              "zero-weight", "single-below-min"])
def test_allocate(num_envs: int, weights: list[float], min_copies: int, expected: list[int]) -> None:
    counts = allocate(num_envs, weights, min_copies)
    assert counts.tolist() == expected
    assert counts.sum() == num_envs


@pytest.mark.parametrize("weights", [[0.0, 0.0], [-1.0, 2.0], [math.inf, 1.0], []],
                         ids=["all-zero", "negative", "infinite", "empty"])
def test_allocate_refuses_bad_weights(weights: list[float]) -> None:
    with pytest.raises(ValueError, match="weights"):
        allocate(10, weights)


def test_pool_scores_are_running_averages_that_steer_the_weights() -> None:
    pool = OpponentPool(ema=0.5)
    pool.add("flee", "flee")
    pool.add("passive", "passive")
    assert math.isnan(pool.scores["flee"])
    pool.record("flee", 2, 10)       # first meeting: the rate itself
    pool.record("flee", 6, 10)       # then halfway to the new rate
    pool.record("passive", 10, 10)
    pool.record("passive", 0, 0)     # no episode ended: unchanged
    assert pool.scores == pytest.approx({"flee": 0.4, "passive": 1.0})
    weights = pool.weights(power=1.0, floor=0.0)
    np.testing.assert_allclose(weights, [1.0, 0.0])
    pool.add("flee", "flee")         # a new policy under the same name keeps its score
    assert pool.scores["flee"] == pytest.approx(0.4)
    pool.remove("flee")
    assert pool.names == ["passive"]


# ----------------------------------------------------------------------------------------------
# Frozen policies and guarantees


def test_frozen_policy_acts_as_its_saved_checkpoint(tmp_path: Path) -> None:
    rng = np.random.default_rng(3)
    layers = _layers(rng, (13, 16, 16, 3))
    frozen = frozen_policy(layers, "blue", 0.01)
    path = save_policy(tmp_path / "b.npz", layers, {"side": "blue", "observation": "scaled",
                                                    "action": {"squash": "clip"},
                                                    "settings": {"dv_max_per_step_blue": 0.01}})
    loaded = load_policy(path)
    obs = rng.normal(size=(50, 2, 13)).astype(np.float32)
    np.testing.assert_array_equal(_requests(frozen, obs), _requests(loaded, obs))
    # The copy does not follow later changes of the trainer's arrays.
    layers[0][0][:] = 0.0
    np.testing.assert_array_equal(_requests(frozen, obs), _requests(loaded, obs))


# Columns: capture rates per side, expected guarantees.
GUARANTEE_CASES = [
    ({"red": {"flee": 0.6, "cw": 0.4}, "blue": {"hill": 0.0, "intercept": 0.3}}, {"red": 0.4, "blue": 0.3}),
    ({"red": {"flee": 0.6}}, {"red": 0.6}),
    ({"blue": {"hill": 0.2}, "trained": {"red_vs_blue": 0.9}}, {"blue": 0.2}),
]


@pytest.mark.parametrize(("rates", "expected"), GUARANTEE_CASES, ids=["both", "red-only", "blue-only"])
def test_guarantees(rates: dict, expected: dict) -> None:
    assert guarantees(rates) == pytest.approx(expected)


# ----------------------------------------------------------------------------------------------
# The command without PyTorch


def test_train_command_without_torch_is_a_one_line_usage_error(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, capsys: pytest.CaptureFixture[str]
) -> None:
    monkeypatch.setitem(sys.modules, "torch", None)  # `import torch` now raises ImportError
    out = tmp_path / "never"
    status = main(["train", "--side", "red", "--minutes", "1", "--out", str(out)])
    captured = capsys.readouterr()
    assert status == 2
    lines = captured.err.strip().splitlines()
    assert len(lines) == 1 and "[train]" in lines[0] and lines[0].startswith("ryn train:")
    assert not out.exists()


@pytest.mark.parametrize("argv", [["--side", "green"], ["--minutes", "0"], ["--minutes", "nan"], ["--envs", "0"]],
                         ids=["side", "zero-minutes", "nan-minutes", "zero-envs"])
def test_train_command_usage_errors(argv: list[str], capsys: pytest.CaptureFixture[str]) -> None:
    assert main(["train", *argv]) == 2
    assert len(capsys.readouterr().err.strip().splitlines()) == 1


# ----------------------------------------------------------------------------------------------
# Red steering a built-in pursuer's burns (a base policy)

# Columns: base unit actions, network output, scale, expected unit actions.
RESIDUAL_CASES = [
    ([[0.0, 0.0, 0.0]], [[1.0, -1.0, 0.7]], 0.1, [[0.0, 0.0, 0.0]]),
    ([[0.6, 0.8, 0.0]], [[0.0, 0.0, 1.0]], 0.1, [[0.6, 0.8, 0.1]]),
    ([[0.3, 0.0, -0.4]], [[-5.0, 0.0, 0.0]], 0.2, [[0.2, 0.0, -0.4]]),
    ([[1.0, 0.0, 0.0]], [[1.0, 1.0, 0.0]], 0.5, [[1.0, 0.5, 0.0]]),
    ([[1e-9, 0.0, 0.0], [0.0, 0.0, 0.0]], [[1.0, 1.0, 1.0], [0.0, 0.0, 0.0]], 1.0, [[2e-9, 1e-9, 1e-9], [0.0, 0.0, 0.0]]),
]


@pytest.mark.parametrize(("base", "net", "scale", "expected"), RESIDUAL_CASES,
                         ids=["base-coasts-nothing-fires", "relative-to-the-burn", "network-output-clipped",
                              "sum-clipped-to-the-cap", "tiny-burn-tiny-correction"])
def test_apply_residual(base: list, net: list, scale: float, expected: list) -> None:
    from ryn.checkpoint import apply_residual

    np.testing.assert_allclose(apply_residual(np.array(base), np.array(net), scale), expected, rtol=1e-12, atol=0)


def _zero_intercept(tmp_path: Path) -> object:
    """A red checkpoint on the intercept pursuer whose network outputs exactly zero, written and read back."""
    from ryn.scenarios import scenario_settings

    rng = np.random.default_rng(7)
    layers = _layers(rng)
    layers[-1] = (np.zeros_like(layers[-1][0]), np.zeros_like(layers[-1][1]))
    frozen = frozen_policy(layers, "red", 0.01, base="intercept", base_scale=0.1,
                           settings=scenario_settings("balanced"))
    return load_policy(save_policy(tmp_path / "red.npz", frozen.layers, frozen.meta))


@pytest.mark.parametrize("evader", ["flee", "cw"])
def test_a_zero_correction_plays_its_base_everywhere(tmp_path: Path, evader: str) -> None:
    """A base checkpoint whose network outputs zero plays the built-in's games: in the league, as the
    opponent of a vector environment, and as the learner of a mixture (same ends on the same seeds)."""
    from ryn.league import play_pair
    from ryn.scenarios import scenario_settings

    policy = _zero_intercept(tmp_path)
    assert policy.base == "intercept" and policy.base_scale == 0.1
    game = scenario_settings("balanced")
    n = 12
    script = play_pair("intercept", evader, n, SEED, game, 1)
    trained = play_pair(policy, evader, n, SEED, game, 1)
    assert (trained.captures, trained.fuel_outs, trained.time_outs) == (script.captures, script.fuel_outs, script.time_outs)
    assert 0 < script.captures < n  # the pair is not one-sided: the check can fail

    def ends(env: object, actions: Callable[[], np.ndarray]) -> tuple[list, list]:
        env.reset(seed=SEED)
        reason = np.full(n, None, dtype=object)
        when = np.zeros(n)
        while any(r is None for r in reason):
            _, _, terminated, truncated, info = env.step(actions())
            first = (terminated | truncated) & np.array([r is None for r in reason])
            reason[first] = info["end_reason"][first]
            when[first] = info["time"][first]
        return reason.tolist(), when.tolist()

    mixture = MixtureVectorEnv("red", _pursuer_slices((5, 7), (evader, evader)), ["a", "b"], base="intercept",
                               base_scale=0.1)
    labels = MixtureVectorEnv("red", _pursuer_slices((5, 7), (evader, evader)), ["a", "b"])
    assert ends(mixture, lambda: np.zeros((n, 3))) == ends(
        labels, lambda: script_unit_actions("intercept", "red", labels))
    # As blue's opponent (blue coasting): the vector environment hands it the budgets it needs.
    coast = lambda: np.zeros((n, 3))  # noqa: E731
    as_opponent = EvaderVectorEnv(n, pursuer=policy, observation="scaled", scenario="balanced")
    builtin = EvaderVectorEnv(n, pursuer="intercept", observation="scaled", scenario="balanced")
    assert ends(as_opponent, coast) == ends(builtin, coast)


def test_a_correction_turns_the_base_burns_through_the_league_protocol(tmp_path: Path) -> None:
    """A non-zero network steers the burns the core's script computes from the states: it reads
    red's own observation row and moves each component by at most base_scale of the burn."""
    from _ryn_py import RYNBatch, scripted_actions

    from ryn.scenarios import scenario_settings
    from ryn.settings import settings_interface

    game = scenario_settings("balanced")
    layers = _layers(np.random.default_rng(8))
    frozen = frozen_policy(layers, "red", 0.01, base="intercept", base_scale=0.1, settings=game)
    policy = load_policy(save_policy(tmp_path / "red.npz", frozen.layers, frozen.meta))
    settings = settings_interface(game).get_settings()
    batch = RYNBatch(6, settings, autoreset="disabled", num_threads=1, evader="flee", pursuer="external",
                     observation="scaled")
    states, obs = batch.get_states(), batch.observe()[0]
    left = np.full(6, 3000.0)
    base = scripted_actions("intercept", "pursuer", states, left, settings) / 0.01
    x = obs[:, 1].astype(np.float32)  # red's row
    for w, b in layers[:-1]:
        x = np.tanh(x @ w + b)
    net = np.clip(x @ layers[-1][0] + layers[-1][1], -1.0, 1.0)
    expected = np.clip(base + 0.1 * np.linalg.norm(base, axis=1, keepdims=True) * net, -1.0, 1.0) * 0.01
    got = _requests(policy, obs, states, left, settings)
    np.testing.assert_allclose(got, expected, rtol=1e-6, atol=1e-12)
    assert np.abs(got - base * 0.01).max() > 1e-5  # the correction does move the burns


def test_mixture_base_actions_follow_settings_given_at_reset() -> None:
    """The base reads each slice's game as it stands after the last reset, not as it was built."""
    from _ryn_py import scripted_actions

    mixture = MixtureVectorEnv("red", _pursuer_slices((3, 2), ("flee", "cw")), ["a", "b"], base="intercept")
    mixture.reset(seed=3)
    script_unit_actions("intercept", "red", mixture)
    mixture.reset(seed=3, options={"settings": {"dv_max_per_step_red": 0.004, "terminal_time": 1800.0}})
    expected = []
    for env in mixture.envs:
        game = env.batch.get_settings()
        assert game.get_float("dv_max_per_step_red") == pytest.approx(0.004)
        expected.append(np.clip(scripted_actions("intercept", "pursuer", env.batch.get_states(),
                                                 1800.0 - env.batch.get_times(), game) / game.get_float("dv_max_per_step_red"), -1, 1))
    np.testing.assert_array_equal(script_unit_actions("intercept", "red", mixture), np.concatenate(expected))


def test_a_base_policy_refuses_to_play_without_the_budgets(tmp_path: Path) -> None:
    policy = _zero_intercept(tmp_path)
    obs = np.zeros((2, 2, 13), np.float32)
    with pytest.raises(ValueError, match="states must have shape \\(N, 2, 8\\)"):
        _requests(policy, obs, states=np.zeros((2, 2, 6)))
    with pytest.raises(ValueError, match="pass its unit actions as base="):
        policy.act(obs[:, 1])
    with pytest.raises(ValueError, match="base actions must have shape \\(2, 3\\)"):
        policy.act(obs[:, 1], base=np.zeros((3, 3)))
    np.testing.assert_array_equal(policy.act(obs[:, 1], base=np.full((2, 3), 0.5)), np.full((2, 3), 0.5))


def test_a_base_policy_rolls_out_as_its_base(tmp_path: Path) -> None:
    """``ryn rollout`` one episode at a time: the zero-correction checkpoint ends as intercept does."""
    from ryn.rollout import make_interface, run_episode
    from ryn.scenarios import scenario_settings

    policy = _zero_intercept(tmp_path)
    iface, _ = make_interface(scenario_settings("balanced"))
    for seed in (SEED, SEED + 1, SEED + 2):
        ours = run_episode(iface, seed, policy, "flee")
        theirs = run_episode(iface, seed, "intercept", "flee")
        assert (ours.captured, ours.fuel_out, ours.times[-1]) == (theirs.captured, theirs.fuel_out, theirs.times[-1])


# Columns: side, new guarantee, kept guarantee, validation episodes, replaces the kept snapshot.
# One standard error of 0.5 over 100 episodes is 0.05.
BETTER_CASES = [
    ("red", 0.56, 0.5, 100, True),
    ("red", 0.54, 0.5, 100, False),
    ("red", 0.5, 0.5, 100, False),
    ("blue", 0.44, 0.5, 100, True),
    ("blue", 0.46, 0.5, 100, False),
    ("blue", 0.0, 0.01, 100, True),
    ("red", 1.0, 1.0, 100, False),
]


@pytest.mark.parametrize(("side", "new", "old", "episodes", "expected"), BETTER_CASES,
                         ids=["red-clear", "red-within-noise", "red-tie", "blue-clear", "blue-within-noise",
                              "blue-near-zero", "red-at-one"])
def test_a_snapshot_replaces_the_kept_one_only_beyond_the_noise(side: str, new: float, old: float, episodes: int,
                                                                 expected: bool) -> None:
    assert clearly_better(side, new, old, episodes) is expected


def test_clearly_better_needs_episodes() -> None:
    with pytest.raises(ValueError, match="episodes must be positive"):
        clearly_better("red", 0.6, 0.5, 0)
