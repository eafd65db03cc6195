#!/usr/bin/env python3
"""One table of every target, from the JSON the benchmark steps wrote.

Reads RESULTS/bench.json (Google Benchmark: the paired library and floor
blocks per engine, size and operation), RESULTS/bench-mariadb.json (the
same on MariaDB, run on its own), RESULTS/callgrind.json,
RESULTS/bench-pg.json (PostgreSQL over ODBC and through the native engine, also
run on its own), RESULTS/memory.json, RESULTS/process.json and RESULTS/galera.json where
present, and the movement ledger's RESULTS/ledger*.json (bench/ledger_page.py);
prints the table; writes the chart data and, with --docs, the
charts and docs/performance.md. With --mariadb-only it reads the MariaDB
results alone and rewrites only the MariaDB parts of an existing page (its
sections, its rows of the targets and machine tables) and of
RESULTS/summary.json; everything else keeps the figures of its own run.
--ledger-only does the same for the movement ledger's section, --pg-only
for the PostgreSQL operation tables (ODBC and native) and their targets,
and --patroni-only for the section of RESULTS/patroni.json (PostgreSQL
under Patroni) and its rows of the targets table.

    bench/summarize.py --results bench/results [--docs docs]
        [--mariadb-only | --ledger-only | --pg-only | --patroni-only]
"""

import argparse
import json
import os
import subprocess
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import conc_page
import ledger_page
from performance_page import (ROUND_TRIP_DELAY_MS, TARGET_GROWTH, delayed_cell, round_trip_cell,
                              round_trips_ok, TARGET_MEMORY_MB, engine_rank, fmt, galera_summary,
                              machine, op_rank, render_docs, run_of, size_rows, splice_mariadb,
                              pg_native_time_target, splice_pg, patroni_target_lines,
                              splice_patroni)

def time_target(operation, engine=None):
    if engine == "pgnative":
        return pg_native_time_target(operation)
    return 1.5 if operation.startswith("Voucher") and operation.endswith("Txn") else 1.3




def load(path):
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return json.load(f)


# The engines of RESULTS/bench-pg.json (the PostgreSQL operation tables,
# run on their own).
PG_ENGINES = ("pg", "pgnative")


def bench_figures(bench):
    """(engine, size, operation) -> the counters of its paired benchmark:
    the medians over the repetitions (or the one run when there were none)."""
    figures = {}
    repeated = any(b.get("run_type") == "aggregate" for b in bench["benchmarks"])
    for b in bench["benchmarks"]:
        if repeated and b.get("aggregate_name") != "median":
            continue
        parts = b["run_name"].split("/")
        if len(parts) < 4 or parts[3] != "library-floor":
            continue
        if b.get("error_occurred"):
            figures[tuple(parts[:3])] = {"error": b.get("error_message", "error")}
        else:
            figures[tuple(parts[:3])] = b
    return figures


def rows_of(figures, instructions):
    rows = []
    keys = sorted(figures, key=lambda k: (engine_rank(k[0]), size_rows(k[1]), op_rank(k[2])))
    for engine, size, op in keys:
        f = figures[(engine, size, op)]
        row = {"engine": engine, "size": size, "operation": op,
               "target": time_target(op, engine)}
        if "error" in f:
            row["error"] = f["error"]
            rows.append(row)
            continue
        row.update({
            "library_us": f["library_us"], "floor_us": f["floor_us"], "ratio": f["ratio"],
            "cpu_ratio": f["cpu_ratio"], "stmts": f["stmts"], "allocs": f["allocs"],
            "floor_allocs": f["floor_allocs"], "block": f["block"],
            "library_round_trips": f.get("round_trips"),
            "floor_round_trips": f.get("floor_round_trips"),
            "delayed_us": f.get("delayed_us"), "floor_delayed_us": f.get("floor_delayed_us"),
        })
        ir = instructions.get((engine, size, op))
        if ir:
            row.update({"library_ir": ir["library_ir_per_call"], "floor_ir": ir["floor_ir_per_call"],
                        "ir_ratio": ir["ratio"]})
        checks = [row["ratio"] <= row["target"]]
        if "ir_ratio" in row:
            checks.append(row["ir_ratio"] <= row["target"])
        if row["library_round_trips"] is not None:
            checks.append(round_trips_ok(row))
        row["result"] = "PASS" if all(checks) else "MISS"
        rows.append(row)
    return rows


def growth_of(rows):
    by = {}
    for r in rows:
        if "error" not in r:
            by.setdefault((r["engine"], r["operation"]), []).append(r)
    growth = []
    for (engine, op), list_ in by.items():
        if len(list_) < 2:
            continue
        list_.sort(key=lambda r: size_rows(r["size"]))
        a, b = list_[0], list_[-1]
        g = {"engine": engine, "operation": op, "sizes": a["size"] + ">" + b["size"],
             "library": b["library_us"] / a["library_us"], "floor": b["floor_us"] / a["floor_us"]}
        if "library_ir" in a and "library_ir" in b:
            g["library_ir"] = b["library_ir"] / a["library_ir"]
            g["floor_ir"] = b["floor_ir"] / a["floor_ir"]
        # Judged on instructions, which repeat exactly: wall time on the
        # large account is mostly the database's own page-cache misses,
        # which the floor suffers alike (its growth stands beside).
        judged = g.get("library_ir", g["library"])
        g["result"] = "PASS" if judged <= TARGET_GROWTH else "MISS"
        growth.append(g)
    return growth


def print_tables(rows, growth, memory, process, galera=None):
    print("\n%-7s %-4s %-22s %10s %10s %6s %6s %12s %12s %6s %6s %7s %7s %s" % (
        "engine", "size", "operation", "lib us", "floor us", "ratio", "cpu", "lib Ir",
        "floor Ir", "Ir", "target", "stmts", "allocs", "result"))
    print("-" * 132)
    for r in rows:
        if "error" in r:
            print("%-7s %-4s %-22s ERROR %s" % (r["engine"], r["size"], r["operation"], r["error"]))
            continue
        extra = ""
        if r["library_round_trips"] is not None:
            extra = "  round trips %s, ms/call at %.1f ms per round trip %s" % (
                round_trip_cell(r), ROUND_TRIP_DELAY_MS, delayed_cell(r))
        print("%-7s %-4s %-22s %10.2f %10.2f %6.2f %6s %12s %12s %6s %6.1f %7.1f %7.0f %s%s" % (
            r["engine"], r["size"], r["operation"], r["library_us"], r["floor_us"], r["ratio"],
            fmt(r["cpu_ratio"]), fmt(r.get("library_ir"), "%.0f"), fmt(r.get("floor_ir"), "%.0f"),
            fmt(r.get("ir_ratio")), r["target"], r["stmts"], r["allocs"], r["result"], extra))
    if growth:
        print("\n%-6s %-22s %-6s %9s %9s %9s %9s %9s %6s %s" % (
            "engine", "operation", "sizes", "lib time", "floor", "lib/floor", "lib Ir",
            "floor Ir", "target", "result"))
        print("-" * 100)
        for g in growth:
            print("%-6s %-22s %-6s %9.2f %9.2f %9.2f %9s %9s %6.1f %s" % (
                g["engine"], g["operation"], g["sizes"], g["library"], g["floor"],
                g["library"] / g["floor"], fmt(g.get("library_ir")), fmt(g.get("floor_ir")),
                TARGET_GROWTH, g["result"]))
    if memory:
        print("\nmemory: %d calls with distinct ids and amounts on the %s-row account: resident "
              "memory grew %.1f MB (target < %d MB: %s)" % (
                  memory["calls"], memory["rows"], memory["growth_kb"] / 1024, TARGET_MEMORY_MB,
                  "PASS" if memory["growth_kb"] < TARGET_MEMORY_MB * 1024 else "MISS"))
    if process:
        print("process: quorstock call GetQuantity %.2f ms against the sqlite3 shell %.2f ms "
              "(medians): ratio %.2f, target %.1f: %s" % (
                  process["library_median_s"] * 1e3, process["floor_median_s"] * 1e3,
                  process["ratio"], process["target"], process["result"]))
    if galera:
        g = galera_summary(galera)
        for c in g["configs"]:
            print("galera: %d processes through %s: %.1f postings/s (median of %d rounds), %.2f "
                  "conflicts retried per 100 postings, %d true, %d false, %d figures lost" % (
                      galera["processes"], c["config"], c["per_second"], c["rounds"],
                      c["retries_per_100"], c["accepted"], c["refused"], c["lost"]))
        if g.get("ratio") is not None:
            print("galera: %s over 1 node, paired by round: %.2f" % (g["configs"][-1]["config"],
                                                                   g["ratio"]))


def write_chart_data(rows, results):
    """One data file per engine and size; returns the panels and those of
    them with instruction counts."""
    panels, counted = [], []
    for r in rows:
        if "error" in r:
            continue
        panel = "%s-%s" % (r["engine"], r["size"])
        if panel not in panels:
            panels.append(panel)
            open(os.path.join(results, "chart-%s.dat" % panel), "w").close()
        with open(os.path.join(results, "chart-%s.dat" % panel), "a") as f:
            f.write("%s\t%.3f\t%.3f\t%.3f\t%.3f\n" % (
                r["operation"], r["library_us"], r["floor_us"], r["ratio"],
                r.get("ir_ratio", 0)))
        if "ir_ratio" in r and panel not in counted:
            counted.append(panel)
    return panels, counted


def draw(results, panels, counted, times_png, ratios_png):
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "chart.gp")
    subprocess.run(["gnuplot", "-e", "dir='%s'; panels='%s'; counted='%s'; times='%s'; ratios='%s'" % (
        results, " ".join(panels), " ".join(counted), times_png, ratios_png), script], check=True)


def save_in_part(results, summary, docs, part, splice):
    """Writes summary.json and, with `docs`, rewrites `part` of an existing
    performance.md through `splice` (the page's text in, the new text out)."""
    with open(os.path.join(results, "summary.json"), "w") as f:
        json.dump(summary, f, indent=1)
    if docs:
        page = os.path.join(docs, "performance.md")
        if not os.path.exists(page):
            print("no page to rewrite in part: " + page, file=sys.stderr)
            return 1
        with open(page) as f:
            text = f.read()
        with open(page, "w") as f:
            f.write(splice(text))
        print("\nrewrote " + part + " of " + page)
    return 0


def mariadb_only(results, docs):
    """Rewrites the MariaDB parts of summary.json and, with `docs`, of an
    existing performance.md; nothing else."""
    bench = load(os.path.join(results, "bench-mariadb.json"))
    galera = load(os.path.join(results, "galera.json"))
    if not bench and not galera:
        print("no MariaDB results in " + results, file=sys.stderr)
        return 1
    rows = rows_of(bench_figures(bench), {}) if bench else []
    rows = [r for r in rows if r["engine"] == "mariadb"]
    print_tables(rows, [], None, None, galera)
    summary = load(os.path.join(results, "summary.json")) or {"rows": [], "growth": []}
    summary["rows"] = [r for r in summary["rows"] if r["engine"] != "mariadb"] + rows
    summary["galera"] = galera
    return save_in_part(results, summary, docs, "the MariaDB parts",
                        lambda text: splice_mariadb(text, rows, galera, run_of(bench),
                                                    machine(None)))


def pg_only(results, docs):
    """Rewrites the PostgreSQL operation tables (over ODBC and through the
    native engine) in summary.json and, with `docs`, their sections and
    targets rows of an existing performance.md; nothing else."""
    bench = load(os.path.join(results, "bench-pg.json"))
    if not bench:
        print("no PostgreSQL results in " + results, file=sys.stderr)
        return 1
    rows = [r for r in rows_of(bench_figures(bench), {}) if r["engine"] in PG_ENGINES]
    print_tables(rows, [], None, None)
    summary = load(os.path.join(results, "summary.json")) or {"rows": [], "growth": []}
    summary["rows"] = [r for r in summary["rows"] if r["engine"] not in PG_ENGINES] + rows
    return save_in_part(results, summary, docs, "the PostgreSQL operation tables",
                        lambda text: splice_pg(text, rows, run_of(bench)))


def ledger_only(results, docs):
    """Rewrites the movement ledger's part of summary.json and, with `docs`,
    its section of an existing performance.md; nothing else."""
    ledger = ledger_page.load_ledger(results)
    if not ledger["bench"] and not ledger["memory"]:
        print("no movement ledger results in " + results, file=sys.stderr)
        return 1
    ledger_page.print_tables(ledger)
    summary = load(os.path.join(results, "summary.json")) or {"rows": [], "growth": []}
    summary["ledger"] = ledger_page.target_lines(ledger)
    return save_in_part(results, summary, docs, "the movement ledger's section",
                        lambda text: ledger_page.splice(text, ledger_page.section(ledger)))


def print_patroni(patroni):
    if not patroni:
        return
    print()
    for target, measured, result in patroni_target_lines(patroni):
        print("%s: %s %s" % (target, measured, result))


def patroni_only(results, docs):
    """Rewrites the Patroni part of summary.json and, with `docs`, its
    section and target rows of an existing performance.md; nothing else."""
    patroni = load(os.path.join(results, "patroni.json"))
    if not patroni:
        print("no Patroni results in " + results, file=sys.stderr)
        return 1
    print_patroni(patroni)
    summary = load(os.path.join(results, "summary.json")) or {"rows": [], "growth": []}
    summary["patroni"] = patroni_target_lines(patroni)
    return save_in_part(results, summary, docs, "the Patroni section",
                        lambda text: splice_patroni(text, patroni))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--results", required=True)
    parser.add_argument("--docs", help="write the charts and performance.md here")
    parser.add_argument("--mariadb-only", action="store_true",
                        help="rewrite the MariaDB parts only")
    parser.add_argument("--pg-only", action="store_true",
                        help="rewrite the PostgreSQL operation tables only")
    parser.add_argument("--ledger-only", action="store_true",
                        help="rewrite the movement ledger's section only")
    parser.add_argument("--patroni-only", action="store_true",
                        help="rewrite the Patroni section only")
    args = parser.parse_args()
    results = os.path.abspath(args.results)
    if args.mariadb_only:
        return mariadb_only(results, args.docs)
    if args.ledger_only:
        return ledger_only(results, args.docs)
    if args.patroni_only:
        return patroni_only(results, args.docs)
    if args.pg_only:
        return pg_only(results, args.docs)

    bench = load(os.path.join(results, "bench.json"))
    mariadb = load(os.path.join(results, "bench-mariadb.json"))
    pg = load(os.path.join(results, "bench-pg.json"))
    callgrind = load(os.path.join(results, "callgrind.json")) or []
    memory = load(os.path.join(results, "memory.json"))
    process = load(os.path.join(results, "process.json"))
    galera = load(os.path.join(results, "galera.json"))
    patroni = load(os.path.join(results, "patroni.json"))
    if not bench:
        print("no benchmark results in " + results, file=sys.stderr)
        return 1
    instructions = {(r["engine"], r["size"], r["operation"]): r for r in callgrind}
    figures = bench_figures(bench)
    # The MariaDB run comes from its own file (a run of the MariaDB part
    # alone replaces it); stray MariaDB figures in the main one give way.
    figures = {k: v for k, v in figures.items() if not (mariadb and k[0] == "mariadb")}
    if mariadb:
        figures.update(bench_figures(mariadb))
    # The PostgreSQL tables likewise.
    if pg:
        figures = {k: v for k, v in figures.items() if k[0] not in PG_ENGINES}
        figures.update({k: v for k, v in bench_figures(pg).items() if k[0] in PG_ENGINES})
    rows = rows_of(figures, instructions)
    growth = growth_of(rows)
    print_tables(rows, growth, memory, process, galera)
    conc = conc_page.load_conc(results)
    conc_page.print_tables(conc)
    ledger = ledger_page.load_ledger(results)
    ledger_page.print_tables(ledger)
    print_patroni(patroni)
    with open(os.path.join(results, "summary.json"), "w") as f:
        json.dump({"rows": rows, "growth": growth, "memory": memory, "process": process,
                   "galera": galera, "ledger": ledger_page.target_lines(ledger),
                   "patroni": patroni_target_lines(patroni)}, f, indent=1)
    panels, counted = write_chart_data(rows, results)
    if args.docs and panels:
        os.makedirs(args.docs, exist_ok=True)
        times_png = os.path.join(os.path.abspath(args.docs), "performance-time.png")
        ratios_png = os.path.join(os.path.abspath(args.docs), "performance-ratio.png")
        draw(results, panels, counted, times_png, ratios_png)
        conc_png = os.path.join(os.path.abspath(args.docs), "performance-concurrency.png")
        if conc:
            conc_page.draw(conc, results, conc_png)
        with open(os.path.join(args.docs, "performance.md"), "w") as f:
            f.write(render_docs(rows, growth, memory, process, callgrind, machine(bench),
                                times_png, ratios_png, galera, run_of(mariadb), conc,
                                conc_png if conc else None, ledger, patroni,
                                pg_run=run_of(pg)))
        print("\nwrote %s and its charts" % os.path.join(args.docs, "performance.md"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
