"""What a captured run amounts to: how it ended, its rates and error counts, its stale
stretches, and the short text summary of them."""

from dataclasses import dataclass, field
from typing import List, Optional, Tuple

# The messages that tell how a run ended, in the order the capture shows them.
_ENDING_KINDS = ("cancel", "read_failed", "write_failed", "status_failed", "short_reply",
                 "setup_failed", "open_failed")


@dataclass
class Ending:
    kind: str  # "stopped", "running", "not_started", "rejected" or a failure's message kind
    text: str  # how the run ended, in words
    failure: str = ""  # the failure's message and error text, for a run a failure ended
    line: int = 0  # where the capture shows it
    afterwards: List[str] = field(default_factory=list)  # failures while the run shut down


@dataclass
class Lowest:
    value: float
    elapsed_s: int
    time_text: str


@dataclass
class RateFigures:
    mean: Optional[float]  # None when no status line had measured a rate yet
    lowest: Optional[Lowest]


@dataclass
class CountFigures:
    first: Optional[int]
    last: Optional[int]
    first_rise: Optional[Tuple[int, str]]  # (elapsed seconds, time text) of the first rise


@dataclass
class RunFigures:
    duration_s: int
    duration_text: str
    read: RateFigures
    write: RateFigures
    phy: CountFigures
    lnk: CountFigures
    stale_stretches: List[Tuple[int, int]]  # indexes of the first and last status line
    ending: Ending


def _failure_text(message):
    return message.text + ("\n" + message.detail if message.detail else "")


def find_ending(capture):
    """How the run ended, from the messages the program printed."""
    kinds = [m.kind for m in capture.messages]
    if "usage" in kinds:
        line = capture.messages[kinds.index("usage")].line
        return Ending("rejected", "the command line was rejected (usage text shown)", line=line)
    events = [m for m in capture.messages if m.kind in _ENDING_KINDS]
    failures = [m for m in events if m.kind != "cancel"]
    if events and events[0].kind == "cancel":
        # A stop with no failure printed before it: ESC or a stop request. What failed while
        # transfers were cancelled is told, but did not end the run.
        return Ending("stopped", "stopped by ESC or a stop request", line=events[0].line,
                      afterwards=[_failure_text(m) for m in failures])
    if failures:
        first = failures[0]
        words = {
            "read_failed": "a read failed",
            "write_failed": "a write failed",
            "status_failed": "a status request failed",
            "short_reply": "a status request failed",
            "setup_failed": "the run could not be set up",
            "open_failed": "the device could not be opened",
        }[first.kind]
        if first.kind in ("status_failed", "short_reply"):
            note_follows = any(m.kind == "note" and m.line > first.line for m in capture.messages)
            words += " (a status poll)" if note_follows else " (the start request)"
        return Ending(first.kind, words, failure=_failure_text(first), line=first.line,
                      afterwards=[_failure_text(m) for m in failures[1:]])
    if not capture.run_started:
        return Ending("not_started", "the capture ends before the run began")
    if capture.ended:
        return Ending("stopped", "stopped by ESC or a stop request; nothing failed")
    return Ending("running", "the capture ends while the run was still going")


def time_text(seconds):
    """Seconds as the status line shows them."""
    days, rest = divmod(seconds, 86400)
    text = f"{rest // 3600:02d}:{rest // 60 % 60:02d}:{rest % 60:02d}"
    return f"{days}d{text}" if days else text


def measured_lines(status_lines):
    """The status lines from the first that shows a measured rate: the program's first rate
    comes more than a second after the start, so the lines of the first second that show
    0.0 both ways have measured nothing yet."""
    start = 0
    while (start < len(status_lines) and status_lines[start].elapsed_s <= 1
           and status_lines[start].read_mbps == 0.0 and status_lines[start].write_mbps == 0.0):
        start += 1
    return status_lines[start:]


def _rate_figures(lines, rate_of):
    if not lines:
        return RateFigures(None, None)
    lowest = min(lines, key=rate_of)  # the first of equal lows
    return RateFigures(sum(rate_of(s) for s in lines) / len(lines),
                       Lowest(rate_of(lowest), lowest.elapsed_s, lowest.time_text))


def _count_figures(lines, count_of):
    if not lines:
        return CountFigures(None, None, None)
    first = count_of(lines[0])
    rise = next((s for s in lines if count_of(s) > first), None)
    return CountFigures(first, count_of(lines[-1]),
                        (rise.elapsed_s, rise.time_text) if rise else None)


def stale_stretches(status_lines):
    stretches = []
    for index, status in enumerate(status_lines):
        if not status.stale:
            continue
        if stretches and stretches[-1][1] == index - 1:
            stretches[-1] = (stretches[-1][0], index)
        else:
            stretches.append((index, index))
    return stretches


def run_figures(capture):
    lines = capture.status_lines
    measured = measured_lines(lines)
    duration = lines[-1].elapsed_s if lines else 0
    return RunFigures(
        duration_s=duration, duration_text=lines[-1].time_text if lines else time_text(0),
        read=_rate_figures(measured, lambda s: s.read_mbps),
        write=_rate_figures(measured, lambda s: s.write_mbps),
        phy=_count_figures(lines, lambda s: s.phy), lnk=_count_figures(lines, lambda s: s.lnk),
        stale_stretches=stale_stretches(lines), ending=find_ending(capture))


def _rate_summary(name, figures):
    if figures.mean is None:
        return f"{name}: no rate measured"
    low = figures.lowest
    return (f"{name}: mean {figures.mean:.1f} MB/s, lowest {low.value:.1f} MB/s"
            f" at {low.time_text}")


def _count_summary(name, figures):
    if figures.first is None:
        return f"{name}: no count shown"
    rise = f"first rose at {figures.first_rise[1]}" if figures.first_rise else "never rose"
    return f"{name}: first {figures.first}, last {figures.last}, {rise}"


def summary_text(capture, figures):
    """The text summary, one fact a line."""
    lines = capture.status_lines
    out = [f"Status lines: {len(lines)}"]
    out.append(f"Duration: {figures.duration_text} ({figures.duration_s} s)")
    out.append(_rate_summary("Read", figures.read))
    out.append(_rate_summary("Write", figures.write))
    out.append(_count_summary("PHY", figures.phy))
    out.append(_count_summary("LNK", figures.lnk))
    if figures.stale_stretches:
        spans = ", ".join(f"{lines[a].time_text}-{lines[b].time_text}"
                          for a, b in figures.stale_stretches)
        out.append(f"Stale counts: {spans}")
    ending = figures.ending
    out.append(f"Ended: {ending.text}")
    if ending.failure:
        out.extend("  " + part for part in ending.failure.split("\n"))
    for failure in ending.afterwards:
        out.append("Then: " + failure.replace("\n", " / "))
    if capture.cut_off_line is not None:
        out.append(f"Ignored: line {capture.cut_off_line}, cut off by the capture's end")
    return "\n".join(out)
