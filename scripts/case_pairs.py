#!/usr/bin/env python3
"""Writes the list of case pairs (docs/case-pairs.txt) from a scan.

    python3 scripts/case_pairs.py DUMP_DIR UNICODE_DIR > docs/case-pairs.txt

DUMP_DIR holds what code_fold_test found on each engine (sqlite.txt,
postgresql.txt, mariadb.txt: the classes of characters its code column takes
as one code, the pairs its lower() and upper() link, and the engine's
version); UNICODE_DIR is the Unicode Character Database (Debian's
unicode-data, /usr/share/unicode). scripts/case_pairs.sh runs both steps.

A case pair is two characters of the Basic Multilingual Plane that a case
mapping links, directly or through a third: Unicode's simple mappings and
simple case folding, or any engine's lower() and upper(). Each goes into the
list with the engines that take it as one code; runs of pairs that step
evenly and answer alike share one line.
"""

import collections
import os
import re
import sys
import unicodedata

ENGINES = [("S", "sqlite", "SQLite"), ("P", "postgresql", "PostgreSQL"), ("M", "mariadb", "MariaDB")]
PLANE = 0xFFFF


def in_plane(c):
    return 0 < c <= PLANE and not 0xD800 <= c <= 0xDFFF


def read_dump(path):
    class_of, links, about = {}, [], []
    with open(path, encoding="utf-8") as f:
        for line in f:
            kind, _, rest = line.rstrip("\n").partition(" ")
            if kind == "class":
                members = [int(x, 16) for x in rest.split()]
                for c in members:
                    class_of[c] = members[0]
            elif kind == "case":
                c, d = (int(x, 16) for x in rest.split())
                links.append((c, d))
            elif kind == "engine":
                # PostgreSQL's version goes on to name the compiler.
                about.append(rest.split(" on ")[0])
            elif kind == "setting":
                about.append(rest)
    return class_of, links, about


def unicode_links(unicode_dir):
    links = []
    with open(os.path.join(unicode_dir, "UnicodeData.txt"), encoding="utf-8") as f:
        for line in f:
            fields = line.split(";")
            c = int(fields[0], 16)
            for mapped in fields[12:15]:
                if mapped.strip():
                    links.append((c, int(mapped, 16)))
    version = "?"
    with open(os.path.join(unicode_dir, "CaseFolding.txt"), encoding="utf-8") as f:
        for line in f:
            if m := re.match(r"# CaseFolding-([\d.]+)\.txt", line):
                version = m.group(1)
            fields = [x.strip() for x in line.split("#")[0].split(";")]
            if len(fields) >= 3 and fields[1] in ("C", "S"):
                links.append((int(fields[0], 16), int(fields[2], 16)))
    return links, version


def read_blocks(unicode_dir):
    blocks = []
    with open(os.path.join(unicode_dir, "Blocks.txt"), encoding="utf-8") as f:
        for line in f:
            if m := re.match(r"([0-9A-F]+)\.\.([0-9A-F]+); (.+)", line):
                blocks.append((int(m.group(1), 16), int(m.group(2), 16), m.group(3).strip()))
    return blocks


def case_pairs(links):
    """Every two distinct characters of the plane that the links join."""
    parent = {}

    def find(x):
        while parent.get(x, x) != x:
            x = parent[x]
        return x

    for c, d in links:
        if c != d and in_plane(c) and in_plane(d):
            a, b = find(c), find(d)
            if a != b:
                parent[max(a, b)] = min(a, b)
    groups = collections.defaultdict(set)
    for c in list(parent):
        groups[find(c)].add(c)
    for root, members in groups.items():
        members.add(root)
    pairs = []
    for members in groups.values():
        s = sorted(members)
        pairs += [(a, b) for i, a in enumerate(s) for b in s[i + 1:]]
    return sorted(pairs)


def shown(c):
    ch = chr(c)
    if unicodedata.category(ch)[0] in "MCZ":
        return "U+%04X" % c
    return ch


def runs(items):
    """(first, last, step) runs of evenly stepping code points."""
    out, i = [], 0
    while i < len(items):
        j = i
        if i + 1 < len(items):
            step = items[i + 1] - items[i]
            j = i + 1
            while j + 1 < len(items) and items[j + 1] - items[j] == step:
                j += 1
            # Two pairs far apart read better as two lines than as a step.
            if j == i + 1 and step > 2:
                j = i
        out.append((items[i], items[j], (items[j] - items[i]) // (j - i) if j > i else 1))
        i = j + 1
    return out


def main():
    dump_dir, unicode_dir = sys.argv[1], sys.argv[2]
    folds, links, about = {}, [], {}
    for letter, name, _ in ENGINES:
        class_of, engine_links, engine_about = read_dump(os.path.join(dump_dir, name + ".txt"))
        folds[letter] = class_of
        links += engine_links
        about[letter] = engine_about
    ucd_links, ucd_version = unicode_links(unicode_dir)
    links += ucd_links
    blocks = read_blocks(unicode_dir)

    def block(c):
        return next((b for lo, hi, b in blocks if lo <= c <= hi), "No block")

    answered = []
    for a, b in case_pairs(links):
        pattern = "".join(
            letter if folds[letter].get(a, a) == folds[letter].get(b, b) else "-"
            for letter, _, _ in ENGINES)
        answered.append((a, b, pattern))

    out = sys.stdout
    w = out.write
    w("# Case pairs of the Basic Multilingual Plane, and the engines whose code\n"
      "# columns (warehouse, item, free attributes, option names) take each pair\n"
      "# as one code.\n#\n"
      "# Made by scripts/case_pairs.sh from what the engines answered, through the\n"
      "# account tables that init creates; code_fold_test checks every line\n"
      "# against each engine the suite runs on. Do not edit by hand.\n#\n"
      "# The engines, as scanned:\n")
    for letter, _, label in ENGINES:
        w("#   %s  %s\n" % (letter, ", ".join(about[letter]) or label))
    w("#\n# A case pair: two characters that a case mapping links, directly or\n"
      "# through a third: Unicode %s's simple case mappings and simple case\n"
      "# folding, and each engine's own lower() and upper().\n#\n" % ucd_version)
    w("# A line: ENGINES FIRST[..LAST[/STEP]] +OFFSET, the pairs (c, c + OFFSET)\n"
      "# for c from FIRST to LAST in steps of STEP (1 when not given), OFFSET in\n"
      "# hexadecimal. ENGINES has S (SQLite), P (PostgreSQL), M (MariaDB) for\n"
      "# the engines that take the pairs as one code, - for those that keep\n"
      "# them apart. Lines are grouped by the block of the first character.\n#\n")
    counts = collections.Counter(p for _, _, p in answered)
    w("# %d pairs:\n" % len(answered))
    for pattern, n in sorted(counts.items(), key=lambda kv: (-kv[1], kv[0])):
        w("#   %s %5d\n" % (pattern, n))
    differ = collections.defaultdict(lambda: [0, 0])
    for a, _, p in answered:
        if (p[1] == "P") != (p[2] == "M"):
            differ[block(a)][0 if p[1] == "P" else 1] += 1
    total = [sum(v[i] for v in differ.values()) for i in (0, 1)]
    w("#\n# Where PostgreSQL and MariaDB answer differently, %d pairs, by block:\n"
      "#   %-40s %6s %6s\n" % (sum(total), "", "P only", "M only"))
    for name, (p_only, m_only) in sorted(differ.items(), key=lambda kv: -sum(kv[1])):
        w("#   %-40s %6d %6d\n" % (name, p_only, m_only))
    w("#   %-40s %6d %6d\n" % ("all", total[0], total[1]))

    groups = collections.defaultdict(list)
    for a, b, p in answered:
        groups[(block(a), p, b - a)].append(a)
    lines = []
    for (name, pattern, offset), firsts in groups.items():
        for first, last, step in runs(firsts):
            lines.append((first, name, pattern, offset, last, step))
    current = None
    for first, name, pattern, offset, last, step in sorted(lines):
        if name != current:
            w("\n# %s\n" % name)
            current = name
        if last == first:
            span = "U+%04X" % first
            glyphs = "%s %s" % (shown(first), shown(first + offset))
        else:
            span = "U+%04X..U+%04X%s" % (first, last, "" if step == 1 else "/%d" % step)
            glyphs = "%s %s .. %s %s" % (shown(first), shown(first + offset), shown(last),
                                         shown(last + offset))
        w("%s %-20s +%-5X # %s\n" % (pattern, span, offset, glyphs))


if __name__ == "__main__":
    main()
