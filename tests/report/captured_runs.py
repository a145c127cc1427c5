"""Runs the program against the emulated device and captures its standard output, as a user's
redirection (`corvantel > run.log`) or a terminal (`script`) would; and runs the companion."""

import os
import pty
import select
import signal
import subprocess
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PROGRAM = os.environ.get("CORVANTEL_PROGRAM", os.path.join(HERE, "../../build/default/corvantel"))
REPORT = os.path.normpath(os.path.join(HERE, "../../tools/report/corvantel-report"))
PYTHON = "/usr/bin/python3"
FIXTURES = os.path.join(HERE, "fixtures")

# Whatever happens, no run outlives this.
RUN_LIMIT_S = 30


def _default_sigint():
    # A test runner started in the background may hand SIGINT down ignored.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def _environment(scenario):
    env = dict(os.environ)
    env["CORVANTEL_EMULATOR"] = scenario
    return env


def capture_to_file(path, scenario, arguments=(), stop_after_s=None):
    """Runs the program with its output going to `path`; sends SIGINT after `stop_after_s`
    seconds, or lets the run end by itself. Returns the exit status."""
    with open(path, "wb") as out:
        run = subprocess.Popen([PROGRAM, *arguments], stdin=subprocess.DEVNULL, stdout=out,
                               stderr=subprocess.STDOUT, env=_environment(scenario),
                               preexec_fn=_default_sigint, start_new_session=True)
        try:
            if stop_after_s is not None:
                try:
                    return run.wait(timeout=stop_after_s)
                except subprocess.TimeoutExpired:
                    run.send_signal(signal.SIGINT)
            return run.wait(timeout=RUN_LIMIT_S)
        finally:
            if run.poll() is None:
                run.kill()
                run.wait()


def capture_from_terminal(scenario, press_esc_after_s, arguments=()):
    """Runs the program on a pseudo-terminal of its own and presses ESC there; returns the
    exit status and the bytes the terminal showed (its line ends "\\r\\n", as `script` keeps
    them)."""
    master, slave = pty.openpty()

    def take_terminal():
        _default_sigint()
        os.setsid()
        import fcntl
        import termios
        fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

    run = subprocess.Popen([PROGRAM, *arguments], stdin=slave, stdout=slave, stderr=slave,
                           env=_environment(scenario), preexec_fn=take_terminal)
    os.close(slave)
    shown = bytearray()
    pressed = False
    start = time.monotonic()
    try:
        while True:
            elapsed = time.monotonic() - start
            if not pressed and elapsed >= press_esc_after_s:
                os.write(master, b"\x1b")
                pressed = True
            if elapsed > RUN_LIMIT_S:
                raise TimeoutError("the run did not end")
            ready, _, _ = select.select([master], [], [], 0.05)
            if ready:
                try:
                    chunk = os.read(master, 65536)
                except OSError:  # the terminal closed: the program has ended
                    chunk = b""
                if not chunk:
                    break
                shown += chunk
        return run.wait(timeout=RUN_LIMIT_S), bytes(shown)
    finally:
        os.close(master)
        if run.poll() is None:
            run.kill()
            run.wait()


def capture_with_script(path, scenario):
    """Runs the program under `script`, which records what the terminal showed into `path`;
    returns the program's exit status."""
    done = subprocess.run(["script", "--return", "-c", PROGRAM, path], stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                          env=_environment(scenario), timeout=RUN_LIMIT_S)
    return done.returncode


def run_report(arguments, stdin_bytes=None):
    """Runs the companion; returns (exit status, standard output, standard error)."""
    done = subprocess.run([PYTHON, REPORT, *arguments], input=stdin_bytes,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    return done.returncode, done.stdout.decode(), done.stderr.decode()


def summary_fields(text):
    """The summary's "Name: value" lines as a dict."""
    fields = {}
    for line in text.splitlines():
        name, sep, value = line.partition(": ")
        if sep and not line.startswith(" "):
            fields[name] = value
    return fields


def png_size(path):
    """Width and height from a PNG's header chunk."""
    with open(path, "rb") as picture:
        head = picture.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        raise AssertionError(f"{path} is not a PNG")
    return int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")
