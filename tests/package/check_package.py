#!/usr/bin/env python3
"""Static checks of the Windows packages: file lists, PE machine types and version resources.

  check_package.py zip <zip> <win32|win64> <version> <top folder>
  check_package.py installer <setup.exe> <win32|win64> <version> <zip>

The installer is read without running it: the NSIS data block is a solid LZMA stream of length-prefixed
blocks (the script header, then the files in the order the script adds them), decoded here with lzma.
"""
import lzma
import struct
import sys
import zipfile

MACHINES = {"win32": 0x14C, "win64": 0x8664}
PROGRAMS = {  # file name -> (PE subsystem or None when it does not matter, is a DLL)
    "bvdial.exe": (2, False),
    "bvcheck.exe": (3, False),
    "bvproto.dll": (None, True),
}
MODULE = "bvres.dll"
README = "README.txt"
FILES = sorted(list(PROGRAMS) + [MODULE, README])

failures = []


def expect(ok, what):
    print(("ok:   " if ok else "FAIL: ") + what)
    if not ok:
        failures.append(what)


class Pe:
    """The few fields of a PE image that the checks need."""

    def __init__(self, data):
        if data[:2] != b"MZ":
            raise ValueError("no MZ header")
        self.data = data
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        self.machine, sections, _, _, _, opt_size, self.characteristics = struct.unpack_from("<HHIIIHH", data, pe + 4)
        opt = pe + 24
        magic = struct.unpack_from("<H", data, opt)[0]
        self.subsystem = struct.unpack_from("<H", data, opt + 68)[0]
        directories = opt + (96 if magic == 0x10B else 112)
        self.resource_rva = struct.unpack_from("<I", data, directories + 2 * 8)[0]
        self.sections = []
        for i in range(sections):
            vsize, vaddr, raw_size, raw_ptr = struct.unpack_from("<IIII", data, opt + opt_size + i * 40 + 8)
            self.sections.append((vaddr, max(vsize, raw_size), raw_ptr))

    def offset(self, rva):
        for vaddr, size, raw in self.sections:
            if vaddr <= rva < vaddr + size:
                return raw + rva - vaddr
        raise ValueError("RVA 0x%x outside every section" % rva)

    def is_dll(self):
        return bool(self.characteristics & 0x2000)

    def version_resource(self):
        """The bytes of the first RT_VERSION resource, or None."""
        if not self.resource_rva:
            return None
        root = self.offset(self.resource_rva)

        def entries(directory):
            named, ids = struct.unpack_from("<HH", self.data, directory + 12)
            for i in range(named + ids):
                yield struct.unpack_from("<II", self.data, directory + 16 + 8 * i)

        for name, target in entries(root):
            if name == 16 and target & 0x80000000:
                level = root + (target & 0x7FFFFFFF)
                while True:
                    _, target = next(entries(level))
                    if not target & 0x80000000:
                        break
                    level = root + (target & 0x7FFFFFFF)
                rva, size = struct.unpack_from("<II", self.data, root + target)
                at = self.offset(rva)
                return self.data[at:at + size]
        return None


def version_node(data, at):
    """One VS_VERSIONINFO node: (key, wType, value bytes, children, end)."""
    length, value_length, kind = struct.unpack_from("<HHH", data, at)
    end = at + length
    key_end = at + 6
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[at + 6:key_end].decode("utf-16-le")
    value_at = (key_end + 2 + 3) & ~3
    value_size = value_length * 2 if kind == 1 else value_length
    value = data[value_at:value_at + value_size]
    children = []
    child = (value_at + value_size + 3) & ~3
    while child + 6 <= end:
        node = version_node(data, child)
        if node[4] <= child:
            break
        children.append(node)
        child = (node[4] + 3) & ~3
    return key, kind, value, children, end


def version_info(pe):
    """(file version tuple, product version tuple, {string name: value}) of a PE's version resource."""
    data = pe.version_resource()
    if data is None:
        return None
    key, _, fixed, children, _ = version_node(data, 0)
    if key != "VS_VERSION_INFO" or len(fixed) < 52 or struct.unpack_from("<I", fixed, 0)[0] != 0xFEEF04BD:
        return None
    fms, fls, pms, pls = struct.unpack_from("<IIII", fixed, 8)
    strings = {}
    for child in children:
        if child[0] == "StringFileInfo":
            for table in child[3]:
                for entry in table[3]:
                    strings[entry[0]] = entry[2].decode("utf-16-le").split("\0")[0]
    split = lambda ms, ls: (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
    return split(fms, fls), split(pms, pls), strings


def check_binary(name, data, arch, version):
    try:
        pe = Pe(data)
    except (ValueError, struct.error) as e:
        expect(False, "%s is a PE image (%s)" % (name, e))
        return
    expect(pe.machine == MACHINES[arch], "%s machine 0x%x is %s's 0x%x" % (name, pe.machine, arch, MACHINES[arch]))
    info = version_info(pe)
    expect(info is not None, "%s has a version resource" % name)
    if info is None:
        return
    numbers = tuple(int(n) for n in version.split(".")) + (0,)
    fixed_file, fixed_product, strings = info
    expect(strings.get("OriginalFilename") == name, "%s OriginalFilename %r" % (name, strings.get("OriginalFilename")))
    expect(strings.get("ProductName") == "Brevane Dovetrak", "%s ProductName %r" % (name, strings.get("ProductName")))
    expect(strings.get("CompanyName") == "Brevane", "%s CompanyName %r" % (name, strings.get("CompanyName")))
    expect(strings.get("FileVersion") == version, "%s FileVersion %r" % (name, strings.get("FileVersion")))
    expect(strings.get("ProductVersion") == version, "%s ProductVersion %r" % (name, strings.get("ProductVersion")))
    expect(bool(strings.get("FileDescription")), "%s FileDescription %r" % (name, strings.get("FileDescription")))
    expect(fixed_file == numbers and fixed_product == numbers,
           "%s fixed versions %s and %s are %s" % (name, fixed_file, fixed_product, numbers))
    if name in PROGRAMS:
        subsystem, dll = PROGRAMS[name]
        expect(subsystem in (None, pe.subsystem) and pe.is_dll() == dll,
               "%s subsystem %d (want %s), DLL %s (want %s)" % (name, pe.subsystem, subsystem, pe.is_dll(), dll))


def read_zip(path, top):
    with zipfile.ZipFile(path) as z:
        files = {n[len(top) + 1:]: z.read(n) for n in z.namelist() if not n.endswith("/")}
        outside = [n for n in z.namelist() if not n.startswith(top + "/")]
    expect(not outside, "every entry of %s is under %s/ (outside: %s)" % (path, top, outside))
    return files


def check_zip(path, arch, version, top):
    files = read_zip(path, top)
    expect(sorted(files) == FILES, "files %s are %s" % (sorted(files), FILES))
    for name in [n for n in FILES if n != README and n in files]:
        check_binary(name, files[name], arch, version)
    readme = files.get(README, b"").decode("latin-1")
    expect(version in readme and "bvcheck.exe HOST" in readme and "bvdial.exe" in readme,
           "the read-me names the version, the dialer and how to run the check tool")
    expect("\r\n" in readme and "\n" not in readme.replace("\r\n", ""), "the read-me has Windows line ends")


def nsis_blocks(data):
    """The blocks of a solid-LZMA NSIS installer: header first, then the data blocks in order."""
    at = 0
    while True:
        at = data.find(b"\xef\xbe\xad\xdeNullsoftInst", at + 1)
        if at < 0:
            raise ValueError("no NSIS first header")
        if (at - 4) % 512 == 0:
            break
    start = at - 4
    _, _, header_length, total = struct.unpack_from("<II12xII", data, start)
    body = data[start + 28:start + total - 4]
    props, dictionary = body[0], struct.unpack_from("<I", body, 1)[0]
    if props >= 9 * 5 * 5:
        raise ValueError("not a solid LZMA stream")
    lzma_filter = {"id": lzma.FILTER_LZMA1, "dict_size": dictionary,
                   "lc": props % 9, "lp": props // 9 % 5, "pb": props // 45}
    stream = lzma.LZMADecompressor(format=lzma.FORMAT_RAW, filters=[lzma_filter]).decompress(body[5:])
    blocks = []
    at = 0
    while at + 4 <= len(stream):
        size = struct.unpack_from("<I", stream, at)[0]
        blocks.append(stream[at + 4:at + 4 + size])
        at += 4 + size
    if not blocks or len(blocks[0]) != header_length or at != len(stream):
        raise ValueError("the block sizes do not add up")
    return blocks


def check_installer(path, arch, version, zip_path):
    with open(path, "rb") as f:
        data = f.read()
    stub = Pe(data)
    expect(stub.machine == MACHINES[arch], "the installer itself is %s (machine 0x%x)" % (arch, stub.machine))
    info = version_info(stub)
    expect(info is not None and info[2].get("ProductName") == "Brevane Dovetrak"
           and info[2].get("ProductVersion") == version, "the installer's version resource names the product")
    try:
        blocks = nsis_blocks(data)
    except (ValueError, struct.error, lzma.LZMAError) as e:
        expect(False, "the installer's data decodes (%s)" % e)
        return
    with zipfile.ZipFile(zip_path) as z:
        shipped = {n.rsplit("/", 1)[1]: z.read(n) for n in z.namelist() if not n.endswith("/")}
    contents = blocks[1:]
    for name in FILES:
        expect(name in shipped and shipped[name] in contents,
               "the installer holds %s exactly as the ZIP has it" % name)
    # Every image it holds, the product's and the installer's own helper DLLs, is of the one machine.
    images = [Pe(b) for b in contents if b[:2] == b"MZ"]
    expect(len(images) >= 4 and all(p.machine == MACHINES[arch] for p in images),
           "all %d images in the installer are %s: %s" % (len(images), arch, [hex(p.machine) for p in images]))


def main(argv):
    if len(argv) != 6 or argv[1] not in ("zip", "installer") or argv[3] not in MACHINES:
        print(__doc__)
        return 2
    try:
        if argv[1] == "zip":
            check_zip(argv[2], argv[3], argv[4], argv[5])
        else:
            check_installer(argv[2], argv[3], argv[4], argv[5])
    except (OSError, zipfile.BadZipFile) as e:
        expect(False, "the package can be read (%s)" % e)
    print("%d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
