"""``python -m ryn ...``: the ``ryn`` command."""

from .cli import main

raise SystemExit(main())
