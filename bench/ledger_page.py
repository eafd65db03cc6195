"""The movement ledger's part of docs/performance.md: postings with the ledger
against the same postings without it, the balance as of a time against a
plain indexed sum, and the history's peak memory. Read from RESULTS/ledger.json
(`stock_bench --qs_mode=ledger`, Google Benchmark), RESULTS/ledger-callgrind.json
(`bench/callgrind.py --ledger`) and RESULTS/ledger-memory.json
(`stock_bench --qs_mode=ledger_memory`): the console table, the section, and
the section spliced into an existing page.

    python3 bench/ledger_page.py --results DIR [--out SECTION.md]
writes the section alone (for a look at one run without touching docs/).
"""

import argparse
import json
import os
import sys

TARGET_POSTING = 1.3   # with the ledger over without it, at most
TARGET_ASOF = 1.5      # the balance as of a time over the plain sum, at most
# The history's peak resident memory for the largest ledger over that for the
# smallest, at most this much more: SQLite's page cache (2 MB by default)
# fills as the ledger grows, whatever the count beyond.
HISTORY_GROWTH_MB = 2

HEADING = "## Movement ledger"
POSTINGS = ["ModifyCurrentQuantity", "ModifyInVouchSumOut", "BatchModifySumOut"]
VARIANTS = ["ledger", "reference"]
VARIANT_TEXT = {"ledger": "ledger", "reference": "ledger and a reference"}
TITLES = {"sqlite": "SQLite", "pg": "PostgreSQL"}


def load(path):
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return json.load(f)


def load_ledger(results):
    """The three result files, any of them None when absent."""
    return {"bench": load(os.path.join(results, "ledger.json")),
            "callgrind": load(os.path.join(results, "ledger-callgrind.json")) or [],
            "memory": load(os.path.join(results, "ledger-memory.json"))}


def size_rows(label):
    scale = {"k": 1e3, "M": 1e6}.get(label[-1:], 1)
    return float(label.rstrip("kM") or 0) * scale


def figures(bench):
    """(engine, size, operation) -> the median counters of its benchmark, or
    {"error": ...}."""
    out = {}
    if not bench:
        return out
    repeated = any(b.get("run_type") == "aggregate" for b in bench["benchmarks"])
    for b in bench["benchmarks"]:
        if repeated and b.get("aggregate_name") != "median" and not b.get("error_occurred"):
            continue
        parts = b["run_name"].split("/")
        if len(parts) < 4:
            continue
        key = tuple(parts[:3])
        if b.get("error_occurred"):
            out[key] = {"error": b.get("error_message", "error")}
        elif key not in out:
            out[key] = b
    return out


def order(key):
    engine, size, operation = key
    return (engine != "sqlite", engine, size_rows(size),
            POSTINGS.index(operation) if operation in POSTINGS else len(POSTINGS))


def instructions(callgrind):
    """(engine, size, operation, side) -> its callgrind row."""
    return {(r["engine"], r["size"], r["operation"], r["side"]): r for r in callgrind}


def postings(ledger):
    """One row per engine, size and posting, with the wall-time figures of
    each side and, where counted, the instructions."""
    ir = instructions(ledger["callgrind"])
    rows = []
    for key, f in sorted(figures(ledger["bench"]).items(), key=lambda kv: order(kv[0])):
        engine, size, operation = key
        if operation not in POSTINGS:
            continue
        row = {"engine": engine, "size": size, "operation": operation}
        if "error" in f:
            row["error"] = f["error"]
            rows.append(row)
            continue
        row["plain_us"] = f["plain_us"]
        row["plain_stmts"] = f["plain_stmts"]
        row["plain_round_trips"] = f.get("plain_round_trips")
        for v in VARIANTS:
            row[v] = {"us": f[v + "_us"], "ratio": f[v + "_ratio"],
                      "cpu_ratio": f[v + "_cpu_ratio"], "stmts": f[v + "_stmts"],
                      "round_trips": f.get(v + "_round_trips")}
            counted = ir.get((engine, size, operation, v))
            if counted:
                row[v]["ir"] = counted["ir_per_call"]
                row[v]["ir_ratio"] = counted["ratio"]
                row["plain_ir"] = counted["base_ir_per_call"]
                row[v]["added"] = {k: counted["objects"].get(k, 0) -
                                   counted["base_objects"].get(k, 0)
                                   for k in set(counted["objects"]) | set(counted["base_objects"])}
        checks = [row[v]["ratio"] <= TARGET_POSTING for v in VARIANTS]
        checks += [row[v]["ir_ratio"] <= TARGET_POSTING for v in VARIANTS if "ir_ratio" in row[v]]
        row["result"] = "PASS" if all(checks) else "MISS"
        rows.append(row)
    return rows


def balances(ledger):
    ir = instructions(ledger["callgrind"])
    rows = []
    for key, f in sorted(figures(ledger["bench"]).items(), key=lambda kv: order(kv[0])):
        engine, movements, operation = key
        if operation != "BalanceAsOf":
            continue
        row = {"engine": engine, "movements": movements}
        if "error" in f:
            row["error"] = f["error"]
            rows.append(row)
            continue
        row.update({"floor_us": f["floor_us"], "library_us": f["library_us"],
                    "ratio": f["library_ratio"], "cpu_ratio": f["library_cpu_ratio"],
                    "stmts": f["library_stmts"]})
        counted = ir.get((engine, movements, operation, "library"))
        if counted:
            row.update({"library_ir": counted["ir_per_call"],
                        "floor_ir": counted["base_ir_per_call"], "ir_ratio": counted["ratio"]})
        row["result"] = "PASS" if row["ratio"] <= TARGET_ASOF else "MISS"
        rows.append(row)
    return rows


def history(ledger):
    """The memory runs, smallest ledger first, with the verdict; None
    without results."""
    memory = ledger["memory"]
    if not memory or not memory.get("runs"):
        return None
    runs = sorted(memory["runs"], key=lambda r: r["movements"])
    growth_kb = runs[-1]["peak_kb"] - runs[0]["peak_kb"]
    return {"runs": runs, "growth_kb": growth_kb, "account_rows": memory.get("account_rows"),
            "result": "PASS" if growth_kb < HISTORY_GROWTH_MB * 1024 else "MISS"}


def ratio_text(value, target):
    """Two decimals, or three where two would round it onto the target."""
    return ("%.3f" if abs(value - target) < 0.005 else "%.2f") % value


def fmt(value, pattern="%.2f"):
    return "-" if value is None else pattern % value


def md_table(header, lines):
    out = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    out += ["| " + " | ".join(str(c) for c in line) + " |" for line in lines]
    return "\n".join(out)


def count_text(n):
    return "{:,}".format(n)


def target_lines(ledger):
    lines = []
    rows = [r for r in postings(ledger) if "error" not in r]
    for engine in dict.fromkeys(r["engine"] for r in rows):
        mine = [r for r in rows if r["engine"] == engine]
        title = TITLES.get(engine, engine)
        wall = [(r[v]["ratio"], r["operation"], VARIANT_TEXT[v], r["size"])
                for r in mine for v in VARIANTS]
        worst = max(wall)
        lines.append(("%s: a posting with the ledger within %.1fx of the same posting without "
                      "it, in wall time (each posting, without and with a reference)"
                      % (title, TARGET_POSTING),
                      "worst %s (%s with the %s, %s)" % ((ratio_text(worst[0], TARGET_POSTING),)
                                                         + worst[1:]),
                      "PASS" if worst[0] <= TARGET_POSTING else "MISS"))
        counted = [(r[v]["ir_ratio"], r["operation"], VARIANT_TEXT[v], r["size"])
                   for r in mine for v in VARIANTS if "ir_ratio" in r[v]]
        if counted:
            worst = max(counted)
            what = "in instructions" if engine == "sqlite" else \
                "in instructions of this process (the library and the driver; not the server's)"
            lines.append(("... " + what,
                          "worst %s (%s with the %s, %s)" % ((ratio_text(worst[0], TARGET_POSTING),)
                                                             + worst[1:]),
                          "PASS" if worst[0] <= TARGET_POSTING else "MISS"))
    for r in balances(ledger):
        if "error" in r:
            continue
        lines.append(("%s: balance as of a time over %s movements of one row within %.1fx of "
                      "the plain indexed sum" % (TITLES.get(r["engine"], r["engine"]),
                                                 r["movements"], TARGET_ASOF),
                      "%s (%.1f ms against %.1f ms)" % (ratio_text(r["ratio"], TARGET_ASOF),
                                                        r["library_us"] / 1000,
                                                        r["floor_us"] / 1000), r["result"]))
    h = history(ledger)
    if h:
        first, last = h["runs"][0], h["runs"][-1]
        lines.append(("history of %s movements: peak resident memory at most %d MB above that "
                      "of %s" % (count_text(last["movements"]), HISTORY_GROWTH_MB,
                                 count_text(first["movements"])),
                      "%.1f MB against %.1f MB" % (last["peak_kb"] / 1024, first["peak_kb"] / 1024),
                      h["result"]))
    errors = [r for r in postings(ledger) + balances(ledger) if "error" in r]
    if errors:
        lines.append(("every ledger benchmark ran", "%d failed: %s" % (
            len(errors), errors[0]["error"]), "MISS"))
    return lines


def run_line(bench):
    if not bench:
        return "From a run whose date was not kept."
    ctx = bench.get("context", {})
    text = "From the run of %s" % ((ctx.get("date") or "an unknown date").replace("T", " ")[:16])
    if ctx.get("revision"):
        text += " (library at commit %s)" % ctx["revision"]
    if ctx.get("load_avg"):
        text += ", load average %s at its start" % ", ".join("%.2f" % x for x in ctx["load_avg"])
    return text + "."


def side_cell(side):
    return "%.1f" % side["us"]


def ir_cell(side):
    if "ir" not in side:
        return "-"
    return "%.0f (%.2f)" % (side["ir"], side["ir_ratio"])


def section(ledger):
    """The section's parts, the first starting with its "## " heading; empty
    without results."""
    rows = postings(ledger)
    sums = balances(ledger)
    h = history(ledger)
    if not rows and not sums and not h:
        return []
    out = [HEADING + "\n"]
    out.append(run_line(ledger["bench"]) + " An account may keep a movement ledger (table "
               "StockMovement): every posting then writes a movement in its own step, and a "
               "posting with a reference is applied at most once. Each posting is measured on "
               "three copies of the same account, all made by the benchmark's account builder: "
               "one without the ledger (the floor), one with it (`EnableLedger` on the copy) "
               "posting without a reference, and one with it posting with a fresh reference "
               "each time (the applied-once path). The three sides run the same call list "
               "(postings and their take-backs) in blocks, the side that goes first rotating; "
               "a ratio is the median over the blocks of a side's block over the floor's block "
               "of the same round, and the figures are medians over interleaved repetitions. "
               "Instructions come from callgrind (200 calls per side, on the small account); on "
               "PostgreSQL they are this process's alone, the library and the driver. "
               "`bash scripts/bench.sh --ledger-only` runs this part alone (a few minutes) "
               "and rewrites this section only.\n")
    out.append(md_table(["target", "measured", "result"], target_lines(ledger)) + "\n")

    if rows:
        out.append("### Postings with the ledger against the same postings without it\n")
        out.append("Microseconds per posting (each commits on its own); the ratios to the "
                   "posting without the ledger; instructions per posting with their ratio; "
                   "statements per posting without / with the ledger / with a reference (and "
                   "round trips on PostgreSQL).\n")
        header = ["engine", "size", "posting", "without us", "ledger us", "ratio", "cpu ratio",
                  "reference us", "ratio", "cpu ratio", "Ir without", "Ir ledger",
                  "Ir reference", "statements", "round trips", "result"]
        lines = []
        for r in rows:
            if "error" in r:
                lines.append([TITLES.get(r["engine"], r["engine"]), r["size"], r["operation"],
                              "error: " + r["error"]] + [""] * (len(header) - 4))
                continue
            led, ref = r["ledger"], r["reference"]
            trips = "-"
            if r.get("plain_round_trips") is not None:
                trips = "%.1f / %.1f / %.1f" % (r["plain_round_trips"], led["round_trips"],
                                                 ref["round_trips"])
            lines.append([TITLES.get(r["engine"], r["engine"]), r["size"], r["operation"],
                          "%.1f" % r["plain_us"], side_cell(led), "%.2f" % led["ratio"],
                          "%.2f" % led["cpu_ratio"], side_cell(ref), "%.2f" % ref["ratio"],
                          "%.2f" % ref["cpu_ratio"], fmt(r.get("plain_ir"), "%.0f"),
                          ir_cell(led), ir_cell(ref),
                          "%.1f / %.1f / %.1f" % (r["plain_stmts"], led["stmts"], ref["stmts"]),
                          trips, r["result"]])
        out.append(md_table(header, lines) + "\n")
        added = [r for r in rows if "error" not in r and r["engine"] == "sqlite"
                 and "added" in r["ledger"]]
        if added:
            out.append("Where the instructions a ledger adds to a posting go on SQLite (per "
                       "posting, the ledger side less the side without it): SQLite's own work "
                       "on the movement (its row in the table and an entry in each of its four "
                       "indexes, and the pages the commit then writes to the log), the C "
                       "library under it (allocation, locks, copies), and the library's own "
                       "code.\n")
            out.append(md_table(
                ["posting", "added", "SQLite", "C library", "library code"],
                [[r["operation"], "%.0f" % (r["ledger"]["ir"] - r["plain_ir"]),
                  "%.0f" % r["ledger"]["added"].get("sqlite", 0),
                  "%.0f" % r["ledger"]["added"].get("libc", 0),
                  "%.0f" % r["ledger"]["added"].get("stock_bench", 0)] for r in added]) + "\n")

    if sums:
        out.append("### The balance as of a time against a plain indexed sum\n")
        out.append("`BalanceAsOf` for one stock row whose ledger holds that many movements, "
                   "spread over time and interleaved with as many movements of other rows, as "
                   "of a time after all of them; the floor is the raw client (SQLite's C API, "
                   "ODBC) running `SELECT SUM(iQuantity), ... SUM(fInNum) FROM StockMovement "
                   "WHERE cInvCode=? AND cWhCode=? AND dMoveTime<=?`, prepared once, on the "
                   "same account. Both must give the same sums. The library sums decimal-exact "
                   "where the engine can (PostgreSQL: `numeric`), the floor sums the doubles.\n")
        lines = []
        for r in sums:
            if "error" in r:
                lines.append([TITLES.get(r["engine"], r["engine"]), r["movements"],
                              "error: " + r["error"], "", "", "", "", "", ""])
                continue
            lines.append([TITLES.get(r["engine"], r["engine"]), r["movements"],
                          "%.1f" % (r["floor_us"] / 1000), "%.1f" % (r["library_us"] / 1000),
                          "%.2f" % r["ratio"], "%.2f" % r["cpu_ratio"],
                          "%s / %s (%s)" % (fmt(r.get("floor_ir"), "%.0f"),
                                            fmt(r.get("library_ir"), "%.0f"),
                                            fmt(r.get("ir_ratio"))),
                          "%.0f" % r["stmts"], r["result"]])
        out.append(md_table(["engine", "movements of the row", "floor ms", "library ms", "ratio",
                             "cpu ratio", "Ir floor / library (ratio)", "library statements",
                             "result"], lines) + "\n")

    if h:
        out.append("### History: memory however many movements\n")
        out.append(("`LedgerHistory` over the whole ledger, oldest first, each in a process of "
                    "its own (`stock_bench --qs_mode=ledger_history`), on a copy of the "
                    "%s-row account with the ledger enabled and that many movements more, "
                    "spread over its stock rows, each with a reference. Peak resident memory "
                    "(VmHWM) at the end, and before the first movement with the account "
                    "open.\n") % count_text(h["account_rows"] or 0))
        out.append(md_table(
            ["movements streamed", "ledger file MB", "peak resident MB",
             "before the first movement MB", "seconds"],
            [[count_text(r["movements"]), "%.0f" % (r["file_bytes"] / 1048576),
              "%.1f" % (r["peak_kb"] / 1024), "%.1f" % (r["opened_kb"] / 1024),
              "%.2f" % r["seconds"]] for r in h["runs"]]) + "\n")
    return out


def print_tables(ledger):
    for r in postings(ledger):
        if "error" in r:
            print("ledger %-6s %-4s %-22s ERROR %s" % (r["engine"], r["size"], r["operation"],
                                                      r["error"]))
            continue
        print("ledger %-6s %-4s %-22s without %8.1f us  ledger %8.1f us %5.2f (Ir %s)  "
              "reference %8.1f us %5.2f (Ir %s)  %s" % (
                  r["engine"], r["size"], r["operation"], r["plain_us"], r["ledger"]["us"],
                  r["ledger"]["ratio"], fmt(r["ledger"].get("ir_ratio")), r["reference"]["us"],
                  r["reference"]["ratio"], fmt(r["reference"].get("ir_ratio")), r["result"]))
    for r in balances(ledger):
        if "error" in r:
            print("as of  %-6s %s ERROR %s" % (r["engine"], r["movements"], r["error"]))
            continue
        print("as of  %-6s %-4s movements: library %.1f ms, floor %.1f ms, ratio %.2f, target "
              "%.1f: %s" % (r["engine"], r["movements"], r["library_us"] / 1000,
                            r["floor_us"] / 1000, r["ratio"], TARGET_ASOF, r["result"]))
    h = history(ledger)
    if h:
        for r in h["runs"]:
            print("history %s movements: peak resident %.1f MB" % (count_text(r["movements"]),
                                                                 r["peak_kb"] / 1024))
        print("history: growth %.1f MB (target < %d MB): %s" % (h["growth_kb"] / 1024,
                                                              HISTORY_GROWTH_MB, h["result"]))


def splice(text, parts):
    """`text` (the page) with its movement ledger section (the "## " heading
    to the next) replaced by `parts`, or `parts` inserted before the growth
    section (or the first of those that follow it) when there is none."""
    lines = text.split("\n")
    starts = [i for i, l in enumerate(lines) if l.startswith("## ")]
    head = lines[:starts[0]] if starts else lines
    sections = [lines[a:b] for a, b in zip(starts, starts[1:] + [len(lines)])]
    at = None
    for k, sec in enumerate(sections):
        if sec[0].startswith(HEADING):
            at = k
    sections = [s for s in sections if not s[0].startswith(HEADING)]
    if at is None:
        at = len(sections)
        for k, sec in enumerate(sections):
            if sec[0].startswith(("## Growth", "## Memory", "## The command", "## Where",
                                  "## Charts", "## How it is measured", "## Machine")):
                at = k
                break
    if parts:
        sections[at:at] = [("\n".join(parts) + "\n").split("\n")[:-1]]
    return "\n".join(head + [l for sec in sections for l in sec])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--results", required=True)
    parser.add_argument("--out", help="write the section here")
    args = parser.parse_args()
    ledger = load_ledger(args.results)
    print_tables(ledger)
    if args.out:
        with open(args.out, "w") as f:
            f.write("\n".join(section(ledger)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
