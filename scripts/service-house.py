#!/usr/bin/env python3
"""The reference service drawn from its code: folders as rooms, includes as arrows.

Prints the rooms floor by floor with the rooms each one includes from. With --check it fails
when an arrow runs back up (or across) a floor, and when the README's drawing differs from the
code's. With --dot it prints a Graphviz graph instead; --update-readme redraws the README's.
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SERVICE = os.path.join(ROOT, "service")

# Top floor first. Rooms on one floor may not include each other.
FLOORS = [
    ["service"],
    ["app"],
    ["net"],
    ["api"],
    ["portal", "pop3", "smtp"],
    ["mail", "signin"],
    ["http", "store", "relay"],
    ["store/sql"],
    ["base"],
]
FLOOR_OF = {room: n for n, rooms in enumerate(FLOORS) for room in rooms}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
BEGIN = "<!-- service-house begin -->"
END = "<!-- service-house end -->"


def room_of(relative_path):
    folder = os.path.dirname(relative_path)
    return folder if folder else "service"


def arrows():
    """{(from_room, to_room): [file, ...]} for every include between two rooms."""
    found = {}
    for folder, _, files in os.walk(SERVICE):
        for name in sorted(files):
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(folder, name)
            source = os.path.relpath(path, SERVICE)
            with open(path, encoding="utf-8") as f:
                text = f.read()
            for target in INCLUDE.findall(text):
                if not os.path.exists(os.path.join(SERVICE, target)):
                    continue  # the project's shared headers (bv_deploy.h, contract.h)
                a, b = room_of(source), room_of(target)
                if a != b:
                    found.setdefault((a, b), []).append(source)
    return found


def drawing(found):
    lines = ["```"]
    for rooms in FLOORS:
        for room in rooms:
            below = sorted({b for (a, b) in found if a == room}, key=lambda r: (FLOOR_OF.get(r, 99), r))
            lines.append(f"{room + '/':<12} -> {', '.join(r + '/' for r in below) if below else '(nothing)'}")
    lines.append("```")
    return "\n".join(lines)


def check(found):
    problems = []
    for (a, b), sources in sorted(found.items()):
        if a not in FLOOR_OF or b not in FLOOR_OF:
            problems.append(f"room without a floor: {a if a not in FLOOR_OF else b}")
        elif FLOOR_OF[b] <= FLOOR_OF[a]:
            problems.append(f"{a}/ -> {b}/ runs up or across a floor ({', '.join(sorted(set(sources)))})")
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    start, end = readme.find(BEGIN), readme.find(END)
    if start < 0 or end < 0:
        problems.append("README.md has no service-house drawing")
    elif readme[start + len(BEGIN):end].strip() != drawing(found).strip():
        problems.append("README.md's drawing differs from the code's:\n" + drawing(found))
    return problems


def main():
    found = arrows()
    if "--dot" in sys.argv:
        print("digraph service {\n  rankdir=TB;")
        for (a, b) in sorted(found):
            print(f'  "{a}" -> "{b}";')
        print("}")
        return 0
    if "--update-readme" in sys.argv:
        path = os.path.join(ROOT, "README.md")
        with open(path, encoding="utf-8") as f:
            readme = f.read()
        start, end = readme.find(BEGIN), readme.find(END)
        readme = readme[:start + len(BEGIN)] + "\n" + drawing(found) + "\n" + readme[end:]
        with open(path, "w", encoding="utf-8") as f:
            f.write(readme)
        return 0
    if "--check" in sys.argv:
        problems = check(found)
        for p in problems:
            print("service-house:", p)
        if not problems:
            print("service-house: layered, no arrow runs back up, README matches")
        return 1 if problems else 0
    print(drawing(found))
    return 0


if __name__ == "__main__":
    sys.exit(main())
