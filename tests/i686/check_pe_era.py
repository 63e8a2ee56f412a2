#!/usr/bin/env python3
"""Checks that 32-bit Windows binaries still load on Windows 2000 and can be moved in memory.

  check_pe_era.py imports OBJDUMP LIST [--own DLL ...] FILE ...
      every function the files import (by name) is on LIST ("DLL!function" lines), imports from
      the product's own DLLs aside; none is imported by ordinal; the PE headers ask for an OS and
      subsystem version no newer than 4.0.
  check_pe_era.py refused WHAT CHECK ARGS ...
      the check (imports or relocs) refuses, naming WHAT in its complaint (the checker's own test).
  check_pe_era.py relocs OBJDUMP FILE ...
      every file is 32-bit and can be placed anywhere: its relocations are not stripped, and it
      keeps its base relocation table unless it is a module of resources alone (no entry point,
      no imports), which holds no absolute address. This Wine has no preloader, so an image that
      must take its preferred address does not load.
"""
import re
import subprocess
import sys

NEWEST_VERSION = (4, 0)


def objdump_p(objdump, path):
    return subprocess.run([objdump, "-p", path], check=True, capture_output=True,
                          text=True).stdout


def read_list(path):
    allowed = set()
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            if not re.fullmatch(r"[A-Za-z0-9_.]+\.(dll|DLL)![A-Za-z_][A-Za-z0-9_@]*", line):
                sys.exit(f"{path}:{number}: not a DLL!function line: {line}")
            dll, name = line.split("!")
            allowed.add((dll.lower(), name))
    return allowed


def header_field(text, name, base=16):
    """A field of objdump's header report: addresses in hex, versions in decimal."""
    m = re.search(rf"^{name}\s+(\S+)", text, re.M)
    return int(m.group(1), base) if m else None


def imports_of(text):
    """(dll, name) pairs; name is '#N' for an import by ordinal."""
    found, dll = [], None
    for line in text.splitlines():
        if line and not line[0].isspace():
            dll = None  # the next part of objdump's report
            continue
        m = re.match(r"\s*DLL Name:\s*(\S+)", line)
        if m:
            dll = m.group(1).lower()
            continue
        if dll is None:
            continue
        m = re.match(r"\s*[0-9a-fA-F]+\s+<none>\s+([0-9a-fA-F]+)", line)
        if m:
            found.append((dll, "#" + str(int(m.group(1), 16))))
            continue
        m = re.match(r"\s*[0-9a-fA-F]+\s+(\d+)\s+(\S+)\s*$", line)
        if m:
            found.append((dll, m.group(2)))
    return found


def import_problems(objdump, allowed, own, path):
    text = objdump_p(objdump, path)
    problems = []
    for field in ("OSystem", "Subsystem"):
        major = header_field(text, f"Major{field}Version", 10)
        minor = header_field(text, f"Minor{field}Version", 10)
        if major is None or minor is None:
            problems.append(f"{path}: no {field} version in the PE header")
        elif (major, minor) > NEWEST_VERSION:
            problems.append(f"{path}: the PE header asks for {field} version {major}.{minor}, "
                            f"newer than {NEWEST_VERSION[0]}.{NEWEST_VERSION[1]}")
    imports = imports_of(text)
    if not imports and "DLL Name:" in text:
        problems.append(f"{path}: import table not understood")
    for dll, name in imports:
        if dll in own:
            continue
        if name.startswith("#"):
            problems.append(f"{path}: imports {dll} ordinal {name[1:]} (by name only)")
        elif (dll, name) not in allowed:
            problems.append(f"{path}: imports {dll}!{name}, which is not on the list of "
                            f"functions Windows 2000 exports")
    return problems, len(imports)


def check_imports(args):
    objdump, listfile, rest = args[0], args[1], args[2:]
    own, files = set(), []
    while rest:
        if rest[0] == "--own":
            own.add(rest[1].lower())
            rest = rest[2:]
        else:
            files.append(rest.pop(0))
    if not files:
        sys.exit("no files to check")
    allowed = read_list(listfile)
    problems = []
    for path in files:
        found, count = import_problems(objdump, allowed, own, path)
        problems += found
        print(f"{path}: {count} imports")
    for p in problems:
        print(p)
    return 1 if problems else 0


def check_refused(args):
    what, mode, rest = args[0], args[1], args[2:]
    if mode not in ("imports", "relocs"):
        sys.exit(f"refused: no check named {mode}")
    out = subprocess.run([sys.executable, __file__, mode] + rest, capture_output=True, text=True)
    print(out.stdout, end="")
    if out.returncode == 0 or what not in out.stdout:
        print(f"the {mode} check did not refuse it for {what}")
        return 1
    print(f"refused for {what}, as it must be")
    return 0


def check_relocs(args):
    objdump, files = args[0], args[1:]
    bad = 0
    for path in files:
        text = objdump_p(objdump, path)
        m = re.search(r"^Entry 5 ([0-9a-fA-F]+) ([0-9a-fA-F]+) Base Relocation Directory", text, re.M)
        size = int(m.group(2), 16) if m else 0
        entry = header_field(text, "AddressOfEntryPoint")
        # A module of resources alone (no entry point, no imports) holds relative addresses only:
        # the loader may place it anywhere without a table, as long as the flag allows it.
        data_only = entry == 0 and not imports_of(text)
        if "file format pei-i386" not in text:
            print(f"{path}: not a 32-bit x86 PE file")
            bad += 1
        elif "relocations stripped" in text:
            print(f"{path}: relocations stripped (loads only at its preferred address)")
            bad += 1
        elif size == 0 and not data_only:
            print(f"{path}: no base relocation table")
            bad += 1
        elif size == 0:
            print(f"{path}: resources only, nothing to relocate")
        else:
            print(f"{path}: base relocation table of {size} bytes")
    return 1 if bad else 0


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    mode, args = sys.argv[1], sys.argv[2:]
    modes = {"imports": check_imports, "refused": check_refused, "relocs": check_relocs}
    if mode not in modes:
        sys.exit(__doc__)
    return modes[mode](args)


if __name__ == "__main__":
    sys.exit(main())
