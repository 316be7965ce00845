"""UEFI boots that prove the stub's file and measurement services against
real firmware: the initrd through LoadFile2 (AAVMF32 -initrd) and as
"initrd=" files from the boot disk, checked byte for byte by the kernel (the
record and a CRC-32 of its bytes); "dtb=" with a tree built by dtc; the
event-log copy and the PCR 9 tags with swtpm (AAVMF32 and U-Boot bootefi);
and the image signed with sbsign, verified with sbverify, booting on both
roads. The cases join uefi_boot.py's table (cases(helpers))."""
import os
import pathlib
import subprocess
import zlib

import qemu_uefi

# A tree of our own: no PCI host bridge, so the kernel finds no ECAM in it.
TEST_DTS = """/dts-v1/;
/ {
\t#address-cells = <2>;
\t#size-cells = <2>;
\tmodel = "kovra dtb test tree";
\tcompatible = "kovra,test-board";
\tmemory@40000000 {
\t\tdevice_type = "memory";
\t\treg = <0x0 0x40000000 0x0 0x40000000>;
\t};
};
"""

LF2_LINE = "Loaded initrd from KOVRA_EFI_INITRD_MEDIA_GUID device path"
FILES_LINE = "Loaded initrd from command line option"
MEASURED_LINE = "Measured initrd data into PCR 9"


def kernel_line(h, res, kind):
    lines = []
    for line in (res.uefi or {}).get("lines", []):
        k, _, rest = line.partition(" ")
        if k == kind:
            lines.append(dict(w.split("=", 1) for w in rest.split() if "=" in w))
    h.check(len(lines) == 1, "%d %r lines from the kernel; %s" % (len(lines), kind, h.describe(res)))
    return lines[0]


def cases(h):
    """Case functions for uefi_boot.py; H is that module (boot log, checks)."""

    def files(work):
        work = pathlib.Path(work)
        a, b = work / "part-a.bin", work / "part-b.bin"
        # 5000 and 3000 bytes: the second crosses into the buffer's second page.
        a.write_bytes(os.urandom(5000))
        b.write_bytes(bytes(range(251)) * 12)
        dts, dtb = work / "test.dts", work / "test.dtb"
        dts.write_text(TEST_DTS)
        subprocess.run(["dtc", "-I", "dts", "-O", "dtb", "-o", str(dtb), str(dts)], check=True)
        return a, b, dtb

    def boot(work, image=None, firmware="edk2", append=None, **fields):
        image = image or h.image_paths(pathlib.Path(work).parent)["normal"]
        req = qemu_uefi.Request(str(image), firmware=firmware, append=append, timeout=h.TIMEOUT)
        for k, v in fields.items():
            setattr(req, k, v)
        res = qemu_uefi.run(req)
        with open(pathlib.Path(work) / "boot.txt", "a") as log:
            log.write("=== %s %s %s\nstatus %s\n--- console\n%s\n--- semihosting\n%s\n--- qemu\n%s\n" % (
                firmware, append, fields, res.status, res.console, res.semihosting, res.stderr))
        h.check_kernel(res, h.MODE_SVC)
        return res

    def expect_initrd(res, data):
        rec = kernel_line(h, res, "initrd")
        h.check(rec.get("table") == "ok", "no initrd record; " + h.describe(res))
        h.check(int(rec["len"], 16) == len(data), "initrd of %s bytes, expected %d" % (rec["len"], len(data)))
        h.check(int(rec["crc"], 16) == zlib.crc32(data),
                "initrd bytes differ: CRC %s, expected %#010x" % (rec["crc"], zlib.crc32(data)))
        h.check(int(rec["start"], 16) % 4096 == 0, "initrd not page-aligned at %s" % rec["start"])

    def expect_event_log(res, initrd_tag):
        log = kernel_line(h, res, "eventlog")
        h.check(log.get("table") == "ok", "no event-log copy; " + h.describe(res))
        h.check(int(log["format"], 16) == 2, "log format %s" % log["format"])
        h.check(log["walk"] == "ok", "the copied events do not tile its %s bytes" % log["size"])
        h.check(int(log["events"], 16) > 1, "the copy holds no event past the log's Spec ID event")
        h.check(log["options-tag"] == "yes", "no load-options tag in the copy; " + h.describe(res))
        fin = kernel_line(h, res, "final-events")
        h.check(fin.get("table") == "ok" and fin["walk"] == "ok", "final events %s" % fin)
        h.check(fin["initrd-tag"] == ("yes" if initrd_tag else "no"),
                "initrd tag %s in the final events, expected %s" % (fin["initrd-tag"], initrd_tag))

    def case_edk2_loadfile2_tpm(work):
        initrd = pathlib.Path(work).parent / "initrd.bin"
        res = boot(work, append="root=/dev/ram0", initrd=str(initrd), tpm=True)
        expect_initrd(res, initrd.read_bytes())
        h.check(h.stub_has(res, LF2_LINE) and h.stub_has(res, MEASURED_LINE), h.describe(res))
        expect_event_log(res, initrd_tag=True)

    def case_edk2_disk_files(work):
        # Booted from its disk through the shell: two "initrd=" files, a "dtb=" tree.
        a, b, dtb = files(work)
        res = boot(work, append="initrd=part-a.bin initrd=/part-b.bin", dtb=str(dtb),
                   disk_files=[str(a), str(b)])
        expect_initrd(res, a.read_bytes() + b.read_bytes())
        h.check(h.stub_has(res, FILES_LINE) and not h.stub_has(res, MEASURED_LINE), h.describe(res))
        h.check(h.stub_has(res, "Using DTB from command line"), h.describe(res))
        h.check(kernel_line(h, res, "pci")["ecam"] == "none", "the kernel got the firmware's tree")
        h.check(kernel_line(h, res, "eventlog")["table"] == "missing", "an event log without a TPM")

    def case_uboot_files_tpm(work):
        _, _, dtb = files(work)
        initrd = pathlib.Path(work).parent / "initrd.bin"
        res = boot(work, firmware="uboot", append="console=ttyAMA0", initrd=str(initrd), dtb=str(dtb),
                   tpm=True)
        expect_initrd(res, initrd.read_bytes())
        h.check(h.stub_has(res, FILES_LINE), h.describe(res))
        h.check(h.stub_has(res, "Using DTB from command line"), h.describe(res))
        expect_event_log(res, initrd_tag=False)

    def case_signed_image(work):
        work = pathlib.Path(work)
        image = h.image_paths(work.parent)["normal"]
        key, cert, signed = work / "test.key", work / "test.crt", work / "signed.img"
        subprocess.run(["openssl", "req", "-new", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                        "-subj", "/CN=kovra throwaway test key/", "-keyout", str(key), "-out", str(cert)],
                       check=True, capture_output=True)
        subprocess.run(["sbsign", "--key", str(key), "--cert", str(cert), "--output", str(signed), str(image)],
                       check=True, capture_output=True)
        verify = subprocess.run(["sbverify", "--cert", str(cert), str(signed)], capture_output=True, text=True)
        h.check(verify.returncode == 0, "sbverify: %s%s" % (verify.stdout, verify.stderr))
        boot(work, image=signed)
        plain = subprocess.run([h.PYTHON, str(h.REPO / "tools" / "qemu-boot"), str(signed), "--timeout",
                                str(h.TIMEOUT)], capture_output=True, text=True, timeout=h.TIMEOUT + 30)
        h.check(plain.returncode == 0, "the signed image on the plain road: status %d\n%s%s" % (
            plain.returncode, plain.stdout, plain.stderr))

    return {
        "edk2.loadfile2_tpm": case_edk2_loadfile2_tpm,
        "edk2.disk_files": case_edk2_disk_files,
        "uboot.files_tpm": case_uboot_files_tpm,
        "signed_image": case_signed_image,
    }
