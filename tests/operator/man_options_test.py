#!/usr/bin/env python3
"""Every option a program's --help names is described in its manual page source."""
import re
import subprocess
import sys

program, page = sys.argv[1], sys.argv[2]
helptext = subprocess.run([program, "--help"], capture_output=True, text=True, timeout=30).stdout
options = sorted(set(re.findall(r"(?<![\w-])(--[a-z][a-z0-9-]*)", helptext)))
manual = open(page, encoding="utf-8").read()
missing = [o for o in options if f"*{o}*" not in manual]
if not options:
    sys.exit(f"{program} --help names no options")
if missing:
    sys.exit(f"{page} does not describe: {' '.join(missing)}")
print(f"{len(options)} options described")
