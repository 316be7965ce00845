"""The command line shared by the emulator boot suites.

  --list            the case names, one a line
  --prepare WORK    build the images the cases share into WORK
  --run NAME WORK   run one case in its own fresh directory WORK/NAME
"""

import argparse
import os
import pathlib
import shutil
import tempfile
import traceback


def prepare_into(work, build):
    """Runs build(SCRATCH) in a scratch directory under WORK, then moves what
    it made into WORK file by file, so that a boot still running from an
    earlier prepare never reads a half-written file."""
    work = pathlib.Path(work)
    work.mkdir(parents=True, exist_ok=True)
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="prepare-", dir=work))
    try:
        build(scratch)
        for f in scratch.iterdir():
            os.replace(f, work / f.name)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def main(cases, prepare, failure):
    """CASES maps a name to a function of its directory, which raises
    FAILURE for a failed check. Returns the exit status."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--list", action="store_true")
    ap.add_argument("--prepare", metavar="WORK")
    ap.add_argument("--run", nargs=2, metavar=("NAME", "WORK"))
    args = ap.parse_args()
    if args.list:
        print("\n".join(cases))
        return 0
    if args.prepare:
        prepare(args.prepare)
        return 0
    name, work = args.run
    case_dir = pathlib.Path(work) / name
    shutil.rmtree(case_dir, ignore_errors=True)
    case_dir.mkdir(parents=True)
    try:
        cases[name](case_dir)
    except failure as e:
        print(f"FAIL {name}: {e}\n(files in {case_dir})")
        return 1
    except Exception:
        traceback.print_exc()
        return 1
    print(f"PASS {name}")
    return 0
