"""Settings values are read by one parser: in the environments' ``settings=`` and reset options, and in
``ryn rollout --set``. A value is a number of the key's type (or text that parses whole as one)."""

from __future__ import annotations

from typing import Any

import gymnasium
import numpy as np
import pytest

import ryn  # noqa: F401  (registers the ids)
from ryn.cli import main
from ryn.envs import PursuitEvasionEnv
from ryn.settings import SettingsError, SettingsTypeError, parse_setting_value
from ryn.vector import PursuerVectorEnv

# Columns: id, key, value given, the value the core then holds (as getString shows it).
ACCEPTED = [
    pytest.param("random_seed", "7", "7", id="int-key-text"),
    pytest.param("random_seed", np.int64(-3), "-3", id="int-key-numpy-int"),
    pytest.param("timestep", "2.5", "2.5", id="float-key-text"),
    pytest.param("timestep", " 1e1 ", "10", id="float-key-text-exponent"),
    pytest.param("timestep", 4, "4", id="float-key-int"),
    pytest.param("timestep", np.float32(2.5), "2.5", id="float-key-numpy-float"),
]


@pytest.mark.parametrize(("key", "value", "stored"), ACCEPTED)
def test_values_of_the_keys_type_are_accepted(key: str, value: Any, stored: str) -> None:
    env = PursuitEvasionEnv(settings={key: value})
    assert float(env.interface.getString(key)) == float(stored)


# Columns: id, key, value, error type, the message it must contain (key and expected type).
REFUSED = [
    pytest.param("random_seed", "seven", SettingsError, "random_seed: expected an integer", id="int-key-word"),
    pytest.param("random_seed", "7.0", SettingsError, "random_seed: expected an integer", id="int-key-decimal-text"),
    pytest.param("random_seed", 3.5, SettingsTypeError, "random_seed: expected an integer", id="int-key-float"),
    pytest.param("random_seed", 3.0, SettingsTypeError, "random_seed: expected an integer", id="int-key-integral-float"),
    pytest.param("random_seed", 2**31, SettingsError, "does not fit 32 bits", id="int-key-too-large"),
    pytest.param("random_seed", True, SettingsTypeError, "random_seed: expected an integer", id="int-key-bool"),
    pytest.param("timestep", "5 s", SettingsError, "timestep: expected a finite number", id="float-key-unit"),
    pytest.param("terminal_time", "2h", SettingsError, "terminal_time: expected a finite number", id="float-key-2h"),
    pytest.param("timestep", True, SettingsTypeError, "timestep: expected a finite number", id="float-key-bool"),
    pytest.param("timestep", None, SettingsTypeError, "timestep: expected a finite number", id="float-key-none"),
    pytest.param("timestep", [5.0], SettingsTypeError, "timestep: expected a finite number", id="float-key-list"),
    pytest.param("timestep", "nan", SettingsError, "timestep must be finite: expected a finite number",
                 id="float-key-nan-text"),
    pytest.param("timestep", float("inf"), SettingsError, "timestep must be finite: expected a finite number",
                 id="float-key-inf"),
    pytest.param("timestep", 1e39, SettingsError, "out of range for a 32-bit float", id="float-key-beyond-float32"),
    pytest.param("capture_distanse", 3.0, SettingsError, "did you mean 'capture_distance'?", id="misspelt-key"),
    pytest.param("warp_factor", 9, SettingsError, "unknown settings key 'warp_factor'", id="unknown-key"),
]


@pytest.mark.parametrize(("key", "value", "error", "message"), REFUSED)
def test_other_values_are_refused_naming_key_and_type(key: str, value: Any, error: type[Exception],
                                                      message: str) -> None:
    with pytest.raises(error, match=message):
        gymnasium.make("ryn/Pursuer-v0", settings={key: value})
    with pytest.raises(error, match=message):
        PursuerVectorEnv(2, settings={key: value})
    env = PursuitEvasionEnv()
    env.reset(seed=1)
    with pytest.raises(error, match=message):
        env.reset(options={"settings": {key: value}})
    assert env.seed == 1


def test_refusals_are_value_or_type_errors() -> None:
    assert issubclass(SettingsError, ValueError)
    assert issubclass(SettingsTypeError, TypeError) and issubclass(SettingsTypeError, SettingsError)


@pytest.mark.parametrize(("key", "value", "message"), [
    pytest.param("random_seed", "seven", "random_seed: expected an integer", id="int-key"),
    pytest.param("timestep", "5 s", "timestep: expected a finite number", id="float-key"),
    pytest.param("capture_distanse", "3", "did you mean 'capture_distance'?", id="misspelt-key"),
])
def test_cli_reads_values_with_the_same_parser(tmp_path: Any, capsys: pytest.CaptureFixture[str], key: str,
                                               value: str, message: str) -> None:
    code = main(["rollout", "--no-progress", "--out", str(tmp_path), "--set", f"{key}={value}"])
    err = capsys.readouterr().err
    assert code == 2 and message in err and len(err.splitlines()) == 1
    if key in ("random_seed", "timestep"):
        with pytest.raises(SettingsError) as refused:
            parse_setting_value(key, value)
        assert str(refused.value) in err
