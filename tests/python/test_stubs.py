"""The type stubs generated at build time match the checked-in reference copy."""

from __future__ import annotations

from pathlib import Path

import pytest

import _ryn_py

REFERENCE = Path(__file__).resolve().parents[2] / "python" / "_ryn_py.pyi"


def test_generated_stubs_match_reference() -> None:
    generated = Path(_ryn_py.__file__).with_name("_ryn_py.pyi")
    assert generated.is_file(), "the build must install _ryn_py.pyi beside the module"
    assert generated.read_text() == REFERENCE.read_text(), (
        "the module's Python surface changed: review it, then copy the generated stub over "
        f"{REFERENCE.relative_to(REFERENCE.parents[1])}")


def test_installed_stub_package_matches_the_stub() -> None:
    # mypy finds stubs of a top-level extension module only as a PEP 561 stub-only package.
    package = Path(_ryn_py.__file__).with_name("_ryn_py-stubs")
    if not package.parent.name.endswith("-packages"):
        pytest.skip("module imported from a build tree; the stub package exists once installed")
    assert (package / "__init__.pyi").read_text() == REFERENCE.read_text()


def test_package_is_marked_typed() -> None:
    import ryn
    assert (Path(ryn.__file__).parent / "py.typed").is_file()
