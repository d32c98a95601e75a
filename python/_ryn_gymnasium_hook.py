"""Registers ryn's Gymnasium environments when Gymnasium is first imported, even if ryn never is.

Gymnasium loads no plugins, so the ``ryn`` wheel installs ``ryn-gymnasium.pth``, which calls
:func:`install` when the interpreter starts. That puts a one-shot finder at the front of
``sys.meta_path``: when ``gymnasium`` is imported, the finder lets Gymnasium's own loader run and
then imports ``ryn``, whose import registers ``ryn/Pursuer-v0`` (a few milliseconds; the
environments themselves load on ``make``). So ``gymnasium.make("ryn/Pursuer-v0")`` and
``gymnasium.make_vec(...)`` work in every process of the Python environment, e.g. a
``SubprocVecEnv`` worker.

Only the standard library is imported here. Set ``RYN_NO_GYMNASIUM_HOOK=1`` to turn the hook off.
"""

from __future__ import annotations

import os
import sys

TYPE_CHECKING = False  # not typing's: importing typing at every start-up costs milliseconds
if TYPE_CHECKING:
    from collections.abc import Sequence
    from importlib.machinery import ModuleSpec
    from types import ModuleType

DISABLE_VARIABLE = "RYN_NO_GYMNASIUM_HOOK"


def _register() -> None:
    try:
        import ryn  # noqa: F401  (importing ryn registers its environments)
    except Exception as exc:  # a broken ryn must not break Gymnasium's import
        import warnings

        warnings.warn(f"ryn could not register its Gymnasium environments: {exc!r}", RuntimeWarning, stacklevel=2)


class _RegisterAfterGymnasium:
    """A meta path finder that finds nothing itself: it returns Gymnasium's own spec, its loader made
    to register afterwards. (Not derived from importlib.abc, whose import takes tens of milliseconds.)"""

    def find_spec(
        self, fullname: str, path: Sequence[str] | None, target: ModuleType | None = None
    ) -> ModuleSpec | None:
        if fullname != "gymnasium":
            return None
        import importlib.util

        sys.meta_path.remove(self)  # one shot; the search below must not find it again
        spec = importlib.util.find_spec(fullname)
        loader = None if spec is None else spec.loader
        if loader is None:
            return spec
        exec_module = loader.exec_module

        def exec_then_register(module: ModuleType) -> None:
            try:
                exec_module(module)
            finally:
                del loader.exec_module  # the loader is as it was
            _register()

        try:
            loader.exec_module = exec_then_register  # type: ignore[method-assign]
        except AttributeError:  # a loader that takes no attributes: leave the import alone
            pass
        return spec


def install() -> None:
    """Register once Gymnasium is imported (now, if it already is), unless turned off."""
    if os.environ.get(DISABLE_VARIABLE, "") not in ("", "0"):
        return
    if "gymnasium" in sys.modules:
        _register()
    elif not any(isinstance(finder, _RegisterAfterGymnasium) for finder in sys.meta_path):
        sys.meta_path.insert(0, _RegisterAfterGymnasium())
