"""Policy checkpoints (ryn.checkpoint): round trip, forward pass, format faults, league call shape. No PyTorch."""

from __future__ import annotations

import io
import json
import zipfile
from pathlib import Path
from typing import Any, Callable

import numpy as np
import pytest

from ryn.checkpoint import load_policy, save_policy
from ryn.policy import View

CAP = 0.01


def tiny_layers(sizes: list[int], seed: int = 0) -> list[tuple[np.ndarray, np.ndarray]]:
    rng = np.random.default_rng(seed)
    return [(rng.normal(0, 0.7, (a, b)).astype(np.float32), rng.normal(0, 0.3, b).astype(np.float32))
            for a, b in zip(sizes[:-1], sizes[1:])]


def tiny_meta(side: str = "red", observation: str = "relative", squash: str = "clip") -> dict[str, Any]:
    return {"side": side, "observation": observation, "action": {"squash": squash},
            "settings": {f"dv_max_per_step_{side}": CAP, "reward_capture_weight": 50.0},
            "scenario": "balanced", "training": {"steps": 1234, "wall_time_s": 5.5, "algorithm": "ppo"}}


def write_raw(path: Path, arrays: dict[str, np.ndarray], meta: Any) -> None:
    """An archive as np.savez writes it, with arbitrary members (bypassing save_policy's checks)."""
    members = dict(arrays)
    if meta is not None:
        members["meta"] = np.array(meta if isinstance(meta, str) else json.dumps(meta))
    buffer = io.BytesIO()
    np.savez(buffer, **members)  # type: ignore[arg-type]
    path.write_bytes(buffer.getvalue())


def good_arrays(sizes: list[int] = [9, 5, 4, 3]) -> tuple[dict[str, np.ndarray], dict[str, Any]]:
    arrays: dict[str, np.ndarray] = {}
    for i, (w, b) in enumerate(tiny_layers(sizes)):
        arrays[f"w{i}"], arrays[f"b{i}"] = w, b
    meta = {"format": "ryn-policy", "version": 1, "layers": sizes, "activation": "tanh", **tiny_meta()}
    meta["action"] = {"squash": "clip", "cap_key": "dv_max_per_step_red"}
    return arrays, meta


@pytest.mark.parametrize(
    "side, observation, squash, size",
    [("red", "relative", "clip", 9), ("blue", "raw", "tanh", 12), ("blue", "scaled", "clip", 13)],
    ids=["red-relative-clip", "blue-raw-tanh", "blue-scaled-clip"],
)
def test_round_trip_keeps_arrays_and_metadata(tmp_path: Path, side: str, observation: str, squash: str, size: int) -> None:
    layers = tiny_layers([size, 6, 5, 3])
    path = save_policy(tmp_path / "p.npz", layers, tiny_meta(side, observation, squash))
    policy = load_policy(path)
    assert (policy.side, policy.observation, policy.cap) == (side, observation, CAP)
    assert policy.meta["layers"] == [size, 6, 5, 3]
    from ryn.checkpoint import provenance

    assert policy.meta["training"] == {"steps": 1234, "wall_time_s": 5.5, "algorithm": "ppo", **provenance()}
    assert policy.meta["scenario"] == "balanced"
    assert policy.meta["settings"]["reward_capture_weight"] == 50.0
    assert policy.meta["action"] == {"squash": squash, "cap_key": f"dv_max_per_step_{side}"}
    for (w, b), (w2, b2) in zip(layers, policy.layers):
        np.testing.assert_array_equal(w, w2)
        np.testing.assert_array_equal(b, b2)
        assert w2.dtype == b2.dtype == np.float32


def test_save_keeps_the_given_file_name(tmp_path: Path) -> None:
    path = save_policy(tmp_path / "red.policy", tiny_layers([9, 4, 3]), tiny_meta())
    assert path == tmp_path / "red.policy" and path.exists()
    assert load_policy(path).side == "red"


@pytest.mark.parametrize("squash", ["clip", "tanh"], ids=["clip", "tanh"])
def test_forward_pass_matches_hand_computation(tmp_path: Path, squash: str) -> None:
    # 2 inputs would not be an observation kind; use relative (9) with a hand-made sparse network.
    w0 = np.zeros((9, 2), np.float32)
    w0[0, 0], w0[1, 1] = 1.0, -2.0
    b0 = np.array([0.5, 0.0], np.float32)
    w1 = np.array([[3.0, 0.0, -1.0], [0.0, 1.0, 0.25]], np.float32)
    b1 = np.array([0.0, 0.1, -0.2], np.float32)
    policy = load_policy(save_policy(tmp_path / "p.npz", [(w0, b0), (w1, b1)], tiny_meta(squash=squash)))
    obs = np.zeros((2, 9), np.float32)
    obs[0, :2] = [0.2, 0.1]
    obs[1, :2] = [-1.0, 0.4]
    expected = []
    for x0, x1 in obs[:, :2]:
        h0, h1 = np.tanh(x0 + 0.5), np.tanh(-2.0 * x1)
        out = np.array([3.0 * h0, h1 + 0.1, -h0 + 0.25 * h1 - 0.2])
        expected.append(np.tanh(out) if squash == "tanh" else np.clip(out, -1, 1))
    got = policy.act(obs)
    np.testing.assert_allclose(got, np.array(expected), rtol=1e-6, atol=1e-6)
    assert got.shape == (2, 3) and np.all(np.abs(got) <= 1.0)
    # Row 0's first component (3 tanh(0.7) = 1.81) is beyond 1: the squash is what bounds it.
    assert got[0, 0] == pytest.approx(1.0 if squash == "clip" else np.tanh(3 * np.tanh(0.7)), rel=1e-6)


@pytest.mark.parametrize("side, row", [("blue", 0), ("red", 1)], ids=["blue-row0", "red-row1"])
def test_a_policy_call_reads_own_row_and_scales_by_cap(tmp_path: Path, side: str, row: int) -> None:
    policy = load_policy(save_policy(tmp_path / "p.npz", tiny_layers([9, 8, 3]), tiny_meta(side)))
    rng = np.random.default_rng(1)
    observations = rng.normal(size=(5, 2, 9)).astype(np.float32)
    dv = policy(View.of_arrays(np.zeros((5, 2, 8)), np.full(5, 100.0), {"relative": observations}))
    assert dv.shape == (5, 3)
    np.testing.assert_allclose(dv, policy.act(observations[:, row]) * CAP, rtol=1e-6)
    other = policy.act(observations[:, 1 - row]) * CAP
    assert not np.allclose(dv, other)
    assert np.all(np.abs(dv) <= CAP + 1e-12)


def test_a_policy_call_refuses_misshapen_observations(tmp_path: Path) -> None:
    policy = load_policy(save_policy(tmp_path / "p.npz", tiny_layers([9, 8, 3]), tiny_meta()))
    with pytest.raises(ValueError, match=r"\(N, 9\)"):
        policy(View.of_arrays(np.zeros((5, 2, 8)), np.full(5, 100.0), {"relative": np.zeros((5, 2, 12), np.float32)}))
    with pytest.raises(ValueError, match=r"\(N, 9\)"):
        policy.act(np.zeros((5, 12), np.float32))


def _set(meta_key: str, value: Any) -> Callable[[dict[str, np.ndarray], dict[str, Any]], Any]:
    def fault(arrays: dict[str, np.ndarray], meta: dict[str, Any]) -> None:
        meta[meta_key] = value
    return fault


def _array(name: str, value: Callable[[np.ndarray], np.ndarray | None]) -> Callable[..., None]:
    def fault(arrays: dict[str, np.ndarray], meta: dict[str, Any]) -> None:
        new = value(arrays[name])
        if new is None:
            del arrays[name]
        else:
            arrays[name] = new
    return fault


def _nan(a: np.ndarray) -> np.ndarray:
    a = a.copy()
    a.flat[0] = np.nan
    return a


def _two_outputs(arrays: dict[str, np.ndarray], meta: dict[str, Any]) -> None:
    arrays["w2"], arrays["b2"] = np.zeros((4, 2), np.float32), np.zeros(2, np.float32)
    meta["layers"] = [9, 5, 4, 2]


def _drop_cap(arrays: dict[str, np.ndarray], meta: dict[str, Any]) -> None:
    del meta["settings"]["dv_max_per_step_red"]


# Columns: how the good file is broken (arrays and metadata edited in place), the message expected.
FAULTS = [
    pytest.param(_set("format", "other-policy"), "unknown checkpoint format", id="format-name"),
    pytest.param(_set("version", 2), "unsupported checkpoint version", id="version"),
    pytest.param(_set("side", "green"), "side must be one of", id="side"),
    pytest.param(_set("observation", "pixels"), "observation must be one of", id="observation-kind"),
    pytest.param(_set("observation", "raw"), "takes 9 inputs, but observation 'raw' has 12", id="input-size"),
    pytest.param(_set("activation", "relu"), "activation must be one of", id="activation"),
    pytest.param(_set("action", {"squash": "sigmoid"}), "action.squash", id="squash"),
    pytest.param(_set("action", {"squash": "clip", "dead_zone": 1.0}), "dead_zone must be a number in", id="dead-zone"),
    pytest.param(_set("action", {"squash": "clip", "dead_zone": "half"}), "dead_zone must be a number in", id="dead-zone-text"),
    pytest.param(_set("action", {"squash": "clip", "base": "flee"}), "action.base must be one of the red side's",
                 id="base-of-the-other-side"),
    pytest.param(_set("action", {"squash": "clip", "base": 3}), "action.base must be one of", id="base-not-a-name"),
    pytest.param(_set("action", {"squash": "clip", "base": "hill", "base_scale": 0.0}), "base_scale must be a number in",
                 id="base-scale-zero"),
    pytest.param(_set("action", {"squash": "clip", "base": "hill", "base_scale": 1.5}), "base_scale must be a number in",
                 id="base-scale-above-one"),
    pytest.param(_set("action", {"squash": "clip", "base_flight": [0.1, 0.2, 0.3]}), "base_flight is for red's 'intercept'",
                 id="flight-without-base"),
    pytest.param(_set("action", {"squash": "clip", "base": "hill", "base_flight": [0.1, 0.2, 0.3]}),
                 "base_flight is for red's 'intercept'", id="flight-with-hill"),
    pytest.param(_set("action", {"squash": "clip", "base": "intercept", "base_flight": [0.1, 0.2]}),
                 "must be 3 finite numbers", id="flight-short"),
    pytest.param(_set("action", {"squash": "clip", "base": "intercept", "base_flight": [0.1, True, 0.3]}),
                 "must be 3 finite numbers", id="flight-not-numbers"),
    pytest.param(_set("action", {"squash": "clip", "base": "intercept", "base_flight": [0.1, 10 ** 400, 0.3]}),
                 "must be 3 finite numbers", id="flight-huge"),
    pytest.param(_set("action", {"squash": "clip", "base": "intercept", "base_flight": [0.1, float("nan"), 0.3]}),
                 "must be 3 finite numbers", id="flight-nan"),
    pytest.param(_set("layers", [9, 64, 64, 3]), "do not match the arrays' sizes", id="layer-sizes-meta"),
    pytest.param(_drop_cap, "must hold the per-step cap", id="cap-missing"),
    pytest.param(_set("settings", {"dv_max_per_step_red": -0.01}), "positive finite", id="cap-negative"),
    pytest.param(_array("w1", lambda w: np.zeros((4, 4), np.float32)), "do not chain", id="no-chain"),
    pytest.param(_array("b1", lambda b: np.zeros(7, np.float32)), "bias b1", id="bias-size"),
    pytest.param(_two_outputs, "gives 2 outputs, actions have 3", id="output-size"),
    pytest.param(_array("w0", _nan), "w0 holds non-finite", id="nan-weight"),
    pytest.param(_array("b2", lambda b: np.full_like(b, np.inf)), "b2 holds non-finite", id="inf-bias"),
    pytest.param(_array("w0", lambda w: w.astype(np.float64)), "must be float32", id="float64"),
    pytest.param(_array("b0", lambda b: b[None, :]), "must have 1 dimensions", id="bias-2d"),
    pytest.param(_array("b1", lambda b: None), "missing \\['b1'\\]", id="missing-bias"),
    pytest.param(_array("w0", lambda w: None), "missing", id="missing-first-weight"),
]


@pytest.mark.parametrize("fault, message", FAULTS)
def test_format_faults_are_named(tmp_path: Path, fault: Callable[..., None], message: str) -> None:
    arrays, meta = good_arrays()
    write_raw(tmp_path / "ok.npz", arrays, meta)
    assert load_policy(tmp_path / "ok.npz").side == "red"  # the unbroken file loads
    fault(arrays, meta)
    write_raw(tmp_path / "bad.npz", arrays, meta)
    with pytest.raises(ValueError, match=message):
        load_policy(tmp_path / "bad.npz")


def test_save_refuses_what_load_would_refuse(tmp_path: Path) -> None:
    layers = tiny_layers([9, 5, 3])
    layers[1] = (np.zeros((4, 3), np.float32), layers[1][1])
    with pytest.raises(ValueError, match="do not chain"):
        save_policy(tmp_path / "p.npz", layers, tiny_meta())
    with pytest.raises(ValueError, match="JSON"):
        save_policy(tmp_path / "p.npz", tiny_layers([9, 3]), {**tiny_meta(), "training": {"steps": float("nan")}})
    assert not (tmp_path / "p.npz").exists()


def _object_array(path: Path) -> None:
    arrays, meta = good_arrays()
    arrays["w0"] = np.array([{"evil": 1}], dtype=object)
    buffer = io.BytesIO()
    np.savez(buffer, **arrays, meta=np.array(json.dumps(meta)))  # type: ignore[arg-type]
    path.write_bytes(buffer.getvalue())


def _pickled_meta(path: Path) -> None:
    arrays, meta = good_arrays()
    buffer = io.BytesIO()
    np.savez(buffer, **arrays, meta=np.array([meta], dtype=object))  # type: ignore[arg-type]
    path.write_bytes(buffer.getvalue())


def _zip_without_arrays(path: Path) -> None:
    with zipfile.ZipFile(path, "w") as z:
        z.writestr("notes.txt", "hello")


# Columns: how the file is made, the message expected.
FILE_FAULTS = [
    pytest.param(lambda p: p.write_bytes(b"not an archive at all"), "not an .npz", id="not-zip"),
    pytest.param(lambda p: np.save(p.open("wb"), np.zeros(3)), "not an .npz", id="plain-npy"),
    pytest.param(lambda p: write_raw(p, good_arrays()[0], None), "no metadata", id="no-metadata"),
    pytest.param(lambda p: write_raw(p, good_arrays()[0], "{not json"), "not valid JSON", id="bad-json"),
    pytest.param(lambda p: write_raw(p, good_arrays()[0], "[1, 2]"), "must be a JSON object", id="meta-not-object"),
    pytest.param(_object_array, "pickled objects are refused", id="pickled-weights"),
    pytest.param(_pickled_meta, "pickled objects are refused", id="pickled-metadata"),
    pytest.param(_zip_without_arrays, "'notes.txt' is not a .npy array", id="zip-without-arrays"),
]


@pytest.mark.parametrize("make, message", FILE_FAULTS)
def test_file_faults_are_named(tmp_path: Path, make: Callable[[Path], None], message: str) -> None:
    path = tmp_path / "bad.npz"
    make(path)
    with pytest.raises(ValueError, match=message):
        load_policy(path)


def test_loading_never_unpickles(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    import pickle

    def refuse(*args: Any, **kwargs: Any) -> Any:
        raise AssertionError("a checkpoint load unpickled something")

    _object_array(tmp_path / "bad.npz")
    monkeypatch.setattr(pickle, "load", refuse)
    monkeypatch.setattr(pickle, "loads", refuse)
    with pytest.raises(ValueError, match="pickled"):
        load_policy(tmp_path / "bad.npz")

