"""ryn: two-satellite pursuit-evasion in Earth orbit for multi-agent reinforcement learning.

The simulation core is the compiled extension module ``_ryn_py``; this package re-exports its
classes and adds the reinforcement-learning environments on top of it.
"""

from _ryn_py import RYNInterface, RYNSettings, SatState, __version__

__all__ = ["RYNInterface", "RYNSettings", "SatState", "__version__"]
