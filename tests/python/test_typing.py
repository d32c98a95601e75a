"""Static typing of the installed module and package, as a user's ``mypy --strict`` sees them.

mypy finds the types of the top-level extension module ``_ryn_py`` through the stub-only package
``_ryn_py-stubs`` that the build installs; without it every use of the module (and of ``ryn``'s
re-exports) is ``Any`` or an import error. One mypy run checks two small user scripts: one that
must pass ``--strict`` and reveals the types a training loop relies on, one made of misuses that
the stubs must catch. Run from a build tree on PYTHONPATH, the stub beside the module is used.
"""

from __future__ import annotations

import os
import re
import site
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

pytest.importorskip("mypy", reason="mypy is part of the test extra")

if os.environ.get("RYN_EXPECT_SANITIZED"):
    pytest.skip("static types do not depend on the build; checked in the regular run",
                allow_module_level=True)

import _ryn_py  # noqa: E402
import ryn  # noqa: E402

GOOD = textwrap.dedent("""\
    import numpy as np
    from numpy.typing import NDArray

    import _ryn_py
    import ryn


    def episode_return(seed: int) -> float:
        iface = _ryn_py.RYNInterface()
        iface.setInt("random_seed", seed)
        iface.get_settings().set_float(key="capture_distance", value=7.5)
        units = {info.key: info.unit for info in _ryn_py.RYNSettings.table()}
        iface.init()
        total = 0.0
        while True:
            obs: NDArray[np.float64] = iface.get_observations()
            obs, rewards, terminal, truncated = iface.step(np.zeros((2, 3)))
            total += float(rewards[1])
            if terminal or truncated:
                break
        time_s, blue_dv, red_dv, captured, distance = iface.status()
        states = iface.get_sat_states()
        iface.reset_with_states({"red_sat": states["red_sat"]})
        return total + time_s + blue_dv + red_dv + captured + distance + len(units) + len(obs)


    iface = _ryn_py.RYNInterface()
    reveal_type(iface.get_observations())  # observations
    reveal_type(iface.step(np.zeros((2, 3))))  # step
    reveal_type(iface.status())  # status
    reveal_type(_ryn_py.RYNSettings.table())  # table
    reveal_type(_ryn_py.__version__)  # version
    reveal_type(ryn.RYNInterface().get_settings())  # ryn-settings
    reveal_type(ryn.PursuerEnv())  # ryn-env
    """)

# Misuses that the stubs must catch: (id, statement, mypy error code).
MISUSES = [
    ("act-by-keyword", "iface.act(actions=np.zeros((2, 3)))", "call-arg"),
    ("setFloat-by-keyword", "iface.setFloat(key='timestep', value=5.0)", "call-arg"),
    ("float-for-int-setting", "iface.get_settings().set_int('random_seed', 1.5)", "arg-type"),
    ("non-state-injected", "iface.reset_with_states({'red_sat': 1})", "dict-item"),
    ("time-is-float", "label: str = iface.get_current_time()", "assignment"),
    ("observations-are-an-array", "count: int = iface.get_observations()", "assignment"),
    ("misspelt-method", "iface.get_observation()", "attr-defined"),
]
BAD_HEADER = "import numpy as np\n\nimport _ryn_py\n\niface = _ryn_py.RYNInterface()\n"
BAD = BAD_HEADER + "".join(statement + "\n" for _, statement, _ in MISUSES)
FIRST_MISUSE_LINE = BAD_HEADER.count("\n") + 1

# Revealed types, as substrings of mypy's rendering with builtins unqualified, per "# name" marker
# of GOOD.
REVEALED = {
    "observations": ["numpy.ndarray[", "numpy.dtype[numpy.float64]]"],
    "step": ["tuple[numpy.ndarray[", "numpy.dtype[numpy.float64]], bool, bool]"],
    "status": ["tuple[float, float, float, bool, float]"],
    "table": ["list[_ryn_py.SettingInfo]"],
    "version": ['"str"'],
    "ryn-settings": ["_ryn_py.RYNSettings"],
    "ryn-env": ["ryn.envs.PursuerEnv"],
}


def _mypy_path() -> str:
    """The directories of the module and the package when they are not installed (a build tree
    on PYTHONPATH), module first: mypy does not read PYTHONPATH, only site-packages and MYPYPATH,
    and refuses a site-packages directory in MYPYPATH."""
    installed = {Path(p).resolve() for p in [*site.getsitepackages(), site.getusersitepackages()]}
    dirs: list[str] = []
    for d in (Path(_ryn_py.__file__).resolve().parent, Path(ryn.__file__).resolve().parents[1]):
        if d not in installed and str(d) not in dirs:
            dirs.append(str(d))
    return os.pathsep.join(dirs)


class MypyRun:
    def __init__(self, root: Path) -> None:
        (root / "good.py").write_text(GOOD)
        (root / "bad.py").write_text(BAD)
        env = {**os.environ, "MYPYPATH": _mypy_path()}
        proc = subprocess.run(
            [sys.executable, "-m", "mypy", "--strict", "--config-file=", "--show-error-codes",
             "--no-error-summary", "--cache-dir", str(root / ".mypy_cache"),
             "--python-executable", sys.executable, "good.py", "bad.py"],
            cwd=root, env=env, capture_output=True, text=True, timeout=300)
        self.output = proc.stdout + proc.stderr
        # "file:line: severity: message  [code]"
        self.lines = [re.match(r"^(\w+)\.py:(\d+): (\w+): (.*)$", s) for s in self.output.splitlines()]

    def messages(self, script: str, severity: str) -> dict[int, str]:
        found: dict[int, str] = {}
        for m in self.lines:
            if m and m.group(1) == script and m.group(3) == severity:
                found[int(m.group(2))] = found.get(int(m.group(2)), "") + m.group(4)
        return found


@pytest.fixture(scope="module")
def mypy_run(tmp_path_factory: pytest.TempPathFactory) -> MypyRun:
    return MypyRun(tmp_path_factory.mktemp("typing"))


def _revealed_line(name: str) -> int:
    """1-based line of GOOD that ends in "# <name>"."""
    for number, line in enumerate(GOOD.splitlines(), start=1):
        if line.endswith(f"# {name}"):
            return number
    raise KeyError(name)


def test_a_training_script_passes_strict_mypy(mypy_run: MypyRun) -> None:
    assert mypy_run.messages("good", "error") == {}, mypy_run.output
    # Errors inside the package itself are not the user's: only the scripts' own lines count.
    for module in ("_ryn_py", "ryn"):
        assert f'library stub for module named "{module}"' not in mypy_run.output


@pytest.mark.parametrize("name", list(REVEALED), ids=list(REVEALED))
def test_revealed_types_are_precise(mypy_run: MypyRun, name: str) -> None:
    line = _revealed_line(name)
    revealed = mypy_run.messages("good", "note").get(line)
    assert revealed is not None, mypy_run.output
    revealed = revealed.replace("builtins.", "")  # mypy 1.x qualifies builtins, 2.x does not
    assert '"Any"' not in revealed
    for part in REVEALED[name]:
        assert part in revealed, revealed


@pytest.mark.parametrize(("index", "code"), [(i, code) for i, (_, _, code) in enumerate(MISUSES)],
                         ids=[name for name, _, _ in MISUSES])
def test_misuse_is_reported(mypy_run: MypyRun, index: int, code: str) -> None:
    reported = mypy_run.messages("bad", "error").get(FIRST_MISUSE_LINE + index, "")
    assert f"[{code}]" in reported, f"{MISUSES[index][1]}\n{mypy_run.output}"
