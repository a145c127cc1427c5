"""Reads a capture of Corvantel's standard output into its status lines and messages.

Every piece of the capture must be a text the program prints; anything else is refused with
its line number, so a table is never made from a guess.
"""

import re
from dataclasses import dataclass, field
from typing import List, Optional

BANNER = "Corvantel version. 1.2"
PRESS_ESC = "Press ESC for exit"


class CaptureError(Exception):
    """The capture is not (only) the program's output; `line` and `column` count from 1. The
    column matters where "\\r" keeps a whole run's status lines on one line."""

    def __init__(self, line, message, column=None):
        where = f"line {line}" + (f", column {column}" if column is not None else "")
        super().__init__(f"{where}: {message}")
        self.line = line
        self.column = column


@dataclass
class StatusLine:
    line: int  # the capture's line it was read on
    time_text: str  # as shown, "HH:MM:SS" or "Dd" before it
    elapsed_s: int
    read_text: str  # the rate as shown, blanks dropped
    write_text: str
    phy: int  # the widened totals, as shown
    lnk: int
    stale: bool  # the label in lower case: the counts were not refreshed for a while

    @property
    def read_mbps(self):
        return float(self.read_text)

    @property
    def write_mbps(self):
        return float(self.write_text)


@dataclass
class Message:
    line: int
    kind: str  # see MESSAGES
    text: str
    detail: str = ""  # the system's error text below a failure


@dataclass
class Capture:
    status_lines: List[StatusLine] = field(default_factory=list)
    messages: List[Message] = field(default_factory=list)
    run_started: bool = False  # "Press ESC for exit" was printed
    ended: bool = False  # the capture ends with a line end, not in the middle of the run
    cut_off_line: Optional[int] = None  # a last line cut off by the capture's end, ignored


# A line's pattern is a sequence of units, each a pair of regular expressions: the unit whole,
# and any beginning of it. From these come the full pattern and the pattern of a line that the
# capture's end cut off.
def _literal(text):
    prefix = ""
    for ch in reversed(text):
        prefix = "(?:" + re.escape(ch) + prefix + ")?"
    return (re.escape(text), prefix)


def _choice(*texts):
    return ("(?:" + "|".join(re.escape(t) for t in texts) + ")",
            "(?:" + "|".join(_literal(t)[1] for t in texts) + ")")


def _number(name):
    return (rf"(?P<{name}>0|[1-9][0-9]*)", "[0-9]*")


_SIGNED = (r"-?(?:0|[1-9][0-9]*)", "-?[0-9]*")
_HEX8 = ("[0-9A-F]{8}", "[0-9A-F]{0,7}")
_ANY = (".*", ".*")


class _Pattern:
    def __init__(self, kind, *units):
        self.kind = kind
        self.full = re.compile("".join(u[0] for u in units))
        beginning = "(?:" + units[-1][1] + "|" + units[-1][0] + ")"
        for whole, part in reversed(units[:-1]):
            beginning = "(?:" + part + "|" + whole + beginning + ")"
        # Group names may repeat in the beginning's pattern only in different branches; strip
        # them, as the beginning is only ever tested, never read.
        self.beginning = re.compile(re.sub(r"\(\?P<\w+>", "(?:", beginning))


def _rate(name):
    return (rf"(?P<{name}> *[0-9]+\.[0-9])", r" *(?:[0-9]+\.?)?")


_STATUS = _Pattern(
    "status",
    (r"(?:(?P<days>[1-9][0-9]*)d)?", r"(?:[1-9][0-9]*d?)?"),
    (r"(?P<hours>[0-9]{2})", "[0-9]?"), _literal(":"),
    (r"(?P<minutes>[0-9]{2})", "[0-9]?"), _literal(":"),
    (r"(?P<seconds>[0-9]{2})", "[0-9]?"),
    _literal("  Read/Write="), _rate("read"), _literal("/"), _rate("write"),
    _literal("MB/s  Errors "),
    (r"(?P<label>PHY/LNK|phy/lnk)", _choice("PHY/LNK", "phy/lnk")[1]),
    _literal("="), _number("phy"), _literal("/"), _number("lnk"),
)

_USAGE_TEXT = (
    "USAGE:  Corvantel [-device=<device_index>]\n"
    "        [-data=<data1>,<data2>]\n"
    "        [-no_read] [-no_write]\n"
    "        [-ignore_EP0_errors]\n"
    "where:\n"
    "  <device_index>   Device index 0... (default=0).\n"
    "  <data1>,<data2>  Repeating pattern of 32-bit data words <data1> and <data2>\n"
    "                   will be sent to FX3. Default values are 0x00000000\n"
    "                   and 0xFFFFFFFF.\n"
    "  -no_read         Reading from device is not performed.\n"
    "  -no_write        Writing to device is not performed.\n"
    "  -ignore_EP0_errors    Etron drivers fail EP 0 Control Request\n"
    "                   randomly at heavy USB3.0 read/write loads. By default,\n"
    "                   Control Request failure is considered as USB\n"
    "                   communication failure.\n"
    "                   Specifing -ignore_EP0_errors option lets to\n"
    "                   experiment with USB3.0 reads/writes also on Etron hosts.\n"
    "   NB! Prefix hexadecimal numbers with 0x")
USAGE_LINES = _USAGE_TEXT.split("\n")

_OVERLAPPED = _choice("", "GetOverlappedResult ")

# Every message line the program prints, by kind. A kind ending in "_failed" is followed by
# the system's error text on the next line.
MESSAGES = [
    _Pattern("banner", _literal(BANNER)),
    _Pattern("device_index", _literal("Device index = "), _number("index")),
    _Pattern("data_pattern", _literal("Data pattern = 0x"), _HEX8, _literal(",0x"), _HEX8),
    _Pattern("usage", _literal(USAGE_LINES[0])),
    _Pattern("press_esc", _literal(PRESS_ESC)),
    _Pattern("cancel", _choice("Cancelling read operation", "Cancelling write operation",
                               "Cancelling Control pipe request")),
    _Pattern("read_failed", _literal("Read from device failed ("), _OVERLAPPED,
             _literal("error code="), _number("code"), _literal(")")),
    _Pattern("write_failed", _literal("Write to device failed ("), _OVERLAPPED,
             _literal("error code="), _number("code"), _literal(")")),
    _Pattern("status_failed", _literal("Control pipe DeviceIoControl failed ("), _OVERLAPPED,
             _literal("error code="), _number("code"), _literal(")")),
    _Pattern("short_reply", _literal("Device returned less info than expected ("),
             _number("got"), _literal(" bytes of "), _number("wanted"), _literal(")")),
    _Pattern("note", _choice("Note, if your host uses Etron USB3.0 driver, consider running",
                             "Corvantel  with -ignore_EP0_errors option",
                             "Type   Corvantel -help    for getting help on options")),
    _Pattern("setup_failed", _choice("ERROR:  Cannot create event", "ERROR: Can't create event",
                                     "ERROR: Insufficient memory",
                                     "ERROR: failed to create Event")),
    _Pattern("setup_failed", _literal("ERROR: _beginthreadex failed, error code="),
             _number("errno")),
    _Pattern("open_failed", _literal("ERROR:  Cannot open device "), _SIGNED),
    # The one message of standard error, in a capture that merged both streams.
    _Pattern("open_failed", _literal("FAILED to open "), _ANY, _literal(", error="),
             _number("error")),
]

# A capture made with `script` begins and ends with lines of its own.
_SCRIPT_START = re.compile(r"Script started on .*")
_SCRIPT_DONE = re.compile(r"Script done on .*")

_BOMS = [(b"\xef\xbb\xbf", "utf-8"), (b"\xff\xfe", "utf-16-le"), (b"\xfe\xff", "utf-16-be")]


def decode_capture(data):
    """The capture's text: as its byte order mark says, else UTF-8, else one byte a character
    (the program's own texts are ASCII; only the system's error texts may be in a code page)."""
    for mark, encoding in _BOMS:
        if data.startswith(mark):
            try:
                return data[len(mark):].decode(encoding)
            except UnicodeDecodeError as error:
                line = data[:len(mark) + error.start].decode(encoding, "replace").count("\n") + 1
                raise CaptureError(line, f"not valid {encoding} text") from None
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        return data.decode("latin-1")


def _shown(text):
    return repr(text if len(text) <= 60 else text[:57] + "...")


def _status_line(line_number, column, match):
    days = int(match["days"] or 0)
    hours, minutes, seconds = int(match["hours"]), int(match["minutes"]), int(match["seconds"])
    if hours > 23 or minutes > 59 or seconds > 59:
        raise CaptureError(line_number, f"a status line with the time {match.group(0).split()[0]!r}"
                           " (hours 00-23, minutes and seconds 00-59)", column)
    rates = []
    for name in ("read", "write"):
        shown = match[name]
        # "%5.1lf": five characters at least, blanks only to fill up to five.
        if len(shown) < 5 or (len(shown) > 5 and shown.startswith(" ")):
            raise CaptureError(line_number, f"a status line with the {name} rate {shown!r}",
                               column)
        rates.append(shown.strip())
    return StatusLine(line=line_number, time_text=match.group(0).split()[0],
                      elapsed_s=((days * 24 + hours) * 60 + minutes) * 60 + seconds,
                      read_text=rates[0], write_text=rates[1], phy=int(match["phy"]),
                      lnk=int(match["lnk"]), stale=match["label"] == "phy/lnk")


def _pieces(text):
    """The capture cut at every "\\n" and "\\r": (line, column, piece, ends_line, complete),
    empty pieces dropped. A piece ends its line when nothing but "\\r" follows it there, and
    is complete when a line end or "\\r" follows it."""
    lines = text.split("\n")
    for index, line in enumerate(lines):
        last_line = index == len(lines) - 1
        parts = line.split("\r")
        column = 1
        for part_index, part in enumerate(parts):
            last_part = part_index == len(parts) - 1
            ends_line = not any(parts[part_index + 1:])
            if part:
                yield index + 1, column, part, ends_line, not (last_line and last_part)
            column += len(part) + 1


def _match_message(piece):
    for pattern in MESSAGES:
        match = pattern.full.fullmatch(piece)
        if match:
            return pattern.kind, match
    return None, None


def _is_beginning(piece):
    patterns = [_STATUS] + MESSAGES
    return any(p.beginning.fullmatch(piece) for p in patterns) or any(
        u.startswith(piece) for u in USAGE_LINES)


def read_capture(data):
    """Reads the capture's bytes; returns a Capture or raises CaptureError."""
    text = decode_capture(data)
    if not text:
        raise CaptureError(1, "the capture is empty")
    capture = Capture(ended=text.endswith("\n"))
    pieces = list(_pieces(text))
    if pieces and _SCRIPT_START.fullmatch(pieces[0][2]) and pieces[0][3]:
        pieces.pop(0)
    if len(pieces) > 1 and _SCRIPT_DONE.fullmatch(pieces[-1][2]):
        pieces.pop()
    seen_banner = False
    usage_next = None  # index of the usage line expected next
    text_owner = None  # a failure whose error text is the next line
    for line_number, column, piece, ends_line, complete in pieces:

        def refuse(message):
            """The refusal of this piece, with its line and column."""
            return CaptureError(line_number, message, column)

        if not complete:
            if not _is_beginning(piece) and not text_owner:
                raise refuse(f"not the program's output: {_shown(piece)}")
            capture.cut_off_line = line_number
            break
        if text_owner is not None:
            # The system's error text: the whole line below the failure, whatever it says.
            if text_owner.line + 1 == line_number:
                text_owner.detail = piece
                if not ends_line:
                    raise refuse("an error text broken by a carriage return")
                text_owner = None
                continue
            text_owner = None
        if not seen_banner:
            if piece != BANNER:
                raise refuse(f"not the program's output: {_shown(piece)}"
                             f" where it begins with {BANNER!r}")
            seen_banner = True
            capture.messages.append(Message(line_number, "banner", piece))
            continue
        if usage_next is not None:
            if usage_next < len(USAGE_LINES) and piece == USAGE_LINES[usage_next]:
                usage_next += 1
                continue
            raise refuse(f"not the program's usage text: {_shown(piece)}")
        match = _STATUS.full.fullmatch(piece)
        if match:
            if not capture.run_started:
                raise refuse(f"a status line before {PRESS_ESC!r}")
            status = _status_line(line_number, column, match)
            if capture.status_lines and status.elapsed_s < capture.status_lines[-1].elapsed_s:
                raise refuse(f"the elapsed time goes back from "
                             f"{capture.status_lines[-1].time_text} to {status.time_text}")
            capture.status_lines.append(status)
            continue
        kind, match = _match_message(piece)
        if kind is None:
            raise refuse(f"not the program's output: {_shown(piece)}")
        if kind == "banner":
            raise refuse("a second run begins; give one run per capture")
        if kind == "press_esc":
            if capture.run_started:
                raise refuse(f"{PRESS_ESC!r} a second time")
            capture.run_started = True
        if kind == "usage":
            usage_next = 1
        message = Message(line_number, kind, piece)
        capture.messages.append(message)
        if kind.endswith("_failed") and kind not in ("setup_failed", "open_failed"):
            text_owner = message
    if usage_next is not None and usage_next < len(USAGE_LINES) and capture.cut_off_line is None:
        raise CaptureError(len(text.split("\n")), "the usage text ends early")
    if not seen_banner:
        raise CaptureError(1, "nothing of the program's output")
    return capture
