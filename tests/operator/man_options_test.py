#!/usr/bin/env python3
"""Every option a program's --help names is described, with its value and default, in its manual
page source and in the README's table of options; neither describes an option --help lacks."""
import os
import re
import subprocess
import sys

program, page = sys.argv[1], sys.argv[2]
readme = sys.argv[3] if len(sys.argv) > 3 else os.path.join(os.path.dirname(page), "..",
                                                            "README.md")
helptext = subprocess.run([program, "--help"], capture_output=True, text=True, timeout=30).stdout
problems = []


def help_options(text):
    """{option: (value form or "", default or "")} from the help's lines: an option line starts
    with two spaces and the option, its further lines with more spaces."""
    found, current = {}, None
    for line in text.splitlines():
        head = re.match(r"  (--[a-z][a-z0-9-]*)(?: (\S+))?(?:\s{2,}|$)", line)
        if head:
            current = head.group(1)
            found[current] = [head.group(2) or "", line]
        elif current and line.startswith("   "):
            found[current][1] += " " + line.strip()
    result = {}
    for name, (form, block) in found.items():
        default = re.search(r"\(default ([^()]+)\)", block)
        result[name] = (form, default.group(1) if default else "")
    return result


def flat(text):
    return " ".join(text.split())


options = help_options(helptext)
if not options:
    sys.exit(f"{program} --help names no options")

# The manual page: an entry is a line naming options in bold, then its tab-indented text.
manual = open(page, encoding="utf-8").read()
entries = re.findall(r"^(\*-.*)\n((?:\t.*\n?)*)", manual, flags=re.M)
synopsis = manual.split("# SYNOPSIS", 1)[-1].split("# DESCRIPTION", 1)[0]
for name, (form, default) in options.items():
    mine = [(head, body) for head, body in entries if f"*{name}*" in head]
    if not mine:
        problems.append(f"{page} does not describe {name}")
        continue
    head, body = mine[0]
    # scdoc underlines the words of a value: PATH|URI is _PATH_|_URI_
    if form and f"*{name}* " + re.sub(r"[A-Z]+", r"_\g<0>_", form) not in head:
        problems.append(f"{page}: {name} takes {form}, its entry says {head!r}")
    if default and f"(default {default})" not in flat(body):
        problems.append(f"{page}: {name} defaults to {default}, its entry does not say so")
    if name != "--help" and f"*{name}*" not in synopsis:
        problems.append(f"{page}: {name} is missing from the synopsis")
for stale in sorted(set(re.findall(r"\*(--[a-z][a-z0-9-]*)\*", manual)) - set(options)):
    problems.append(f"{page} describes {stale}, which --help does not name")

# The README: one table row an option, "| `--option VALUE` | default | what |", and the defaults
# its text gives in passing, "`--option` (default ...)" or "`--option VALUE` (default ...)".
text = open(readme, encoding="utf-8").read()
rows = {}
for row in re.findall(r"^\| `(--[^`]+)` \|(.*)$", text, flags=re.M):
    usage, cells = row[0].replace("\\|", "|").split(" ", 1) + [""], row[1].split("|")
    rows[usage[0]] = (usage[1], cells[0].strip())
for name, (form, default) in options.items():
    if name not in rows:
        problems.append(f"{readme} has no row for {name}")
    elif rows[name] != (form, default):
        problems.append(f"{readme}: {name} shows {rows[name]}, --help {(form, default)}")
for stale in sorted(set(rows) - set(options)):
    problems.append(f"{readme} has a row for {stale}, which --help does not name")
for name, value, said in re.findall(r"`(--[a-z][a-z0-9-]*)( [^`]*)?` \(([^)]*)\)", text):
    form, default = options.get(name, ("", ""))
    if default and value.strip() in ("", form) and not said.startswith(default):
        problems.append(f"{readme}: says {name} ({said}), --help says {default}")

if problems:
    sys.exit("\n".join(problems))
print(f"{len(options)} options described in {os.path.basename(page)} and "
      f"{os.path.basename(readme)}")
