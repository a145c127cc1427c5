"""The run's picture: the two rates over time above the two error counts, stale stretches
shaded, and a run that a failure ended marked at its end with the failure's message."""

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402  (the backend is chosen first)
from matplotlib.ticker import MaxNLocator  # noqa: E402

DPI = 100
# Text stays text in an SVG (searchable, and smaller), and the same run gives the same file.
matplotlib.rcParams.update({"svg.fonttype": "none", "svg.hashsalt": "corvantel-report"})

_UNITS = [(180, 1, "s"), (3 * 3600, 60, "min"), (3 * 86400, 3600, "h"), (None, 86400, "d")]


def _time_unit(duration_s):
    for limit, seconds, name in _UNITS:
        if limit is None or duration_s <= limit:
            return seconds, name


def _shade(axes_list, start, end, gid):
    for axes in axes_list:
        span = axes.axvspan(start, end, color="0.85", zorder=0, linewidth=0)
        span.set_gid(gid)


def draw_picture(capture, figures, paths, size, title):
    """Writes the picture to each of `paths` (the format from each name's end), `size` the
    (width, height) in pixels."""
    lines = capture.status_lines
    seconds, unit = _time_unit(figures.duration_s)
    t = [s.elapsed_s / seconds for s in lines]
    fig, (rates, counts) = plt.subplots(2, 1, sharex=True, dpi=DPI,
                                        figsize=(size[0] / DPI, size[1] / DPI))
    try:
        rates.step(t, [s.read_mbps for s in lines], where="post", label="read",
                   color="tab:blue", gid="read-rate")
        rates.step(t, [s.write_mbps for s in lines], where="post", label="write",
                   color="tab:orange", gid="write-rate")
        rates.set_ylabel("MB/s (2^20 B/s)")
        # Headroom above the highest rate keeps the legend and the end's message off the lines.
        highest = max([s.read_mbps for s in lines] + [s.write_mbps for s in lines] + [1.0])
        rates.set_ylim(0, highest * 1.4)
        # Both counts on one scale: the same unit, and a rise of one is not hidden by the
        # other's.
        counts.step(t, [s.phy for s in lines], where="post", label="PHY", color="tab:red",
                    gid="phy-count")
        counts.step(t, [s.lnk for s in lines], where="post", label="LNK", color="tab:purple",
                    gid="lnk-count")
        counts.set_ylabel("errors")
        counts.set_xlabel(f"elapsed time ({unit})")
        counts.ticklabel_format(axis="y", style="plain", useOffset=False)
        counts.yaxis.set_major_locator(MaxNLocator(integer=True))
        if lines:
            counts.legend(loc="upper left")
        else:
            rates.text(0.5, 0.5, "no status line", transform=rates.transAxes, ha="center")

        # A stale stretch lasts from its first line to the next fresh one (or the end), at
        # least a second.
        for number, (first, last) in enumerate(figures.stale_stretches, start=1):
            start = lines[first].elapsed_s
            end = lines[last + 1].elapsed_s if last + 1 < len(lines) else lines[last].elapsed_s
            end = max(end, start + 1)
            _shade((rates, counts), start / seconds, end / seconds, f"stale-{number}")
        if figures.stale_stretches:
            rates.plot([], [], color="0.85", linewidth=8, label="counts stale")
        if lines:
            rates.legend(loc="upper left", ncol=3)

        ending = figures.ending
        if ending.failure:
            end_t = (lines[-1].elapsed_s if lines else 0) / seconds
            for axes in (rates, counts):
                axes.axvline(end_t, color="tab:red", linestyle="--", gid="end-marker")
            rates.annotate(ending.failure, xy=(end_t, 1.0), xycoords=("data", "axes fraction"),
                           xytext=(-4, -4), textcoords="offset points", ha="right", va="top",
                           fontsize=8, color="tab:red", gid="end-message",
                           bbox={"boxstyle": "round", "fc": "white", "ec": "tab:red"})
        rates.set_title(title, fontsize=10)
        fig.tight_layout()
        for path in paths:
            fig.savefig(path, dpi=DPI, metadata={"Software": None} if path.endswith(".png")
                        else {"Date": None})
    finally:
        plt.close(fig)
