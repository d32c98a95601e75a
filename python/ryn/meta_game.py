"""Two-player zero-sum matrix games: their value and optimal mixtures, by linear programming.

A league's table is such a game: rows are red's strategies, columns blue's, and the entry is red's
payoff (the capture rate), which red maximises and blue minimises. Mixing, red guarantees

    v = max_x min_j (x^T A)_j      over mixtures x of the rows,

blue concedes at most ``max_i (A y)_i`` with its own mixture ``y``, and by the minimax theorem the best
guarantees of the two sides meet: both are the game's value. :func:`solve_matrix_game` solves the
two linear programs (SciPy's HiGHS)::

    red:  maximise v  subject to  A^T x >= v, sum(x) = 1, x >= 0
    blue: minimise w  subject to  A y <= w,   sum(y) = 1, y >= 0

The value with sampling noise
    Each cell of a measured table is a rate over finitely many episodes. The value is non-decreasing
    in every cell (raising a payoff cannot lower what red guarantees), so the games at the cells'
    lower bounds and at their upper bounds bracket it: whenever every cell's true rate lies inside
    its interval, the true value lies inside ``[value(lower), value(upper)]``
    (:func:`value_interval`). The bracket is as sure as all the cells' intervals holding at once;
    with per-cell intervals of confidence ``1 - alpha / K`` for ``K`` cells that is at least
    ``1 - alpha`` (the union bound, whatever the correlation between cells).
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
from numpy.typing import ArrayLike

__all__ = ["MatrixGameSolution", "solve_matrix_game", "value_interval"]


@dataclass(frozen=True)
class MatrixGameSolution:
    """The value of a zero-sum matrix game and an optimal mixture of each side.

    Attributes:
        value: the game's value (the row player's payoff under optimal play of both).
        rows: the row player's (maximiser's) optimal mixture, (m,), non-negative, summing to 1.
        columns: the column player's (minimiser's) optimal mixture, (n,), likewise.
    """

    value: float
    rows: np.ndarray
    columns: np.ndarray


def _payoff_table(payoff: ArrayLike) -> np.ndarray:
    """``payoff`` as a 2-D finite float64 array with at least one row and one column, else ``ValueError``."""
    try:
        table = np.asarray(payoff, dtype=np.float64)
    except (TypeError, ValueError) as exc:
        raise ValueError(f"a payoff table must be a 2-D array of numbers ({exc})") from None
    if table.ndim != 2 or table.shape[0] == 0 or table.shape[1] == 0:
        raise ValueError(f"a payoff table must be 2-D with at least one row and one column, got shape {table.shape}")
    if not np.all(np.isfinite(table)):
        raise ValueError("a payoff table must be finite (no NaN or inf)")
    return table


def _maximin(table: np.ndarray) -> tuple[float, np.ndarray]:
    """The row player's best guarantee and a mixture achieving it (the maximiser of ``table``)."""
    from scipy.optimize import linprog  # imported here: scipy takes most of a second to load

    m, n = table.shape
    # Variables (x_1..x_m, v); minimise -v; v - (A^T x)_j <= 0 for every column j; sum(x) = 1.
    cost = np.zeros(m + 1)
    cost[-1] = -1.0
    upper = np.hstack([-table.T, np.ones((n, 1))])
    equal = np.hstack([np.ones((1, m)), np.zeros((1, 1))])
    bounds = [(0.0, None)] * m + [(None, None)]
    result = linprog(cost, A_ub=upper, b_ub=np.zeros(n), A_eq=equal, b_eq=[1.0], bounds=bounds, method="highs")
    if not result.success:  # a bounded feasible program: only a solver fault lands here
        raise RuntimeError(f"the linear program of a {m}x{n} game failed: {result.message}")
    mixture = np.clip(result.x[:m], 0.0, None)
    mixture /= mixture.sum()
    return float(result.x[-1]), mixture


def solve_matrix_game(payoff: ArrayLike) -> MatrixGameSolution:
    """The value and optimal mixtures of the zero-sum game ``payoff`` (m, n): the row player
    receives ``payoff[i, j]`` from the column player and maximises it (see the module docstring).

    Each mixture guarantees the value against every pure reply of the other side (up to the
    solver's tolerance, about 1e-9 of the payoffs' scale). Where several mixtures are optimal, one
    of them is returned. ``ValueError`` for a table that is not 2-D, empty or not finite.
    """
    table = _payoff_table(payoff)
    value, rows = _maximin(table)
    negated_value, columns = _maximin(-table.T)  # blue maximising -A^T is blue minimising A
    # Both programs find the value; each reports it to the solver's tolerance: keep their mean.
    return MatrixGameSolution(value=0.5 * (value - negated_value), rows=rows, columns=columns)


def value_interval(lower: ArrayLike, upper: ArrayLike) -> tuple[float, float]:
    """The values of the games at the cells' lower and at their upper bounds (both (m, n)).

    Whenever every cell's true payoff lies within its bounds, the true value lies in the interval
    (the value is non-decreasing in every cell; see the module docstring for its confidence).
    ``ValueError`` unless the tables have one shape and ``lower <= upper`` in every cell.
    """
    low, high = _payoff_table(lower), _payoff_table(upper)
    if low.shape != high.shape:
        raise ValueError(f"the bound tables differ in shape: {low.shape} and {high.shape}")
    if np.any(low > high):
        raise ValueError("a cell's lower bound exceeds its upper bound")
    return (solve_matrix_game(low).value, solve_matrix_game(high).value)
