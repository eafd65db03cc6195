"""docs/performance.md from the summarized results: the targets, a table
per engine and account size, growth, memory, the whole-process figure,
the movement ledger (bench/ledger_page.py), where the instructions go, the
charts, the method and the machine.
Used by bench/summarize.py."""

import conc_page
import ledger_page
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


def engine_rank(engine):
    """The embedded engine first, then the servers."""
    return {"sqlite": 0, "pg": 1, "pgnative": 1, "mariadb": 2}.get(engine, 3), engine


def size_rows(label):
    scale = {"k": 1e3, "M": 1e6}.get(label[-1:], 1)
    return float(label.rstrip("kM") or 0) * scale

TARGET_MEMORY_MB = 10

# ---- round trips on a server (the library's own targets; the floor sends
# every transaction control in a round trip of its own, so the library may
# pass below it) ----

ROUND_TRIP_TARGETS = {"ModifyCurrentQuantity": 4, "ModifyInVouchSumOut": 7, "Voucher200Txn": 3600}
ROUND_TRIP_DELAY_MS = 0.5


ROUND_TRIP_NOTE = (
    "The floor sends every transaction control (BEGIN, SAVEPOINT, RELEASE, COMMIT) in a round "
    "trip of its own, as the statements were recorded; the library sends them with the statement "
    "or control next to them, so its round trips may be below the floor's. ModifyCurrentQuantity, "
    "ModifyInVouchSumOut and Voucher200Txn are held to targets of their own. The last column "
    "is the wall time per call, library and floor, through a relay that holds back every round "
    "trip by %.1f ms, a server on the same network rather than on the same machine.\n"
    % ROUND_TRIP_DELAY_MS)


def round_trip_targets(engine):
    return PG_NATIVE_ROUND_TRIP_TARGETS if engine == "pgnative" else ROUND_TRIP_TARGETS


def round_trips_ok(r):
    target = round_trip_targets(r.get("engine")).get(r["operation"])
    limit = target if target is not None else r["floor_round_trips"]
    return r["library_round_trips"] <= limit + 1e-9


def round_trip_cell(r):
    cell = "%.1f / %.1f" % (r["library_round_trips"], r["floor_round_trips"])
    target = round_trip_targets(r.get("engine")).get(r["operation"])
    if target is not None:
        cell += " (target <= %d)" % target
    return cell


def delayed_cell(r):
    if r.get("delayed_us") is None or r["delayed_us"] < 0:
        return "-"
    return "%.2f / %.2f" % (r["delayed_us"] / 1000, r["floor_delayed_us"] / 1000)


def round_trip_target_lines(label, rows, targets=ROUND_TRIP_TARGETS):
    return [("%s: round trips per operation within their targets (%s), the others at most the "
             "floor's" % (label, ", ".join("%s %d" % kv for kv in targets.items())),
             "%d of %d" % (sum(1 for r in rows if round_trips_ok(r)), len(rows)),
             "PASS" if all(round_trips_ok(r) for r in rows) else "MISS")]


# ---- PostgreSQL through the native engine (libpq), which a run of the
# PostgreSQL part alone rewrites in place together with the ODBC section ----

PG_NATIVE_ROUND_TRIP_TARGETS = {"ModifyCurrentQuantity": 4, "ModifyInVouchSumOut": 6,
                                "Voucher200Txn": 3363}
PG_NATIVE_TIME_TARGET = 1.2
PG_NATIVE_TXN_TIME_TARGET = 1.3  # the 200-row voucher in a host transaction
PG_NATIVE_LABEL = "PostgreSQL (native, libpq)"
PG_TARGET_PREFIXES = ("PostgreSQL:", PG_NATIVE_LABEL + ":")
PG_SECTION_TITLES = {"pg": "PostgreSQL over ODBC", "pgnative": PG_NATIVE_LABEL}


def pg_native_time_target(operation):
    return PG_NATIVE_TXN_TIME_TARGET if operation == "Voucher200Txn" else PG_NATIVE_TIME_TARGET


PG_NATIVE_FLOOR = (
    "The library talks to the server through its native engine (libpq, the extended protocol, "
    "every statement a named prepared statement with its values bound as text, BEGIN and "
    "SAVEPOINT sent in one round trip with the statement after them, RELEASE and COMMIT "
    "together). The floor replays the recorded statements through the same libpq, loaded as "
    "the engine loads it, on a connection with the engine's session (UTF8, the lock wait): "
    "each statement prepared once under a name (`PQprepare`, its parameters declared with the "
    "types the engine declares), then per call its values written as the engine writes them "
    "and `PQexecPrepared`, every row and every column read (numbers converted); each "
    "transaction control (`BEGIN`, `SAVEPOINT`, `RELEASE SAVEPOINT`, `COMMIT`, `ROLLBACK TO "
    "SAVEPOINT` with its release) in a round trip of its own with `PQexec`. The floor's "
    "database is a `CREATE DATABASE ... TEMPLATE` copy of the library's. Round trips are "
    "counted through the same relay as over ODBC; a pipeline the engine sends counts as one "
    "turn.\n")


def pg_target_lines(rows):
    """The Targets rows of PostgreSQL over ODBC and through the native engine."""
    lines = []
    pg_rows = [r for r in rows if r["engine"] == "pg" and "error" not in r]
    if pg_rows:
        lines += round_trip_target_lines("PostgreSQL", pg_rows)
        lines.append(("PostgreSQL: wall time within 1.3x (1.5x for the voucher in a transaction)",
                      "worst %.2f (%s)" % max((r["ratio"], r["operation"]) for r in pg_rows),
                      "PASS" if all(r["ratio"] <= r["target"] for r in pg_rows) else "MISS"))
    native = [r for r in rows if r["engine"] == "pgnative" and "error" not in r]
    if native:
        lines += round_trip_target_lines(PG_NATIVE_LABEL, native, PG_NATIVE_ROUND_TRIP_TARGETS)
        lines.append(("%s: wall time within %.1fx of the libpq floor (%.1fx for the voucher in a "
                      "transaction)" % (PG_NATIVE_LABEL, PG_NATIVE_TIME_TARGET,
                                        PG_NATIVE_TXN_TIME_TARGET),
                      "worst %.2f (%s)" % max((r["ratio"], r["operation"]) for r in native),
                      "PASS" if all(r["ratio"] <= r["target"] for r in native) else "MISS"))
    return lines


def pg_sections(rows, run):
    """The PostgreSQL sections (over ODBC, then through the native engine),
    each starting with its "## " heading."""
    out = []
    for engine in ("pg", "pgnative"):
        by_size = {}
        for r in rows:
            if r["engine"] == engine:
                by_size.setdefault(r["size"], []).append(r)
        for size, list_ in by_size.items():
            out.append("## %s, account of %s rows\n" % (PG_SECTION_TITLES[engine], size))
            intro = run_line(run) if run else ""
            if engine == "pgnative":
                intro = (intro + " " + PG_NATIVE_FLOOR) if intro else PG_NATIVE_FLOOR
            if intro:
                out.append(intro if intro.endswith("\n") else intro + "\n")
            out.append(ROUND_TRIP_NOTE)
            out.append(panel_table(engine, list_))
    return out


def splice_pg(text, rows, run):
    """`text` (a page render_docs wrote) with its PostgreSQL operation
    sections and their rows of the targets table replaced by those of these
    results; everything else as it was."""
    lines = text.split("\n")
    starts = [i for i, l in enumerate(lines) if l.startswith("## ")]
    head = lines[:starts[0]] if starts else lines
    sections = [lines[a:b] for a, b in zip(starts, starts[1:] + [len(lines)])]
    titles = tuple("## %s, account of" % t for t in PG_SECTION_TITLES.values())
    kept = []
    anchor = None
    for sec in sections:
        if sec[0].startswith(titles):
            if anchor is None:
                anchor = len(kept)
            continue
        kept.append(sec)
    if anchor is None:
        # After the SQLite sections, or the targets.
        anchor = 0
        for k, sec in enumerate(kept):
            if sec[0].startswith(("## SQLite", "## Targets")):
                anchor = k + 1
    parts = pg_sections(rows, run)
    if parts:
        kept[anchor:anchor] = [("\n".join(parts) + "\n").split("\n")[:-1]]
    new_rows = ["| " + " | ".join(str(c) for c in line) + " |" for line in pg_target_lines(rows)]
    for k, sec in enumerate(kept):
        if not sec[0].startswith("## Targets"):
            continue
        gone = [i for i, l in enumerate(sec) if l.startswith(tuple("| " + p for p in
                                                                    PG_TARGET_PREFIXES))]
        body = [l for i, l in enumerate(sec) if i not in gone]
        if gone:
            at = gone[0]
        else:
            table = [i for i, l in enumerate(body) if l.startswith("|")]
            later = [i for i in table if body[i].startswith("| MariaDB")]
            at = later[0] if later else (table[-1] + 1 if table else len(body))
        kept[k] = body[:at] + new_rows + body[at:]
    return "\n".join(head + [l for sec in kept for l in sec])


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
    info["mariadb"] = command_output(["dpkg-query", "-W", "-f=${Version}", "mariadb-server"]) or "-"
    info["galera"] = command_output(["dpkg-query", "-W", "-f=${Version}", "galera-4"]) or "-"
    info["libmariadb"] = command_output(["dpkg-query", "-W", "-f=${Version}", "libmariadb3"]) or "-"
    if bench:
        ctx = bench.get("context", {})
        info["date"] = ctx.get("date", "")
        info["mhz"] = ctx.get("mhz_per_cpu")
        info["load_avg"] = ctx.get("load_avg")
        # The revision the run was started on, when the run kept it.
        if ctx.get("revision"):
            info["revision"] = "commit " + ctx["revision"]
    return info


def run_of(bench):
    """When a benchmark run was made and on which revision, as far as its
    JSON says."""
    if not bench:
        return None
    ctx = bench.get("context", {})
    return {"date": (ctx.get("date") or "").replace("T", " ")[:16],
            "revision": "commit " + ctx["revision"] if ctx.get("revision") else None,
            "load_avg": ctx.get("load_avg")}


# ---- the Galera run ----

def median(values):
    values = sorted(values)
    if not values:
        return None
    mid = len(values) // 2
    return values[mid] if len(values) % 2 else (values[mid - 1] + values[mid]) / 2


def galera_summary(galera):
    """Per configuration (1 node, all nodes): the median postings per second
    and conflicts retried per 100 postings over the rounds, the totals; and
    the median over the rounds of the all-nodes figure over the 1-node one
    of the same round."""
    configs = []
    for config in dict.fromkeys(r["config"] for r in galera["rounds"]):
        rounds = [r for r in galera["rounds"] if r["config"] == config]
        configs.append({
            "config": config, "nodes": rounds[0]["nodes"], "rounds": len(rounds),
            "per_second": median([r["per_second"] for r in rounds]),
            "retries_per_100": median([100.0 * r["retries"] / r["calls"] if r["calls"] else 0
                                       for r in rounds]),
            "accepted": sum(r["accepted"] for r in rounds),
            "refused": sum(r["refused"] for r in rounds),
            "retries": sum(r["retries"] for r in rounds),
            "calls": sum(r["calls"] for r in rounds),
            "lost": sum(r["lost"] for r in rounds),
            "errors": [r["error"] for r in rounds if r["error"]],
            "messages": [r["message"] for r in rounds if r["message"]],
        })
    configs.sort(key=lambda c: c["nodes"])
    ratio = None
    if len(configs) > 1:
        one, spread = configs[0]["config"], configs[-1]["config"]
        paired = []
        rounds = galera["rounds"]
        # Rounds come in pairs, one of each configuration.
        for a, b in zip(rounds[0::2], rounds[1::2]):
            by = {a["config"]: a, b["config"]: b}
            if one in by and spread in by and by[one]["per_second"] > 0:
                paired.append(by[spread]["per_second"] / by[one]["per_second"])
        ratio = median(paired)
    return {"configs": configs, "ratio": ratio}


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


# ---- the MariaDB parts, which a run of the MariaDB part alone rewrites in place ----

MARIADB_TARGET_PREFIXES = ("MariaDB:", "Galera:")
MARIADB_MACHINE_LABEL = "MariaDB / Galera / client library"


def mariadb_target_lines(rows, galera):
    lines = []
    maria = [r for r in rows if r["engine"] == "mariadb" and "error" not in r]
    if maria:
        lines += round_trip_target_lines("MariaDB", maria)
        lines.append(("MariaDB: wall time within 1.3x (1.5x for the voucher in a transaction)",
                      "worst %.2f (%s)" % max((r["ratio"], r["operation"]) for r in maria),
                      "PASS" if all(r["ratio"] <= r["target"] for r in maria) else "MISS"))
    if galera:
        g = galera_summary(galera)
        lost = sum(c["lost"] for c in g["configs"])
        retries = sum(c["retries"] for c in g["configs"])
        errors = sum(len(c["errors"]) for c in g["configs"])
        lines.append(("Galera: nothing lost under conflicts (every node holds what the postings "
                      "that answered true moved)",
                      "%d figures lost, %d conflicts retried, %d rounds of each" % (
                          lost, retries, max(c["rounds"] for c in g["configs"])),
                      "PASS" if lost == 0 and errors == 0 else "MISS"))
        if g["ratio"] is not None:
            lines.append(("Galera: postings per second through %s over 1 node" % g["configs"][-1]["config"],
                          "%.2f (%.0f/s against %.0f/s)" % (g["ratio"], g["configs"][-1]["per_second"],
                                                            g["configs"][0]["per_second"]), "-"))
    return lines


def panel_table(engine, list_):
    header = ["operation", "library us", "floor us", "ratio", "cpu ratio"]
    if any("ir_ratio" in r for r in list_):
        header += ["library Ir/call", "floor Ir/call", "Ir ratio"]
    header += ["stmts/call", "allocs/call library / floor"]
    if engine != "sqlite":
        header += ["round trips library/floor", "ms/call at %.1f ms per round trip library/floor"
                   % ROUND_TRIP_DELAY_MS]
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
            line += [round_trip_cell(r), delayed_cell(r)]
        line += ["%.1f" % r["target"], r["result"]]
        lines.append(line)
    return md_table(header, lines) + "\n"


def run_line(run):
    if not run:
        return "From a run whose date was not kept."
    text = "From the run of %s" % (run["date"] or "an unknown date")
    if run.get("revision"):
        text += " (library at %s)" % run["revision"]
    if run.get("load_avg"):
        text += ", load average %s at its start" % ", ".join("%.2f" % x for x in run["load_avg"])
    return text + "."


def mariadb_sections(rows, galera, run):
    """The MariaDB sections of the page, each starting with its "## " heading."""
    out = []
    by_size = {}
    for r in rows:
        if r["engine"] == "mariadb":
            by_size.setdefault(r["size"], []).append(r)
    for size, list_ in by_size.items():
        out.append("## MariaDB, account of %s rows\n" % size)
        out.append(run_line(run) + " The library talks to the server through its native engine "
                   "(the server's own client library, prepared statements); the floor replays "
                   "the recorded statements, rewritten into MariaDB's dialect, through the same "
                   "client library (`mysql_stmt_prepare` once per statement with its result "
                   "columns bound once, `mysql_stmt_bind_param` and `mysql_stmt_execute` per "
                   "call, every row fetched and every column read), on a connection with the "
                   "library's session (utf8mb4, matched rows counted, READ COMMITTED, the lock "
                   "wait, strict writes), and sends the transaction controls as the engine "
                   "does: `START TRANSACTION`, `COMMIT`, `SAVEPOINT`, `RELEASE SAVEPOINT`, "
                   "`ROLLBACK TO SAVEPOINT`, as text. The server has no database templates: "
                   "the library's database and the floor's are each made by the library and "
                   "filled with the same rows. Round trips are counted through the same relay "
                   "as on PostgreSQL: after the handshake the MySQL protocol is the client's "
                   "command and the server's answer, so each turn is one round trip.\n")
        out.append(ROUND_TRIP_NOTE)
        out.append(panel_table("mariadb", list_))
    if galera:
        g = galera_summary(galera)
        out.append("## MariaDB Galera: postings per second under conflict\n")
        out.append(("%d processes, each with its own kit, post ModifyCurrentQuantity and "
                    "ModifyInVouchSumOut in random turn to %d shared stock rows and the %d "
                    "inbound rows received into them (a %s-row account on a %d-node cluster; "
                    "each posting moves an amount or takes back what its process moved there "
                    "before), for %g s per round; %d rounds of each kind, all processes through "
                    "one node and spread over every node taking turns. A conflict (a certification "
                    "failure or an abort by a replicated write, which the server reports as "
                    "a deadlock) is retried by the library's atomic step; the processes count "
                    "the retries from their statement traces (a `ROLLBACK` followed by a new "
                    "`START TRANSACTION` in one call). After every round every node must hold "
                    "exactly what the postings that answered true moved. Postings per second "
                    "and retries are medians over the rounds; the ratio is the median of each "
                    "round's figure over the 1-node figure of the same round.\n") % (
                        galera["processes"], galera["shared_rows"], galera["shared_rows"],
                        "{:,}".format(galera["account_rows"]), galera["nodes"], galera["seconds"],
                        max(c["rounds"] for c in g["configs"])))
        lines = []
        for c in g["configs"]:
            ratio = "1.00" if c is g["configs"][0] else fmt(g["ratio"])
            lines.append([c["config"], "%.1f" % c["per_second"], ratio,
                          "%d / %d" % (c["accepted"], c["refused"]),
                          "%.2f" % c["retries_per_100"], "%d" % c["retries"], "%d" % c["lost"],
                          "%d" % c["rounds"]])
        out.append(md_table(["through", "postings/s", "ratio to 1 node",
                             "postings true / false", "conflicts retried per 100 postings",
                             "conflicts retried in all", "figures lost", "rounds"], lines) + "\n")
        problems = [e for c in g["configs"] for e in c["errors"] + c["messages"]]
        if problems:
            out.append("Shown or failed: " + "; ".join("`%s`" % p for p in problems[:3]) + "\n")
    return out


def mariadb_machine_cell(info):
    return "%s / %s / %s" % (info.get("mariadb", "-"), info.get("galera", "-"),
                             info.get("libmariadb", "-"))


def splice_mariadb(text, rows, galera, run, info):
    """`text` (a page render_docs wrote) with its MariaDB sections, its
    MariaDB rows of the targets table and of the machine table replaced by
    those of these results; everything else as it was."""
    # Sections: each "## " heading to the next.
    lines = text.split("\n")
    starts = [i for i, l in enumerate(lines) if l.startswith("## ")]
    head = lines[:starts[0]] if starts else lines
    sections = [lines[a:b] for a, b in zip(starts, starts[1:] + [len(lines)])]
    sections = [s for s in sections if not s[0].startswith("## MariaDB")]
    anchor = 0
    for k, sec in enumerate(sections):
        if (sec[0].startswith(("## SQLite", "## PostgreSQL", "## Targets"))
                and sec[0] != PATRONI_HEADING):
            anchor = k + 1
    # render_docs joins its parts with a newline, each part ending in one.
    parts = mariadb_sections(rows, galera, run)
    if parts:
        sections[anchor:anchor] = [("\n".join(parts) + "\n").split("\n")[:-1]]

    def replace_rows(sec, prefixes, new_rows, after):
        body = [l for l in sec if not any(l.startswith("| " + p) for p in prefixes)]
        table = [i for i, l in enumerate(body) if l.startswith("|")]
        if not table:
            return body
        at = table[-1] + 1
        for i in table:
            if body[i].startswith("| " + after):
                at = i + 1
        return body[:at] + new_rows + body[at:]

    for k, sec in enumerate(sections):
        if sec[0].startswith("## Targets"):
            target_rows = ["| " + " | ".join(str(c) for c in line) + " |"
                           for line in mariadb_target_lines(rows, galera)]
            sections[k] = replace_rows(sec, MARIADB_TARGET_PREFIXES, target_rows, "PostgreSQL")
        elif sec[0].startswith("## Machine"):
            sections[k] = replace_rows(sec, (MARIADB_MACHINE_LABEL,),
                                       ["| %s | %s |" % (MARIADB_MACHINE_LABEL,
                                                         mariadb_machine_cell(info))],
                                       "PostgreSQL")
    return "\n".join(head + [l for sec in sections for l in sec])


# ---- PostgreSQL under Patroni, which a run of that part alone rewrites in place ----

PATRONI_HEADING = "## PostgreSQL under Patroni: postings per second and the failover gap"
PATRONI_TARGET_PREFIX = "PostgreSQL under Patroni:"
PATRONI_EVENTS = {"kill-leader": "the leader SIGKILLed (failover)",
                  "switchover": "planned switchover (`patronictl switchover`)"}
PATRONI_EVENT_TARGETS = {"kill-leader": "failover gap, the leader SIGKILLed",
                         "switchover": "switchover gap, `patronictl switchover`"}


def patroni_summary(patroni):
    """Per workload and host count: each side's median postings per second
    over the rounds, and the median of each round's Patroni figure over the
    single server's of the same round; the event rounds as they are; and
    whether any round lost anything."""
    plain = [r for r in patroni["rounds"] if not r["event"]]
    cells = []
    for workload in dict.fromkeys(r["workload"] for r in plain):
        for hosts in sorted({r["hosts"] for r in plain if r["workload"] == workload}):
            by_round = {}
            for r in plain:
                if r["workload"] == workload and r["hosts"] == hosts:
                    by_round.setdefault(r["round"], {})[r["side"]] = r
            pairs = [b for b in by_round.values() if "patroni" in b and "single" in b]
            cells.append({
                "workload": workload, "hosts": hosts, "rounds": len(pairs),
                "patroni": median([b["patroni"]["per_second"] for b in pairs]),
                "single": median([b["single"]["per_second"] for b in pairs]),
                "ratio": median([b["patroni"]["per_second"] / b["single"]["per_second"]
                                 for b in pairs if b["single"]["per_second"] > 0]),
                "reruns": sum(b[s]["reruns"] for b in pairs for s in b),
            })
    rounds = patroni["rounds"]
    events = [r for r in rounds if r["event"]]
    errors = [r["error"] for r in rounds if r["error"]]
    lost = sum(r["lost"] for r in rounds)
    off = sum(r["movements_off"] for r in rounds)
    given_up = sum(r["given_up"] for r in rounds)
    stalled = sum(1 for r in events if r["hosts_after"] != r["hosts"])
    return {"cells": cells, "events": events, "lost": lost, "movements_off": off,
            "given_up": given_up, "errors": errors, "stalled": stalled,
            "rounds": len(rounds), "replica_reads": sum(r["replicas_checked"] for r in rounds),
            "ok": lost == 0 and off == 0 and given_up == 0 and not errors and stalled == 0}


def patroni_target_lines(patroni):
    if not patroni:
        return []
    g = patroni_summary(patroni)
    lines = []
    for workload in dict.fromkeys(c["workload"] for c in g["cells"]):
        cells = [c for c in g["cells"] if c["workload"] == workload]
        rows = patroni["spread_rows"] if workload == "spread" else patroni["hot_rows"]
        lines.append(("%s postings per second through the leader over a single server, %s "
                      "(%s hosts)" % (PATRONI_TARGET_PREFIX,
                                      "spread over %d rows" % rows if workload == "spread"
                                      else "crowded onto %d rows" % rows,
                                      " / ".join(str(c["hosts"]) for c in cells)),
                      " / ".join(fmt(c["ratio"]) for c in cells) +
                      " (%.0f/s against %.0f/s at %d hosts)" % (
                          cells[-1]["patroni"] or 0, cells[-1]["single"] or 0, cells[-1]["hosts"]),
                      "-"))
    for e in g["events"]:
        lines.append(("%s %s under %d posting hosts (the longest time without a posting "
                      "answering true)" % (PATRONI_TARGET_PREFIX,
                                           PATRONI_EVENT_TARGETS.get(e["event"], e["event"]),
                                           e["hosts"]),
                      "%.1f s; %d postings cut, %d of them with an unknown outcome, posted "
                      "again with their references and applied once" % (
                          e["gap_s"], e["cut"], e["unknown"])
                      if e["movements_off"] == 0 else
                      "%.1f s; %d ledger movements off the true postings" % (
                          e["gap_s"], e["movements_off"]),
                      "-"))
    lines.append(("%s nothing lost (after every round, failover and switchover included, every "
                  "node holds what the true postings moved and the ledger one movement per true "
                  "posting)" % PATRONI_TARGET_PREFIX,
                  "%d figures lost, %d movements off, %d postings given up in %d rounds "
                  "(%d reads on replicas)" % (g["lost"], g["movements_off"], g["given_up"],
                                              g["rounds"], g["replica_reads"]),
                  "PASS" if g["ok"] else "FAIL"))
    return lines


def patroni_section(patroni):
    """The section of the Patroni run, starting with its heading."""
    if not patroni:
        return []
    g = patroni_summary(patroni)
    versions = "Patroni %s, etcd %s, PostgreSQL %s" % tuple(
        command_output(["dpkg-query", "-W", "-f=${Version}", p]) or "-"
        for p in ("patroni", "etcd-server", "postgresql"))
    when = "From the run of %s" % (patroni.get("date") or "an unknown date")
    if patroni.get("revision"):
        when += " (library at commit %s)" % patroni["revision"]
    out = [PATRONI_HEADING + "\n"]
    out.append((
        "%s, %s. Host processes, each with its own kit, post ModifyCurrentQuantity and "
        "ModifyInVouchSumOut in random turn through the native engine, each posting under a "
        "reference of its own into the movement ledger (a posting that fails is posted again "
        "with the same reference until it answers, so it applies once). The same %s-row "
        "account, made and filled by the library, lives on a Patroni cluster of %d "
        "PostgreSQL nodes with synchronous replication (a commit returns once the synchronous "
        "standby has its WAL), reached through the multi-host target "
        "`postgresql://...@h1:p1,h2:p2,h3:p3/db?target_session_attrs=read-write`, and on a "
        "single plain PostgreSQL server on the same machine. Postings are spread over %d "
        "shared rows, or crowded onto %d; each moves an amount or takes back what its process "
        "moved there before. The sides take turns, %g s per round, %d rounds of each host "
        "count; postings per second are medians over the rounds, the ratio the median of each "
        "round's Patroni figure over the single server's of the same round. After every round "
        "every node, the replicas after replaying the leader's WAL, must hold exactly what the "
        "postings that answered true moved, and the ledger exactly one movement per true "
        "posting and none for any other reference.\n") % (
            when, versions, "{:,}".format(patroni["account_rows"]), patroni["nodes"],
            patroni["spread_rows"], patroni["hot_rows"], patroni["seconds"],
            patroni["rounds_each"]))
    out.append(md_table(["postings", "hosts", "Patroni postings/s", "single server postings/s",
                         "Patroni / single", "reruns", "rounds"],
                        [["spread over %d rows" % patroni["spread_rows"]
                          if c["workload"] == "spread" else
                          "crowded onto %d rows" % patroni["hot_rows"], c["hosts"], fmt(c["patroni"], "%.1f"),
                          fmt(c["single"], "%.1f"), fmt(c["ratio"]), c["reruns"], c["rounds"]]
                         for c in g["cells"]]) + "\n")
    if g["events"]:
        out.append((
            "Then %d hosts post through the multi-host target while the leader's Patroni and "
            "every process of its server are SIGKILLed (as a crashed machine; the synchronous "
            "standby takes over once the leader key expires, ttl 10 s), and again while the "
            "leadership is switched over as planned. The event comes %g s into the round; each "
            "host goes on, without being restarted, until %g s past its first true posting "
            "after it. A lost connection fails the call (3146) and the next call connects "
            "again and finds the new leader; a posting whose COMMIT went unanswered has an "
            "unknown outcome and is posted again with its reference, which the ledger applies "
            "at most once. A host tries a cut posting again every 20 ms while no leader "
            "answers, each try an attempt made again. The gap is the longest time in which no "
            "host's posting answered true; before the check the node that went down is back "
            "as a replica.\n") % (
                patroni["event_hosts"], patroni["before_event_s"], patroni["after_event_s"]))
        out.append(md_table(
            ["event", "hosts", "leader before / after", "gap (s)", "postings true",
             "postings cut", "of them with an unknown outcome", "attempts made again",
             "figures lost", "movements off", "hosts that went on"],
            [[PATRONI_EVENTS.get(e["event"], e["event"]), e["hosts"],
              "node %s / node %s" % (e["leader_before"] or "?", e["leader_after"] or "?"),
              "%.2f" % e["gap_s"], e["accepted"], e["cut"],
              e["unknown"], e["reruns"], e["lost"], e["movements_off"],
              "%d of %d" % (e["hosts_after"], e["hosts"])] for e in g["events"]]) + "\n")
    problems = g["errors"] + [r["message"] for r in patroni["rounds"]
                              if r["message"] and not r["event"]]
    if problems:
        out.append("Shown or failed: " + "; ".join("`%s`" % p for p in problems[:3]) + "\n")
    return out


def splice_patroni(text, patroni):
    """`text` (a page render_docs wrote) with its Patroni section and its
    Patroni rows of the targets table replaced by those of `patroni`;
    everything else as it was."""
    lines = text.split("\n")
    starts = [i for i, l in enumerate(lines) if l.startswith("## ")]
    head = lines[:starts[0]] if starts else lines
    sections = [lines[a:b] for a, b in zip(starts, starts[1:] + [len(lines)])]
    sections = [s for s in sections if s[0] != PATRONI_HEADING]
    anchor = 0
    for k, sec in enumerate(sections):
        if sec[0].startswith(("## SQLite", "## PostgreSQL", "## MariaDB", "## Targets")):
            anchor = k + 1
    parts = patroni_section(patroni)
    if parts:
        sections[anchor:anchor] = [("\n".join(parts) + "\n").split("\n")[:-1]]
    for k, sec in enumerate(sections):
        if not sec[0].startswith("## Targets"):
            continue
        body = [l for l in sec if not l.startswith("| " + PATRONI_TARGET_PREFIX)]
        table = [i for i, l in enumerate(body) if l.startswith("|")]
        if not table:
            break
        at = table[-1] + 1
        for i in table:
            if body[i].startswith("| PostgreSQL"):
                at = i + 1
        sections[k] = body[:at] + ["| " + " | ".join(str(c) for c in line) + " |"
                                   for line in patroni_target_lines(patroni)] + body[at:]
    return "\n".join(head + [l for sec in sections for l in sec])


def render_docs(rows, growth, memory, process, callgrind, info, times_png, ratios_png,
                galera=None, mariadb_run=None, conc=None, conc_png=None, ledger=None,
                patroni=None, pg_run=None):
    by_panel = {}
    for r in rows:
        by_panel.setdefault((r["engine"], r["size"]), []).append(r)
    out = []
    out.append("""# Performance

How fast QuorStock's operations are, measured against the least any
client of the same database could do: for each operation its **floor**,
the very statements the library ran for each call, in the same
transactions, replayed through the engine's raw C API (SQLite's, ODBC
with the same driver, libpq, or MariaDB's client library) with every
statement prepared once, every value bound and every row and column
read. The ratio library/floor is what the library adds; the floor is what
the database costs.

Run everything with one command (it installs what it needs, builds in
`build-bench/`, and rewrites this page and its charts):

<!-- not run: installs packages and runs for twenty-five minutes -->

    bash scripts/bench.sh          # about 25 minutes here; --quick (1k account, fewer hosts) under 5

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
    lines += pg_target_lines(rows)
    lines += patroni_target_lines(patroni)
    lines += mariadb_target_lines(rows, galera)
    lines += conc_page.target_lines(conc or [])
    if process:
        lines.append(("`quorstock call GetQuantity` as a process within 1.3x of the sqlite3 shell",
                      "%.2f (%.2f ms against %.2f ms)" % (process["ratio"], process["library_median_s"] * 1e3, process["floor_median_s"] * 1e3),
                      process["result"]))
    out.append(md_table(["target", "measured", "result"], lines) + "\n")

    for (engine, size), list_ in by_panel.items():
        if engine in ("mariadb", "pg", "pgnative"):
            continue
        title = {"sqlite": "SQLite"}.get(engine, engine)
        out.append("## %s, account of %s rows\n" % (title, size))
        out.append(panel_table(engine, list_))
    out += pg_sections(rows, pg_run)
    out += mariadb_sections(rows, galera, mariadb_run)
    out += patroni_section(patroni)
    out += conc_page.section(conc or [], conc_png)
    if ledger:
        out += ledger_page.section(ledger)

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
  in a fresh database, and the floor a `CREATE DATABASE ... TEMPLATE` copy;
  MariaDB two fresh databases, each made by the library and filled alike.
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
- **Round trips.** On PostgreSQL and MariaDB a second library object and
  a second floor talk to the server through an in-process TCP relay that counts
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
        [MARIADB_MACHINE_LABEL, mariadb_machine_cell(info)],
        ["load average at the start", ", ".join("%.2f" % x for x in info.get("load_avg") or [])],
    ]) + "\n")
    return "\n".join(out)


