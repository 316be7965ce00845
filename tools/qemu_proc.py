"""Starting QEMU (or gdb) bounded by a time limit, ending it cleanly, and
running a gdb-multiarch batch script against QEMU's gdb stub."""

import os
import signal
import socket
import subprocess

GDB = "gdb-multiarch"
ENV = dict(os.environ, QEMU_AUDIO_DRV="none")
TERM_GRACE = 5          # seconds between SIGTERM and SIGKILL


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    """Whether something listens on TCP `port` (without connecting to it: a
    connection to QEMU's gdb stub would stop the guest)."""
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            local, state = line.split()[1], line.split()[3]
            if state == "0A" and int(local.split(":")[1], 16) == port:
                return True
    return False


def bounded(cmd, seconds):
    """cmd under timeout(1): SIGTERM after `seconds`, SIGKILL later still.
    It ends QEMU even when the caller dies first."""
    return ["timeout", "--kill-after=%d" % TERM_GRACE, str(seconds)] + list(cmd)


def start(cmd, seconds, **popen_args):
    """Popen of bounded(cmd) in a process group of its own, for stop()."""
    popen_args.setdefault("env", ENV)
    return subprocess.Popen(bounded(cmd, seconds), start_new_session=True, **popen_args)


def stop(proc, grace=0):
    """Waits up to `grace` seconds for a process from start(), then ends its
    whole group (timeout(1) and QEMU): SIGTERM, and SIGKILL if that does not
    do. Signalling timeout(1) alone would leave QEMU running. Returns the
    exit status."""
    try:
        return proc.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        pass
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.killpg(proc.pid, sig)
        except ProcessLookupError:
            pass
        try:
            return proc.wait(timeout=TERM_GRACE)
        except subprocess.TimeoutExpired:
            pass
    return proc.wait()


def cpu_seconds(proc):
    """Processor time used so far by a process from start() and its
    children (QEMU under timeout(1)), or None when /proc does not tell."""
    pids = [proc.pid]
    try:
        with open("/proc/%d/task/%d/children" % (proc.pid, proc.pid)) as f:
            pids += [int(p) for p in f.read().split()]
    except (OSError, ValueError):
        return None
    ticks = 0
    for pid in pids:
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue        # it has just ended
        ticks += int(fields[11]) + int(fields[12])     # utime, stime
    return ticks / os.sysconf("SC_CLK_TCK")


def run_gdb(script_path, seconds):
    """gdb-multiarch -batch on a script file, bounded; a CompletedProcess
    with text stdout and stderr."""
    return subprocess.run(bounded([GDB, "-nx", "-batch", "-x", str(script_path)], seconds),
                          stdin=subprocess.DEVNULL, capture_output=True, text=True)
