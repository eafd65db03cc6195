"""docs/performance.md from the summarized results: the targets, a table
per engine and account size, growth, memory, the whole-process figure,
where the instructions go, the charts, the method and the machine.
Used by bench/summarize.py."""

import os
import platform
import subprocess

TARGET_GROWTH = 1.3

# The operations in the order the tables list them.
OPERATIONS = ["GetQuantity", "GetSumQuantity", "StockNotZero", "CheckSafeLowTopStock",
              "ModifyCurrentQuantity", "GetAllowOutQuantity", "BatchAllowOut",
              "ModifyInVouchSumOut"]


def op_rank(operation):
    """The vouchers (named by their rows) come last."""
    if operation in OPERATIONS:
        return OPERATIONS.index(operation)
    return len(OPERATIONS) + (1 if operation.endswith("Txn") else 0)


def size_rows(label):
    scale = {"k": 1e3, "M": 1e6}.get(label[-1:], 1)
    return float(label.rstrip("kM") or 0) * scale

TARGET_MEMORY_MB = 10


def fmt(value, pattern="%.2f"):
    return "-" if value is None else pattern % value


def command_output(command):
    try:
        return subprocess.run(command, capture_output=True, text=True).stdout.strip()
    except OSError:
        return ""


def machine(bench):
    info = {}
    try:
        with open("/proc/cpuinfo") as f:
            models = [l.split(":", 1)[1].strip() for l in f if l.startswith("model name")]
        info["cpu"] = models[0] if models else platform.processor()
    except OSError:
        info["cpu"] = platform.processor()
    info["cpus"] = os.cpu_count()
    try:
        with open("/proc/meminfo") as f:
            kb = int(next(l for l in f if l.startswith("MemTotal")).split()[1])
        info["memory"] = "%.1f GiB" % (kb / 1048576)
    except (OSError, StopIteration):
        info["memory"] = "?"
    info["kernel"] = platform.release()
    try:
        with open("/etc/debian_version") as f:
            info["debian"] = f.read().strip()
    except OSError:
        info["debian"] = "?"
    info["compiler"] = command_output(["c++", "--version"]).splitlines()[0:1]
    info["compiler"] = info["compiler"][0] if info["compiler"] else "?"
    info["sqlite"] = command_output(["sqlite3", "--version"]).split(" ")[0]
    pg = command_output(["dpkg-query", "-W", "-f=${Version}", "postgresql"])
    odbc = command_output(["dpkg-query", "-W", "-f=${Version}", "odbc-postgresql"])
    # Read-only, and without the index refresh git would otherwise write.
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    git = ["git", "--no-optional-locks", "-C", root]
    revision = command_output(git + ["rev-parse", "--short", "HEAD"])
    changed = command_output(git + ["diff", "--stat", "HEAD", "--", "dataaccess", "stock",
                                    "platform", "host", "errors", "schema", "include", "cli"])
    info["revision"] = ("commit " + revision + (" with local changes" if changed else "")
                        if revision else "an unknown revision")
    info["postgresql"] = pg or "-"
    info["psqlodbc"] = odbc or "-"
    if bench:
        ctx = bench.get("context", {})
        info["date"] = ctx.get("date", "")
        info["mhz"] = ctx.get("mhz_per_cpu")
        info["load_avg"] = ctx.get("load_avg")
    return info


# ---- docs/performance.md ----

def short(function):
    """A function's name without its parameter list."""
    name = function.replace("(anonymous namespace)", "{anonymous}")
    depth = 0
    for k, ch in enumerate(name):
        if ch == "<":
            depth += 1
        elif ch == ">":
            depth -= 1
        elif ch == "(" and depth == 0:
            name = name[:k]
            break
    return name.replace("{anonymous}", "(anonymous namespace)")


def md_table(header, lines):
    out = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    out += ["| " + " | ".join(str(c) for c in line) + " |" for line in lines]
    return "\n".join(out)


def render_docs(rows, growth, memory, process, callgrind, info, times_png, ratios_png):
    by_panel = {}
    for r in rows:
        by_panel.setdefault((r["engine"], r["size"]), []).append(r)
    out = []
    out.append("""# Performance

How fast QuorStock's operations are, measured against the least any
client of the same database could do: for each operation its **floor**,
the very statements the library ran for each call, in the same
transactions, replayed through the engine's raw C API (SQLite's, or ODBC
with the same driver) with every statement prepared once, every value
bound and every row and column read. The ratio library/floor is what the
library adds; the floor is what the database costs.

Run everything with one command (it installs what it needs, builds in
`build-bench/`, and rewrites this page and its charts):

    bash scripts/bench.sh          # 3-4 minutes here; --quick for a smoke run

The figures below are from the run of %s (library at %s) on the machine
described at the end. Times are medians over interleaved repetitions
(never single runs); instruction counts come from callgrind and repeat
exactly.
""" % ((info.get("date") or "the last full run").replace("T", " ")[:16], info["revision"]))

    out.append("## Targets\n")
    misses = [r for r in rows if r.get("result") == "MISS"]
    lines = []
    sqlite_rows = [r for r in rows if r["engine"] == "sqlite" and "error" not in r]
    if sqlite_rows:
        plain = [r for r in sqlite_rows if not r["operation"].endswith("Txn")]
        txn = [r for r in sqlite_rows if r["operation"].endswith("Txn")]
        def verdict(ok):
            return "PASS" if ok else "MISS"
        lines.append(("every operation within 1.3x of its floor in wall time (SQLite, both sizes)",
                      "worst %.2f (%s %s)" % max((r["ratio"], r["operation"], r["size"]) for r in plain),
                      verdict(all(r["ratio"] <= 1.3 for r in plain))))
        with_ir = [r for r in plain if "ir_ratio" in r]
        if with_ir:
            lines.append(("... and in instructions",
                          "worst %.2f (%s %s)" % max((r["ir_ratio"], r["operation"], r["size"]) for r in with_ir),
                          verdict(all(r["ir_ratio"] <= 1.3 for r in with_ir))))
        if txn:
            lines.append(("200-row voucher in a host transaction within 1.5x",
                          ", ".join("%.2f (%s)" % (r["ratio"], r["size"]) for r in txn),
                          verdict(all(r["ratio"] <= 1.5 for r in txn))))
            txn_ir = [r for r in txn if "ir_ratio" in r]
            if txn_ir:
                lines.append(("... and in instructions",
                              ", ".join("%.2f (%s)" % (r["ir_ratio"], r["size"]) for r in txn_ir),
                              verdict(all(r["ir_ratio"] <= 1.5 for r in txn_ir))))
    sqlite_growth = [g for g in growth if g["engine"] == "sqlite"]
    if sqlite_growth:
        judged = [(g.get("library_ir", g["library"]), g["operation"]) for g in sqlite_growth]
        lines.append(("growth from the 1k to the 1M account at most 1.3x per operation, "
                      "in instructions per call",
                      "worst %.2f (%s)" % max(judged),
                      "PASS" if all(v <= TARGET_GROWTH for v, _ in judged) else "MISS"))
        lines.append(("... in wall time (the database's page cache; see the floor's growth)",
                      "worst %.2f (%s)" % max((g["library"], g["operation"]) for g in sqlite_growth),
                      "-"))
        lines.append(("... (for comparison: the library's growth over its floor's)",
                      "worst %.2f (%s)" % max((g["library"] / g["floor"], g["operation"])
                                              for g in sqlite_growth), "-"))
    if memory:
        lines.append(("{:,} calls with distinct ids and amounts: resident memory grows < 10 MB".format(memory["calls"]),
                      "%.1f MB over {:,} calls".format(memory["calls"]) % (memory["growth_kb"] / 1024),
                      "PASS" if memory["growth_kb"] < TARGET_MEMORY_MB * 1024 else "MISS"))
    pg_rows = [r for r in rows if r["engine"] == "pg" and "error" not in r]
    if pg_rows:
        lines.append(("PostgreSQL: round trips per operation equal to the floor's",
                      "%d of %d equal" % (sum(1 for r in pg_rows if r["library_round_trips"] <= r["floor_round_trips"] + 1e-9), len(pg_rows)),
                      "PASS" if all(r["library_round_trips"] <= r["floor_round_trips"] + 1e-9 for r in pg_rows) else "MISS"))
        lines.append(("PostgreSQL: wall time within 1.3x (1.5x for the voucher in a transaction)",
                      "worst %.2f (%s)" % max((r["ratio"], r["operation"]) for r in pg_rows),
                      "PASS" if all(r["ratio"] <= r["target"] for r in pg_rows) else "MISS"))
    if process:
        lines.append(("`quorstock call GetQuantity` as a process within 1.3x of the sqlite3 shell",
                      "%.2f (%.2f ms against %.2f ms)" % (process["ratio"], process["library_median_s"] * 1e3, process["floor_median_s"] * 1e3),
                      process["result"]))
    out.append(md_table(["target", "measured", "result"], lines) + "\n")

    for (engine, size), list_ in by_panel.items():
        title = {"sqlite": "SQLite", "pg": "PostgreSQL over ODBC"}.get(engine, engine)
        out.append("## %s, account of %s rows\n" % (title, size))
        header = ["operation", "library us", "floor us", "ratio", "cpu ratio"]
        if any("ir_ratio" in r for r in list_):
            header += ["library Ir/call", "floor Ir/call", "Ir ratio"]
        header += ["stmts/call", "allocs/call library / floor"]
        if engine != "sqlite":
            header += ["round trips library/floor"]
        header += ["target", "result"]
        lines = []
        for r in list_:
            if "error" in r:
                lines.append([r["operation"], "error: " + r["error"]] + [""] * (len(header) - 2))
                continue
            line = [r["operation"], "%.1f" % r["library_us"], "%.1f" % r["floor_us"],
                    "%.2f" % r["ratio"], fmt(r["cpu_ratio"])]
            if "Ir ratio" in header:
                line += [fmt(r.get("library_ir"), "%.0f"), fmt(r.get("floor_ir"), "%.0f"),
                         fmt(r.get("ir_ratio"))]
            line += ["%.1f" % r["stmts"], "%.0f / %.0f" % (r["allocs"], r["floor_allocs"])]
            if engine != "sqlite":
                line += ["%.1f / %.1f" % (r["library_round_trips"], r["floor_round_trips"])]
            line += ["%.1f" % r["target"], r["result"]]
            lines.append(line)
        out.append(md_table(header, lines) + "\n")

    if growth:
        out.append("## Growth from the small account to the large one\n")
        out.append("The library's cost per call on the large account over its cost on the small "
                   "one, judged in instructions (which repeat exactly); the wall-time growth "
                   "and the floor's beside it are the database's own (deeper B-trees, pages "
                   "no longer in SQLite's page cache).\n")
        out.append(md_table(["engine", "operation", "sizes", "library time", "floor time",
                             "library over floor", "library Ir", "floor Ir", "result"],
                            [[g["engine"], g["operation"], g["sizes"], "%.2f" % g["library"],
                              "%.2f" % g["floor"], "%.2f" % (g["library"] / g["floor"]),
                              fmt(g.get("library_ir")), fmt(g.get("floor_ir")), g["result"]]
                             for g in growth]) + "\n")

    if memory:
        out.append("## Memory\n")
        out.append("{:,} calls in one process (GetAllowOutQuantity, ModifyInVouchSumOut and "
                   "ModifyCurrentQuantity in turn; every call a distinct inbound row or stock "
                   "row and a distinct amount; a host transaction per 1,000 calls, so that the "
                   "run is not a wait for the disk) on a copy of the %s-row account. Resident "
                   "memory after the first 1,000 calls: %.1f MB; at the end: %.1f MB; growth "
                   "**%.1f MB** (target: less than %d MB). %.1f allocations per call.\n".format(
                       memory["calls"]) % ("{:,}".format(memory["rows"]), memory["baseline_kb"] / 1024,
                       memory["final_kb"] / 1024, memory["growth_kb"] / 1024, TARGET_MEMORY_MB,
                       memory["allocations_per_call"]))
        out.append(md_table(["calls", "resident MB"],
                            [["{:,}".format(c), "%.1f" % (kb / 1024)] for c, kb in memory["samples"]]) + "\n")

    if process:
        out.append("## The command as a whole process\n")
        out.append("`quorstock --db FILE call GetQuantity %s` against `sqlite3 FILE \"...\"` "
                   "running the statements the command's own trace shows (values written in, "
                   "since the shell binds none; GetQuantity calls no STR, which the shell "
                   "lacks), %d runs each under hyperfine on the 1k account: medians %.2f ms "
                   "and %.2f ms, ratio **%.2f** (target 1.3). The shell ran:\n" % (
                       " ".join(a if a else '""' for a in process["arguments"]), process["runs"],
                       process["library_median_s"] * 1e3, process["floor_median_s"] * 1e3,
                       process["ratio"]))
        out.append("```sql\n" + ";\n".join(process["statements"]) + ";\n```\n")

    if callgrind:
        out.append("## Where the instructions go\n")
        out.append("From the callgrind dumps of the library's calls (`callgrind_annotate`), per "
                   "call. SQLite runs the same statements on both sides, so its instructions "
                   "agree; what the library adds is the rest: its own code (`stock_bench`, "
                   "into which the library is linked), the C library (allocation, copies) and "
                   "the C++ library (number conversion, hashing). Mutexes and allocations "
                   "that SQLite itself makes show under libc on both sides.\n")
        out.append(md_table(
            ["operation", "size", "library Ir/call", "floor Ir/call", "added by the library",
             "SQLite's own, library/floor", "libc library/floor", "libstdc++", "library code"],
            [[r["operation"], r["size"], "%.0f" % r["library_ir_per_call"],
              "%.0f" % r["floor_ir_per_call"],
              "%.0f" % (r["library_ir_per_call"] - r["floor_ir_per_call"]),
              "%.0f / %.0f" % (r["library_objects"].get("sqlite", 0), r["floor_objects"].get("sqlite", 0)),
              "%.0f / %.0f" % (r["library_objects"].get("libc", 0), r["floor_objects"].get("libc", 0)),
              "%.0f" % r["library_objects"].get("libstdc++", 0),
              "%.0f" % r["library_objects"].get("stock_bench", 0)]
             for r in callgrind]) + "\n")
        for r in callgrind:
            if r["size"] != "1k" or not (r["operation"] in ("GetQuantity", "ModifyCurrentQuantity")
                                         or r["operation"].endswith("Txn")):
                continue
            out.append("### %s, %s account\n" % (r["operation"], r["size"]))
            out.append("Outside SQLite, the functions that cost the most instructions "
                       "themselves, and the library's functions that cost the most with what "
                       "they call (instructions per call):\n")
            left = ["%9.0f  %s (%s)" % (e["ir"], short(e["function"]), e["object"])
                    for e in r["library_own_top"][:12]]
            right = ["%9.0f  %s" % (e["ir"], short(e["function"]))
                     for e in r["library_inclusive_top"][:12]]
            out.append("```\n" + "\n".join(left) + "\n```\n")
            out.append("```\n" + "\n".join(right) + "\n```\n")

    out.append("## Charts\n")
    out.append("Drawn by `bench/chart.gp` (gnuplot) from the benchmark's JSON.\n")
    out.append("![time per call, library against floor](%s)\n" % os.path.basename(times_png))
    out.append("![ratio to the floor per operation](%s)\n" % os.path.basename(ratios_png))

    out.append("""## How it is measured

- **Accounts.** `stock_bench` generates them deterministically: the
  library creates the schema (`CreateAccount`), then one transaction with
  prepared inserts fills it, the indexes dropped before and built once at
  the end. The small account has 1,000 stock rows and 1,000 inbound rows
  with their batch register; the large one 1,000,000 of each (250,000
  items, 20 warehouses, some items batch-managed, with a second unit, free
  attributes or limits). Generated files are cached under
  `build/bench-accounts/`, keyed by size, generator version and a
  fingerprint of the library's schema. PostgreSQL gets the small account
  in a fresh database, and the floor a `CREATE DATABASE ... TEMPLATE` copy.
- **Calls.** Spread over many keys with realistic amounts: reads pick
  rows at random; writes post to distinct rows and later take the same
  amounts back (vouchers: an issue and its reversal), so that cycling
  through the list keeps every row where it started and every call running
  the statements that were recorded. Amounts are whole quarters, exact in
  binary, so no figure drifts by an ulp from cycle to cycle. Writing
  benchmarks own disjoint quarters of the rows.
- **Floor.** At set-up, each call list is run once through the library
  on one copy of the account with the statement trace on; every call's
  statements, bound values and transaction controls are kept, and the
  statement texts rewritten into the engine's dialect. The floor replays
  call *i*'s statements on a byte copy of the account made before the
  recording, with a connection opened as the library opens its own (WAL,
  the default synchronous setting, foreign keys on, the busy timeout, and
  the STR function the statements call, which counts as the database's
  work, so its allocations appear in the floor's column). Its first pass
  must see exactly the rows the library saw, and after the run one more
  pass through the library must still run the recorded statements, or the
  run fails.
- **Time.** One Google Benchmark per scenario, its repetitions randomly
  interleaved with those of all the others in one process. Each iteration
  runs a block of calls (about half a millisecond of work, at least one
  call) through the library and the same calls through the floor, back to
  back, the side that goes first taking turns, so that whatever else the
  machine does falls on both alike. `ratio` is the median of the blocks'
  ratios, `library us` and `floor us` the median block per call; the
  tables show the medians of these over the repetitions. Operations that
  commit on their own wait for the disk's flush, whose latency comes in
  bursts on a shared machine; `cpu ratio` (processor time of the calling
  thread, paired the same way) shows what the library adds without those
  waits.
- **Instructions.** `bench/callgrind.py` runs the same scenarios under
  callgrind, counting only between client requests around a fixed number
  of calls (200, or a voucher and its reversal) per side.
- **Allocations.** The benchmark binary replaces `operator new` with a
  counting one; SQLite's own allocations (malloc) are not counted.
- **Round trips.** On PostgreSQL a second library object and a second
  floor talk to the server through an in-process TCP relay that counts
  every turn from client-to-server to server-to-client traffic; one full
  pass of each call list is counted after a pass that warms the
  prepared statements. Times are measured on direct connections.
""")

    out.append("## Machine\n")
    out.append(md_table(["", ""], [
        ["processor", "%s, %s logical CPUs%s" % (info["cpu"], info["cpus"],
                                                 ", %s MHz" % info["mhz"] if info.get("mhz") else "")],
        ["memory", info["memory"]],
        ["system", "Debian %s, Linux %s" % (info["debian"], info["kernel"])],
        ["compiler", info["compiler"] + ", Release (-O3)"],
        ["SQLite", info["sqlite"]],
        ["PostgreSQL / psqlODBC", "%s / %s" % (info["postgresql"], info["psqlodbc"])],
        ["load average at the start", ", ".join("%.2f" % x for x in info.get("load_avg") or [])],
    ]) + "\n")
    return "\n".join(out)


