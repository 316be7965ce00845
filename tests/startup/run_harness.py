#!/usr/bin/python3
"""Runs the bare-metal start-up harness under qemu-system-arm.

  run_harness.py --board virt|low|hyp|hyp-gicv3 --target-dir DIR [--watch-clean]

Plain runs check the harness's own verdict (its exit status and the
"N passed, N failed" line). --watch-clean runs the virt harness under a
debugger that records every by-address line operation of the ARMv7 clean
routine between the harness's case marks, and checks the lines of each case.
"""

import argparse
import pathlib
import subprocess
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tools"))
import kovra_elf  # noqa: E402
import qemu_proc  # noqa: E402

BOARDS = {
    "virt": ["-M", "virt", "-cpu", "cortex-a15", "-m", "3G"],
    "low": ["-M", "versatilepb", "-cpu", "arm926"],
    "hyp": ["-M", "virt,virtualization=on", "-cpu", "cortex-a15"],
    "hyp-gicv3": ["-M", "virt,virtualization=on,gic-version=3", "-cpu", "cortex-a15"],
}
QEMU = ["qemu-system-arm", "-nographic", "-nic", "none", "-monitor", "none", "-serial", "none",
        "-semihosting-config", "enable=on,target=native"]

LINE_OP = 0xEE070F3E              # mcr p15, 0, Rt, c7, c14, 1 with Rt = 0
LINE_OP_MASK = 0xFFFF0FFF
MAX_LINES = 64                    # more than any case needs: a wrapping loop

# Lines that each case of kCleanCases (harness.cpp) must clean, in order.
EXPECTED_LINES = {
    1: [0x80008000],
    2: [],
    3: [0x7FFFFFC0, 0x80000000],
    4: [],
    5: [],
    6: [0xFFFFFF80, 0xFFFFFFC0],
    7: [],
}


def harness_elf(target_dir, board):
    path = pathlib.Path(target_dir) / ("startup-harness-%s.elf" % board.split("-")[0])
    if not path.is_file():
        sys.exit("missing %s (run scripts/build)" % path)
    return path


def plain_run(elf_path, board):
    cmd = qemu_proc.bounded(QEMU + BOARDS[board] + ["-kernel", str(elf_path)], 20)
    r = subprocess.run(cmd, capture_output=True, text=True, env=qemu_proc.ENV)
    out = "\n".join(l for l in r.stderr.splitlines() if not l.startswith(("ALSA", "alsa", "audio")))
    print(out)
    verdict = [l for l in out.splitlines() if l.endswith(" failed") and " passed, " in l]
    if r.returncode != 0 or not verdict or not verdict[-1].endswith(" 0 failed"):
        print("harness failed (exit %d)" % r.returncode)
        return 1
    return 0


def line_op_address(elf):
    start = elf.symbols["cpu_cache_flush_v7"]
    found = [a for a in range(start, start + elf.sizes["cpu_cache_flush_v7"], 4)
             if elf.word(a) & LINE_OP_MASK == LINE_OP]
    if len(found) != 1:
        sys.exit("expected one line operation in cpu_cache_flush_v7, found %d" % len(found))
    return found[0], (elf.word(found[0]) >> 12) & 0xF


def watch_clean(elf_path):
    elf = kovra_elf.Elf(elf_path.read_bytes())
    op_addr, reg = line_op_address(elf)
    mark = elf.symbols["harness_case_mark"]
    port = qemu_proc.free_port()
    with tempfile.TemporaryDirectory() as work:
        script = pathlib.Path(work) / "watch.gdb"
        script.write_text("""\
set pagination off
set confirm off
target remote 127.0.0.1:{port}
set $lines = 0
break *0x{mark:x}
commands
silent
printf "MARK %u\\n", $r0
set $lines = 0
continue
end
break *0x{op:x}
commands
silent
printf "LINE 0x%08x\\n", $r{reg}
set $lines = $lines + 1
if $lines > {limit}
  printf "RUNAWAY\\n"
  kill
  quit
end
continue
end
continue
""".format(port=port, mark=mark, op=op_addr, reg=reg, limit=MAX_LINES))
        qemu = qemu_proc.start(QEMU + BOARDS["virt"] +
                               ["-kernel", str(elf_path), "-gdb", "tcp:127.0.0.1:%d" % port, "-S"],
                               60, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        try:
            gdb = qemu_proc.run_gdb(script, 50)
        finally:
            qemu_proc.stop(qemu, grace=10)
    lines = {}
    case = None
    for l in gdb.stdout.splitlines():
        if l.startswith("MARK "):
            case = int(l.split()[1]) or None
            if case:
                lines[case] = []
        elif l.startswith("LINE ") and case:
            lines[case].append(int(l.split()[1], 16))
    failures = 0
    if "RUNAWAY" in gdb.stdout:
        print("FAIL a clean case issued more than %d line operations" % MAX_LINES)
        failures += 1
    for case, want in EXPECTED_LINES.items():
        got = lines.get(case)
        ok = got == want
        failures += not ok
        show = "none" if got is None else (", ".join("0x%08x" % a for a in got[:MAX_LINES]) or "-")
        print("%s clean case %d: lines %s" % ("ok  " if ok else "FAIL", case, show))
    if not lines:
        print(gdb.stdout[-2000:], gdb.stderr[-2000:])
    print("%d passed, %d failed" % (len(EXPECTED_LINES) - failures, failures))
    return 1 if failures else 0


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--board", choices=sorted(BOARDS), default="virt")
    p.add_argument("--target-dir", required=True)
    p.add_argument("--watch-clean", action="store_true")
    a = p.parse_args()
    elf_path = harness_elf(a.target_dir, a.board)
    if a.watch_clean:
        return watch_clean(harness_elf(a.target_dir, "virt"))
    return plain_run(elf_path, a.board)


if __name__ == "__main__":
    sys.exit(main())
