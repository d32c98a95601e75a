"""The package's floors: no module imports from a floor above its own.

game and environments (0) < policies and checkpoints (1) < evaluation (2) < training (3) < tools (4).
A module missing from the table fails too, so a new module has to take its place in a floor.
"""

from __future__ import annotations

import ast
from pathlib import Path

import pytest

PACKAGE = Path(__file__).resolve().parents[2] / "python" / "ryn"

FLOORS: dict[str, int] = {
    # game and environments
    "__init__": 0, "settings": 0, "scenarios": 0, "randomization": 0, "rewards": 0, "frames": 0, "observation": 0, "policy": 0, "envs": 0,
    "vector": 0, "render": 0,
    # policies and checkpoints
    "policies": 1, "wrappers": 1, "flight": 1, "checkpoint": 1, "loading": 1, "mixtures": 1,
    # evaluation
    "episodes": 2, "league": 2, "rollout": 2, "plots": 2, "meta_game": 2, "replay": 2,
    # training
    "train": 3, "ppo_agent": 3, "curriculum": 3, "exploit": 3, "population": 3, "selfplay": 3, "rllib": 3, "sb3": 3, "sb3_vec_env": 3,
    # tools
    "cli": 4, "__main__": 4,
}


def _top_module(path: Path) -> str:
    """The package module a file belongs to: ``selfplay`` for ``selfplay/mixture.py``."""
    rel = path.relative_to(PACKAGE)
    return rel.parts[0] if len(rel.parts) > 1 else rel.stem


def _imported(path: Path) -> set[str]:
    """Top-level modules of ``ryn`` that a file imports, lazily inside functions included."""
    tree = ast.parse(path.read_text(encoding="utf-8"))
    in_subpackage = len(path.relative_to(PACKAGE).parts) > 1
    found: set[str] = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            found |= {a.name.split(".")[1] for a in node.names if a.name.startswith("ryn.")}
        elif isinstance(node, ast.ImportFrom):
            module = node.module or ""
            if node.level == 0 and (module == "ryn" or module.startswith("ryn.")):
                parts = module.split(".")
                found |= {parts[1]} if len(parts) > 1 else {a.name for a in node.names}
            elif node.level == 1 and not in_subpackage or node.level == 2 and in_subpackage:
                found |= {module.split(".")[0]} if module else {a.name for a in node.names}
    return found & set(FLOORS)


FILES = sorted(PACKAGE.rglob("*.py"))


@pytest.mark.parametrize("path", FILES, ids=[str(p.relative_to(PACKAGE)) for p in FILES])
def test_no_module_imports_from_a_floor_above(path: Path) -> None:
    own = _top_module(path)
    assert own in FLOORS, f"{own} has no floor in the table"
    above = {m: FLOORS[m] for m in _imported(path) if FLOORS[m] > FLOORS[own]}
    assert not above, f"{path.name} (floor {FLOORS[own]}) imports from floors above: {above}"


def test_the_table_sees_imports() -> None:
    """The import reader finds relative, absolute and lazy imports (else the test above proves nothing)."""
    cli = _imported(PACKAGE / "cli.py")
    assert {"league", "rollout", "scenarios"} <= cli
