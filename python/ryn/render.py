"""Pictures of an encounter: red's path as seen from blue, drawn with matplotlib.

Only the object-oriented matplotlib API is used (``Figure`` with an Agg canvas), never ``pyplot``, so
importing or using this module changes no global matplotlib state (backend, current figure, rcParams).
The environments use :class:`RelativeTrajectoryRenderer` for ``render_mode="rgb_array"``; scripts that
want a file can call :func:`draw_relative_trajectory` on axes of their own figure and save it.

The renderer is called once per environment step, so it builds its figure and artists once and
only moves data between frames. The view is a square of half-width taken from a fixed geometric
ladder (see :func:`view_half_width`): it changes only when the path crosses a rung, and then the
static part of the picture (axes, ticks, grid, capture circle, legend, title) is drawn again and
cached; every other frame restores that cached background and draws the path, red's marker and the
clock on it.
"""

from __future__ import annotations

import math
from typing import Any

import numpy as np
import numpy.typing as npt
from matplotlib.artist import Artist
from matplotlib.axes import Axes
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.figure import Figure
from matplotlib.patches import Circle

__all__ = ["RelativeTrajectoryRenderer", "draw_relative_trajectory", "view_half_width"]

#: Indices of the radial and along-track components in an LVLH vector (x radial out, y along-track).
RADIAL, ALONG_TRACK = 0, 1

#: Room left around the farthest point (and around the capture circle), as a factor on its distance.
VIEW_MARGIN = 1.1
#: Ratio between successive view half-widths; the view grows by this factor when the path leaves it.
VIEW_STEP = 1.5

TITLE = "red relative to blue (blue LVLH)"
#: The simulated time, shown at the right end of the title line.
CLOCK = "t = {:.0f} s"


def _as_points(rel_lvlh: npt.ArrayLike) -> np.ndarray:
    """``rel_lvlh`` as a float (N, >=2) array; raises ValueError on any other shape."""
    points = np.asarray(rel_lvlh, dtype=np.float64)
    if points.size == 0:
        return np.empty((0, 2))
    if points.ndim != 2 or points.shape[1] < 2:
        raise ValueError(f"rel_lvlh must have shape (N, 2) or (N, 3), got {points.shape}")
    return points


def view_half_width(rel_lvlh: npt.ArrayLike, capture_distance: float) -> float:
    """Half-width (km) of the square view that holds the capture circle and the whole path.

    The result is ``VIEW_MARGIN * capture_distance * VIEW_STEP**n`` for the smallest n >= 0 that keeps
    every finite point at least a ``VIEW_MARGIN`` factor inside the view (without a positive capture
    distance the view just fits the path). It depends only on the arguments, so a given path is always
    drawn the same way, and along a growing path it changes only a few times.
    """
    points = _as_points(rel_lvlh)[:, :2]
    finite = points[np.isfinite(points).all(axis=1)]
    far = float(np.max(np.abs(finite))) if len(finite) else 0.0
    needed = max(capture_distance, far) * VIEW_MARGIN
    base = capture_distance * VIEW_MARGIN if capture_distance > 0.0 else needed
    if base <= 0.0:
        return 1.0  # nothing to show: any scale will do
    if needed <= base:
        return base
    rungs = math.ceil(math.log(needed / base) / math.log(VIEW_STEP))
    half = base * VIEW_STEP**rungs
    return half if half >= needed else half * VIEW_STEP  # guard against rounding in the logarithms


class _TrajectoryArtists:
    """The artists of one relative-trajectory picture on ``ax``, created once and updated in place."""

    def __init__(self, ax: Axes) -> None:
        self.ax = ax
        self.capture = Circle((0.0, 0.0), 1.0, fill=False, linestyle="--", color="tab:blue", label="capture sphere")
        ax.add_patch(self.capture)
        ax.plot([0.0], [0.0], marker="o", color="tab:blue", linestyle="none", label="blue")
        (self.path,) = ax.plot([], [], color="tab:red", linewidth=1.2, label="red path")
        (self.head,) = ax.plot([], [], marker="o", color="tab:red", linestyle="none", label="red")
        ax.set_aspect("equal", adjustable="box")
        ax.set_xlabel("along-track [km]")
        ax.set_ylabel("radial [km]")
        ax.grid(True, linewidth=0.4, alpha=0.5)
        # One row under the axes, where the path never goes: the legend belongs to the static background.
        ax.legend(
            loc="upper center", bbox_to_anchor=(0.5, -0.12), ncols=4, fontsize="small", frameon=False,
            handlelength=1.5, columnspacing=1.2,
        )
        ax.set_title(TITLE, loc="left", fontsize="medium")
        self.clock = ax.set_title(CLOCK.format(0.0), loc="right", fontsize="medium")

    @property
    def moving(self) -> tuple[Artist, ...]:
        """Artists that change from frame to frame."""
        return (self.path, self.head, self.clock)

    def set_frame(self, points: np.ndarray, time_s: float) -> None:
        along, radial = points[:, ALONG_TRACK], points[:, RADIAL]
        self.path.set_data(along, radial)
        self.head.set_data(along[-1:], radial[-1:])
        self.clock.set_text(CLOCK.format(time_s))

    def set_view(self, capture_distance: float, half_width: float) -> None:
        self.capture.set_radius(capture_distance)
        self.ax.set_xlim(-half_width, half_width)
        self.ax.set_ylim(-half_width, half_width)


def draw_relative_trajectory(
    ax: Axes,
    rel_lvlh: npt.ArrayLike,
    capture_distance: float,
    time_s: float,
) -> None:
    """Draw red's path relative to blue on ``ax``.

    The legend is a single row just below the axes: leave room for it under the x label (for example
    ``figure.subplots_adjust(bottom=0.2)``). The simulated time sits at the right end of the title line.

    Args:
        ax: Axes to draw on; they are not cleared first.
        rel_lvlh: Red's positions in blue's LVLH frame, shape (N, 3) or (N, 2), km, oldest first
            (columns: radial, along-track[, orbit normal]), as in elements 6 to 8 of blue's
            observation. N may be 0.
        capture_distance: Radius of the capture sphere around blue, km; its trace in the
            along-track/radial plane is drawn as a circle.
        time_s: Simulated time shown in the title, seconds.
    """
    points = _as_points(rel_lvlh)
    artists = _TrajectoryArtists(ax)
    artists.set_frame(points, time_s)
    artists.set_view(capture_distance, view_half_width(points, capture_distance))


class RelativeTrajectoryRenderer:
    """Renders the picture of :func:`draw_relative_trajectory` into RGB arrays from one off-screen figure.

    With ``blit`` (the default) the static background is drawn only when the view or the capture
    distance changes; ``blit=False`` draws the whole figure every frame, with the same result.
    """

    def __init__(self, width_px: int = 480, height_px: int = 480, dpi: int = 100, *, blit: bool = True) -> None:
        """Create the off-screen figure of ``width_px`` x ``height_px`` pixels."""
        self._figure: Figure | None = Figure(figsize=(width_px / dpi, height_px / dpi), dpi=dpi)
        self._canvas = FigureCanvasAgg(self._figure)
        self._figure.subplots_adjust(left=0.14, right=0.96, bottom=0.19, top=0.92)  # room for the legend row
        self._artists = _TrajectoryArtists(self._figure.add_subplot())
        self._blit = blit
        for artist in self._artists.moving:
            artist.set_animated(blit)
        self._background: Any = None  # canvas region saved after the last full draw (blit only)
        self._view: tuple[float, float] | None = None  # (capture distance, half-width) of that draw

    def render(self, rel_lvlh: npt.ArrayLike, capture_distance: float, time_s: float) -> np.ndarray:
        """Draw a frame and return it as a new (H, W, 3) uint8 RGB array.

        Arguments as for :func:`draw_relative_trajectory`.
        """
        if self._figure is None:
            raise RuntimeError("the renderer has been closed")
        points = _as_points(rel_lvlh)
        view = (float(capture_distance), view_half_width(points, capture_distance))
        artists = self._artists
        artists.set_frame(points, time_s)
        canvas = self._canvas
        if not self._blit:
            artists.set_view(*view)
            canvas.draw()
        else:
            if view != self._view or self._background is None:
                artists.set_view(*view)
                canvas.draw()  # animated artists are left out of a full draw
                self._background = canvas.copy_from_bbox(self._figure.bbox)
                self._view = view
            else:
                canvas.restore_region(self._background)
            for artist in artists.moving:
                self._figure.draw_artist(artist)
        return np.asarray(canvas.buffer_rgba())[:, :, :3].copy()

    def close(self) -> None:
        """Release the figure; closing twice is allowed."""
        if self._figure is not None:
            self._figure.clear()
            self._figure = None
            self._background = None
