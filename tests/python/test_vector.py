"""Vector environments stepped in C++: the same numbers as the single environments, whatever the threads."""

from __future__ import annotations

import copy
import pickle
from typing import Any

import gymnasium
import numpy as np
import pytest
from gymnasium.vector import AutoresetMode, SyncVectorEnv

from _ryn_py import RYNBatch, RYNInterface, RYNSettings
from ryn.envs import EvaderEnv, PursuerEnv
from ryn.vector import EvaderVectorEnv, PursuerVectorEnv, PursuitEvasionVectorEnv

# Short episodes that end by the time limit, and a tight budget so that some end by fuel-out.
SHORT = {"terminal_time": 120, "dv_init_red": 0.05}
N = 5


def sync_reference(num_envs: int, autoreset_mode: AutoresetMode, evader: str = "passive", **kwargs: Any) -> SyncVectorEnv:
    return SyncVectorEnv(
        [lambda: PursuerEnv(evader=evader, settings=SHORT, **kwargs) for _ in range(num_envs)],
        autoreset_mode=autoreset_mode,
    )


def assert_infos_match(ours: dict[str, Any], theirs: dict[str, Any], after_reset: bool = False) -> None:
    # Resets and steps alike: every value from the core, bit for bit.
    for key in ["dv_remain", "captured", "time", "distance", "end_reason", "_dv_remain", "_time", "_end_reason"]:
        np.testing.assert_array_equal(ours[key], theirs[key], err_msg=key)


# Columns: vector env and the single env it copies (both from the mode), with the opponent and the
# observation; the random opponents draw from the core's per-copy streams in both.
GAMES = [
    pytest.param(lambda n, **k: PursuerVectorEnv(n, evader="passive", settings=SHORT, **k),
                 lambda: PursuerEnv(evader="passive", settings=SHORT), id="red-vs-passive-raw"),
    pytest.param(lambda n, **k: PursuerVectorEnv(n, evader="random", settings=SHORT, observation="relative", **k),
                 lambda: PursuerEnv(evader="random", settings=SHORT, observation="relative"), id="red-vs-random-relative"),
    pytest.param(lambda n, **k: PursuerVectorEnv(n, evader="cw", settings=SHORT, observation="scaled", **k),
                 lambda: PursuerEnv(evader="cw", settings=SHORT, observation="scaled"), id="red-vs-cw-scaled"),
    pytest.param(lambda n, **k: EvaderVectorEnv(n, pursuer="random", settings=SHORT, observation="scaled", **k),
                 lambda: EvaderEnv(pursuer="random", settings=SHORT, observation="scaled"), id="blue-vs-random-scaled"),
    pytest.param(lambda n, **k: EvaderVectorEnv(n, pursuer="intercept", settings=SHORT, **k),
                 lambda: EvaderEnv(pursuer="intercept", settings=SHORT), id="blue-vs-intercept-raw"),
]


@pytest.mark.parametrize(("make_vector", "make_single"), GAMES)
@pytest.mark.parametrize("threads", [1, 2], ids=["1-thread", "2-threads"])
@pytest.mark.parametrize("mode", [AutoresetMode.NEXT_STEP, AutoresetMode.SAME_STEP], ids=["next-step", "same-step"])
def test_vector_env_equals_sync_vector_env_bitwise(make_vector: Any, make_single: Any, threads: int,
                                                   mode: AutoresetMode) -> None:
    ours = make_vector(N, autoreset_mode=mode, num_threads=threads)
    theirs = SyncVectorEnv([make_single for _ in range(N)], autoreset_mode=mode)
    assert ours.metadata["autoreset_mode"] is mode
    assert ours.single_observation_space == theirs.single_observation_space
    assert ours.single_action_space == theirs.single_action_space

    obs, info = ours.reset(seed=11)
    ref_obs, ref_info = theirs.reset(seed=11)
    np.testing.assert_array_equal(obs, ref_obs)
    assert_infos_match(info, ref_info, after_reset=True)

    rng = np.random.default_rng(0)
    ended = 0
    reasons: set[str] = set()
    thrift = np.array([1.0, 1.0, 1.0, 0.05, 0.05])[:, None]  # the last two copies reach the time limit
    for _ in range(40):  # three to four episodes per copy
        actions = (rng.uniform(-1, 1, (N, 3)) * thrift).astype(np.float32)
        step = ours.step(actions)
        ref = theirs.step(actions)
        for a, b, name in zip(step[:4], ref[:4], ("obs", "rewards", "terminated", "truncated"), strict=True):
            np.testing.assert_array_equal(a, b, err_msg=name)
        assert_infos_match(step[4], ref[4])
        if mode is AutoresetMode.SAME_STEP and "final_obs" in ref[4]:
            mask = ref[4]["_final_obs"]
            np.testing.assert_array_equal(step[4]["_final_obs"], mask)
            np.testing.assert_array_equal(np.stack(step[4]["final_obs"][mask]), np.stack(ref[4]["final_obs"][mask]))
            ours_final, ref_final = step[4]["final_info"], ref[4]["final_info"]
            for key in ("dv_remain", "captured", "time", "distance", "end_reason"):
                np.testing.assert_array_equal(ours_final[key][mask], ref_final[key][mask], err_msg="final " + key)
        ended += int(np.sum(step[2] | step[3]))
        reasons.update(r for r in step[4].get("final_info", step[4])["end_reason"] if r)
    assert ended >= 2 * N
    assert reasons and reasons <= {"time_limit", "fuel_out", "captured"}


def test_disabled_autoreset_and_reset_mask() -> None:
    ours = PursuerVectorEnv(3, settings=SHORT, autoreset_mode="disabled", num_threads=1)
    theirs = sync_reference(3, AutoresetMode.DISABLED)
    ours.reset(seed=4)
    theirs.reset(seed=4)
    zeros = np.zeros((3, 3), dtype=np.float32)
    for _ in range(12):
        step, ref = ours.step(zeros), theirs.step(zeros)
    assert step[3].all()  # all truncated, none reset by itself
    np.testing.assert_array_equal(step[0], ref[0])
    mask = np.array([True, False, True])
    obs, info = ours.reset(options={"reset_mask": mask})
    ref_obs, ref_info = theirs.reset(options={"reset_mask": mask})
    np.testing.assert_array_equal(obs, ref_obs)
    np.testing.assert_array_equal(info["_time"], mask)


def test_make_vec_builds_the_cpp_vector_env() -> None:
    import ryn  # noqa: F401  (registers the ids)

    env = gymnasium.make_vec("ryn/Pursuer-v0", num_envs=8, vectorization_mode="vector_entry_point", evader="random")
    assert isinstance(env.unwrapped, PursuerVectorEnv)
    obs, _ = env.reset(seed=1)
    assert obs.shape == (8, 12) and env.action_space.shape == (8, 3)
    obs, rewards, *_ = env.step(env.action_space.sample())
    assert rewards.shape == (8,) and np.isfinite(obs).all()


def test_random_evader_is_reproducible_and_independent_of_threads() -> None:
    traces = []
    for threads in (1, 2, 1):
        env = PursuerVectorEnv(6, evader="random", settings=SHORT, num_threads=threads)
        env.reset(seed=3)
        trace = [env.step(np.zeros((6, 3)))[0] for _ in range(15)]
        traces.append(np.stack(trace))
    np.testing.assert_array_equal(traces[0], traces[1])
    np.testing.assert_array_equal(traces[0], traces[2])
    passive = PursuerVectorEnv(6, evader="passive", settings=SHORT)
    passive.reset(seed=3)
    assert not np.array_equal(passive.step(np.zeros((6, 3)))[0], traces[0][0])


@pytest.mark.parametrize("blue_reward", ["none", "zero_sum"])
@pytest.mark.parametrize("threads", [1, 2], ids=["1-thread", "2-threads"])
def test_multi_agent_batch_equals_interface_loops(threads: int, blue_reward: Any) -> None:
    n = 4
    venv = PursuitEvasionVectorEnv(
        n, settings=SHORT, autoreset_mode="disabled", num_threads=threads, blue_reward=blue_reward
    )
    obs, _ = venv.reset(seed=20)
    loops = []
    caps = None
    for i in range(n):
        iface = RYNInterface()
        for key, value in SHORT.items():
            iface.setFloat(key, float(value))
        iface.setInt("random_seed", 20 + i)
        iface.init()
        loops.append(iface)
        caps = np.array([[iface.getFloat("dv_max_per_step_blue")], [iface.getFloat("dv_max_per_step_red")]])
        np.testing.assert_array_equal(obs[i], iface.get_observations())
    rng = np.random.default_rng(9)
    for _ in range(10):
        unit = rng.uniform(-1, 1, (n, 2, 3))
        obs, rewards, terminated, truncated, _ = venv.step(unit)
        for i, iface in enumerate(loops):
            dv = unit[i] * caps
            iface.act(dv)
            np.testing.assert_array_equal(obs[i], iface.get_observations())
            core_rewards = iface.get_rewards(dv)  # blue's entry is 0
            if blue_reward == "zero_sum":
                core_rewards[0] = -core_rewards[1]
            np.testing.assert_array_equal(rewards[i], core_rewards)
            np.testing.assert_array_equal(venv.batch.get_applied()[i], iface.get_applied())
            assert terminated[i] == iface.is_terminal() and truncated[i] == iface.is_truncated()


def test_failed_propagation_changes_no_environment() -> None:
    batch = RYNBatch(4, num_threads=2, autoreset="next_step")
    batch.step(np.zeros((4, 2, 3)))
    # Environment 2's red 1e-6 km from the Earth's centre at 1 km/s, no budget left: the Kepler
    # solver does not converge over one step.
    bad = batch.get_states()
    bad[2, 1] = [1e-6, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 1.0]
    batch.set_states(bad, np.array([False, False, True, False]))
    before = batch.get_states()
    obs_before = batch.get_observations()
    with pytest.raises(RuntimeError, match=r"environment 2.*Kepler solver failed to converge"):
        batch.step(np.full((4, 2, 3), 0.001))
    np.testing.assert_array_equal(batch.get_states(), before)
    np.testing.assert_array_equal(batch.get_observations(), obs_before)


@pytest.mark.parametrize(
    ("actions", "error"),
    [
        pytest.param(np.zeros((4, 3)), ValueError, id="missing-agent-axis"),
        pytest.param(np.zeros((3, 2, 3)), ValueError, id="wrong-count"),
        pytest.param(np.zeros((4, 2, 4)), ValueError, id="four-components"),
        pytest.param(np.broadcast_to(np.zeros(3), (10**9, 2, 3)), ValueError, id="huge-broadcast"),
        pytest.param("not an array", TypeError, id="not-an-array"),
    ],
)
def test_bad_batch_actions_are_refused(actions: Any, error: type[Exception]) -> None:
    batch = RYNBatch(4, num_threads=1)
    before = batch.get_states()
    with pytest.raises(error):
        batch.step(actions)
    np.testing.assert_array_equal(batch.get_states(), before)


@pytest.mark.parametrize("evader", ["passive", "random"])
def test_step_unit_equals_step_with_scaled_requests(evader: str) -> None:
    """Unit requests times each agent's cap, in the core, as the single environments scale; (N, 3) is red alone."""
    n = 6
    batches = {form: RYNBatch(n, num_threads=2, evader=evader) for form in ("km/s", "unit", "unit32", "red")}
    settings = RYNSettings()
    caps = np.array([[settings.get_float("dv_max_per_step_blue")], [settings.get_float("dv_max_per_step_red")]])
    rng = np.random.default_rng(4)
    for _ in range(5):
        unit = rng.uniform(-1.2, 1.2, (n, 2, 3)).astype(np.float32)
        unit[:, 0] = 0.0  # blue's rows are ignored by a built-in evader
        expected = batches["km/s"].step(unit.astype(np.float64) * caps)
        forms = {
            "unit": batches["unit"].step_unit(unit.astype(np.float64)),
            "unit32": batches["unit32"].step_unit(unit),
            "red": batches["red"].step_unit(unit[:, 1][::-1][::-1]),  # any strides
        }
        for form, got in forms.items():
            for a, b, name in zip(got[:4], expected[:4], ("obs", "rewards", "terminated", "truncated"), strict=True):
                np.testing.assert_array_equal(a, b, err_msg=f"{form} {name}")
            for key in ("dv_remain", "time", "captured", "distance"):
                np.testing.assert_array_equal(got[4][key], expected[4][key], err_msg=f"{form} {key}")


@pytest.mark.parametrize(
    ("evader", "actions", "message"),
    [
        pytest.param("external", np.zeros((4, 3)), "need the other side scripted", id="red-alone-with-external-blue"),
        pytest.param("passive", np.zeros((3, 3)), r"\(N, 3\) = \(4, 3\)", id="wrong-count-red-alone"),
        pytest.param("passive", np.zeros((4, 2, 4)), r"\(N, 2, 3\)", id="four-components"),
        pytest.param("passive", np.zeros((4, 2, 3), dtype=np.int64), "float64 or float32", id="integers"),
    ],
)
def test_step_unit_refusals(evader: str, actions: np.ndarray, message: str) -> None:
    batch = RYNBatch(4, num_threads=1, evader=evader)
    before = batch.get_states()
    with pytest.raises(ValueError, match=message):
        batch.step_unit(actions)
    np.testing.assert_array_equal(batch.get_states(), before)


def _stepped(n: int = 3) -> PursuerVectorEnv:
    env = PursuerVectorEnv(n, num_threads=1)
    env.reset(seed=0)
    return env


# Columns: id, the refused call, the error type and the message it must match.
@pytest.mark.parametrize(
    ("call", "error", "match"),
    [
        pytest.param(lambda: _stepped().step(np.zeros((2, 3))), ValueError, r"\(3, 3\)", id="step-shape"),
        pytest.param(lambda: PursuerVectorEnv(2, evader="chaser"), ValueError, "evader", id="evader"),  # type: ignore[arg-type]
        pytest.param(lambda: PursuerVectorEnv(2, autoreset_mode="sometimes"), ValueError, "autoreset_mode",
                     id="autoreset-mode"),
        pytest.param(lambda: PursuerVectorEnv(0), ValueError, "num_envs", id="no-copies"),
        pytest.param(lambda: PursuerVectorEnv(2, render_mode="rgb_array"), ValueError, "render_mode",  # type: ignore[arg-type]
                     id="render-mode"),
        pytest.param(lambda: PursuitEvasionVectorEnv(2, blue_reward="negative"), ValueError, "blue_reward",  # type: ignore[arg-type]
                     id="blue-reward"),
        pytest.param(lambda: PursuitEvasionVectorEnv(2, observation="pixels"), ValueError, "observation",  # type: ignore[arg-type]
                     id="observation"),
        pytest.param(lambda: PursuerVectorEnv(2, settings={"capture_distance": -1.0}), ValueError, "capture_distance",
                     id="settings"),
        pytest.param(lambda: _stepped().reset(options={"reset_mask": np.ones(3, dtype=np.int8)}), ValueError,
                     "reset_mask must be a bool array", id="reset-mask-dtype"),
        pytest.param(lambda: _stepped().reset(seed=1, options={"reset_mask": np.ones((7, 2), dtype=bool)}),
                     ValueError, r"reset_mask must be a bool array of shape \(3,\)", id="seeded-reset-mask-shape"),
        pytest.param(lambda: _stepped().reset(seed=1, options={"reset_mask": np.ones(3, dtype=np.int8)}),
                     ValueError, "reset_mask must be a bool array", id="seeded-reset-mask-dtype"),
        pytest.param(lambda: _stepped().reset(options={"reset_mask": np.ones(3, dtype=bool),
                                                       "settings": {"capture_distance": 3.0}}),
                     ValueError, "cannot be combined with a reset_mask", id="settings-with-reset-mask"),
        pytest.param(lambda: _stepped().batch.reset(np.ones(2, dtype=bool)), ValueError, r"mask of shape \(N,\)",
                     id="batch-mask-shape"),
        pytest.param(lambda: _stepped().batch.reset(np.ones(3, dtype=np.int8)), ValueError, "expected a bool mask",
                     id="batch-mask-dtype"),
        pytest.param(lambda: _stepped().batch.set_states(np.zeros((3, 2, 7))), ValueError, r"\(N, 2, 8\)",
                     id="states-shape"),
        pytest.param(lambda: _stepped().batch.set_states(np.zeros((3, 2, 8), dtype=np.float32)), ValueError,
                     "expected float64 states", id="states-dtype"),
        pytest.param(lambda: RYNBatch.__new__(RYNBatch).__setstate__((2,)), ValueError, "RYNBatch pickle: expected 10 items for version 2, got 1",
                     id="unpickle-version"),
        pytest.param(lambda: RYNBatch(2, autoreset="sometimes"), ValueError,
                     "unknown autoreset 'sometimes'; expected one of 'next_step', 'same_step', 'disabled'",
                     id="batch-autoreset"),
        pytest.param(lambda: RYNBatch(2, evader="chaser"), ValueError,
                     "unknown evader policy 'chaser'; choose one of passive, random, flee", id="batch-evader"),
    ],
)
def test_vector_env_and_batch_refusals(call: Any, error: type[Exception], match: str) -> None:
    with pytest.raises(error, match=match):
        call()


def test_unpickling_checks_each_copy_before_use() -> None:
    batch = RYNBatch(2, num_threads=1)
    version, settings, n, autoreset, threads, evader, envs, *game = batch.__getstate__()
    for state, match in [
        ((version, settings, n, autoreset, threads, evader, envs[:1], *game), "expected num_envs = 2 environments, got 1"),
        ((version, settings, n, autoreset, threads, evader, [("not an engine", *envs[0][1:]), envs[1]], *game),
         "not a random engine state"),
    ]:
        with pytest.raises(ValueError, match=match):
            RYNBatch.__new__(RYNBatch).__setstate__(state)


def test_masked_reset_keeps_the_clocks_of_the_other_copies() -> None:
    env = PursuerVectorEnv(2, settings={"terminal_time": 100}, autoreset_mode="disabled", observation="relative")
    env.reset(seed=4)
    for _ in range(3):
        obs, *_ = env.step(np.zeros((2, 3)))
    again, info = env.reset(options={"reset_mask": np.array([True, False])})
    np.testing.assert_array_equal(env.batch.get_times(), [0.0, 30.0])
    assert again[0, 7] == 1.0  # a fresh episode: all its time left
    assert again[1, 7] == pytest.approx(0.7) and again[1, 7] == obs[1, 7]  # unchanged copy
    np.testing.assert_array_equal(info["_time"], [True, False])


def test_returned_arrays_are_not_overwritten_later() -> None:
    env = PursuitEvasionVectorEnv(3, num_threads=1)
    obs0, _ = env.reset(seed=0)
    kept = env.step(np.zeros((3, 2, 3)))
    copies = [np.copy(x) for x in kept[:4]]
    for _ in range(3):
        env.step(np.ones((3, 2, 3)))
    for a, b in zip(kept[:4], copies, strict=True):
        np.testing.assert_array_equal(a, b)
    assert not np.shares_memory(obs0, kept[0])


def test_batch_settings_are_copied() -> None:
    settings = RYNSettings()
    settings.set_float("capture_distance", 3.0)
    batch = RYNBatch(2, settings)
    settings.set_float("capture_distance", 9.0)
    assert batch.get_settings().get_float("capture_distance") == 3.0
    np.testing.assert_array_equal(batch.seeds, [42, 43])


def test_sb3_form_of_a_same_step_vector_step() -> None:
    from ryn.sb3 import sb3_step

    env = PursuerVectorEnv(3, settings={"terminal_time": 30}, autoreset_mode="same_step", observation="relative")
    first, _ = env.reset(seed=6)
    for k in range(3):
        obs, rewards, dones, infos = sb3_step(*env.step(np.zeros((3, 3), dtype=np.float32)))
        assert rewards.dtype == np.float32 and obs.dtype == np.float32
        if k < 2:
            assert not dones.any() and infos == [{}, {}, {}]
    # The time limit: every copy ended and was reset within the step.
    assert dones.all()
    for i, info in enumerate(infos):
        assert info["TimeLimit.truncated"] is True and info["is_success"] is False
        assert info["terminal_observation"].shape == (9,)
        assert info["terminal_observation"][7] == 0.0  # no time left in the ended episode
        assert obs[i][7] == 1.0  # the new episode's first observation


def test_sb3_form_tells_time_limits_from_episode_ends() -> None:
    from ryn.sb3 import sb3_step

    # Copies: captured, fuel-out, time limit, still running.
    terminated = np.array([True, True, False, False])
    truncated = np.array([False, False, True, False])
    final_obs = np.arange(4.0)[:, None] * np.ones((4, 9), dtype=np.float32)
    info = {"final_obs": final_obs, "final_info": {"captured": np.array([True, False, False, False])}}
    _, _, dones, infos = sb3_step(np.zeros((4, 9), np.float32), np.zeros(4), terminated, truncated, info)
    np.testing.assert_array_equal(dones, [True, True, True, False])
    assert [(i["TimeLimit.truncated"], i["is_success"]) for i in infos[:3]] == [(False, True), (False, False),
                                                                                  (True, False)]
    assert infos[3] == {}
    for k in range(3):
        np.testing.assert_array_equal(infos[k]["terminal_observation"], final_obs[k])


@pytest.mark.parametrize("mode", ["next_step", "same_step"])
def test_vector_end_reasons_and_entropy_seeding(mode: str) -> None:
    envs = [PursuerVectorEnv(2, settings={"terminal_time": 20}, autoreset_mode=mode) for _ in range(2)]
    firsts = [env.reset()[0] for env in envs]
    assert not np.array_equal(firsts[0], firsts[1]), "unseeded vector environments must differ"
    replay = PursuerVectorEnv(2, settings={"terminal_time": 20, "random_seed": envs[0].seed}, autoreset_mode=mode)
    np.testing.assert_array_equal(replay.reset()[0], firsts[0])

    env = envs[0]
    _, _, _, _, info = env.step(np.zeros((2, 3)))
    assert list(info["end_reason"]) == [None, None]
    _, _, _, truncated, info = env.step(np.zeros((2, 3)))
    assert truncated.all()
    if mode == "next_step":
        assert list(info["end_reason"]) == ["time_limit", "time_limit"]
    else:
        assert list(info["end_reason"]) == [None, None]  # already the next episode
        assert list(info["final_info"]["end_reason"]) == ["time_limit", "time_limit"]


@pytest.mark.parametrize("vector_cls", [PursuerVectorEnv, PursuitEvasionVectorEnv], ids=["pursuer", "pursuit-evasion"])
def test_seed_lists_must_be_consecutive(vector_cls: type) -> None:
    env = vector_cls(3)
    obs, _ = env.reset(seed=[5, 6, 7])
    np.testing.assert_array_equal(obs, vector_cls(3).reset(seed=5)[0])
    for bad in ([5, 7, 8], [5, 6], [None, 6, 7], [None, None]):
        with pytest.raises(ValueError, match="consecutive"):
            env.reset(seed=bad)  # type: ignore[arg-type]
    env.reset(seed=[None, None, None])  # unseeded, as SyncVectorEnv takes a list of Nones
    assert len(set(env.batch.seeds)) == 3


@pytest.mark.parametrize("duplicate", [
    pytest.param(lambda x: pickle.loads(pickle.dumps(x)), id="pickle"),
    pytest.param(copy.deepcopy, id="deepcopy"),
    pytest.param(copy.copy, id="copy"),
])
@pytest.mark.parametrize("make", [
    pytest.param(lambda: PursuerVectorEnv(3, evader="random", settings=SHORT, num_threads=2), id="pursuer-random"),
    pytest.param(lambda: PursuitEvasionVectorEnv(3, settings=SHORT, autoreset_mode="same_step", blue_reward="zero_sum"),
                 id="self-play-same-step"),
])
def test_vector_envs_copy_and_continue_bit_identically(duplicate: Any, make: Any) -> None:
    env = make()
    env.reset(seed=13)
    shape = env.action_space.shape
    rng = np.random.default_rng(0)
    for _ in range(9):  # mid-episode, with a next-step reset pending for some copies
        env.step(rng.uniform(-1, 1, shape))
    twin = duplicate(env)
    actions = rng.uniform(-1, 1, (20, *shape))
    for a in actions:  # across further episode ends
        ours, theirs = env.step(a), twin.step(a)
        for x, y in zip(ours[:4], theirs[:4], strict=True):
            np.testing.assert_array_equal(x, y)
    assert twin.batch is not env.batch
    # Stepping the copy alone leaves the original's clocks where they are.
    times = env.batch.get_times()
    twin.step(actions[0])
    np.testing.assert_array_equal(env.batch.get_times(), times)


def test_refused_settings_at_reset_leave_the_vector_env_as_it_was() -> None:
    env = PursuerVectorEnv(2, settings=SHORT)
    env.reset(seed=1)
    kept = env.step(np.zeros((2, 3)))[0]
    with pytest.raises(ValueError, match="capture_distance"):
        env.reset(seed=2, options={"settings": {"capture_distance": -1.0}})
    assert env.batch.get_settings().get_float("capture_distance") == 5.0
    assert env._driver.iface.getFloat("capture_distance") == 5.0 and env.seed == 1
    fresh = PursuerVectorEnv(2, settings=SHORT)
    fresh.reset(seed=1)
    fresh.step(np.zeros((2, 3)))
    np.testing.assert_array_equal(env.step(np.zeros((2, 3)))[0], fresh.step(np.zeros((2, 3)))[0])
    assert not np.shares_memory(kept, env.step(np.zeros((2, 3)))[0])


def _play(env: Any, actions: np.ndarray) -> list[np.ndarray]:
    trace: list[np.ndarray] = []
    for a in actions:
        trace += list(env.step(a)[:4])
    return trace


# Parameters: the vector environment (4 copies, short episodes) and the copies the mask restarts.
@pytest.mark.parametrize("make", [
    pytest.param(lambda: PursuerVectorEnv(4, evader="random", settings=SHORT, num_threads=2), id="pursuer-random"),
    pytest.param(lambda: PursuitEvasionVectorEnv(4, settings=SHORT, autoreset_mode="same_step"), id="self-play"),
])
@pytest.mark.parametrize("mask", [
    pytest.param([True, False, True, False], id="first-and-third"),
    pytest.param([False, False, False, True], id="last-only"),
])
def test_seeded_masked_reset_restarts_only_the_masked_copies(make: Any, mask: list[bool]) -> None:
    mask_array = np.array(mask)
    env = make()
    env.reset(seed=1)
    rng = np.random.default_rng(2)
    shape = env.action_space.shape
    for a in rng.uniform(-1, 1, (5, *shape)):
        env.step(a)
    untouched = copy.deepcopy(env)
    obs, info = env.reset(seed=30, options={"reset_mask": mask_array})
    fresh = make()
    fresh_obs, _ = fresh.reset(seed=30)  # copy i: what a single environment seeded 30 + i starts

    assert env.seed == 30
    np.testing.assert_array_equal(obs[mask_array], fresh_obs[mask_array])
    np.testing.assert_array_equal(env.batch.get_observations()[~mask_array],
                                  untouched.batch.get_observations()[~mask_array])
    np.testing.assert_array_equal(env.batch.get_times()[~mask_array], untouched.batch.get_times()[~mask_array])
    assert (env.batch.get_times()[mask_array] == 0.0).all()
    for key in ("time", "dv_remain", "distance"):
        assert info[key].shape[0] == 4
        np.testing.assert_array_equal(info["_" + key], mask_array)

    # Across several episode ends, the restarted copies go on as the freshly seeded ones (engines and
    # evader streams included) and the others as if nothing happened.
    actions = rng.uniform(-1, 1, (40, *shape))
    ours, seeded, kept = _play(env, actions), _play(fresh, actions), _play(untouched, actions)
    for a, b, c in zip(ours, seeded, kept, strict=True):
        np.testing.assert_array_equal(a[mask_array], b[mask_array])
        np.testing.assert_array_equal(a[~mask_array], c[~mask_array])
