"""Checkpoint files from outside: bounded reads, one kind of error, and properties over mutations.

Whatever a file holds, ``load_policy`` either returns the policy the file describes or raises a
``ValueError`` naming the path; it reads only regular files, never decompresses more than the
archive's directory allows, and a league or an environment refuses a wrong-side checkpoint.
"""

from __future__ import annotations

import io
import json
import os
import resource
import zipfile
from pathlib import Path
from typing import Any

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from ryn.checkpoint import MAX_MEMBER_BYTES, action_meta, load_policy, save_policy

LAYERS = [(np.full((9, 4), 0.1, np.float32), np.zeros(4, np.float32)),
          (np.full((4, 3), 0.2, np.float32), np.zeros(3, np.float32))]
META = {"side": "red", "observation": "relative", "action": action_meta(),
        "settings": {"dv_max_per_step_red": 0.01}}


@pytest.fixture(scope="module")
def good(tmp_path_factory: pytest.TempPathFactory) -> Path:
    return save_policy(tmp_path_factory.mktemp("ck") / "good.npz", LAYERS, META)


def _with_meta(path: Path, meta: Any) -> Path:
    arrays = {"w0": LAYERS[0][0], "b0": LAYERS[0][1], "w1": LAYERS[1][0], "b1": LAYERS[1][1]}
    buffer = io.BytesIO()
    np.savez(buffer, **arrays, meta=np.array(meta if isinstance(meta, str) else json.dumps(meta)))
    path.write_bytes(buffer.getvalue())
    return path


def _meta(**changes: Any) -> dict[str, Any]:
    full = json.loads(json.dumps({"format": "ryn-policy", "version": 1, "activation": "tanh", "layers": [9, 4, 3],
                                  **META}))
    full.update(changes)
    return full


# Columns: the metadata written, a fragment of the error.
BAD_META = [
    pytest.param(_meta(version=True), "unsupported checkpoint version True", id="version-true"),
    pytest.param(_meta(side=["red"]), "side must be one of", id="side-a-list"),
    pytest.param(_meta(settings={"dv_max_per_step_red": 10**400}), "positive finite number", id="huge-int-cap"),
    pytest.param(_meta(settings={"dv_max_per_step_red": 0.01, "timestep": -5}), "timestep must be > 0",
                 id="bad-setting"),
    pytest.param(_meta(settings={"dv_max_per_step_red": 0.01, "no_such_key": 1}), "unknown settings key",
                 id="unknown-setting"),
    pytest.param(_meta(settings={"dv_max_per_step_red": 0.01, "timestep": None}), "timestep",
                 id="none-setting"),
    pytest.param("[" * 100_000 + "]" * 100_000, "nested too deeply", id="deep-json"),
]


@pytest.mark.parametrize("meta, message", BAD_META)
def test_bad_metadata_is_one_value_error_naming_the_path(tmp_path: Path, meta: Any, message: str) -> None:
    path = _with_meta(tmp_path / "bad.npz", meta)
    with pytest.raises(ValueError, match=message) as err:
        load_policy(path)
    assert str(path) in str(err.value)


def _bomb(path: Path) -> Path:
    """About 100 kB on disk, 100 MB once decompressed (more than a member may hold)."""
    header = b"\x93NUMPY\x01\x00v\x00{'descr': '<f4', 'fortran_order': False, 'shape': (25000000,), }"
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive, archive.open("w0.npy", "w") as member:
        member.write(header + b" " * (127 - len(header)) + b"\n")
        for _ in range(25):
            member.write(bytes(4_000_000))
    return path


def _lying_directory(path: Path, good: Path) -> Path:
    """The member's directory entry says 10 bytes; its data says 100 MB."""
    data = bytearray(_bomb(path).read_bytes())
    size = (100_000_128).to_bytes(4, "little")
    at = data.rfind(size)  # the central directory's uncompressed size
    data[at:at + 4] = (10).to_bytes(4, "little")
    path.write_bytes(bytes(data))
    return path


def _fifo(path: Path) -> Path:
    os.mkfifo(path)
    return path


# Columns: how the path is made, a fragment of the error.
BAD_FILES = [
    pytest.param(lambda p, g: _bomb(p), f"unpacks to 100000128 bytes \\(at most {MAX_MEMBER_BYTES}\\)", id="zip-bomb"),
    pytest.param(_lying_directory, "damaged checkpoint archive", id="lying-directory"),
    pytest.param(lambda p, g: Path("/dev/zero"), "not a regular file", id="endless-device"),
    pytest.param(lambda p, g: _fifo(p), "not a regular file", id="named-pipe"),
    pytest.param(lambda p, g: p, "no such file", id="missing"),
    pytest.param(lambda p, g: p.parent, "not a regular file", id="directory"),
]


@pytest.mark.parametrize("make, message", BAD_FILES)
def test_bad_files_are_refused_before_they_are_read(tmp_path: Path, good: Path, make: Any, message: str) -> None:
    path = make(tmp_path / "x.npz", good)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    with pytest.raises(ValueError, match=message):
        load_policy(path)
    grown_kb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
    assert grown_kb < 50_000  # never the 100 MB the archive unpacks to


def _mutations() -> st.SearchStrategy[list[tuple[int, int]]]:
    return st.lists(st.tuples(st.integers(0, 10**6), st.integers(0, 255)), min_size=1, max_size=8)


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(flips=_mutations(), cut=st.one_of(st.none(), st.integers(0, 10**6)))
def test_mutated_files_load_as_the_original_or_fail_with_a_value_error(good: Path, tmp_path_factory: Any,
                                                                         flips: list[tuple[int, int]],
                                                                         cut: int | None) -> None:
    data = bytearray(good.read_bytes())
    for at, byte in flips:
        data[at % len(data)] = byte
    if cut is not None:
        data = data[: cut % len(data)]
    path = tmp_path_factory.mktemp("m") / "m.npz"
    path.write_bytes(bytes(data))
    try:
        policy = load_policy(path)
    except ValueError as err:
        assert str(path) in str(err)
        return
    # What loads is a valid policy that acts finitely (a flipped weight may change its actions).
    out = policy.act(np.zeros((2, 9), np.float32))
    assert out.shape == (2, 3) and np.all(np.abs(out) <= 1.0)


def test_a_wrong_side_checkpoint_is_refused_as_an_opponent(good: Path) -> None:
    from ryn.vector import EvaderVectorEnv

    with pytest.raises(ValueError, match="plays side 'red', but is used as the blue side"):
        from ryn.vector import PursuerVectorEnv

        PursuerVectorEnv(2, evader=load_policy(good))
    EvaderVectorEnv(2, pursuer=load_policy(good))  # its own side: accepted


def test_repr_is_one_line(good: Path) -> None:
    text = repr(load_policy(good))
    assert "\n" not in text and text == "CheckpointPolicy(side='red', observation='relative', layers=[9, 4, 3])"


def test_a_saved_checkpoint_records_what_made_it(good: Path) -> None:
    import _ryn_py

    training = load_policy(good).meta["training"]
    assert training["package_version"] == _ryn_py.__version__
    commit = training["commit"]
    assert commit is None or (len(commit) == 40 and int(commit, 16) >= 0)
