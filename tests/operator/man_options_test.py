#!/usr/bin/env python3
"""Every option a program's --help names is described, with its value and default, in its manual
page source's OPTIONS and in the README's table of options; neither describes an option --help
lacks. The operator's subcommands, as their own usage text gives them, are in the synopsis and
in the README."""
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
# The subcommands' usage lines, "usage: bvservice applications [--all] ..." and the like, from
# their own usage text and from --help, wherever they are given.
usage = subprocess.run([program, "applications", "--no-such-option"], capture_output=True,
                       text=True, timeout=30)
subcommands = []
for line in (usage.stderr + usage.stdout + helptext).splitlines():
    m = re.match(r"\s*(?:usage:\s*)?(bvservice (?:applications|approve|refuse)\b(?:(?! {2}).)*)", line)
    if m and m.group(1) not in subcommands:
        subcommands.append(m.group(1))
if usage.returncode != 2 or len(subcommands) != 3:
    sys.exit(f"{program} applications gave no usage: {usage.returncode} {usage.stderr!r}")
sub_options = set(re.findall(r"(--[a-z][a-z0-9-]*)", " ".join(subcommands)))

# The manual page: an entry is a line naming options in bold, then its tab-indented text.
manual = open(page, encoding="utf-8").read()
entries = re.findall(r"^(\*-.*)\n((?:\t.*\n?)*)", manual, flags=re.M)
synopsis = manual.split("# SYNOPSIS", 1)[-1].split("# DESCRIPTION", 1)[0]
section = manual.split("\n# OPTIONS\n", 1)[-1].split("\n# ", 1)[0]
for name, (form, default) in options.items():
    mine = [(head, body) for head, body in entries if f"*{name}*" in head]
    if not mine:
        problems.append(f"{page} does not describe {name}")
        continue
    if not re.search(r"(?m)^" + re.escape(mine[0][0]) + "$", section):
        problems.append(f"{page}: the entry of {name} is not in OPTIONS")
    head, body = mine[0]
    # scdoc underlines the words of a value: PATH|URI is _PATH_|_URI_
    if form and f"*{name}* " + re.sub(r"[A-Z]+", r"_\g<0>_", form) not in head:
        problems.append(f"{page}: {name} takes {form}, its entry says {head!r}")
    if default and f"(default {default})" not in flat(body):
        problems.append(f"{page}: {name} defaults to {default}, its entry does not say so")
    if name != "--help" and f"*{name}*" not in synopsis:
        problems.append(f"{page}: {name} is missing from the synopsis")
for stale in sorted(set(re.findall(r"\*(--[a-z][a-z0-9-]*)\*", manual)) - set(options) -
                    sub_options):
    problems.append(f"{page} describes {stale}, which --help does not name")
# Each subcommand as scdoc writes it: "bvservice approve ID [--db PATH|URI]" is
# "*bvservice approve* _ID_ [*--db* _PATH_|_URI_]".
for line in subcommands:
    words = line.split()
    command = " ".join(words[:2])
    rest = " ".join(words[2:])
    written = re.sub(r"\b([A-Z][A-Z_]*)\b", r"_\g<1>_", re.sub(r"(--[a-z][a-z0-9-]*)", r"*\g<1>*", rest))
    if f"*{command}* {written}".strip() not in synopsis:
        problems.append(f"{page}: the synopsis lacks {line!r}")
    if f"*{command}*" not in manual.split("# SYNOPSIS", 1)[-1].split("# DESCRIPTION", 1)[-1]:
        problems.append(f"{page}: {command} is not described")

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

for line in subcommands:
    if f"`{line}`" not in text:
        problems.append(f"{readme} does not show `{line}`")

if problems:
    sys.exit("\n".join(problems))
print(f"{len(options)} options described in {os.path.basename(page)} and "
      f"{os.path.basename(readme)}")
