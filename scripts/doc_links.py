#!/usr/bin/env python3
"""Checks the links of the documentation: every relative link and picture of README.md and
docs/*.md under a folder names a file that is there, and every #anchor a heading of the page
it points into (headings made into anchors as GitHub makes them).

    scripts/doc_links.py FOLDER        (the source tree, or an installed doc folder)

Prints each broken link as FILE:LINE: TARGET: WHY and exits 1 when there is one."""
import pathlib
import re
import sys

LINK = re.compile(r"!?\[(?:[^\[\]]|\[[^\]]*\])*\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)")
FENCE = re.compile(r"^\s*(```|~~~)")
CODE_SPAN = re.compile(r"`[^`]*`")


def slug(heading):
    """The anchor GitHub gives a heading: lower case, spaces to '-', punctuation dropped."""
    text = re.sub(r"`|\*\*|__", "", heading.strip().lower())
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", text)
    return re.sub(r"[^\w\- ]", "", text).replace(" ", "-")


def prose_lines(path):
    """The lines outside code blocks, with their numbers; indented code blocks included, as
    a four-space line of a list is still prose."""
    fenced = False
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        if FENCE.match(line):
            fenced = not fenced
            continue
        if not fenced:
            yield number, line


def anchors(path, cache={}):
    if path not in cache:
        found, seen = set(), {}
        for _, line in prose_lines(path):
            m = re.match(r"^#{1,6}\s+(.*?)\s*#*\s*$", line)
            if not m:
                continue
            base = slug(m.group(1))
            n = seen.get(base, 0)
            seen[base] = n + 1
            found.add(base if n == 0 else f"{base}-{n}")
        cache[path] = found
    return cache[path]


def check(page, root):
    faults = []
    for number, line in prose_lines(page):
        for target in LINK.findall(CODE_SPAN.sub("", line)):
            if re.match(r"^[a-z][a-z0-9+.-]*:", target):   # http:, mailto:, ...
                continue
            name, _, anchor = target.partition("#")
            into = (page.parent / name).resolve() if name else page.resolve()
            where = f"{page.relative_to(root)}:{number}: {target}"
            if not into.exists():
                faults.append(f"{where}: no such file")
            elif anchor and into.suffix == ".md" and anchor not in anchors(into):
                faults.append(f"{where}: no heading of that anchor in {into.name}")
    return faults


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    root = pathlib.Path(sys.argv[1]).resolve()
    pages = [root / "README.md"] + sorted((root / "docs").glob("*.md"))
    faults = [f for page in pages if page.exists() for f in check(page, root)]
    for fault in faults:
        print(fault)
    if not (root / "README.md").exists():
        faults.append("no README.md")
        print(f"{root}: no README.md")
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()
