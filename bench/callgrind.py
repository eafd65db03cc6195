#!/usr/bin/env python3
"""Instruction counts per call, library against floor, under callgrind.

Runs stock_bench in its callgrind mode under valgrind: set-up runs without
instrumentation, and each side of each operation makes a fixed number of
calls between client requests that start, stop and dump the counts. The
dumps are read back here, turned into instructions per call and their
ratio, and the library's dumps are annotated (the functions that cost the
most instructions themselves), so that a miss comes with where the cost
goes.

    bench/callgrind.py --bench BUILD/bench/stock_bench --out RESULTS/callgrind.json \
        [--dumps DIR] [--calls 200] [--ledger] -- [stock_bench options]

With --ledger it runs the movement ledger's sides instead (the
ledger_callgrind mode): each posting without the ledger, with it, and with
it and a reference, and the balance as of a time against its floor; each
side is compared with the first of its group ("plain", "floor"). On
PostgreSQL only this process is counted (the library and the driver), not
the server.
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
from performance_page import op_rank, size_rows  # noqa: E402

TAG_LINE = re.compile(r"^desc: Trigger: Client Request: (.*)$")
TOTAL_LINE = re.compile(r"^(?:summary|totals): (\d+)")
ANNOTATED = re.compile(r"^\s*([\d,]+)\s+\(\s*([\d.]+)%\)\s+(.*?)\s*$")


def time_target(operation):
    return 1.5 if operation.startswith("Voucher") and operation.endswith("Txn") else 1.3


def read_dump(path):
    tag, total = None, None
    with open(path, errors="replace") as f:
        for line in f:
            m = TAG_LINE.match(line)
            if m:
                tag = m.group(1).strip()
            m = TOTAL_LINE.match(line)
            if m:
                total = int(m.group(1))
    return tag, total


def object_of(entry):
    """The shared object an annotated entry lives in, by its [path] suffix;
    callgrind_annotate leaves it off for parts of the executable itself."""
    m = re.search(r"\[(/[^\]]+)\]$", entry)
    if not m:
        return "stock_bench"
    name = os.path.basename(m.group(1))
    for prefix, short in (("libsqlite3", "sqlite"), ("libc.so", "libc"), ("libstdc++", "libstdc++"),
                          ("libm.so", "libm"), ("ld-linux", "ld.so"), ("libodbc", "odbc")):
        if name.startswith(prefix):
            return short
    return name


def annotated(path, inclusive):
    """(instructions, entry) of every function callgrind_annotate lists."""
    out = subprocess.run(
        ["callgrind_annotate", "--inclusive=" + ("yes" if inclusive else "no"),
         "--threshold=100", "--auto=no", path],
        check=True, capture_output=True, text=True).stdout
    entries = []
    past_totals = False
    for line in out.splitlines():
        m = ANNOTATED.match(line)
        if not m:
            if past_totals and entries and not line.strip():
                break  # the function list ends at its first blank line
            continue
        if m.group(3).startswith("PROGRAM TOTALS"):
            past_totals = True
        elif past_totals:
            entries.append((int(m.group(1).replace(",", "")), m.group(3)))
    return entries


def function_of(entry):
    """"file:function [object]" without the file and the object."""
    entry = re.sub(r"\s*\[/[^\]]+\]$", "", entry)
    for i, ch in enumerate(entry):
        if ch == ":" and entry[i + 1:i + 2] != ":" and entry[i - 1:i] != ":":
            return entry[i + 1:]
    return entry


def annotate(path, calls, top):
    """Where a dump's instructions go, per call: by shared object; the
    functions outside SQLite that cost the most themselves; and the
    library's functions that cost the most with what they call."""
    self_cost = annotated(path, inclusive=False)
    objects = {}
    own = {}
    # callgrind_annotate splits a function by the file each part came from
    # (its own source, an inlined header): self costs add up, and each part
    # carries the whole inclusive cost.
    for ir, entry in self_cost:
        obj = object_of(entry)
        objects[obj] = objects.get(obj, 0) + ir / calls
        if obj != "sqlite":
            key = (function_of(entry), obj)
            own[key] = own.get(key, 0) + ir / calls
    own_top = [{"ir": ir, "function": f, "object": o}
               for (f, o), ir in sorted(own.items(), key=lambda kv: -kv[1])[:top]]
    library = {}
    for ir, entry in annotated(path, inclusive=True):
        name = function_of(entry)
        if name.startswith("quorstock::") and not name.startswith("quorstock::bench::"):
            library[name] = max(library.get(name, 0), ir / calls)
    library_top = [{"ir": ir, "function": f}
                   for f, ir in sorted(library.items(), key=lambda kv: -kv[1])[:top]]
    return objects, own_top, library_top


# The ledger's sides: each compared with the first of its group.
LEDGER_BASES = ("plain", "floor")


def ledger_rows(dumps, top):
    sides = {}
    for name in sorted(os.listdir(dumps)):
        if not name.startswith("callgrind.out"):
            continue
        path = os.path.join(dumps, name)
        tag, total = read_dump(path)
        if not tag or total is None or tag.count("|") != 4:
            continue
        side, engine, size, operation, calls = tag.split("|")
        sides.setdefault((engine, size, operation), {})[side] = (total / int(calls), path,
                                                                int(calls))
    rows = []
    for (engine, size, operation), group in sides.items():
        base = next((b for b in LEDGER_BASES if b in group), None)
        if base is None:
            continue
        base_ir, base_path, base_calls = group[base]
        base_objects, _, _ = annotate(base_path, base_calls, top)
        for side, (ir, path, calls) in group.items():
            if side == base:
                continue
            objects, own, library = annotate(path, calls, top)
            rows.append({
                "engine": engine, "size": size, "operation": operation, "side": side,
                "base": base, "ir_per_call": ir, "base_ir_per_call": base_ir,
                "ratio": ir / base_ir if base_ir else float("inf"), "calls": calls,
                "objects": objects, "base_objects": base_objects,
                "own_top": own, "inclusive_top": library,
            })
    rows.sort(key=lambda r: (r["engine"] != "sqlite", r["engine"], size_rows(r["size"]),
                             r["operation"], r["side"]))
    return rows


def print_ledger(rows):
    print("\n%-6s %-5s %-22s %-10s %12s %12s %7s  %s" % (
        "engine", "size", "operation", "side", "Ir/call", "base Ir", "ratio",
        "added: SQLite / libc / library code"))
    print("-" * 110)
    for r in rows:
        added = {k: r["objects"].get(k, 0) - r["base_objects"].get(k, 0)
                 for k in ("sqlite", "libc", "stock_bench")}
        print("%-6s %-5s %-22s %-10s %12.0f %12.0f %7.2f  %.0f / %.0f / %.0f" % (
            r["engine"], r["size"], r["operation"], r["side"], r["ir_per_call"],
            r["base_ir_per_call"], r["ratio"], added["sqlite"], added["libc"],
            added["stock_bench"]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bench", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--dumps", help="keep the callgrind dumps here")
    parser.add_argument("--calls", type=int, default=200)
    parser.add_argument("--top", type=int, default=15)
    parser.add_argument("--ledger", action="store_true",
                        help="the movement ledger's sides (the ledger_callgrind mode)")
    parser.add_argument("rest", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    rest = [a for a in args.rest if a != "--"]

    dumps = args.dumps or tempfile.mkdtemp(prefix="quorstock-callgrind-")
    os.makedirs(dumps, exist_ok=True)
    for name in os.listdir(dumps):
        if name.startswith("callgrind.out"):
            os.remove(os.path.join(dumps, name))
    command = ["valgrind", "--tool=callgrind", "--instr-atstart=no",
               "--callgrind-out-file=" + os.path.join(dumps, "callgrind.out"),
               args.bench, "--qs_calls=%d" % args.calls]
    if args.ledger:
        command += ["--qs_mode=ledger_callgrind"] + rest
    else:
        command += ["--qs_mode=callgrind", "--qs_pg=off"] + rest
    print("+ " + " ".join(command), file=sys.stderr, flush=True)
    run = subprocess.run(command, stderr=subprocess.PIPE, text=True)
    for line in run.stderr.splitlines():
        if not line.startswith("=="):
            print(line, file=sys.stderr)
    if run.returncode != 0:
        print("callgrind run failed (%d)" % run.returncode, file=sys.stderr)
        return 1

    if args.ledger:
        rows = ledger_rows(dumps, args.top)
        with open(args.out, "w") as f:
            json.dump(rows, f, indent=1)
        print_ledger(rows)
        if not args.dumps:
            shutil.rmtree(dumps, ignore_errors=True)
        return 0

    counts = {}
    for name in sorted(os.listdir(dumps)):
        if not name.startswith("callgrind.out"):
            continue
        path = os.path.join(dumps, name)
        tag, total = read_dump(path)
        if not tag or total is None or "|" not in tag:
            continue
        side, engine, size, operation, calls = tag.split("|")
        counts[(engine, size, operation, side)] = (total / int(calls), path, int(calls))

    rows = []
    keys = sorted({k[:3] for k in counts}, key=lambda k: (k[0], size_rows(k[1]), op_rank(k[2])))
    for engine, size, operation in keys:
        lib = counts.get((engine, size, operation, "library"))
        floor = counts.get((engine, size, operation, "floor"))
        if not lib or not floor:
            continue
        objects, own, library = annotate(lib[1], lib[2], args.top)
        floor_objects, _, _ = annotate(floor[1], floor[2], args.top)
        ratio = lib[0] / floor[0] if floor[0] else float("inf")
        rows.append({
            "engine": engine, "size": size, "operation": operation,
            "library_ir_per_call": lib[0], "floor_ir_per_call": floor[0],
            "ratio": ratio, "target": time_target(operation),
            "result": "PASS" if ratio <= time_target(operation) else "MISS",
            "library_objects": objects, "floor_objects": floor_objects,
            "library_own_top": own, "library_inclusive_top": library,
        })

    with open(args.out, "w") as f:
        json.dump(rows, f, indent=1)
    print("\n%-6s %-4s %-24s %14s %14s %7s %6s  %-6s %s" % (
        "engine", "size", "operation", "library Ir", "floor Ir", "ratio", "target", "result",
        "SQLite's Ir in library/floor"))
    print("-" * 120)
    for r in rows:
        print("%-6s %-4s %-24s %14.0f %14.0f %7.2f %6.1f  %-6s %.0f/%.0f" % (
            r["engine"], r["size"], r["operation"], r["library_ir_per_call"],
            r["floor_ir_per_call"], r["ratio"], r["target"], r["result"],
            r["library_objects"].get("sqlite", 0), r["floor_objects"].get("sqlite", 0)))
    if not args.dumps:
        shutil.rmtree(dumps, ignore_errors=True)
    return 0




if __name__ == "__main__":
    sys.exit(main())
