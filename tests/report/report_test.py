"""corvantel-report on captures the program made against the emulated device, on a fixture of a
run past a day, and on damaged captures. One CTest test per class."""

import csv
import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.normpath(os.path.join(HERE, "../../tools/report")))

import captured_runs as runs  # noqa: E402
from capture_reader import CaptureError, read_capture  # noqa: E402

# The emulated link is paced on a timeline of its own: a second in which its service woke late
# is made up in the next, so one status line may show more than the modelled rate, but the
# run's mean stays at it.
LINE_SLACK = 1.5
MEAN_SLACK = 1.1


class CapturedRun(unittest.TestCase):
    """A capture made once per class, the companion run on it, and its outputs read back."""

    scenario = ""
    arguments = ()
    stop_after_s = None  # None: the run ends by itself
    expected_exit = 0
    report_arguments = ()

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory(prefix="corvantel-report-")
        cls.capture = os.path.join(cls.folder.name, "run.log")
        cls.exit_status = cls.make_capture()
        with open(cls.capture, "rb") as f:
            cls.capture_bytes = f.read()
        cls.status, cls.out, cls.err = runs.run_report([cls.capture, *cls.report_arguments])
        cls.rows = []
        if os.path.exists(cls.base() + ".csv"):
            with open(cls.base() + ".csv", newline="") as f:
                cls.rows = list(csv.DictReader(f))
        cls.summary = runs.summary_fields(cls.out)

    @classmethod
    def make_capture(cls):
        return runs.capture_to_file(cls.capture, cls.scenario, cls.arguments, cls.stop_after_s)

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    @classmethod
    def base(cls):
        return os.path.join(cls.folder.name, "run")

    def describe(self):
        return f"capture:\n{self.capture_bytes!r}\nreport:\n{self.out}\n{self.err}"

    def check_report_made(self):
        self.assertEqual(self.exit_status, self.expected_exit, self.describe())
        self.assertEqual(self.status, 0, self.describe())
        self.assertGreater(len(self.rows), 0, self.describe())

    def column(self, name, kind=float):
        return [kind(r[name]) for r in self.rows]

    def measured_rows(self):
        """Rows from the first that shows a measured rate (the first second shows none)."""
        rows = list(self.rows)
        while rows and int(rows[0]["elapsed_s"]) <= 1 and float(rows[0]["read_MBps"]) == 0 \
                and float(rows[0]["write_MBps"]) == 0:
            rows.pop(0)
        return rows

    def check_rates_within(self, read_mbps, write_mbps):
        for row in self.rows:
            self.assertLessEqual(float(row["read_MBps"]), read_mbps * LINE_SLACK, row)
            self.assertLessEqual(float(row["write_MBps"]), write_mbps * LINE_SLACK, row)
        measured = self.measured_rows()
        for column, modelled in (("read_MBps", read_mbps), ("write_MBps", write_mbps)):
            mean = sum(float(r[column]) for r in measured) / max(len(measured), 1)
            self.assertLessEqual(mean, modelled * MEAN_SLACK, self.describe())

    def check_rate_summary(self):
        """The summary's rate figures are the table's."""
        measured = self.measured_rows()
        self.assertTrue(measured, self.describe())
        for name, column in (("Read", "read_MBps"), ("Write", "write_MBps")):
            values = [float(r[column]) for r in measured]
            lowest = min(values)
            at = measured[values.index(lowest)]
            self.assertEqual(self.summary[name],
                             f"mean {sum(values) / len(values):.1f} MB/s, lowest {lowest:.1f} "
                             f"MB/s at {runs_time(int(at['elapsed_s']))}", self.describe())

    def check_count_summary(self):
        """The summary's count figures are the table's."""
        for name, column in (("PHY", "phy"), ("LNK", "lnk")):
            values = self.column(column, int)
            risen = next((r for r in self.rows if int(r[column]) > values[0]), None)
            rise = f"first rose at {runs_time(int(risen['elapsed_s']))}" if risen else "never rose"
            self.assertEqual(self.summary[name], f"first {values[0]}, last {values[-1]}, {rise}")

    def check_elapsed_in_order(self):
        elapsed = self.column("elapsed_s", int)
        self.assertEqual(elapsed, sorted(elapsed))
        self.assertLessEqual(elapsed[0], 2)
        self.assertEqual(self.summary["Duration"],
                         f"{runs_time(elapsed[-1])} ({elapsed[-1]} s)")


def runs_time(seconds):
    days, rest = divmod(seconds, 86400)
    text = f"{rest // 3600:02d}:{rest // 60 % 60:02d}:{rest % 60:02d}"
    return f"{days}d{text}" if days else text


class RatesAndCounts(CapturedRun):
    """Different rates each way, the PHY and LNK counts rising at every poll, the millisecond
    tick wrapping past 2^32 a second and a half in, stopped by SIGINT; the picture at the size
    asked for, and in SVG."""

    scenario = "read_mbps=80;write_mbps=20;phy=5:1;lnk=100:10;tick_start=4294965796"
    stop_after_s = 3.5
    report_arguments = ("--svg", "--size", "640x400")

    def test_rows_follow_the_scenario(self):
        self.check_report_made()
        self.check_elapsed_in_order()
        self.check_rates_within(80, 20)
        measured = self.measured_rows()
        self.assertTrue(measured, self.describe())
        mean_read = sum(float(r["read_MBps"]) for r in measured) / len(measured)
        mean_write = sum(float(r["write_MBps"]) for r in measured) / len(measured)
        self.assertGreater(mean_read, 2 * mean_write, self.describe())
        # The start request takes PHY 5 and LNK 100; each poll after it adds 1 and 10, and a
        # line before the first poll shows 0/0.
        phy = self.column("phy", int)
        for row in self.rows:
            p, n = int(row["phy"]), int(row["lnk"])
            self.assertIn((p, n), [(0, 0), (p, 100 + 10 * (p - 5))], row)
            self.assertEqual(row["stale"], "0", row)
        polled = [p for p in phy if p != 0]
        self.assertTrue(polled and polled[0] >= 6, phy)
        for before, after in zip(polled, polled[1:]):
            self.assertIn(after - before, (0, 1), phy)
        # One poll a second: the count rose about as many times as seconds went by.
        elapsed = self.column("elapsed_s", int)
        self.assertLessEqual(polled[-1] - polled[0], elapsed[-1] + 1, phy)
        self.assertGreaterEqual(polled[-1] - polled[0], elapsed[-1] - 2, phy)

    def test_summary_figures(self):
        self.check_report_made()
        self.check_rate_summary()
        self.check_count_summary()
        self.assertNotIn("never rose", self.summary["PHY"] + self.summary["LNK"])
        self.assertEqual(self.summary["Ended"], "stopped by ESC or a stop request; nothing failed")
        self.assertNotIn("Stale counts", self.summary)

    def test_picture(self):
        self.check_report_made()
        self.assertEqual(runs.png_size(self.base() + ".png"), (640, 400))
        with open(self.base() + ".svg", encoding="utf-8") as f:
            svg = f.read()
        for part in ("read-rate", "write-rate", "phy-count", "lnk-count"):
            self.assertIn(f'id="{part}', svg)
        self.assertNotIn('id="end-marker', svg)  # no failure ended this run
        self.assertNotIn('id="stale-', svg)
        # 640 by 400 pixels at 100 dots an inch are 460.8 by 288 points.
        self.assertIn('width="460.8pt" height="288pt"', svg)


class StaleCounts(CapturedRun):
    """Polls fail from the second on under -ignore_EP0_errors: the counts stop at the last
    answered poll and, ten status lines later, show as stale to the end."""

    scenario = "ep0_fail=3+;phy=1:1;lnk=7:3"
    arguments = ("-ignore_EP0_errors",)
    stop_after_s = 7.5
    report_arguments = ("--svg",)

    def test_stale_stretch(self):
        self.check_report_made()
        self.check_elapsed_in_order()
        stale = self.column("stale", int)
        self.assertIn(1, stale, self.describe())
        first_stale = stale.index(1)
        self.assertEqual(stale[first_stale:], [1] * (len(stale) - first_stale))
        # Only the start request (1, 7) and the first poll (2, 10) were answered.
        for row in self.rows:
            self.assertIn((int(row["phy"]), int(row["lnk"])), [(0, 0), (2, 10)], row)
        self.assertEqual(self.rows[-1]["phy"], "2")
        # The label turns when ten lines in a row saw no new poll; the first of them shows
        # the poll's counts, or, had it read the counts just before the poll stored them, the
        # line after it does.
        fresh_with_last_counts = sum(1 for r in self.rows[:first_stale] if r["phy"] == "2")
        self.assertIn(fresh_with_last_counts, (9, 10), self.describe())
        self.assertEqual(self.summary["Stale counts"],
                         f"{runs_time(int(self.rows[first_stale]['elapsed_s']))}-"
                         f"{runs_time(int(self.rows[-1]['elapsed_s']))}")
        self.check_count_summary()

    def test_picture_shades_the_stretch(self):
        self.check_report_made()
        self.assertEqual(runs.png_size(self.base() + ".png"), (1000, 600))
        with open(self.base() + ".svg", encoding="utf-8") as f:
            svg = f.read()
        self.assertIn('id="stale-1', svg)
        self.assertNotIn('id="stale-2', svg)


class ReadFailure(CapturedRun):
    """The 1600th read fails with an I/O device error (about 2.5 s at 40 MB/s)."""

    scenario = "read_mbps=40;write_mbps=40;read_fail=1600:1117"
    expected_exit = 2
    report_arguments = ("--svg",)
    message = ("Read from device failed (GetOverlappedResult error code=1117)",
               "The request failed because of an I/O device error.")

    def test_ending(self):
        self.check_report_made()
        self.check_elapsed_in_order()
        self.check_rates_within(40, 40)
        self.check_rate_summary()
        self.assertEqual(self.summary["Ended"], "a read failed")
        self.assertIn("\n  " + self.message[0] + "\n  " + self.message[1] + "\n", self.out)
        # 1600 reads of 64 KiB are 100 MB: the run cannot have lasted less than 2 s.
        self.assertGreaterEqual(int(self.rows[-1]["elapsed_s"]), 2)

    def test_picture_marks_the_end(self):
        self.check_report_made()
        with open(self.base() + ".svg", encoding="utf-8") as f:
            svg = f.read()
        self.assertIn('id="end-marker', svg)
        for part in self.message:
            self.assertIn(part, svg)


class PollFailure(CapturedRun):
    """The third poll (control request 4) fails: the run ends with the advice after it."""

    scenario = "read_mbps=100;write_mbps=100;ep0_fail=4;phy=0:1"
    expected_exit = 3
    report_arguments = ("--svg",)
    message = ("Control pipe DeviceIoControl failed (GetOverlappedResult error code=31)",
               "A device attached to the system does not work.")

    def test_ending(self):
        self.check_report_made()
        self.check_elapsed_in_order()
        self.check_rates_within(100, 100)
        self.assertEqual(self.summary["Ended"], "a status request failed (a status poll)")
        self.assertIn("\n  " + self.message[0] + "\n  " + self.message[1] + "\n", self.out)
        # Requests 2 and 3 answered 1 and 2; request 4 failed.
        for row in self.rows:
            self.assertIn(int(row["phy"]), (0, 1, 2), row)
            self.assertEqual(row["lnk"], "0", row)

    def test_picture_marks_the_end(self):
        self.check_report_made()
        with open(self.base() + ".svg", encoding="utf-8") as f:
            svg = f.read()
        self.assertIn('id="end-marker', svg)
        self.assertIn(self.message[0], svg)


class EscapeAtTerminal(CapturedRun):
    """ESC pressed on the program's own terminal; the capture is what the terminal showed, its
    line ends "\\r\\n" as `script` records them."""

    scenario = "read_mbps=60;write_mbps=30;phy=3:2"
    expected_exit = 0

    @classmethod
    def make_capture(cls):
        status, shown = runs.capture_from_terminal(cls.scenario, 2.6)
        with open(cls.capture, "wb") as f:
            f.write(shown)
        return status

    def test_reads_the_terminal_capture(self):
        self.check_report_made()
        self.assertIn(b"Press ESC for exit\r\n", self.capture_bytes)
        self.check_elapsed_in_order()
        self.check_rates_within(60, 30)
        self.check_rate_summary()
        for row in self.rows:
            self.assertIn(int(row["phy"]), [0] + list(range(5, 100, 2)), row)
        self.assertEqual(self.summary["Ended"], "stopped by ESC or a stop request; nothing failed")


class WindowsLineEnds(CapturedRun):
    """The read failure's capture as the Windows program writes it to a file (every "\\n" a
    "\\r\\n") and as PowerShell saves it (UTF-16 with its byte order mark): the same table and
    summary as the Linux capture's."""

    scenario = ReadFailure.scenario
    expected_exit = 2

    def windows_variants(self):
        crlf = self.capture_bytes.replace(b"\n", b"\r\n")
        return {"crlf": crlf, "utf16": b"\xff\xfe" + crlf.decode("latin-1").encode("utf-16-le")}

    def test_same_table_and_summary(self):
        self.check_report_made()
        with open(self.base() + ".csv", "rb") as f:
            linux_table = f.read()
        for name, data in self.windows_variants().items():
            with self.subTest(name):
                base = os.path.join(self.folder.name, name)
                status, out, err = runs.run_report(["-", "-o", base], stdin_bytes=data)
                self.assertEqual(status, 0, err)
                with open(base + ".csv", "rb") as f:
                    self.assertEqual(f.read(), linux_table)
                fields = runs.summary_fields(out)
                self.assertEqual(fields.pop("Capture"), "standard input")
                self.assertEqual(fields.pop("Wrote"), f"{base}.csv, {base}.png")
                linux = dict(self.summary)
                del linux["Capture"], linux["Wrote"]
                self.assertEqual(fields, linux)
                self.assertIn("\n  " + ReadFailure.message[1] + "\n", out)

    def test_damage_found_on_the_same_line(self):
        self.check_report_made()
        damaged = self.capture_bytes.replace(b"Press ESC for exit\n",
                                             b"Press ESC for exit\nnoise\n")
        for name, data in {"linux": damaged, "crlf": damaged.replace(b"\n", b"\r\n")}.items():
            with self.subTest(name):
                base = os.path.join(self.folder.name, "x")
                status, out, err = runs.run_report(["-", "-o", base], stdin_bytes=data)
                self.assertEqual(status, 1)
                self.assertEqual(err, "corvantel-report: standard input: line 4, column 1: "
                                 "not the program's output: 'noise'\n")


class ScriptTypescript(CapturedRun):
    """The read failure recorded by `script`: its own first and last line, and the terminal's
    "\r\n" line ends."""

    scenario = ReadFailure.scenario
    expected_exit = 2

    @classmethod
    def make_capture(cls):
        return runs.capture_with_script(cls.capture, cls.scenario)

    def test_reads_the_typescript(self):
        self.check_report_made()
        self.assertTrue(self.capture_bytes.startswith(b"Script started on "), self.describe())
        self.assertIn(b'Script done on ', self.capture_bytes)
        self.assertIn(b'[COMMAND_EXIT_CODE="2"]', self.capture_bytes)
        self.check_elapsed_in_order()
        self.check_rates_within(40, 40)
        self.check_rate_summary()
        self.assertEqual(self.summary["Ended"], "a read failed")
        self.assertIn("\n  " + ReadFailure.message[0] + "\n  " + ReadFailure.message[1] + "\n",
                      self.out)


START = "Corvantel version. 1.2\n\nPress ESC for exit\n"


def status_line(time_text, read="380.0", write="380.0", label="PHY/LNK", phy=0, lnk=0):
    return f"\r{time_text}  Read/Write={read}/{write}MB/s  Errors {label}={phy}/{lnk}\r"


class PastADayFixture(unittest.TestCase):
    """Elapsed times past a day and counts widened past 32 bits, as the status line shows
    them: read exactly, into the table and the summary."""

    def test_table_and_summary(self):
        with tempfile.TemporaryDirectory() as folder:
            base = os.path.join(folder, "run")
            status, out, err = runs.run_report(
                [os.path.join(runs.FIXTURES, "past_a_day.log"), "-o", base])
            self.assertEqual(status, 0, err)
            with open(base + ".csv", newline="") as f:
                self.assertEqual(f.read(), "elapsed_s,read_MBps,write_MBps,phy,lnk,stale\n"
                                 "86398,379.9,379.9,4294967294,7,0\n"
                                 "86399,1234.5,0.0,4294967295,7,0\n"
                                 "86400,385.4,10.0,4294967296,7,0\n"
                                 "86405,0.2,370.1,4294967301,18446744073709551615,1\n")
            self.assertEqual(runs.png_size(base + ".png"), (1000, 600))
        fields = runs.summary_fields(out)
        self.assertEqual(fields["Duration"], "1d00:00:05 (86405 s)")
        self.assertEqual(fields["Read"], "mean 500.0 MB/s, lowest 0.2 MB/s at 1d00:00:05")
        self.assertEqual(fields["Write"], "mean 190.0 MB/s, lowest 0.0 MB/s at 23:59:59")
        self.assertEqual(fields["PHY"],
                         "first 4294967294, last 4294967301, first rose at 23:59:59")
        self.assertEqual(fields["LNK"],
                         "first 7, last 18446744073709551615, first rose at 1d00:00:05")
        self.assertEqual(fields["Stale counts"], "1d00:00:05-1d00:00:05")


class DamagedCaptures(unittest.TestCase):
    """Whatever is not the program's output is refused with its line (and column, as "\\r"
    keeps a run on one line), never guessed; a line cut off by the capture's end is ignored."""

    def refused(self, text):
        with self.assertRaises(CaptureError) as caught:
            read_capture(text.encode("latin-1"))
        return caught.exception

    def test_refused_with_where_and_why(self):
        good = START + status_line("00:00:00") + status_line("00:00:01")
        column_after_good = len(good) - len(START) + 1
        cases = [
            # name, capture, line, column (None: the whole capture), words of the message
            ("empty", "", 1, None, "the capture is empty"),
            ("another program's output", "hello\n", 1, 1, "not the program's output: 'hello'"),
            ("a stray line", good + "\nnoise\n", 5, 1, "not the program's output: 'noise'"),
            ("a stray piece after the status lines", good + "noise\r\n", 4, column_after_good,
             "'noise'"),
            ("minutes past 59", START + status_line("00:61:00"), 4, 2, "the time '00:61:00'"),
            ("hours past 23 within a day count", START + status_line("1d24:00:00"), 4, 2,
             "the time '1d24:00:00'"),
            ("a day count of 0", START + status_line("0d00:00:01"), 4, 2,
             "not the program's output"),
            ("a rate narrower than five", START + status_line("00:00:01", read="1.5"), 4, 2,
             "the read rate '1.5'"),
            ("a rate of 1000 padded", START + status_line("00:00:01", write=" 1000.0"), 4, 2,
             "the write rate ' 1000.0'"),
            ("a count with a leading zero", START + status_line("00:00:01", phy="07"), 4, 2,
             "not the program's output"),
            ("a label in mixed case", START + status_line("00:00:01", label="Phy/Lnk"), 4, 2,
             "not the program's output"),
            ("time going back", good + status_line("00:00:00"), 4, column_after_good + 1,
             "goes back from 00:00:01 to 00:00:00"),
            ("a status line before the run", "Corvantel version. 1.2\n" + status_line("00:00:00"),
             2, 2, "a status line before 'Press ESC for exit'"),
            ("two runs in one capture", good + "\n" + START, 5, 1, "a second run begins"),
            ("a cut-off tail that is not the program's", good + "\rzzz", 4,
             column_after_good + 1, "not the program's output: 'zzz'"),
            ("an error text without its failure", good + "\nThe device is not ready.\n", 5, 1,
             "not the program's output"),
            ("a usage text cut short", "Corvantel version. 1.2\nUSAGE:  Corvantel "
             "[-device=<device_index>]\n        [-data=<data1>,<data2>]\nwhere:\n", 4, 1,
             "not the program's usage text"),
        ]
        for name, text, line, column, words in cases:
            with self.subTest(name):
                error = self.refused(text)
                self.assertEqual((error.line, error.column), (line, column), str(error))
                self.assertIn(words, str(error))
                where = f"line {line}" + (f", column {column}" if column else "")
                self.assertTrue(str(error).startswith(where + ": "), str(error))

    def test_cut_off_last_line_ignored(self):
        whole = START + status_line("00:00:00") + status_line("00:00:01", phy=4)
        for cut in range(len(START) + 1, len(whole)):
            text = whole[:cut]
            with self.subTest(text=text[len(START):]):
                capture = read_capture(text.encode())
                complete = text.count("\r") // 2
                self.assertEqual(len(capture.status_lines), complete)
                self.assertFalse(capture.ended)
                self.assertEqual(capture.cut_off_line, 4 if not text.endswith("\r") else None)

    def test_cut_off_failure_text_ignored(self):
        text = START + status_line("00:00:03") + \
            "\nWrite to device failed (error code=1167)\nThe device is not con"
        capture = read_capture(text.encode())
        self.assertEqual(capture.messages[-1].kind, "write_failed")
        self.assertEqual(capture.cut_off_line, 6)

    def test_command_line_outputs(self):
        status, out, err = runs.run_report([], stdin_bytes=b"")
        self.assertEqual(status, 2)
        self.assertIn("name the outputs with -o BASE", err)
        status, out, err = runs.run_report(["/nonexistent/run.log"])
        self.assertEqual(status, 1)
        self.assertEqual(err, "corvantel-report: cannot read /nonexistent/run.log: "
                         "No such file or directory\n")
        status, out, err = runs.run_report(["-", "-o", "/tmp/x", "--size", "10x10"],
                                           stdin_bytes=START.encode())
        self.assertEqual(status, 2)
        self.assertIn("WIDTHxHEIGHT", err)


class ProgramMessages(unittest.TestCase):
    """The program's other texts are its output too, and tell how the run ended."""

    def test_endings(self):
        cases = [
            ("stopped with a cancelled read", START + status_line("00:00:04") +
             "Cancelling read operation\n\nRead from device failed (GetOverlappedResult error "
             "code=995)\nThe I/O operation was cancelled.\r\n\n\n", "stopped by ESC or a stop "
             "request", ["Read from device failed (GetOverlappedResult error code=995) / "
                         "The I/O operation was cancelled."]),
            ("a write failed at once", START + status_line("00:00:04") +
             "\nWrite to device failed (error code=1167)\nThe device is not connected.\r\n\n\n",
             "a write failed", []),
            ("the start request", START + "\nControl pipe DeviceIoControl failed (error code=31)"
             "\n\n\n", "a status request failed (the start request)", []),
            ("a short reply", START + status_line("00:00:01") + "\nDevice returned less info "
             "than expected (3 bytes of 21)\nNote, if your host uses Etron USB3.0 driver, "
             "consider running\nCorvantel  with -ignore_EP0_errors option\nType   Corvantel "
             "-help    for getting help on options\n\n", "a status request failed (a status "
             "poll)", []),
            ("no device", "Corvantel version. 1.2\nDevice index = 3\nFAILED to open "
             "\\\\?\\usb#x, error=2\n\nERROR:  Cannot open device 3\n",
             "the device could not be opened", ["ERROR:  Cannot open device 3"]),
            ("a pattern, then the run still going", "Corvantel version. 1.2\nData pattern = "
             "0x12345678,0xA5A5A5A5\n\nPress ESC for exit\n" + status_line("00:00:02"),
             "the capture ends while the run was still going", []),
            ("usage", "Corvantel version. 1.2\n" + "\n".join(
                __import__("capture_reader").USAGE_LINES) + "\n",
             "the command line was rejected (usage text shown)", []),
        ]
        from run_figures import run_figures
        for name, text, ended, afterwards in cases:
            with self.subTest(name):
                ending = run_figures(read_capture(text.encode())).ending
                self.assertTrue(ending.text.startswith(ended), ending.text)
                self.assertEqual(ending.afterwards, [a.replace(" / ", "\n") for a in afterwards])


if __name__ == "__main__":
    unittest.main()
