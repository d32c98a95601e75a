"""Writing core settings by key, with one parser for every way a value comes in.

The environments (``settings=`` and ``options={"settings": ...}``) and the ``ryn rollout`` command
(``--set KEY=VALUE``) write settings through :func:`apply_settings`, so a value is read the same way
everywhere:

* the key must be registered (:meth:`_ryn_py.RYNSettings.table`); an unknown key is refused with
  the closest valid key named;
* an integer key (:data:`INT_SETTINGS`) takes an ``int`` (or numpy integer) that fits 32 bits, or a
  text that parses whole as one (``"7"``);
* every other key takes a finite real number (``int``, ``float`` or a numpy number) that fits a
  32-bit float, or a text that parses whole as one (``"0.5"``, ``"1e-3"``);
* ``bool`` is not a number, and nothing else (``None``, lists, ...) is accepted.

A refused value raises :class:`SettingsError` (a ``ValueError``) or, for a value of the wrong Python
type, :class:`SettingsTypeError` (both a ``SettingsError`` and a ``TypeError``); the message names
the key and the expected type. Ranges and the relations between keys are the core's to check, when
the environment is built (``init``).

``RYNSettings.set_string`` and ``RYNInterface.setString`` keep the core's own reading of text.

The game's imperfect sensing is no setting but an option of each environment (``sensing=``):
:class:`Sensing` holds it, with the core's defaults and checks.
"""

from __future__ import annotations

import dataclasses
import difflib
import math
from collections.abc import Callable, Mapping
from typing import Any, TypeVar, Union

import numpy as np

from _ryn_py import RYNInterface, RYNSettings
from _ryn_py import sensing_options as _core_sensing_options

__all__ = [
    "INT_SETTINGS",
    "SETTING_KEYS",
    "Sensing",
    "SettingValue",
    "SettingsError",
    "SettingsTypeError",
    "apply_settings",
    "apply_then",
    "settings_interface",
    "check_setting_key",
    "parse_setting_value",
    "sensing_dict",
]

T = TypeVar("T")

#: Every registered settings key, in the core's table order.
SETTING_KEYS: tuple[str, ...] = tuple(info.key for info in RYNSettings.table())
#: Settings keys of integer type; every other registered key holds a float.
INT_SETTINGS = frozenset(info.key for info in RYNSettings.table() if info.type == "int")
_KEY_SET = frozenset(SETTING_KEYS)

SettingValue = Union[int, float, str]

_INT32_MIN, _INT32_MAX = -(2**31), 2**31 - 1
_FLOAT32_MAX = float(np.finfo(np.float32).max)


class SettingsError(ValueError):
    """A settings value that names no key, does not parse, or is refused by validation."""


class SettingsTypeError(SettingsError, TypeError):
    """A settings value of a Python type the key cannot take (e.g. a ``bool``, or ``3.5`` for an int key)."""


def check_setting_key(key: object) -> str:
    """``key`` if it is a registered settings key; otherwise :class:`SettingsError` naming the closest one."""
    if isinstance(key, str) and key in _KEY_SET:
        return key
    close = difflib.get_close_matches(str(key), SETTING_KEYS, n=1)
    hint = f"; did you mean {close[0]!r}?" if close else ""
    raise SettingsError(f"unknown settings key {key!r}{hint}")


def parse_setting_value(key: str, value: object) -> int | float:
    """``value`` as the type of ``key``: ``int`` for :data:`INT_SETTINGS`, ``float`` for the others.

    See the module docstring for what is accepted. Raises :class:`SettingsError` (or
    :class:`SettingsTypeError`) with a one-line message naming ``key``.
    """
    if key in INT_SETTINGS:
        expected = "an integer (32-bit)"
        if isinstance(value, str):
            try:
                number = int(value)
            except ValueError:
                raise SettingsError(f"{key}: expected {expected}, got {value!r}") from None
        elif isinstance(value, (int, np.integer)) and not isinstance(value, (bool, np.bool_)):
            number = int(value)
        else:
            raise SettingsTypeError(f"{key}: expected {expected}, got {_describe(value)}")
        if not _INT32_MIN <= number <= _INT32_MAX:
            raise SettingsError(f"{key}: expected {expected}, got {number}, which does not fit 32 bits")
        return number
    expected = "a finite number (32-bit float)"
    if isinstance(value, str):
        try:
            real = float(value)
        except ValueError:
            raise SettingsError(f"{key}: expected {expected}, got {value!r}") from None
    elif isinstance(value, (int, float, np.integer, np.floating)) and not isinstance(value, (bool, np.bool_)):
        real = float(value)
    else:
        raise SettingsTypeError(f"{key}: expected {expected}, got {_describe(value)}")
    if not math.isfinite(real):
        raise SettingsError(f"{key} must be finite: expected {expected}, got {value!r}")
    if abs(real) > _FLOAT32_MAX:
        raise SettingsError(f"{key}: expected {expected}, got {value!r}, which is out of range for a 32-bit float")
    return real


def _describe(value: object) -> str:
    return f"{value!r} ({type(value).__name__})"


def apply_settings(iface: RYNInterface, settings: Mapping[str, SettingValue]) -> None:
    """Write ``settings`` into ``iface`` by key, each value read as the module docstring says.

    Each key and value is checked before it is written, so a refused value raises before anything
    of its own is stored (earlier keys of ``settings`` are written already; see :func:`apply_then`
    to undo them). Validation of ranges is the core's, at ``init``.
    """
    for key, value in settings.items():
        number = parse_setting_value(check_setting_key(key), value)
        if key in INT_SETTINGS:
            iface.setInt(key, int(number))
        else:
            iface.setFloat(key, number)


def apply_then(iface: RYNInterface, settings: Mapping[str, SettingValue], build: Callable[[], T]) -> T:
    """Write ``settings`` into ``iface``, then return ``build()``; if either fails, put the old texts back.

    So a refused value (an unknown key, a wrong type, or settings that ``build`` validates and
    refuses) leaves the settings as they were, matching what was built from them before.
    """
    previous: dict[str, str] = {}
    try:
        for key, value in settings.items():
            try:
                previous.setdefault(key, iface.getString(key))
            except IndexError:
                pass  # unknown key: apply_settings below refuses it
            apply_settings(iface, {key: value})
        return build()
    except BaseException:
        for key, text in previous.items():
            iface.setString(key, text)
        raise


def settings_interface(settings: Mapping[str, SettingValue]) -> RYNInterface:
    """A new interface holding ``settings`` (written by :func:`apply_settings`), checked by the
    core's validation (``ValueError`` on a bad value or relation); not initialised."""
    iface = RYNInterface()
    apply_settings(iface, settings)
    iface.get_settings().validate()
    return iface


#: The core's sensing options with their defaults, by name.
_SENSING_DEFAULTS: dict[str, Any] = _core_sensing_options()


@dataclasses.dataclass(frozen=True)
class Sensing:
    """Imperfect sensing of the other satellite, as the core models it (defaults: the core's, every
    part off). Units: km, rad, km/s, steps.

    Attributes:
        noise: Gaussian errors on the other's range, azimuth, elevation and range rate, in the
            observer's LVLH frame (the transverse velocity is left exact).
        range_sigma_km: 1-sigma range error, km.
        angle_sigma_rad: 1-sigma error of azimuth and of elevation, rad.
        range_rate_sigma_kms: 1-sigma range-rate error, km/s.
        delay_steps: the learnable observation shows the sighting of this many steps ago (0..16).
        max_range_km: cut-off range, km (0 or inf: unlimited); see the module docstring for "seen".
        hide_other_budget: the other's budget left shows as its budget at the episode's start.

    The core checks the values: ``ValueError`` for a negative or non-finite sigma, a delay outside
    [0, 16] or a negative range, ``TypeError`` for a value of the wrong type.
    """

    noise: bool = _SENSING_DEFAULTS["noise"]
    range_sigma_km: float = _SENSING_DEFAULTS["range_sigma_km"]
    angle_sigma_rad: float = _SENSING_DEFAULTS["angle_sigma_rad"]
    range_rate_sigma_kms: float = _SENSING_DEFAULTS["range_rate_sigma_kms"]
    delay_steps: int = _SENSING_DEFAULTS["delay_steps"]
    max_range_km: float = _SENSING_DEFAULTS["max_range_km"]
    hide_other_budget: bool = _SENSING_DEFAULTS["hide_other_budget"]

    def __post_init__(self) -> None:
        _core_sensing_options(self.as_dict())

    @classmethod
    def of(cls, value: Sensing | Mapping[str, Any] | None) -> Sensing | None:
        """``value`` as a :class:`Sensing` (a dict: its keys, the others at their defaults), or None;
        ``ValueError`` names an unknown key."""
        if value is None or isinstance(value, Sensing):
            return value
        if not isinstance(value, Mapping):
            raise TypeError(f"sensing must be a Sensing, a dict of its fields or None, got {type(value).__name__}")
        return cls(**_core_sensing_options(dict(value)))

    def as_dict(self) -> dict[str, Any]:
        """Every option by name, as the core takes them."""
        return {f.name: getattr(self, f.name) for f in dataclasses.fields(self)}

    @property
    def cutoff(self) -> bool:
        """Whether a cut-off range is set (learnable rows then end with ``"seen"``)."""
        return 0.0 < self.max_range_km < math.inf


def sensing_dict(value: Sensing | Mapping[str, Any] | None) -> dict[str, Any] | None:
    """The core's form of an environment's ``sensing=``: every option by name, or None."""
    sensing = Sensing.of(value)
    return None if sensing is None else sensing.as_dict()
