"""UEFI boots that prove the stub's device services against real firmware:
the seed table from a virtio RNG (AAVMF32 and U-Boot), the screen record and
the mode list on ramfb, and the PCI DMA stop over a bridge with a device
behind it. The cases join uefi_boot.py's table (cases(helpers))."""
import pathlib

import qemu_uefi

RAMFB_MODE_LINE = "Mode %3u %s : Resolution %ux%u-bgr"
BGR_LAYOUT = {"red": (8, 16), "green": (8, 8), "blue": (8, 0), "reserved": (8, 24)}
PCI_TOPOLOGY = ["-device", "pci-bridge,chassis_nr=1,id=bridge1",
                "-device", "virtio-rng-pci,bus=bridge1,addr=1"]


def kernel_lines(res, kind):
    """The KEY=VALUE words of each "KTEST uefi KIND ..." line."""
    out = []
    for line in (res.uefi or {}).get("lines", []):
        k, _, rest = line.partition(" ")
        if k == kind:
            out.append(dict(w.split("=", 1) for w in rest.split() if "=" in w))
    return out


def cases(h):
    """Case functions for uefi_boot.py; H is that module (boot log, checks)."""

    def boot(work, firmware="edk2", append=None, rng=False, display=False, answers=(), extra=()):
        image = h.image_paths(pathlib.Path(work).parent)["normal"]
        req = qemu_uefi.Request(str(image), firmware=firmware, append=append, timeout=h.TIMEOUT,
                                extra=extra)
        req.rng, req.display, req.answers = rng, display, list(answers)
        res = qemu_uefi.run(req)
        with open(pathlib.Path(work) / "boot.txt", "a") as log:
            log.write("=== %s %s\nstatus %s\n--- console\n%s\n--- semihosting\n%s\n--- qemu\n%s\n" % (
                firmware, append, res.status, res.console, res.semihosting, res.stderr))
        h.check_kernel(res, h.MODE_SVC)
        return res

    def one(res, kind):
        lines = kernel_lines(res, kind)
        h.check(len(lines) == 1, "%d %r lines from the kernel; %s" % (len(lines), kind, h.describe(res)))
        return lines[0]

    def expect_seed(res):
        seed = one(res, "seed")
        h.check(seed.get("table") == "ok", "no seed table; " + h.describe(res))
        h.check(int(seed["len"], 16) == 32, "seed of %s bytes, expected the RNG's 32" % seed["len"])
        h.check(seed["nonzero"] == "yes", "the seed bytes are all zero")

    def expect_screen(res, width, height):
        s = one(res, "screen")
        h.check(s.get("table") == "ok", "no screen record; " + h.describe(res))
        num = {k: int(v, 16) for k, v in s.items() if v.startswith("0x") and "/" not in v}
        want = {"kind": 0x70, "width": width, "height": height, "bpp": 32, "line": width * 4,
                "size": width * 4 * height, "base-high": 0, "fixed-one": 1, "caps": 1}
        for k, v in want.items():
            h.check(num.get(k) == v, "screen record %s=%s, expected %#x" % (k, s.get(k), v))
        h.check(num["base"] != 0, "screen record without a framebuffer base")
        for colour, (size, shift) in BGR_LAYOUT.items():
            got = tuple(int(x, 16) for x in s[colour].split("/"))
            h.check(got == (size, shift), "%s %s, expected %d/%d" % (colour, s[colour], size, shift))
        h.check(s["padding"] == "zero", "bytes the record does not name are not zero")

    def case_edk2_seed(work):
        res = boot(work, append="efi=debug", rng=True)
        expect_seed(res)

    def case_uboot_seed(work):
        # U-Boot's own RNG protocol over a virtio RNG on PCI.
        res = boot(work, firmware="uboot", append="efi=debug", extra=["-device", "virtio-rng-pci"])
        expect_seed(res)

    def case_edk2_display_resolution(work):
        res = boot(work, append="video=efifb:1024x768", display=True)
        expect_screen(res, 1024, 768)
        h.check(one(res, "seed")["table"] == "missing", "a seed table without an RNG")
        # A resolution the output lacks: an error line, the current mode kept.
        res = boot(work, append="video=efifb:1234x567", display=True)
        h.check(h.stub_has(res, "ERROR: Couldn't find requested mode"), h.describe(res))
        expect_screen(res, 800, 600)
        # The largest mode of all the output offers.
        res = boot(work, append="video=efifb:auto", display=True)
        expect_screen(res, 1024, 768)

    def case_edk2_display_list(work):
        res = boot(work, append="video=efifb:list", display=True,
                   answers=[(b"Press any key to continue", "\r")])
        lines = res.console.splitlines()
        h.check("Available graphics modes are 0-2" in lines, "no mode list header; " + h.describe(res))
        at = lines.index("Available graphics modes are 0-2")
        want = ["  * = current mode", "  - = unusable mode",
                RAMFB_MODE_LINE % (0, " ", 640, 480), RAMFB_MODE_LINE % (1, "*", 800, 600),
                RAMFB_MODE_LINE % (2, " ", 1024, 768), "",
                "Press any key to continue (or wait 10 seconds)"]
        h.check(lines[at + 1:at + 1 + len(want)] == want,
                "mode list %r, expected %r" % (lines[at + 1:at + 1 + len(want)], want))
        h.check(not [l for l in res.stub if "ERROR" in l], "key wait failed: %r" % res.stub)
        expect_screen(res, 800, 600)

    def case_edk2_pci_dma_stop(work):
        def topology(res):
            devs = kernel_lines(res, "pci-dev")
            bridges = [d for d in devs if int(d["class"], 16) == 0x0604]
            behind = [d for d in devs if d["behind"] == "bridge"]
            h.check(len(bridges) == 1 and len(behind) == 1,
                    "expected one bridge with one device behind it: %r" % devs)
            return bridges[0], behind[0]
        # Without the option the firmware leaves bus mastering on.
        bridge, device = topology(boot(work, append="efi=debug", extra=PCI_TOPOLOGY))
        h.check(bridge["master"] == "on" and device["master"] == "on",
                "firmware left bus mastering off already: bridge %s, device %s"
                % (bridge["cmd"], device["cmd"]))
        res = boot(work, append="efi=disable_early_pci_dma", extra=PCI_TOPOLOGY)
        bridge, device = topology(res)
        h.check(bridge["master"] == "off", "bridge still masters the bus: cmd %s" % bridge["cmd"])
        # Its driver disconnected, the device behind the bridge stopped too.
        h.check(device["master"] == "off", "device behind the bridge still masters: cmd %s" % device["cmd"])
        h.check(int(bridge["cmd"], 16) & 0x3 == 0x3, "bridge lost more than bus mastering: cmd %s"
                % bridge["cmd"])
        h.check(not [l for l in res.stub if "ERROR" in l], "PCI errors: %r" % res.stub)

    return {
        "edk2.seed_rng": case_edk2_seed,
        "edk2.display_resolution": case_edk2_display_resolution,
        "edk2.display_list": case_edk2_display_list,
        "edk2.pci_dma_stop": case_edk2_pci_dma_stop,
        "uboot.seed_rng": case_uboot_seed,
    }
