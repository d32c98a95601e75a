"""The README tells the truth: its Python snippets run as written, its settings table is the core's."""

from __future__ import annotations

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import _ryn_py

README = Path(__file__).resolve().parents[2] / "README.md"
SNIPPETS = re.findall(r"```python\n(.*?)```", README.read_text(), flags=re.S)


@pytest.mark.parametrize("code", SNIPPETS, ids=[f"snippet-{i}" for i in range(len(SNIPPETS))])
def test_python_snippet_runs(code: str, tmp_path: Path) -> None:
    # In a scratch directory of its own, as a reader would paste it.
    env = {**os.environ, "MPLBACKEND": "Agg"}
    proc = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True,
                          timeout=300, env=env)
    assert proc.returncode == 0, proc.stderr


def test_settings_table_is_the_core_table() -> None:
    rows = re.findall(r"^\| `(\w+)` \| (int|float) \| (\S+) \| (\S+) \| (.+) \|$", README.read_text(), flags=re.M)
    expected = [(i.key, i.type, i.default, i.unit or "-", i.role) for i in _ryn_py.RYNSettings.table()]
    assert rows == expected
