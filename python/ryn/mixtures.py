"""Mixed strategies as policies: a lottery over policies, drawn once per game.

:class:`MixturePolicy` holds member policies of one side and their weights. At each game's start it
draws one member for that game and plays it for the whole game; over many games each member plays
its weight's share of them. This is how a league's optimal mixture (:mod:`ryn.meta_game`) is played
against new opponents, in the league, the environments (``evader=`` / ``pursuer=``) and the episode
loop alike.

Draws
    A game's member is a function of the mixture's ``seed``, its side, the game's ``random_seed`` and
    its starting state: a keyed BLAKE2b hash of the two (keyed by ``seed``, personalised by the side,
    so that a red and a blue mixture of one seed draw independently) is read as a uniform number in
    [0, 1) and picks the member whose share of the cumulative weights holds it. So the same games
    draw the same members however many are played at once and through whichever entry point (the
    episode loop, a single environment, a vector environment): a game seeded alike starts alike in
    each. The starting state tells apart the successive episodes of one seed (an environment reset
    without a new seed, a vector environment's automatic resets), which share a seed but not a start.
    A game starts where the view says so (:attr:`ryn.policy.View.started`), after :meth:`reset`, and
    where the mixture meets a view of another number of games than the last (it then draws afresh
    for every game, from the states it is shown).

Cost
    Each step every member holding at least one game is called on the full view, and each game takes
    its own member's row. Members with a memory of past views (a flight model) thus see every game at
    every step, exactly as when they play alone, at the price of one call per member in use per step:
    a mixture of k members costs about the sum of their costs, not their weighted mean.

Files
    A mixture of named members (built-in names, checkpoint files, ``module:callable``) is saved as
    JSON (:meth:`MixturePolicy.save`) in a file ending ``.mixture.json``, which
    :func:`ryn.loading.resolve_policy` loads (:func:`load_mixture`)::

        {"format": "ryn-mixture", "version": 1, "side": "red", "seed": 0,
         "members": [{"policy": "intercept", "weight": 0.7}, {"policy": "red.npz", "weight": 0.3}]}

    Member files are written relative to the mixture's own directory and read relative to it; a
    member may itself be a mixture file, nested at most :data:`MAX_DEPTH` files deep.
"""

from __future__ import annotations

import hashlib
import json
import math
import os
from collections.abc import Mapping, Sequence
from pathlib import Path
from typing import Any

import numpy as np

from _ryn_py import policy_names

from .loading import resolve_policy
from .policy import Policy, View, as_policy, check_side, policy_label, requests_of, reset_policy
from .settings import SettingValue

__all__ = ["FORMAT", "MAX_DEPTH", "SUFFIX", "VERSION", "MixturePolicy", "load_mixture", "mixture_weights"]

#: The ``format`` field of a mixture file, its ``version``, and the ending of its name.
FORMAT = "ryn-mixture"
VERSION = 1
SUFFIX = ".mixture.json"
#: How many mixture files deep a mixture file's members may nest.
MAX_DEPTH = 8
_TOP_KEYS = {"format", "version", "side", "seed", "members"}
_FILE_ENDINGS = (".npz", ".zip", ".json")


def mixture_weights(weights: Any, count: int) -> np.ndarray:
    """``weights`` as ``count`` float64 numbers, finite, non-negative and not all zero (unnormalised),
    else ``ValueError`` saying which."""
    if isinstance(weights, (str, bytes, Mapping)) or not isinstance(weights, (Sequence, np.ndarray)):
        raise ValueError(f"mixture weights must be a sequence of numbers, got {type(weights).__name__}")
    if len(weights) != count:
        raise ValueError(f"a mixture of {count} members needs {count} weights, got {len(weights)}")
    if not all(isinstance(w, (int, float, np.integer, np.floating)) and not isinstance(w, (bool, np.bool_))
               for w in weights):
        raise ValueError(f"mixture weights must be numbers, got {list(weights)!r}")
    try:
        w = np.array([float(x) for x in weights], dtype=np.float64)
    except OverflowError:
        raise ValueError(f"mixture weights must be finite, got {list(weights)!r}") from None
    if not np.all(np.isfinite(w)):
        raise ValueError(f"mixture weights must be finite, got {w.tolist()}")
    if np.any(w < 0):
        raise ValueError(f"mixture weights must not be negative, got {w.tolist()}")
    if not np.any(w > 0):
        raise ValueError("a mixture needs a member of positive weight; all weights are zero")
    return w


def _check_seed(seed: Any) -> int:
    if isinstance(seed, (bool, np.bool_)) or not isinstance(seed, (int, np.integer)) or not 0 <= seed < 2**64:
        raise ValueError(f"a mixture's seed must be an int in [0, 2**64), got {seed!r}")
    return int(seed)


def _uniforms(seed: int, side: str, seeds: np.ndarray | None, states: np.ndarray) -> np.ndarray:
    """One number in [0, 1) per game: BLAKE2b keyed by ``seed`` and personalised by ``side`` of the
    game's seed (its 32-bit pattern; a pattern of its own where unknown) and its state (N, 2, 8),
    little-endian float64. A red and a blue mixture of one seed thus draw independently of each
    other, not the same number for the same game."""
    n = states.shape[0]
    words = np.full(n, 2**32, dtype=np.uint64) if seeds is None else \
        (np.asarray(seeds).astype(np.int64) & 0xFFFFFFFF).astype(np.uint64)
    rows = np.concatenate([words.astype("<u8").reshape(n, 1).view(np.uint8),
                           np.ascontiguousarray(states, dtype="<f8").reshape(n, -1).view(np.uint8)], axis=1)
    key = seed.to_bytes(8, "little")
    person = side.encode()
    drawn = (int.from_bytes(hashlib.blake2b(row.tobytes(), digest_size=8, key=key, person=person).digest(),
                            "little") >> 11 for row in rows)
    return np.fromiter(drawn, dtype=np.float64, count=n) * 2.0**-53


class MixturePolicy:
    """Members of one side played with probabilities in proportion to ``weights`` (see the module
    docstring): one member drawn per game at its start, played for the whole game.

    ``members`` are policies or anything :func:`ryn.policy.as_policy` takes; a string is resolved by
    :func:`ryn.loading.resolve_policy` (built-in names, checkpoint files, ``module:callable``; with
    ``settings`` the game's, for a Stable-Baselines3 model's cap), and only a mixture of strings can
    be saved. ``weights`` are finite, non-negative and not all zero; they need not sum to one (a
    member of weight zero is never drawn). ``seed`` keys the draws.
    """

    def __init__(self, members: Sequence[Any], weights: Sequence[float], side: str, seed: int = 0,
                 name: str | None = None, settings: Mapping[str, SettingValue] | None = None) -> None:
        self.side = check_side(side)
        if isinstance(members, (str, bytes)) or not isinstance(members, Sequence) or not members:
            raise ValueError("a mixture needs a non-empty sequence of members")
        self.raw_weights = mixture_weights(weights, len(members))
        self.weights = self.raw_weights / self.raw_weights.sum()
        self.seed = _check_seed(seed)
        #: Each member's name as given (None for a policy object): what :meth:`save` writes.
        self.specs: tuple[str | None, ...] = tuple(m if isinstance(m, str) else None for m in members)
        self.members: tuple[Policy, ...] = tuple(
            resolve_policy(m, side, settings) if isinstance(m, str) else as_policy(m, side) for m in members)
        self._named = name is not None
        self.name = name or self._label()
        self._cumulative = np.cumsum(self.raw_weights)
        self._assigned: np.ndarray | None = None

    def _label(self) -> str:
        return "mixture(" + ", ".join(
            f"{policy_label(m)} {w:.3g}" for m, w in zip(self.members, self.weights, strict=True)) + ")"

    def reweight(self, weights: Sequence[float]) -> None:
        """New weights (checked as the constructor's) for the games that start from now on; the
        games already under way keep their members. A name built from the weights follows them."""
        self.raw_weights = mixture_weights(weights, len(self.members))
        self.weights = self.raw_weights / self.raw_weights.sum()
        self._cumulative = np.cumsum(self.raw_weights)
        if not self._named:
            self.name = self._label()

    @property
    def assignment(self) -> np.ndarray | None:
        """The member (index into :attr:`members`) each game of the last view plays; None before a
        view (or after :meth:`reset`)."""
        return None if self._assigned is None else self._assigned.copy()

    def reset(self, seeds: Any = None) -> None:
        """Forget the games' members (every game of the next view draws afresh) and reset every member."""
        self._assigned = None
        for member in self.members:
            reset_policy(member, seeds)

    def draw(self, view: View) -> np.ndarray:
        """The member (N,) each game of ``view`` would draw if it started from the view's states."""
        return self._pick(view, np.ones(view.num_games, dtype=bool))

    def _pick(self, view: View, rows: np.ndarray) -> np.ndarray:
        """The members drawn for the games of ``rows`` (a mask) of ``view``."""
        seeds = None if view.seeds is None else np.asarray(view.seeds)[rows]
        u = _uniforms(self.seed, self.side, seeds, np.asarray(view.states, dtype=np.float64)[rows])
        picked = np.searchsorted(self._cumulative, u * self._cumulative[-1], side="right")
        # u * total rounding up to the total would point past the end: the last member of weight.
        out: np.ndarray = np.minimum(picked, int(np.flatnonzero(self.raw_weights > 0)[-1]))
        return out

    def __call__(self, view: View) -> np.ndarray:
        n = view.num_games
        assigned = self._assigned
        if assigned is None or len(assigned) != n:
            assigned = self._pick(view, np.ones(n, dtype=bool))
        else:
            starting = np.asarray(view.started, dtype=bool)
            if starting.any():
                assigned = assigned.copy()
                assigned[starting] = self._pick(view, starting)
        self._assigned = assigned
        out = np.zeros((n, 3))
        for k in np.unique(assigned):
            rows = assigned == k
            out[rows] = requests_of(self.members[k], view)[rows]
        return out

    def to_dict(self, directory: str | Path = ".") -> dict[str, Any]:
        """The mixture file's contents, member files written relative to ``directory``;
        ``ValueError`` when a member is a policy object (it has no name to write)."""
        members = []
        for i, (spec, weight) in enumerate(zip(self.specs, self.raw_weights, strict=True)):
            if spec is None:
                raise ValueError(f"member {i + 1} of {self.name!r} is a policy object ({policy_label(self.members[i])})"
                                 "; only mixtures of names (built-ins, files, module:callable) are saved")
            path = _member_path(spec, Path.cwd())
            if path is not None:
                spec = Path(os.path.relpath(path.resolve(), Path(directory).resolve())).as_posix()
            members.append({"policy": spec, "weight": float(weight)})
        return {"format": FORMAT, "version": VERSION, "side": self.side, "seed": self.seed, "members": members}

    def save(self, path: str | Path) -> Path:
        """Write the mixture to ``path`` (its name ends ``.mixture.json``); returns the path."""
        out = Path(path)
        if not out.name.endswith(SUFFIX):
            raise ValueError(f"a mixture file's name ends {SUFFIX!r}, got {str(path)!r}")
        out.write_text(json.dumps(self.to_dict(out.parent), indent=2) + "\n", encoding="utf-8")
        return out


def _member_path(spec: str, base: Path) -> Path | None:
    """The file a member name stands for, relative names taken from ``base``; None for a built-in
    name or ``module:callable``."""
    if spec in policy_names("pursuer") or spec in policy_names("evader"):
        return None
    candidate = base / spec  # an absolute spec stays itself
    if spec.endswith(_FILE_ENDINGS) or "/" in spec or os.sep in spec or candidate.is_file():
        return candidate
    return None


def _read_file(path: str) -> dict[str, Any]:
    """The JSON object of a mixture file, its format and version checked."""
    try:
        data = json.loads(Path(path).read_text(encoding="utf-8"))
    except OSError as exc:
        raise ValueError(f"{path!r}: cannot read the mixture file ({exc.strerror or exc})") from None
    except (UnicodeDecodeError, json.JSONDecodeError) as exc:
        raise ValueError(f"{path!r}: not a JSON mixture file ({exc})") from None
    if not isinstance(data, dict):
        raise ValueError(f"{path!r}: a mixture file holds a JSON object, got {type(data).__name__}")
    if data.get("format") != FORMAT:
        raise ValueError(f"{path!r}: not a mixture file (format {data.get('format')!r}, expected {FORMAT!r})")
    if data.get("version") != VERSION:
        raise ValueError(f"{path!r}: mixture file version {data.get('version')!r}; this ryn reads version {VERSION}")
    unknown = sorted(set(data) - _TOP_KEYS)
    if unknown:
        raise ValueError(f"{path!r}: unknown keys {unknown} (a mixture file has {sorted(_TOP_KEYS)})")
    return data


def _entries(path: str, data: Mapping[str, Any]) -> tuple[list[str], list[Any]]:
    """The member names and weights of a mixture file's ``members`` list, each entry checked."""
    entries = data.get("members")
    if not isinstance(entries, list) or not entries:
        raise ValueError(f"{path!r}: a mixture file needs a non-empty list 'members' of "
                         "{'policy': name, 'weight': number}")
    names, weights = [], []
    for i, entry in enumerate(entries):
        if not isinstance(entry, dict) or set(entry) != {"policy", "weight"} or not isinstance(entry["policy"], str):
            raise ValueError(f"{path!r}: member {i + 1} must be {{'policy': name, 'weight': number}}, got {entry!r}")
        names.append(entry["policy"])
        weights.append(entry["weight"])
    return names, weights


def load_mixture(path: str | Path, side: str, settings: Mapping[str, SettingValue] | None = None,
                 depth: int = 0) -> MixturePolicy:
    """The mixture saved at ``path`` (see the module docstring), playing ``side``; ``settings`` are
    the game's. Every fault is a ``ValueError`` naming the file: unreadable or not a mixture file,
    another side's mixture, members missing or not loadable, weights negative, non-finite or all
    zero, mixture files nested deeper than :data:`MAX_DEPTH` (``depth``: the files above this one)."""
    check_side(side)
    label = str(path)
    if depth >= MAX_DEPTH:
        raise ValueError(f"{label!r}: mixture files nest more than {MAX_DEPTH} deep (does one list itself?)")
    data = _read_file(label)
    if data.get("side") != side:
        raise ValueError(f"{label!r} is a mixture of {data.get('side')!r} policies, listed as a {side} one")
    names, weights = _entries(label, data)
    try:
        checked = mixture_weights(weights, len(names))
        seed = _check_seed(data.get("seed", 0))
    except ValueError as exc:
        raise ValueError(f"{label!r}: {exc}") from None
    base = Path(label).parent
    members: list[Policy] = []
    specs: list[str] = []
    for i, name in enumerate(names):
        file = _member_path(name, base)
        specs.append(name if file is None else str(file))
        try:
            if file is not None and file.name.endswith(SUFFIX):
                members.append(load_mixture(file, side, settings, depth + 1))
            else:
                members.append(resolve_policy(specs[-1], side, settings))
        except ValueError as exc:
            raise ValueError(f"{label!r}: member {i + 1} ({name!r}): {exc}") from None
    mixture = MixturePolicy(members, list(checked), side, seed=seed, name=label)
    mixture.specs = tuple(specs)
    return mixture
