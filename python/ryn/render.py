"""Pictures of an encounter: red's path as seen from blue, drawn with matplotlib.

Only the object-oriented matplotlib API is used (``Figure`` with an Agg canvas), never ``pyplot``, so
importing or using this module changes no global matplotlib state (backend, current figure, rcParams).
The environments use :class:`RelativeTrajectoryRenderer` for ``render_mode="rgb_array"``; scripts that
want a file can call :func:`draw_relative_trajectory` on axes of their own figure and save it.
"""

from __future__ import annotations

import numpy as np
import numpy.typing as npt
from matplotlib.axes import Axes
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.figure import Figure
from matplotlib.patches import Circle

__all__ = ["RelativeTrajectoryRenderer", "draw_relative_trajectory"]

#: Indices of the radial and along-track components in an LVLH vector (x radial out, y along-track).
RADIAL, ALONG_TRACK = 0, 1


def draw_relative_trajectory(
    ax: Axes,
    rel_lvlh: npt.ArrayLike,
    capture_distance: float,
    time_s: float,
) -> None:
    """Draw red's path relative to blue on ``ax``.

    Args:
        ax: Axes to draw on; they are not cleared first.
        rel_lvlh: Red's positions in blue's LVLH frame, shape (N, 3) or (N, 2), km, oldest first
            (columns: radial, along-track[, orbit normal]), as in elements 6 to 8 of blue's
            observation. N may be 0.
        capture_distance: Radius of the capture sphere around blue, km; its trace in the
            along-track/radial plane is drawn as a circle.
        time_s: Simulated time shown in the title, seconds.
    """
    points = np.asarray(rel_lvlh, dtype=np.float64)
    if points.size == 0:
        points = np.empty((0, 2))
    if points.ndim != 2 or points.shape[1] < 2:
        raise ValueError(f"rel_lvlh must have shape (N, 2) or (N, 3), got {points.shape}")
    along, radial = points[:, ALONG_TRACK], points[:, RADIAL]
    ax.add_patch(
        Circle((0.0, 0.0), capture_distance, fill=False, linestyle="--", color="tab:blue", label="capture sphere")
    )
    ax.plot([0.0], [0.0], marker="o", color="tab:blue", linestyle="none", label="blue")
    if len(points):
        ax.plot(along, radial, color="tab:red", linewidth=1.2, label="red path")
        ax.plot(along[-1:], radial[-1:], marker="o", color="tab:red", linestyle="none", label="red")
    # Keep the whole path and the capture circle in view, with equal km per unit on both axes.
    reach = max(capture_distance, float(np.max(np.abs(points[:, :2]))) if len(points) else 0.0) * 1.1
    ax.set_xlim(-reach, reach)
    ax.set_ylim(-reach, reach)
    ax.set_aspect("equal", adjustable="box")
    ax.set_xlabel("along-track [km]")
    ax.set_ylabel("radial [km]")
    ax.set_title(f"red relative to blue (blue LVLH), t = {time_s:.0f} s")
    ax.grid(True, linewidth=0.4, alpha=0.5)
    ax.legend(loc="upper right", fontsize="small")


class RelativeTrajectoryRenderer:
    """Renders :func:`draw_relative_trajectory` into RGB arrays, reusing one off-screen figure."""

    def __init__(self, width_px: int = 640, height_px: int = 480, dpi: int = 100) -> None:
        """Create the off-screen figure of ``width_px`` x ``height_px`` pixels."""
        self._figure: Figure | None = Figure(figsize=(width_px / dpi, height_px / dpi), dpi=dpi)
        self._canvas = FigureCanvasAgg(self._figure)

    def render(self, rel_lvlh: npt.ArrayLike, capture_distance: float, time_s: float) -> np.ndarray:
        """Draw a frame and return it as a new (H, W, 3) uint8 RGB array.

        Arguments as for :func:`draw_relative_trajectory`.
        """
        if self._figure is None:
            raise RuntimeError("the renderer has been closed")
        self._figure.clear()
        draw_relative_trajectory(self._figure.add_subplot(), rel_lvlh, capture_distance, time_s)
        self._canvas.draw()
        return np.ascontiguousarray(np.asarray(self._canvas.buffer_rgba())[:, :, :3])

    def close(self) -> None:
        """Release the figure; closing twice is allowed."""
        if self._figure is not None:
            self._figure.clear()
            self._figure = None
