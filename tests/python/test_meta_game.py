"""The zero-sum matrix game solver: values and mixtures of games solved by hand, the guarantees of
its mixtures on random tables, the value's interval from the cells' bounds; and the league's
report of its table's mixed value."""

from __future__ import annotations

import json

import numpy as np
import pytest

from ryn.league import LeagueResult, PairResult, wilson_interval
from ryn.meta_game import solve_matrix_game, value_interval

THIRD = 1.0 / 3.0

# (payoff table, value, red's (rows') mixture, blue's (columns') mixture), each solution unique.
KNOWN_GAMES = {
    "matching pennies": ([[1, 0], [0, 1]], 0.5, [0.5, 0.5], [0.5, 0.5]),
    "rock-paper-scissors on [0, 1]": ([[0.5, 0, 1], [1, 0.5, 0], [0, 1, 0.5]], 0.5, [THIRD] * 3, [THIRD] * 3),
    "rock-paper-scissors, win 1 lose -1": ([[0, -1, 1], [1, 0, -1], [-1, 1, 0]], 0.0, [THIRD] * 3, [THIRD] * 3),
    "rock-paper-scissors, rock wins double": ([[0, -1, 2], [1, 0, -1], [-2, 1, 0]], 0.0, [0.25, 0.5, 0.25],
                                              [0.25, 0.5, 0.25]),
    # The third row is dominated by the first: it gets no weight.
    "dominated row": ([[0.6, 0.2], [0.3, 0.7], [0.2, 0.1]], 0.45, [0.5, 0.5, 0.0], [0.625, 0.375]),
    # The third column concedes more than mixing the first two: it gets no weight.
    "dominated column": ([[1, 0, 0.8], [0, 1, 0.8]], 0.5, [0.5, 0.5], [0.5, 0.5, 0.0]),
    "saddle point": ([[0.9, 0.2], [0.5, 0.4]], 0.4, [0.0, 1.0], [0.0, 1.0]),
    "one row": ([[0.3, 0.1, 0.5]], 0.1, [1.0], [0.0, 1.0, 0.0]),
    "one column": ([[0.3], [0.1], [0.5]], 0.5, [0.0, 0.0, 1.0], [1.0]),
    "one cell": ([[0.7]], 0.7, [1.0], [1.0]),
    "three rows, two columns": ([[1, 0], [0, 1], [0.3, 0.3]], 0.5, [0.5, 0.5, 0.0], [0.5, 0.5]),
    "two rows, four columns": ([[0.8, 0.2, 0.9, 0.6], [0.1, 0.7, 0.8, 0.9]], 0.45, [0.5, 0.5],
                                [5 / 12, 7 / 12, 0, 0]),
}


@pytest.mark.parametrize(("payoff", "value", "rows", "columns"), KNOWN_GAMES.values(), ids=KNOWN_GAMES.keys())
def test_known_games_have_their_value_and_mixtures(payoff: list[list[float]], value: float, rows: list[float],
                                                  columns: list[float]) -> None:
    solution = solve_matrix_game(payoff)
    assert solution.value == pytest.approx(value, abs=1e-9)
    np.testing.assert_allclose(solution.rows, rows, atol=1e-9)
    np.testing.assert_allclose(solution.columns, columns, atol=1e-9)


def _random_tables() -> dict[str, np.ndarray]:
    rng = np.random.default_rng(20240611)
    shapes = [(2, 2), (3, 3), (4, 7), (7, 4), (1, 5), (5, 1), (12, 12)]
    tables = {f"{m}x{n} rates": rng.random((m, n)) for m, n in shapes}
    tables["6x6 of three levels"] = rng.choice([0.0, 0.5, 1.0], size=(6, 6))  # many ties, degenerate programs
    tables["5x3 signed, scaled"] = 40.0 * rng.standard_normal((5, 3))
    return tables


RANDOM_TABLES = _random_tables()


@pytest.mark.parametrize("payoff", RANDOM_TABLES.values(), ids=RANDOM_TABLES.keys())
def test_mixtures_guarantee_the_value_against_every_pure_reply(payoff: np.ndarray) -> None:
    solution = solve_matrix_game(payoff)
    tol = 1e-8 * max(1.0, float(np.abs(payoff).max()))
    for mixture in (solution.rows, solution.columns):
        assert np.all(mixture >= 0.0) and mixture.sum() == pytest.approx(1.0, abs=1e-12)
    # Red's mixture earns at least the value against every column, blue's concedes at most it
    # against every row: both guarantees meet, so each mixture is optimal.
    assert (solution.rows @ payoff).min() >= solution.value - tol
    assert (payoff @ solution.columns).max() <= solution.value + tol
    # Mixing never does worse than the pure max-min, nor concedes more than the pure min-max.
    assert payoff.min(axis=1).max() - tol <= solution.value <= payoff.max(axis=0).min() + tol


def test_the_bounds_tables_bracket_the_value() -> None:
    # Matching pennies with every cell known to within 0.1: the value is within 0.05 of 1/2.
    lower = [[0.9, 0.0], [0.0, 0.9]]
    upper = [[1.0, 0.1], [0.1, 1.0]]
    assert value_interval(lower, upper) == pytest.approx((0.45, 0.55), abs=1e-9)
    # Any table inside the bounds has its value inside the interval.
    rng = np.random.default_rng(7)
    low = rng.random((4, 5)) * 0.8
    high = low + 0.2 * rng.random((4, 5))
    lo, hi = value_interval(low, high)
    for _ in range(20):
        inside = low + (high - low) * rng.random(low.shape)
        assert lo - 1e-9 <= solve_matrix_game(inside).value <= hi + 1e-9
    assert lo < hi


BAD_TABLES = {
    "empty": ([], "at least one row"),
    "no columns": ([[], []], "at least one row"),
    "one-dimensional": ([0.1, 0.2], "2-D"),
    "three-dimensional": (np.zeros((2, 2, 2)), "2-D"),
    "NaN": ([[0.1, float("nan")]], "finite"),
    "infinite": ([[0.1], [float("inf")]], "finite"),
    "not numbers": ([["a", "b"]], "numbers"),
}


@pytest.mark.parametrize(("payoff", "message"), BAD_TABLES.values(), ids=BAD_TABLES.keys())
def test_tables_that_are_no_game_are_refused(payoff: object, message: str) -> None:
    with pytest.raises(ValueError, match=message):
        solve_matrix_game(payoff)  # type: ignore[arg-type]


@pytest.mark.parametrize(("lower", "upper", "message"), [
    ([[0.1, 0.2]], [[0.3], [0.4]], "differ in shape"),
    ([[0.5, 0.2]], [[0.4, 0.3]], "exceeds its upper bound"),
], ids=["shapes differ", "crossed bounds"])
def test_bounds_that_bracket_nothing_are_refused(lower: list[list[float]], upper: list[list[float]],
                                                 message: str) -> None:
    with pytest.raises(ValueError, match=message):
        value_interval(lower, upper)


def league_table(captures: list[list[int]], episodes: int = 100) -> LeagueResult:
    """A league's result with the given captures per pair (pursuers a, b, ...; evaders u, v, ...)."""
    red = [chr(ord("a") + i) for i in range(len(captures))]
    blue = [chr(ord("u") + j) for j in range(len(captures[0]))]
    pairs = [PairResult(p, e, episodes, c, 0, episodes - c, c / episodes, wilson_interval(c, episodes), 1.0, None,
                        0.1, 0.1, 0.0) for p, row in zip(red, captures) for e, c in zip(blue, row)]
    return LeagueResult("x", episodes, 0, {}, red, blue, pairs, 1.0)


# (captures per pair of 100 episodes, the pure keys, mixed value, red's mixture, blue's mixture)
LEAGUES = {
    "saddle point": ([[90, 20], [50, 40]], (0.4, 0.4, "b", "v"), 0.4, {"b": 1.0}, {"v": 1.0}),
    "matching pennies": ([[100, 0], [0, 100]], (0.0, 1.0, "a", "u"), 0.5, {"a": 0.5, "b": 0.5}, {"u": 0.5, "v": 0.5}),
    "dominated pursuer": ([[60, 20], [30, 70], [20, 10]], (0.3, 0.6, "b", "u"), 0.45, {"a": 0.5, "b": 0.5},
                          {"u": 0.625, "v": 0.375}),
    "one evader": ([[30], [70], [50]], (0.7, 0.7, "b", "u"), 0.7, {"b": 1.0}, {"u": 1.0}),
    "thirds": ([[0, 100, 50], [50, 0, 100]], (0.0, 0.5, "a", "u"), 1 / 3, {"a": 0.3333, "b": 0.6667},
               {"u": 0.6667, "v": 0.3333}),
}


@pytest.mark.parametrize(("captures", "pure", "value", "red", "blue"), LEAGUES.values(), ids=LEAGUES.keys())
def test_the_league_reports_the_mixed_value_beside_the_pure_guarantees(
    captures: list[list[int]], pure: tuple[float, float, str, str], value: float, red: dict[str, float],
    blue: dict[str, float],
) -> None:
    table = league_table(captures)
    v = table.value()
    assert (v["pursuer_guarantee"], v["evader_guarantee"], v["best_pursuer"], v["best_evader"]) == \
        pytest.approx(pure)
    assert v["mixed_value"] == pytest.approx(value, abs=1e-9)
    assert v["pursuer_mixture"] == pytest.approx(red, abs=1e-12) and v["evader_mixture"] == pytest.approx(blue)
    assert set(v["pursuer_mixture"]) == set(red)  # zero weights left out
    low, high = v["mixed_value_interval"]
    assert low <= v["mixed_value"] <= high and 0.0 <= low < high <= 1.0
    # Wider than the bracket of the pairs' own 95 % intervals, unless a single pair decides it.
    bounds = np.array([[p.capture_rate_ci95 for p in table.pairs]]).reshape(*np.shape(captures), 2)
    own_low, own_high = value_interval(bounds[..., 0], bounds[..., 1])
    assert low <= own_low + 1e-12 and high >= own_high - 1e-12
    assert json.loads(json.dumps(table.to_dict()))["value"] == v
    assert f"mixed value {100 * value:.1f} % [{100 * low:.1f}, {100 * high:.1f}]" in table.to_markdown()


def test_the_value_interval_of_a_single_pair_is_its_own_interval() -> None:
    table = league_table([[37]], episodes=250)
    assert table.value()["mixed_value_interval"] == pytest.approx(list(wilson_interval(37, 250)), abs=1e-9)
