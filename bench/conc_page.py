"""The concurrency part of docs/performance.md: host processes posting in
transactions against their floor, read from RESULTS/conc-ENGINE.json (one
file per engine, written by `stock_bench --qs_mode=concurrency`): the
console table, the targets rows, the section and its chart.

    python3 bench/conc_page.py --results DIR [--out SECTION.md --png CHART.png]
writes the section alone (for a look at one run without touching docs/).
"""

import argparse
import json
import os
import statistics
import subprocess
import sys

ENGINES = ["sqlite", "pg", "mariadb", "galera"]
TITLES = {"sqlite": "SQLite (WAL)", "pg": "PostgreSQL (ODBC)", "mariadb": "MariaDB",
          "galera": "MariaDB Galera (3 nodes)"}
TARGET_THROUGHPUT = 0.8   # library over floor, at least
TARGET_P99 = 1.5          # library over floor, at most
TARGET_HOT_KEEP = 0.5     # hot rows: 16 hosts over 1 host, at least


def load_conc(results):
    runs = []
    for engine in ENGINES:
        path = os.path.join(results, "conc-%s.json" % engine)
        if os.path.exists(path):
            with open(path) as f:
                runs.append(json.load(f))
    return runs


def median(values):
    return statistics.median(values) if values else None


def summarize(run):
    """Per workload and host count: the medians of each side over the rounds,
    the median of the per-round throughput ratios (library over the floor of
    the same round), conflicts, retries and anything that went wrong."""
    out = []
    results = run["results"]
    keys = list(dict.fromkeys((r["workload"], r["hosts"]) for r in results))
    for workload, hosts in keys:
        mine = [r for r in results if r["workload"] == workload and r["hosts"] == hosts]
        side = {s: [r for r in mine if r["side"] == s] for s in ("library", "floor")}
        ratios = []
        for lib in side["library"]:
            fl = [f for f in side["floor"] if f["round"] == lib["round"]]
            if fl and fl[0]["per_second"] > 0:
                ratios.append(lib["per_second"] / fl[0]["per_second"])
        entry = {"workload": workload, "hosts": hosts, "ratio": median(ratios)}
        for s, rows in side.items():
            entry[s] = {
                "per_second": median([r["per_second"] for r in rows]),
                "p50_ms": median([r["p50_ms"] for r in rows]),
                "p99_ms": median([r["p99_ms"] for r in rows]),
                "conflicts": sum(r["conflicts"] for r in rows),
                "retries": sum(r["retries"] for r in rows),
                "failed": sum(r["failed"] for r in rows),
                "refused": sum(r["refused"] for r in rows),
                "transactions": sum(r["transactions"] for r in rows),
                "host_cpu_us": median([r["host_cpu_us"] for r in rows if "host_cpu_us" in r]),
                "lost": sum(r["lost"] for r in rows),
                "errors": [r["error"] for r in rows if r["error"]],
                "rounds": len(rows),
            }
        lp, fp = entry["library"]["p99_ms"], entry["floor"]["p99_ms"]
        entry["p99_ratio"] = lp / fp if lp is not None and fp else None
        out.append(entry)
    return out


def hot_keep(summary, side):
    hot = {e["hosts"]: e for e in summary if e["workload"] == "hot"}
    if 1 not in hot or len(hot) < 2:
        return None, None
    most = max(hot)
    one = hot[1][side]["per_second"]
    return (hot[most][side]["per_second"] / one if one else None), most


def target_lines(runs):
    lines = []
    lost = errors = findings = failed = 0
    for run in runs:
        s = summarize(run)
        e = run["engine"]
        judged = [x for x in s if x["ratio"] is not None]
        if judged:
            worst = min(judged, key=lambda x: x["ratio"])
            lines.append(("%s, concurrent hosts: postings/s at least %.1fx the floor's at every N"
                          % (TITLES[e], TARGET_THROUGHPUT),
                          "worst %.2f (%s, %d hosts)" % (worst["ratio"], worst["workload"],
                                                         worst["hosts"]),
                          "PASS" if worst["ratio"] >= TARGET_THROUGHPUT else "MISS"))
        judged = [x for x in s if x["p99_ratio"] is not None]
        if judged:
            worst = max(judged, key=lambda x: x["p99_ratio"])
            lines.append(("%s, concurrent hosts: p99 per transaction at most %.1fx the floor's"
                          % (TITLES[e], TARGET_P99),
                          "worst %.2f (%s, %d hosts: %.1f ms against %.1f ms)" % (
                              worst["p99_ratio"], worst["workload"], worst["hosts"],
                              worst["library"]["p99_ms"], worst["floor"]["p99_ms"]),
                          "PASS" if worst["p99_ratio"] <= TARGET_P99 else "MISS"))
        keep, most = hot_keep(s, "library")
        if keep is not None:
            floor_keep, _ = hot_keep(s, "floor")
            lines.append(("%s, hot rows: postings/s at %d hosts at least %.1fx that at 1 host"
                          % (TITLES[e], most, TARGET_HOT_KEEP),
                          "%.2f (floor: %s)" % (keep, "%.2f" % floor_keep if floor_keep else "-"),
                          "PASS" if keep >= TARGET_HOT_KEEP else "MISS"))
        for x in s:
            for side in ("library", "floor"):
                lost += x[side]["lost"]
                errors += len(x[side]["errors"])
                failed += x[side]["failed"]
        findings += sum(c["findings"] for c in run["checks"])
    if runs:
        lines.append(("concurrent hosts: nothing lost (every round's sums of the touched rows "
                      "equal what the committed transactions moved; the account check after "
                      "each workload)",
                      "%d sums off, %d findings, %d errors, %d transactions failed" % (
                          lost, findings, errors, failed),
                      "PASS" if lost == 0 and findings == 0 and errors == 0 else "MISS"))
    return lines


def md_table(header, lines):
    out = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    out += ["| " + " | ".join(str(c) for c in line) + " |" for line in lines]
    return "\n".join(out) + "\n"


def fmt(v, pattern="%.2f"):
    return "-" if v is None else pattern % v


def section(runs, png):
    if not runs:
        return []
    first = runs[0]
    out = ["## Concurrent hosts: postings in transactions against the floor\n"]
    out.append(
        "Host processes (1 to %d), each with its own kit and connection, post "
        "ModifyCurrentQuantity and ModifyInVouchSumOut in host transactions of %d rows "
        "through `Kit::RunTransaction` (up to %d runs; a run that meets a conflict, 3197, is "
        "rolled back and the transaction run again after the library's short random pause). "
        "Two workloads: *spread*, %d random rows of the account (in key order) per "
        "transaction, and *hot*, the same %d rows, in the same order, in every transaction "
        "of every host (a voucher sorted by item: the hosts queue on the rows rather than "
        "deadlock). Each "
        "host's list alternates a transaction and its take-back, and a host resumes its list "
        "where it stopped, so no row runs dry. The **floor** runs the same transactions' "
        "statements, recorded through the library beforehand, through the raw client "
        "(SQLite C API, ODBC, libmariadb), computing the absolute on-hand figures it writes "
        "from its own locked read; on a conflict it rolls back, pauses as the library does "
        "and runs the transaction again. The sides take turns in rounds of %g s (%d rounds "
        "each; medians); the hosts of a round start together once all are connected and "
        "warmed up (a transaction run and rolled back, on both sides: with a few dozen "
        "transactions per host in a round, first uses inside it would count). On "
        "the cluster the hosts are spread over the nodes. Latency is per host transaction "
        "(begin to commit, reruns included); host CPU is the hosts' own processor time "
        "(user and system) per committed posting, library / floor: with 2 cores shared by "
        "the hosts and the server, it is what the throughput pays for once the cores are "
        "busy. After every round the sums of the touched rows "
        "must equal what the committed transactions moved; after each workload the account "
        "check must find nothing. This machine has 2 cores: 16 hosts share them with the "
        "server.\n" % (
            max(r["hosts"] for r in first["results"]), first["rows_per_transaction"],
            first["attempts"], first["rows_per_transaction"], first["hot_rows"],
            first["seconds"], first["rounds"]))
    if png:
        out.append("![postings per second against host processes](%s)\n" % os.path.basename(png))
    for run in runs:
        s = summarize(run)
        e = run["engine"]
        out.append("### %s, account of {:,} rows\n".format(run["account_rows"]) % TITLES[e])
        lines = []
        for x in s:
            lib, fl = x["library"], x["floor"]
            lines.append([
                x["workload"], x["hosts"], fmt(lib["per_second"], "%.0f"),
                fmt(fl["per_second"], "%.0f"), fmt(x["ratio"]),
                "%s / %s" % (fmt(lib["p50_ms"], "%.1f"), fmt(fl["p50_ms"], "%.1f")),
                "%s / %s" % (fmt(lib["p99_ms"], "%.1f"), fmt(fl["p99_ms"], "%.1f")),
                fmt(x["p99_ratio"]),
                "%d / %d" % (lib["conflicts"], fl["conflicts"]),
                "%d / %d" % (lib["retries"], fl["retries"]),
                "%d / %d" % (lib["failed"], fl["failed"]),
                "%s / %s" % (fmt(lib["host_cpu_us"], "%.0f"), fmt(fl["host_cpu_us"], "%.0f")),
                "%d / %d" % (lib["lost"], fl["lost"])])
        out.append(md_table(["rows", "hosts", "library postings/s", "floor postings/s",
                             "ratio", "p50 ms library / floor", "p99 ms library / floor",
                             "p99 ratio", "conflicts", "reruns", "failed",
                             "host CPU us/posting", "sums off"],
                            lines))
        problems = [err for x in s for side in ("library", "floor") for err in x[side]["errors"]]
        checks = ", ".join("%s %d" % (c["workload"], c["findings"]) for c in run["checks"])
        out.append("Account check findings: %s.%s\n" % (
            checks, (" Errors: " + "; ".join("`%s`" % p[:200] for p in problems[:3]))
            if problems else ""))
    return out


def print_tables(runs):
    for run in runs:
        for x in summarize(run):
            lib, fl = x["library"], x["floor"]
            print("conc %-7s %-6s %2d hosts: %8s/s library, %8s/s floor, ratio %s; p99 %s / %s "
                  "ms; conflicts %d / %d; sums off %d / %d" % (
                      run["engine"], x["workload"], x["hosts"], fmt(lib["per_second"], "%.0f"),
                      fmt(fl["per_second"], "%.0f"), fmt(x["ratio"]), fmt(lib["p99_ms"], "%.1f"),
                      fmt(fl["p99_ms"], "%.1f"), lib["conflicts"], fl["conflicts"], lib["lost"],
                      fl["lost"]))


def draw(runs, results, png):
    engines = []
    for run in runs:
        s = summarize(run)
        by = {}
        for x in s:
            by.setdefault(x["hosts"], {})[x["workload"]] = x
        with open(os.path.join(results, "conc-%s.dat" % run["engine"]), "w") as f:
            for hosts in sorted(by):
                cells = [str(hosts)]
                for workload in ("spread", "hot"):
                    x = by[hosts].get(workload)
                    for side in ("library", "floor"):
                        v = x[side]["per_second"] if x else None
                        cells.append("NaN" if v is None else "%.1f" % v)
                f.write("\t".join(cells) + "\n")
        engines.append(run["engine"])
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "conc_chart.gp")
    subprocess.run(["gnuplot", "-e", "dir='%s'; engines='%s'; out='%s'" % (
        results, " ".join(engines), png), script], check=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--results", required=True)
    parser.add_argument("--out", help="write the section and the targets rows here")
    parser.add_argument("--png", help="draw the chart here")
    args = parser.parse_args()
    runs = load_conc(os.path.abspath(args.results))
    if not runs:
        print("no concurrency results in " + args.results, file=sys.stderr)
        return 1
    print_tables(runs)
    if args.png:
        draw(runs, os.path.abspath(args.results), os.path.abspath(args.png))
    if args.out:
        with open(args.out, "w") as f:
            f.write(md_table(["target", "measured", "result"], target_lines(runs)) + "\n")
            f.write("\n".join(section(runs, args.png)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
