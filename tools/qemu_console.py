"""Watching a boot as it runs, for kernels that are not the test kernel.

A Watcher gets the serial console as QEMU writes it (qemu_runner and
qemu_uefi feed it) and reads the semihosting file as it grows. With
`console` it copies both to standard output as they come; with `expect` it
is done as soon as that text has appeared on either of them.
keys_for_guest and pass_keys carry what the user types at a live console to
the guest where the runner, not QEMU, holds the guest's serial input.
"""
import contextlib
import os
import select
import sys
import termios
import time


class Watcher:
    def __init__(self, expect=None, console=False, out=None):
        self.expect = expect.encode() if isinstance(expect, str) else expect
        self.console = console
        self.out = out if out is not None else sys.stdout.buffer
        self.semihosting_log = None     # set by qemu_runner once it knows the path
        self.where = None               # "serial console" or "semihosting output" once found
        self.found_after = None         # seconds from start() to the text
        self._started = time.monotonic()
        self._texts = {"serial console": bytearray(), "semihosting output": bytearray()}
        self._semihosting_read = 0

    @property
    def done(self):
        return self.where is not None

    def start(self, semihosting_log):
        self.semihosting_log = semihosting_log
        self._started = time.monotonic()

    def serial(self, data):
        self._take("serial console", data)

    def poll(self):
        """Takes what the kernel has added to the semihosting file since the last poll."""
        self.take_semihosting(self.fetch_semihosting())

    def fetch_semihosting(self):
        if not self.semihosting_log:
            return b""
        try:
            with open(self.semihosting_log, "rb") as f:
                f.seek(self._semihosting_read)
                data = f.read()
        except FileNotFoundError:
            return b""
        self._semihosting_read += len(data)
        return data

    def take_semihosting(self, data):
        self._take("semihosting output", data)

    def _take(self, channel, data):
        if not data:
            return
        if self.console:
            self.out.write(data)
            self.out.flush()
        text = self._texts[channel]
        # Search only where a match can end in the new bytes.
        from_at = max(0, len(text) - len(self.expect) + 1) if self.expect else 0
        text += data
        if self.expect and not self.done and text.find(self.expect, from_at) >= 0:
            self.where = channel
            self.found_after = time.monotonic() - self._started


def drain(fd, wait):
    """What QEMU has written to FD so far (waiting up to WAIT seconds for the
    first byte), and whether it has closed it."""
    data = bytearray()
    ready, _, _ = select.select([fd], [], [], wait)
    while ready:
        chunk = os.read(fd, 4096)
        if not chunk:
            return bytes(data), True
        data += chunk
        ready, _, _ = select.select([fd], [], [], 0)
    return bytes(data), False


def pump(proc, watch, deadline):
    """Feeds QEMU's standard output (the serial console) and the semihosting
    file to WATCH until QEMU closes its output, WATCH is done or the
    deadline passes. Returns the serial bytes read."""
    seen = bytearray()
    fd = proc.stdout.fileno()
    closed = False
    while not watch.done and not closed:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        select.select([fd], [], [], min(left, 0.1))     # wait for either
        # Semihosting bytes read now were written after every serial byte
        # that is in the pipe by now: drain the pipe first to keep the order.
        semihosting = watch.fetch_semihosting()
        data, closed = drain(fd, 0)
        seen += data
        watch.serial(data)
        watch.take_semihosting(semihosting)
    if closed:
        watch.poll()    # what the kernel wrote just before it ended QEMU
    return bytes(seen)


@contextlib.contextmanager
def keys_for_guest(watch):
    """The file descriptor of the user's keys for a live console (WATCH
    with console), else None. A terminal stays in character mode meanwhile:
    no echo (the guest echoes), CR kept as CR; ^C still interrupts."""
    if watch is None or not watch.console or sys.stdin is None:
        yield None
        return
    try:
        fd = sys.stdin.fileno()
    except (ValueError, OSError):
        yield None
        return
    try:
        saved = termios.tcgetattr(fd)
    except termios.error:
        yield fd        # a pipe or a file: passed on as it is
        return
    mode = termios.tcgetattr(fd)
    mode[0] &= ~termios.ICRNL
    mode[3] &= ~(termios.ECHO | termios.ICANON)
    mode[6][termios.VMIN], mode[6][termios.VTIME] = 1, 0
    termios.tcsetattr(fd, termios.TCSANOW, mode)
    try:
        yield fd
    finally:
        termios.tcsetattr(fd, termios.TCSADRAIN, saved)


def pass_keys(fd, send):
    """Gives what is waiting on FD to SEND; returns FD, or None once it has
    reached its end."""
    ready, _, _ = select.select([fd], [], [], 0)
    if not ready:
        return fd
    data = os.read(fd, 1024)
    if not data:
        return None
    send(data)
    return fd
