"""The README tells the truth: its Python snippets run as written, its links lead to pages that
exist, and its league table is the league's (the settings table moved to the site's generated
settings page, checked in test_docs.py)."""

from __future__ import annotations

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

README = Path(__file__).resolve().parents[2] / "README.md"
SNIPPETS = re.findall(r"```python\n(.*?)```", README.read_text(), flags=re.S)


@pytest.mark.parametrize("code", SNIPPETS, ids=[f"snippet-{i}" for i in range(len(SNIPPETS))])
def test_python_snippet_runs(code: str, tmp_path: Path) -> None:
    # In a scratch directory of its own, as a reader would paste it.
    env = {**os.environ, "MPLBACKEND": "Agg"}
    proc = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True,
                          timeout=300, env=env)
    assert proc.returncode == 0, proc.stderr


def test_links_lead_to_files() -> None:
    links = re.findall(r"\]\(([^)#]+)(?:#[^)]*)?\)", README.read_text())
    local = [link for link in links if "://" not in link]
    assert len(local) >= 15
    missing = [link for link in local if not (README.parent / link).exists()]
    assert missing == []


def test_league_table_is_the_league() -> None:
    """The README's table, played again on the same seeds, gives the same rates to the last digit."""
    if os.environ.get("RYN_EXPECT_SANITIZED"):
        pytest.skip("the league's numbers do not depend on the build; checked in the regular run")
    from ryn import league

    rows = re.findall(r"^\| (\w+) \| ((?:[\d.]+ \[[\d.]+, [\d.]+\] \| ){6}[\d.]+ \[[\d.]+, [\d.]+\]) \|$",
                      README.read_text(), flags=re.M)
    published = {pursuer: [float(cell.split()[0]) / 100 for cell in cells.split(" | ")] for pursuer, cells in rows}
    assert set(published) == {"hill", "intercept", "zem", "passive", "random"}
    evaders = ["passive", "random", "flee", "orbit_raise", "cw", "evade", "sidestep"]
    result = league.play(pursuers=list(published), evaders=evaders, episodes=1000, scenario="balanced")
    for pursuer, rates in published.items():
        for evader, rate in zip(evaders, rates):
            assert rate == pytest.approx(result.rate(pursuer, evader), abs=1e-12), (pursuer, evader)
