"""Writing core settings by key with the setter of the key's registered type."""

from __future__ import annotations

from collections.abc import Callable, Mapping
from typing import TypeVar, Union

import numpy as np

from _ryn_py import RYNInterface, RYNSettings

__all__ = ["INT_SETTINGS", "SettingValue", "apply_settings", "apply_then"]

T = TypeVar("T")

#: Settings keys of integer type; every other registered key holds a float.
INT_SETTINGS = frozenset(info.key for info in RYNSettings.table() if info.type == "int")

SettingValue = Union[int, float, bool, str]


def apply_settings(iface: RYNInterface, settings: Mapping[str, SettingValue]) -> None:
    """Write ``settings`` into ``iface`` by key, with the setter of each value's type.

    A ``bool`` goes through ``setBool`` and a ``str`` through ``setString`` (the text is stored
    as given); a number goes through ``setInt`` for the integer keys (:data:`INT_SETTINGS`) and
    ``setFloat`` for all others. Errors are the core's: ``RuntimeError`` for an unknown key,
    ``TypeError`` for a value that does not convert (a non-integral value for an integer key).
    Nothing is validated here; the core validates at ``init``.
    """
    for key, value in settings.items():
        if isinstance(value, (bool, np.bool_)):
            iface.setBool(key, bool(value))
        elif isinstance(value, str):
            iface.setString(key, value)
        elif key in INT_SETTINGS:
            iface.setInt(key, int(value) if isinstance(value, np.integer) else value)
        else:
            iface.setFloat(key, float(value) if isinstance(value, (int, np.number)) else value)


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
                pass  # unknown key: the setter below raises the core's error
            apply_settings(iface, {key: value})
        return build()
    except BaseException:
        for key, text in previous.items():
            iface.setString(key, text)
        raise
