#!/usr/bin/env python3
"""The command as a whole process against the sqlite3 shell.

Times `quorstock --db FILE call GetQuantity WH INV "" ""` against
`sqlite3 FILE "<the same statements>"`: the statements are taken from the
command's own trace (--trace), rewritten into SQLite's dialect as the
library's engine does (ISNULL to IFNULL, the lock hint dropped) and their
bound values written in place of the markers, since the shell binds none.
GetQuantity is chosen because none of its statements calls STR, the one
function the library adds to SQLite and the shell lacks. Both commands run
under hyperfine, alternately, on a copy of the account; the medians and
their ratio are written to --out.

    bench/process_compare.py --quorstock BUILD/quorstock --account FILE --out OUT.json
"""

import argparse
import json
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile


def sqlite_dialect(sql):
    """ISNULL( to IFNULL( and no lock hint, outside string literals."""
    out, i = [], 0
    while i < len(sql):
        if sql[i] == "'":
            j = i + 1
            while j < len(sql):
                if sql[j] == "'" and sql[j + 1:j + 2] == "'":
                    j += 2
                    continue
                if sql[j] == "'":
                    break
                j += 1
            out.append(sql[i:j + 1])
            i = j + 1
            continue
        m = re.match(r"ISNULL(\s*\()", sql[i:], re.IGNORECASE)
        if m and (i == 0 or not (sql[i - 1].isalnum() or sql[i - 1] == "_")):
            out.append("IFNULL" + m.group(1))
            i += m.end()
            continue
        m = re.match(r"\s*WITH\s*\(\s*UPDLOCK\s*,\s*HOLDLOCK\s*\)", sql[i:], re.IGNORECASE)
        if m:
            i += m.end()
            continue
        out.append(sql[i])
        i += 1
    return "".join(out)


def literal(value):
    if value is None:
        return "NULL"
    if isinstance(value, bool):
        return "1" if value else "0"
    if isinstance(value, (int, float)):
        return repr(value)
    return "'" + str(value).replace("'", "''") + "'"


def inline(sql, params):
    """The statement with its values in place of the ? markers."""
    out, k, quoted = [], 0, False
    for ch in sql:
        if ch == "'":
            quoted = not quoted
        if ch == "?" and not quoted:
            out.append(literal(params[k]))
            k += 1
        else:
            out.append(ch)
    if k != len(params):
        raise SystemExit("markers and values differ in: " + sql)
    return "".join(out)


def shell_word(text):
    """One argument for hyperfine's own word splitting (no shell runs)."""
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quorstock", required=True)
    parser.add_argument("--account", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--runs", type=int, default=200)
    parser.add_argument("--warmup", type=int, default=20)
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="quorstock-process-")
    try:
        db = os.path.join(work, "account.db")
        shutil.copyfile(args.account, db)
        with sqlite3.connect(db) as c:
            wh, inv = c.execute(
                "SELECT cWhCode, cInvCode FROM CurrentStock WHERE cFree1 IS NULL AND cFree2 IS NULL "
                "ORDER BY AutoID LIMIT 1 OFFSET 100").fetchone()
        call = ["call", "GetQuantity", wh, inv, "", ""]
        traced = subprocess.run([args.quorstock, "--db", db, "--trace"] + call,
                                capture_output=True, text=True, check=True)
        statements = []
        for line in traced.stderr.splitlines():
            event = json.loads(line)
            if event.get("control"):
                statements.append(event["sql"])
            else:
                statements.append(inline(sqlite_dialect(event["sql"]), event["params"]))
        if any(re.search(r"\bSTR\s*\(", s, re.IGNORECASE) for s in statements):
            raise SystemExit("GetQuantity calls STR now; the sqlite3 shell cannot run it")
        script = ";\n".join(s.strip() for s in statements) + ";"

        library = " ".join([args.quorstock, "--db", db] + [shell_word(a) for a in call])
        shell = " ".join(["sqlite3", db, shell_word(script)])
        export = os.path.join(work, "hyperfine.json")
        subprocess.run(["hyperfine", "-N", "--style", "basic", "--warmup", str(args.warmup),
                        "--runs", str(args.runs), "--export-json", export, library, shell],
                       check=True, stdout=sys.stderr)
        with open(export) as f:
            results = json.load(f)["results"]
        lib, floor = results[0]["median"], results[1]["median"]
        report = {
            "operation": "GetQuantity", "arguments": call[2:], "statements": statements,
            "library_median_s": lib, "floor_median_s": floor, "ratio": lib / floor,
            "target": 1.3, "result": "PASS" if lib / floor <= 1.3 else "MISS",
            "runs": args.runs, "sqlite3": subprocess.run(
                ["sqlite3", "--version"], capture_output=True, text=True).stdout.split()[0],
        }
        with open(args.out, "w") as f:
            json.dump(report, f, indent=1)
        print("process: quorstock call GetQuantity %.2f ms, sqlite3 shell %.2f ms (medians of %d "
              "runs): ratio %.2f, target 1.3: %s" % (lib * 1e3, floor * 1e3, args.runs,
                                                     lib / floor, report["result"]))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
