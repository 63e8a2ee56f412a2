#!/usr/bin/env python3
"""Reads a Windows PE file's export or import table with objdump and checks it exactly.

  check_pe_table.py exports OBJDUMP DLL IMPLIB name:argc ...
      the DLL exports exactly these names, undecorated; each is a stdcall function that removes
      4*argc bytes of arguments (its code returns with 'ret $N'), and the import library that
      callers link carries the decorated names name@N.
  check_pe_table.py imports OBJDUMP EXE DLLNAME name ...
      the program imports exactly these names from DLLNAME.
"""
import re
import subprocess
import sys


def run(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


def export_names(objdump, dll):
    text = run(objdump, "-p", dll)
    start = text.find("[Ordinal/Name Pointer] Table")
    if start < 0:
        sys.exit(f"{dll}: no export name table")
    names = []
    for line in text[start:].splitlines()[1:]:
        m = re.match(r"\s*\[\s*\d+\]\s+(\S+)\s*$", line)
        if not m:
            break
        names.append(m.group(1))
    return names


def import_names(objdump, exe, dllname):
    text = run(objdump, "-p", exe)
    names, inside = [], False
    for line in text.splitlines():
        m = re.match(r"\s*DLL Name:\s*(\S+)", line)
        if m:
            inside = m.group(1).lower() == dllname.lower()
            continue
        if inside:
            if not line.strip():
                if names:
                    inside = False
                continue
            m = re.match(r"\s*[0-9a-fA-F]+\s+\d+\s+(\S+)\s*$", line)
            if m:
                names.append(m.group(1))
    return names


def returns_of(objdump, dll, symbol):
    """The 'ret' instructions of one function, from the disassembly of its symbol."""
    text = run(objdump, "-d", "--no-show-raw-insn", dll)
    rets, inside = [], False
    for line in text.splitlines():
        m = re.match(r"[0-9a-f]+ <(.+)>:$", line)
        if m:
            inside = m.group(1) == symbol
            continue
        if inside:
            m = re.search(r"\bret[lq]?\s*(\$0x[0-9a-f]+)?", line)
            if m:
                rets.append(int(m.group(1)[1:], 16) if m.group(1) else 0)
    return rets


def check_exports(objdump, dll, implib, entries):
    wanted = {}
    for entry in entries:
        name, argc = entry.split(":")
        wanted[name] = 4 * int(argc)
    found = export_names(objdump, dll)
    errors = []
    if sorted(found) != sorted(wanted):
        errors.append(f"exports {sorted(found)} != {sorted(wanted)}")
    implib_symbols = run(objdump, "-t", implib) if implib != "-" else ""
    for name, size in wanted.items():
        symbol = f"_{name}@{size}"
        rets = returns_of(objdump, dll, symbol)
        if not rets:
            errors.append(f"{name}: no code found under {symbol}")
        elif any(r != size for r in rets):
            errors.append(f"{name}: returns pop {sorted(set(rets))} bytes, expected {size}")
        if implib != "-" and f"__imp__{name}@{size}" not in implib_symbols:
            errors.append(f"{name}: import library lacks __imp__{name}@{size}")
    return errors


def check_imports(objdump, exe, dllname, names):
    found = import_names(objdump, exe, dllname)
    if sorted(found) != sorted(names):
        return [f"imports from {dllname}: {sorted(found)} != {sorted(names)}"]
    return []


def main():
    mode = sys.argv[1]
    if mode == "exports":
        errors = check_exports(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:])
    elif mode == "imports":
        errors = check_imports(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:])
    else:
        sys.exit(__doc__)
    for e in errors:
        print("FAIL:", e)
    if errors:
        sys.exit(1)
    print("ok:", mode, sys.argv[3])


if __name__ == "__main__":
    main()
