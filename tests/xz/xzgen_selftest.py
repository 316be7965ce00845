#!/usr/bin/python3
"""Checks the test-stream builder against Python's lzma module (a black-box
decoder here): every stream the decoder tests treat as valid must decode
there to the bytes the builder says it stands for, and the damaged ones the
builder makes must be refused there too. A failure here is a fault of the
test tooling, not of our decoder."""

import lzma
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import xzgen  # noqa: E402

A32 = {"kind": "arm", "size": 30000, "seed": 3}
TEXT = {"kind": "text", "size": 20000, "seed": 4}

VALID = {
    "one block, ARM + LZMA2": {"blocks": [{"data": A32}]},
    "sizes in header": {"blocks": [{"data": A32, "sizes": "both"}]},
    "two blocks, mixed chains": {"blocks": [
        {"data": A32, "sizes": "compressed"},
        {"data": TEXT, "filters": [{"id": "lzma2"}], "sizes": "uncompressed"}]},
    "check none": {"check": 0, "blocks": [{"data": TEXT}]},
    "zero blocks": {"blocks": []},
    "big header": {"blocks": [{"data": TEXT, "header_size": 1024}]},
    "script: literals and matches": {"blocks": [{"filters": [{"id": "lzma2"}], "lzma2_script": [
        {"ops": [["text", "abcabcabc"], ["match", 2, 10], ["lit", 0x41], ["rep0", 1], ["rep0", 7],
                 ["text", "xyz"], ["match", 20, 273], ["match", 300, 40], ["text", "q"]]}]}]},
    "script: long distances": {"blocks": [{"filters": [{"id": "lzma2", "dict_size": 1 << 22}],
                                           "lzma2_script": [
        {"stored": {"kind": "random", "size": 40000, "seed": 9}},
        {"control": 0xC0, "props": 0x5D, "ops": [["match", 39000, 100], ["match", 5000, 18],
                                                 ["match", 70, 3], ["lit", 1], ["match", 39999, 2]]},
        {"control": 0x80, "ops": [["rep0", 9], ["text", "tail"]]},
        {"control": 0xA0, "ops": [["match", 12345, 30]]}]}]},
    "script: lc/lp/pb": {"blocks": [{"filters": [{"id": "lzma2"}], "lzma2_script": [
        {"props": 36, "ops": [["text", "lp four, lc zero"], ["match", 3, 9], ["text", "end"]]},
        {"stored": "plain bytes", "control": 2},
        {"control": 0xC0, "props": 4 * 45 + 0 * 9 + 4, "ops": [["text", "pb4 lc4"], ["match", 0, 5]]}]}]},
    "script: ARM filter over stored": {"blocks": [{"lzma2_script": [
        {"stored": {"kind": "hex", "hex": "000000eb100400eb100400ea1004000b"}}]}]},
}

BROKEN = {
    "index count": {"blocks": [{"data": TEXT}], "index": {"count_delta": 1}},
    "index sizes": {"blocks": [{"data": TEXT}], "index": {"records": [[1, 1]]}},
    "block check": {"blocks": [{"data": TEXT, "check_xor": 1}]},
    "footer backward size": {"blocks": [{"data": TEXT}], "footer": {"backward_delta": 1}},
    "declared size": {"blocks": [{"data": TEXT, "sizes": "uncompressed", "uncompressed_delta": -1}]},
    "script: distance beyond history": {"blocks": [{"filters": [{"id": "lzma2"}], "lzma2_script": [
        {"ops": [["text", "abc"], ["match", 3, 4]]}]}]},
}


def main():
    failures = 0
    for name, spec in VALID.items():
        stream, plain = xzgen.generate(dict(spec, encoder="build"))
        try:
            got = lzma.decompress(stream, format=lzma.FORMAT_XZ)
            ok = got == plain
        except lzma.LZMAError as e:
            ok, got = False, str(e)
        if not ok:
            failures += 1
            print("FAIL valid stream %r: %s" % (name, got if isinstance(got, str) else "wrong bytes"))
    for name, spec in BROKEN.items():
        stream, _ = xzgen.generate(dict(spec, encoder="build"))
        try:
            lzma.decompress(stream, format=lzma.FORMAT_XZ)
            failures += 1
            print("FAIL broken stream %r decodes" % name)
        except lzma.LZMAError:
            pass
    total = len(VALID) + len(BROKEN)
    print("%d passed, %d failed" % (total - failures, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
