"""The documentation tells the truth: every Python block of the site's pages runs as written, the
``ryn`` commands of its shell blocks run, and the pages generated at build time (the settings and the
command line) hold what the core and the parser hold.

A Python block fenced as ```python title="NAME.py"``` is a file the page asks the reader to save: it
runs like the others, and it is saved beside the page's commands before they run. In shell blocks,
the lines that start with ``ryn`` run (``ryn train``, ``ryn exploit`` and ``ryn population``
excepted: they train for minutes and have tests of their own); the other lines set a machine up (``make``, ``pip``, ``ray start``) or start the training
examples, which ``make train-demo`` runs. Blocks that use PyTorch, Stable-Baselines3 or Ray carry the
``training`` marker. The strict build of the site itself (broken links, anchors, references) is
``make docs``, part of ``make test``.
"""

from __future__ import annotations

import importlib.util
import os
import re
import runpy
import shlex
import subprocess
import sys
from pathlib import Path

import pytest

import _ryn_py

ROOT = Path(__file__).resolve().parents[2]
DOCS = ROOT / "docs"
PAGES = sorted(p for p in DOCS.rglob("*.md") if "_scripts" not in p.parts)
FENCE = re.compile(r"^```(\w+)([^\n]*)\n(.*?)^```", flags=re.S | re.M)
TITLE = re.compile(r'title="([^"]+)"')
#: Packages of the training stack: a block that imports one needs it.
TRAINING_MODULES = ("torch", "stable_baselines3", "ray")

if os.environ.get("RYN_EXPECT_SANITIZED"):
    pytest.skip("the docs' examples run in the regular run", allow_module_level=True)


def blocks(page: Path) -> list[tuple[str, str, str]]:
    """``(language, title, code)`` of every fenced block of ``page``."""
    out = []
    for language, attributes, code in FENCE.findall(page.read_text(encoding="utf-8")):
        title = TITLE.search(attributes)
        out.append((language, title.group(1) if title else "", code))
    return out


def page_id(page: Path) -> str:
    return str(page.relative_to(DOCS).with_suffix(""))


PYTHON = [(page, code) for page in PAGES for language, _, code in blocks(page) if language == "python"]
COMMANDS = [(page, line) for page in PAGES for language, _, code in blocks(page) if language == "sh"
            for line in (raw.split(" #")[0].strip() for raw in code.splitlines())
            if line.startswith("ryn ") and not line.startswith(("ryn train", "ryn exploit", "ryn population"))]


def _ids(cases: list[tuple[Path, str]]) -> list[str]:
    counts: dict[str, int] = {}
    ids = []
    for page, _ in cases:
        name = page_id(page)
        ids.append(f"{name}-{counts.get(name, 0)}")
        counts[name] = counts.get(name, 0) + 1
    return ids


def _needs_training(code: str) -> bool:
    return any(re.search(rf"^\s*(import|from) {module}\b", code, flags=re.M) for module in TRAINING_MODULES)


def _cases(cases: list[tuple[Path, str]]) -> list[object]:
    return [pytest.param(page, code, id=case_id, marks=[pytest.mark.training] if _needs_training(code) else [])
            for (page, code), case_id in zip(cases, _ids(cases))]


def _workdir(page: Path, tmp_path: Path) -> Path:
    """A scratch directory with the files the page asks the reader to save."""
    for _, title, code in blocks(page):
        if title:
            (tmp_path / title).write_text(code, encoding="utf-8")
    return tmp_path


def _environment() -> dict[str, str]:
    package_root = str(Path(__import__("ryn").__file__).resolve().parents[1])
    path = os.pathsep.join(filter(None, [package_root, os.environ.get("PYTHONPATH")]))
    return {**os.environ, "MPLBACKEND": "Agg", "PYTHONPATH": path}


def test_the_pages_have_examples() -> None:
    """The collection itself: the pages are found and hold blocks of both kinds (else nothing is checked)."""
    assert len(PAGES) >= 15
    assert len(PYTHON) >= 15 and len(COMMANDS) >= 5
    assert any(title for page in PAGES for _, title, _ in blocks(page))


@pytest.mark.parametrize(("page", "code"), _cases(PYTHON))
def test_python_block_runs(page: Path, code: str, tmp_path: Path) -> None:
    if _needs_training(code) and not os.environ.get("RYN_EXPECT_TRAINING"):
        for module in TRAINING_MODULES:
            if re.search(rf"^\s*(import|from) {module}\b", code, flags=re.M) and importlib.util.find_spec(module) is None:
                pytest.skip(f"needs {module}")
    proc = subprocess.run([sys.executable, "-c", code], cwd=_workdir(page, tmp_path), capture_output=True, text=True,
                          timeout=300, env=_environment())
    assert proc.returncode == 0, proc.stderr


@pytest.mark.parametrize(("page", "line"), _cases(COMMANDS))
def test_command_runs(page: Path, line: str, tmp_path: Path) -> None:
    args = shlex.split(line)[1:]
    proc = subprocess.run([sys.executable, "-m", "ryn", *args], cwd=_workdir(page, tmp_path), capture_output=True,
                          text=True, timeout=300, env=_environment())
    assert proc.returncode == 0, proc.stderr


# --- the generated pages -----------------------------------------------------------------------

GEN = runpy.run_path(str(DOCS / "_scripts" / "gen_pages.py"), run_name="gen_pages")
ROW = re.compile(r"^\| `(\w+)` \| (int|float) \| (\S+) \| (\S+) \| (.+) \|$", flags=re.M)


def test_settings_page_is_the_core_table_with_the_inert_keys_apart() -> None:
    page = GEN["settings_page"]()
    live, inert = page.split("## Keys that change nothing")
    table = [(i.key, i.type, i.default, i.unit or "-", i.role) for i in _ryn_py.RYNSettings.table()]
    rows = ROW.findall(live) + ROW.findall(inert)
    assert sorted(rows) == sorted(table) and len(rows) == len(table)  # every key, once, as the core says
    assert [row for row in table if row in ROW.findall(live)] == ROW.findall(live)  # in the core's order
    inert_keys = {row[0] for row in ROW.findall(inert)}
    assert {"year", "TA_base", "reward_timeout_weight", "reward_alpha_scale"} <= inert_keys
    assert not inert_keys & {"capture_distance", "dv_init_red", "reward_fuel_weight", "timestep"}


@pytest.mark.parametrize("role", ["not read by any computation", "validated only; enters no reward",
                                  "phasing reward only (not part of the step reward)"])
def test_roles_that_change_nothing(role: str) -> None:
    assert GEN["is_inert"](role)
    assert not GEN["is_inert"]("red's reward per km/s fired (<= 0)")


def test_cli_page_lists_every_option() -> None:
    from ryn.cli import build_parser

    page = GEN["cli_page"]()
    parser = build_parser()
    commands = next(a for a in parser._actions if a.__class__.__name__ == "_SubParsersAction")
    for name, sub in commands.choices.items():
        assert f"## `ryn {name}`" in page
        for action in sub._actions:
            for flag in action.option_strings:
                if flag not in ("-h", "--help"):
                    assert f"`{flag}" in page, (name, flag)
    assert "`--html`" in page
