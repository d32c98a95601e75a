"""What a user's first contact can throw at the entry points: policy outputs, actions, reset options,
seeds, league entries and sizes. Each is refused with one clear error or given the sound result."""

from __future__ import annotations

import sys
from typing import Any

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

from ryn import EvaderEnv, PursuerEnv
from ryn.episodes import play_episodes
from ryn.league import play, wilson_interval
from ryn.policy import View
from ryn.vector import EvaderVectorEnv, PursuerVectorEnv


@pytest.mark.parametrize("trials", [1, 7, 20, 1000, 20_000], ids=lambda n: f"n{n}")
def test_wilson_interval_holds_the_rate_at_the_edges(trials: int) -> None:
    assert wilson_interval(0, trials)[0] == 0.0 and wilson_interval(trials, trials)[1] == 1.0
    for k in {0, 1, trials // 2, trials - 1, trials}:
        low, high = wilson_interval(k, trials)
        assert 0.0 <= low <= k / trials <= high <= 1.0


class _Returns:
    """A blue policy returning whatever it was given."""

    side = "blue"
    name = "returns"

    def __init__(self, value: Any) -> None:
        self.value = value

    def __call__(self, view: View) -> Any:
        return self.value(view.num_games) if callable(self.value) else self.value


@settings(max_examples=40, deadline=None)
@given(out=st.one_of(
    st.none(), st.floats(), st.text(max_size=3),
    hnp.arrays(dtype=st.sampled_from([np.float64, np.float32, np.int64, np.complex128, np.bool_]),
               shape=st.sampled_from([(4, 3)]) | hnp.array_shapes(min_dims=0, max_dims=3, max_side=6)),
    st.just(np.full((4, 3), None, dtype=object)),
))
def test_a_policy_output_is_played_only_when_it_is_n_by_3_real_and_finite(out: Any) -> None:
    arr = np.asarray(out) if not isinstance(out, np.ndarray) else out
    sound = (arr.shape == (4, 3) and arr.dtype.kind in "fiu" and arr.dtype != np.bool_
             and np.all(np.isfinite(arr.astype(np.float64))))
    try:
        result = play_episodes("passive", _Returns(out), 4, 0, {"terminal_time": 30.0}, threads=1)
    except ValueError as err:
        assert not sound and "policy 'returns'" in str(err)
        return
    assert sound and result.episodes == 4


# Columns: the action given to a single environment's step, a fragment of the error.
BAD_ACTIONS = [
    pytest.param(None, "shape \\(3,\\)", id="none"),
    pytest.param(0.5, "must have shape \\(3,\\), got \\(\\)", id="scalar"),
    pytest.param(np.zeros((1, 3)), "got \\(1, 3\\)", id="one-row"),
    pytest.param(np.zeros(2), "got \\(2,\\)", id="two"),
    pytest.param(["a", "b", "c"], "3 real numbers", id="text"),
]


@pytest.mark.parametrize("make", [PursuerEnv, EvaderEnv], ids=["pursuer", "evader"])
@pytest.mark.parametrize("action, message", BAD_ACTIONS)
def test_a_misshapen_action_is_named(make: Any, action: Any, message: str) -> None:
    env = make()
    env.reset(seed=0)
    with pytest.raises(ValueError, match=message):
        env.step(action)


@pytest.mark.parametrize(
    "pursuer, message",
    [
        (lambda obs: None, "returned NoneType; expected a unit action of shape \\(3,\\)"),
        (lambda obs: np.full(3, np.nan), "non-finite"),
        (lambda obs: 1.0, "returned float"),
    ],
    ids=["none", "nan", "scalar"],
)
def test_a_single_environments_callable_opponent_is_checked(pursuer: Any, message: str) -> None:
    env = EvaderEnv(pursuer=pursuer)
    env.reset(seed=0)
    with pytest.raises(ValueError, match=message):
        env.step(np.zeros(3))


@pytest.mark.parametrize("make", [lambda: PursuerEnv(), lambda: PursuerVectorEnv(2, num_threads=1)],
                         ids=["single", "vector"])
def test_an_unknown_reset_option_names_the_closest(make: Any) -> None:
    with pytest.raises(ValueError, match="unknown reset option 'setting'; did you mean 'settings'"):
        make().reset(seed=0, options={"setting": {"capture_distance": 3.0}})


def test_vector_seeds_that_would_wrap_are_refused() -> None:
    env = EvaderVectorEnv(4, num_threads=1)
    with pytest.raises(ValueError, match="below 2\\*\\*32"):
        env.reset(seed=2**32 - 2)
    obs, _ = env.reset(seed=2**32 - 4)  # the last copy plays 2**32 - 1, as a single environment may
    single = EvaderEnv()
    np.testing.assert_array_equal(obs[3], single.reset(seed=2**32 - 1)[0])


@pytest.mark.parametrize("entry", [None, 3, ["hill"]], ids=["none", "int", "list"])
def test_a_league_entry_that_is_not_a_name_is_refused(entry: Any) -> None:
    with pytest.raises(ValueError, match="league entries are names"):
        play(pursuers=[entry], evaders=["passive"], episodes=2)


def test_the_league_runs_and_writes_without_tqdm_or_matplotlib(tmp_path: Any, monkeypatch: Any) -> None:
    for name in ("tqdm", "tqdm.auto", "matplotlib", "matplotlib.pyplot"):
        monkeypatch.setitem(sys.modules, name, None)  # import of either fails
    result = play(pursuers=["hill"], evaders=["passive"], episodes=5, progress=True)
    written = result.write(tmp_path)
    assert [p.name for p in written] == ["league.json", "league.md"]


def test_a_pair_is_played_in_chunks_as_in_one_call(monkeypatch: Any) -> None:
    """Pairs of any size run in bounded memory: played in chunks, they give what one call gives."""
    import ryn.league

    whole = ryn.league.play_pair("intercept", "random", episodes=25, seed=3, threads=1)
    monkeypatch.setattr(ryn.league, "CHUNK", 7)
    chunked = ryn.league.play_pair("intercept", "random", episodes=25, seed=3, threads=1)
    assert chunked.to_dict() == whole.to_dict()


@pytest.mark.parametrize("params", [{None: 1.0}, {3: 1.0}, {("hill_gain",): 1.0}], ids=["none", "int", "tuple"])
def test_script_knobs_are_named_by_strings(params: Any) -> None:
    from _ryn_py import scripted_actions

    with pytest.raises(ValueError, match="policy parameter names are strings"):
        scripted_actions("hill", "pursuer", np.zeros((1, 2, 8)), np.zeros(1), params=params)
