"""The image started by other loaders on the UEFI road, as the README shows:
GRUB for 32-bit Arm UEFI (Debian's grub-efi-arm-bin:armel) installed as
EFI/BOOT/BOOTARM.EFI on the EFI System Partition of a GPT disk under
AAVMF32, through `chainloader` and through GRUB's kernel command + `initrd`;
and U-Boot's bootefi with a tree of our own at an explicit address. The
cases join uefi_boot.py's table (cases(helpers)).

The kernel command starts the image from memory and hands the initrd over in
the firmware's tree, which the test kernel does not read: that case stops at
the kernel's first instruction through QEMU's gdb stub, copies the tree at
r2 and the initrd range its /chosen names, and lets the kernel run on."""
import pathlib
import struct
import subprocess
import time
import zlib

import qemu_ktest
import qemu_proc
import qemu_runner
import qemu_uefi

ESP_KIB = 16384                 # the FAT file system of the EFI System Partition
KERNEL_ENTRY = 0x40008000       # where AAVMF32's first fitting memory puts the kernel
GDB_SECONDS = 50
GRUB_COMMANDS = "/usr/lib/grub/arm-efi/command.lst"


def grub_kernel_command():
    """GRUB's command that loads a kernel image: the one named like the
    module that provides `initrd` (GRUB's command list, "name: module")."""
    modules = dict(l.split(": ", 1) for l in pathlib.Path(GRUB_COMMANDS).read_text().splitlines() if ": " in l)
    return modules["initrd"].strip()

# No PCI host bridge (the firmware's tree has one) and a "bootargs" of its
# own, which the stub keeps when the load options are empty.
OWN_DTS = """/dts-v1/;
/ {
\t#address-cells = <2>;
\t#size-cells = <2>;
\tmodel = "kovra own tree";
\tcompatible = "kovra,own-tree";
\tchosen {
\t\tbootargs = "from-own-tree";
\t};
\tmemory@40000000 {
\t\tdevice_type = "memory";
\t\treg = <0x0 0x40000000 0x0 0x40000000>;
\t};
};
"""
OWN_DTB_NAME = "own.dtb"
OWN_DTB_ADDRESS = 0x48000000    # qemu_arm defines no fdt_addr_r

FDT_BEGIN_NODE, FDT_END_NODE, FDT_PROP, FDT_NOP, FDT_END = 1, 2, 3, 4, 9


def chosen_properties(blob):
    """The /chosen properties of a flattened tree: {name: value bytes}."""
    magic, total, off_struct, off_strings = struct.unpack_from(">IIII", blob, 0)
    if magic != qemu_ktest.FDT_MAGIC or total > len(blob):
        raise ValueError("no device tree (magic %#x, %d of %d bytes)" % (magic, total, len(blob)))
    pos, path, props = off_struct, [], {}
    while True:
        token, = struct.unpack_from(">I", blob, pos)
        pos += 4
        if token == FDT_BEGIN_NODE:
            end = blob.index(b"\0", pos)
            path.append(blob[pos:end].decode())
            pos = (end + 4) & ~3
        elif token == FDT_END_NODE:
            path.pop()
        elif token == FDT_PROP:
            length, name_off = struct.unpack_from(">II", blob, pos)
            name = blob[off_strings + name_off:blob.index(b"\0", off_strings + name_off)].decode()
            if path == ["", "chosen"]:
                props[name] = bytes(blob[pos + 8:pos + 8 + length])
            pos = (pos + 8 + length + 3) & ~3
        elif token == FDT_NOP:
            pass
        elif token == FDT_END:
            return props
        else:
            raise ValueError("bad tree token %#x at %#x" % (token, pos - 4))


def initrd_range(props):
    """(start, end) from the loader's initrd-start and initrd-end in /chosen, or None."""
    found = {}
    for name, value in props.items():
        for key in ("initrd-start", "initrd-end"):
            if name.endswith("," + key):
                found[key] = int.from_bytes(value, "big")
    if len(found) != 2:
        return None
    return found["initrd-start"], found["initrd-end"]


def capture_in_gdb(tree_path, initrd_path):
    """Run inside gdb at the kernel's first instruction: writes the tree at
    r2 and the initrd range its /chosen names to the two files."""
    import gdb  # noqa: E402 (only inside gdb)
    mem = gdb.selected_inferior()
    r2 = int(gdb.parse_and_eval("$r2")) & 0xFFFFFFFF
    total, = struct.unpack(">I", bytes(mem.read_memory(r2 + 4, 4)))
    tree = bytes(mem.read_memory(r2, min(total, 0x200000)))
    pathlib.Path(tree_path).write_bytes(tree)
    span = initrd_range(chosen_properties(tree))
    if span and 0 <= span[1] - span[0] <= 0x1000000:
        pathlib.Path(initrd_path).write_bytes(bytes(mem.read_memory(span[0], span[1] - span[0])))


def gdb_script(port, tree_path, initrd_path):
    here = pathlib.Path(__file__).resolve().parent
    return "\n".join([
        "set pagination off",
        "set confirm off",
        "set architecture arm",
        "target remote 127.0.0.1:%d" % port,
        "hbreak *0x%x if $r0 == 0 && $r1 == 0xffffffff" % KERNEL_ENTRY,
        "continue",
        "python",
        "import sys",
        "sys.path[:0] = [%r, %r]" % (str(here), str(here.parent.parent / "tools")),
        "import uefi_boot_loaders",
        "uefi_boot_loaders.capture_in_gdb(%r, %r)" % (str(tree_path), str(initrd_path)),
        "end",
        "delete",
        "continue",
        ""])


def esp_disk(work, app, files):
    """disk.img: a GPT with one EFI System Partition holding APP as
    EFI/BOOT/BOOTARM.EFI and FILES at its root."""
    esp, disk = work / "esp.img", work / "disk.img"

    def run(*cmd, stdin=None):
        subprocess.run([str(c) for c in cmd], check=True, input=stdin, capture_output=True, text=True)
    run("mkfs.vfat", "-C", esp, ESP_KIB)
    run("mmd", "-i", esp, "::/EFI", "::/EFI/BOOT")
    run("mcopy", "-i", esp, app, "::/EFI/BOOT/BOOTARM.EFI")
    run("mcopy", "-i", esp, *files, "::/")
    with open(disk, "wb") as out:
        out.write(bytes(1024 * 1024))
        out.write(esp.read_bytes())
        out.write(bytes(1024 * 1024))
    esp.unlink()
    run("sfdisk", "-q", "--label", "gpt", disk, stdin="start=1MiB, size=%dKiB, type=uefi\n" % ESP_KIB)
    return disk


def grub_app(work, entry):
    """A standalone GRUB whose one menu entry (ENTRY, its command lines)
    boots at once."""
    cfg = work / "grub.cfg"
    cfg.write_text("set timeout=0\ninsmod part_gpt\nsearch --no-floppy --set=root --file /kovra.img\n"
                   "menuentry \"Kovra\" {\n%s}\n" % "".join("\t%s\n" % line for line in entry))
    app = work / "grubarm.efi"
    subprocess.run(["grub-mkstandalone", "-O", "arm-efi", "-o", str(app), "boot/grub/grub.cfg=%s" % cfg],
                   check=True, capture_output=True)
    return app


def boot_disk(h, work, disk, gdb=None):
    """AAVMF32 booting DISK with no -kernel and no key typed; GDB(port) gives
    a gdb batch script to run against QEMU held at its first instruction.
    A qemu_uefi.Result."""
    vars_copy, log = work / "vars.fd", work / "semihosting.log"
    vars_copy.write_bytes(pathlib.Path(qemu_uefi.EDK2_VARS).read_bytes())
    cmd = [qemu_uefi.QEMU, "-M", "virt", "-cpu", "cortex-a15", "-m", "%dM" % qemu_uefi.DEFAULT_MEMORY,
           "-nographic", "-nic", "none", "-monitor", "none", "-serial", "stdio",
           "-chardev", "file,id=semihosting,path=%s" % log,
           "-semihosting-config", "enable=on,target=native,chardev=semihosting",
           "-drive", "if=pflash,format=raw,readonly=on,file=" + qemu_uefi.EDK2_CODE,
           "-drive", "if=pflash,format=raw,file=%s" % vars_copy,
           "-drive", "if=none,format=raw,id=disk,file=%s" % disk, "-device", "virtio-blk-device,drive=disk"]
    port = None
    if gdb:
        port = qemu_proc.free_port()
        cmd += ["-gdb", "tcp:127.0.0.1:%d" % port, "-S"]
    with open(work / "console.txt", "wb") as console:
        proc = qemu_proc.start(cmd, int(h.TIMEOUT), stdin=subprocess.DEVNULL, stdout=console,
                               stderr=subprocess.PIPE)
        gdb_out = ""
        try:
            if gdb:
                end = time.monotonic() + 5
                while not qemu_proc.listening(port) and proc.poll() is None and time.monotonic() < end:
                    time.sleep(0.05)
                script = work / "capture.gdb"
                script.write_text(gdb(port))
                done = qemu_proc.run_gdb(script, GDB_SECONDS)
                gdb_out = done.stdout + done.stderr
            status = qemu_proc.stop(proc, grace=h.TIMEOUT)
        finally:
            qemu_proc.stop(proc)
        stderr = proc.stderr.read().decode(errors="replace")
        proc.stderr.close()
        vars_copy.unlink()
    res = qemu_uefi.Result()
    res.console = qemu_uefi.console_text((work / "console.txt").read_bytes())
    res.semihosting = qemu_runner._read(str(log))
    res.stderr = stderr + gdb_out
    res.report = qemu_ktest.parse_report(res.semihosting)
    res.uefi = qemu_uefi.parse_uefi_report(res.semihosting)
    res.qemu_status = status
    res.status = qemu_runner.boot_status(None, status in (124, 137), res.report, status)
    (work / "boot.txt").write_text("status %s\n--- console\n%s\n--- semihosting\n%s\n--- qemu, gdb\n%s\n" % (
        res.status, res.console, res.semihosting, res.stderr))
    return res


def cases(h):
    """Case functions for uefi_boot.py; H is that module (boot log, checks)."""

    def image_and_initrd(work):
        root = pathlib.Path(work).parent
        image, initrd = work / "kovra.img", work / "initrd.bin"
        image.write_bytes(h.image_paths(root)["normal"].read_bytes())
        initrd.write_bytes((root / "initrd.bin").read_bytes())
        return image, initrd

    def case_grub_chainloader(work):
        # The firmware loads the image from the partition: the options are
        # exactly GRUB's, and "initrd=" is read from the image's own volume.
        work = pathlib.Path(work)
        image, initrd = image_and_initrd(work)
        app = grub_app(work, ["chainloader /kovra.img console=ttyAMA0 initrd=/initrd.bin"])
        res = boot_disk(h, work, esp_disk(work, app, [image, initrd]))
        _, uefi = h.check_kernel(res, h.MODE_SVC)
        h.check(uefi["bootargs"] == "console=ttyAMA0 initrd=/initrd.bin", "bootargs %r" % uefi["bootargs"])
        h.expect_stub_lines(res, h.DEFAULT_LINES_EDK2[:2] + ["Loaded initrd from command line option"]
                            + h.DEFAULT_LINES_EDK2[2:])
        rec = [dict(w.split("=", 1) for w in l.split()[1:]) for l in uefi["lines"] if l.startswith("initrd ")]
        data = initrd.read_bytes()
        h.check(len(rec) == 1 and rec[0]["table"] == "ok", "initrd record %r; %s" % (rec, h.describe(res)))
        h.check((int(rec[0]["len"], 16), int(rec[0]["crc"], 16)) == (len(data), zlib.crc32(data)),
                "initrd of %s bytes with CRC-32 %s, expected %d and %#010x"
                % (rec[0]["len"], rec[0]["crc"], len(data), zlib.crc32(data)))

    def case_grub_kernel_initrd(work):
        # Started from memory: GRUB's initrd reaches the kernel only in the
        # tree's /chosen, and "initrd=" finds no volume to read from.
        work = pathlib.Path(work)
        image, initrd = image_and_initrd(work)
        app = grub_app(work, [grub_kernel_command() + " /kovra.img console=ttyAMA0 initrd=/initrd.bin",
                              "initrd /initrd.bin"])
        tree, got = work / "tree.dtb", work / "initrd-at-entry.bin"
        res = boot_disk(h, work, esp_disk(work, app, [image, initrd]),
                        gdb=lambda port: gdb_script(port, tree, got))
        rep, uefi = h.check_kernel(res, h.MODE_SVC)
        h.check(rep["load"] == KERNEL_ENTRY, "kernel at %#x, the breakpoint was at %#x" % (rep["load"], KERNEL_ENTRY))
        h.check(uefi["bootargs"] == "BOOT_IMAGE=/kovra.img console=ttyAMA0 initrd=/initrd.bin",
                "bootargs %r" % uefi["bootargs"])
        h.expect_stub_lines(res, h.DEFAULT_LINES_EDK2[:2] + [
            "ERROR: Failed to handle fs_proto", "ERROR: Failed to load initrd: 0x80000002"]
            + h.DEFAULT_LINES_EDK2[2:])
        h.check("initrd table=missing" in uefi["lines"], "the stub recorded an initrd of its own")
        h.check(tree.exists(), "no tree captured at the kernel's entry; " + h.describe(res))
        props = chosen_properties(tree.read_bytes())
        h.check(props.get("bootargs") == uefi["bootargs"].encode() + b"\0", "/chosen %r" % sorted(props))
        span = initrd_range(props)
        h.check(span is not None, "no initrd range in /chosen: %r" % sorted(props))
        data = initrd.read_bytes()
        h.check(span[1] - span[0] == len(data), "initrd range %#x-%#x for %d bytes" % (span + (len(data),)))
        h.check(got.exists() and zlib.crc32(got.read_bytes()) == zlib.crc32(data),
                "the initrd bytes at %#x differ from the file" % span[0])

    def case_uboot_own_tree(work):
        # bootefi ADDR FDT with a dtc-built tree at an explicit address and
        # no bootargs: the kernel gets that tree, its "bootargs" kept.
        work = pathlib.Path(work)
        dts, dtb = work / "own.dts", work / OWN_DTB_NAME
        dts.write_text(OWN_DTS)
        subprocess.run(["dtc", "-I", "dts", "-O", "dtb", "-o", str(dtb), str(dts)], check=True)

        class OwnTreePlan(qemu_uefi.Plan):
            def uboot_commands(self):
                cmds = super().uboot_commands()[:-1]
                return cmds + ["load virtio 0 0x%08x %s" % (OWN_DTB_ADDRESS, OWN_DTB_NAME),
                               "bootefi ${kernel_addr_r} 0x%08x" % OWN_DTB_ADDRESS]

        req = qemu_uefi.Request(str(h.image_paths(work.parent)["normal"]), firmware="uboot", timeout=h.TIMEOUT)
        req.disk_files = [str(dtb)]
        res = qemu_runner.run_in_workdir(req, "qemu-uefi-", OwnTreePlan, qemu_uefi.run_plan, qemu_uefi.Result)
        (work / "boot.txt").write_text("status %s\n--- console\n%s\n--- semihosting\n%s\n" % (
            res.status, res.console, res.semihosting))
        _, uefi = h.check_kernel(res, h.MODE_SVC)
        h.check("bootefi ${kernel_addr_r} 0x%08x" % OWN_DTB_ADDRESS in res.console, h.describe(res))
        h.check(h.stub_has(res, "Using DTB from configuration table"), h.describe(res))
        h.check(uefi["bootargs"] == "from-own-tree", "bootargs %r: not the own tree's" % uefi["bootargs"])
        pci = [l for l in uefi["lines"] if l.startswith("pci ")]
        h.check(pci == ["pci ecam=none devices=0x00000000"], "%r: the kernel got U-Boot's tree" % pci)

    return {
        "grub.chainloader": case_grub_chainloader,
        "grub.kernel_initrd": case_grub_kernel_initrd,
        "uboot.own_tree": case_uboot_own_tree,
    }
