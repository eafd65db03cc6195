"""Every command and program the README and the docs pages show, run as a
reader runs them: C compiled with -Wall -Werror against the build tree's
headers and libBrelStock, C++ compiled and linked with quorstock_core, both
run; Python on the package in the tree; shell with `quorstock` (and
`build/quorstock`) from the build.

    docs_test.py SOURCE_DIR BUILD_DIR CC CXX PYTHON [PAGE...]

PAGE is relative to SOURCE_DIR; without pages, README.md and docs/*.md.
Each page runs in a fresh folder of its own holding `account.db`, a demo
account (`quorstock --db account.db init --demo`), and `build`, the build
tree; its blocks run top to bottom, so a later block sees what an earlier
one posted. The locale is C.UTF-8, and QUORSTOCK_DB and QUORSTOCK_LANG are
unset.

What runs (keep docs/development.md, "Snippets in the pages", in step):

- Fenced blocks tagged c, cpp, python, sh or bash, and indented blocks
  (shell). Other tags (sql, cmake, text, ...) are shown, not run.
- `<!-- not run: REASON -->` on the line before a block keeps it from
  running; the reason is required.
- `<!-- continues -->` before a block makes it the next part of the
  previous block of its language: the parts run as one program, once, when
  the last part is reached.
- A C or C++ block without `main` is put into one, `#include` lines
  (and the usual headers) above it.
- An indented block whose first line starts with `{` is a sample answer and
  is not run.

What it must print:

- In Python, C and C++, `# -> TEXT` or `// -> TEXT` (C: `/* -> TEXT */`)
  at the end of a line: the program's next line of output is TEXT.
- In a shell block, lines starting `$ ` are commands (run in one shell),
  and the lines under each its output (standard output and error together;
  its exit code is not checked). A block without `$ ` must exit 0 under
  `set -e -o pipefail`.
- `...` in an expected line stands for any text.
"""

import glob
import os
import re
import subprocess
import sys
import tempfile

SOURCE, BUILD, CC, CXX, PYTHON = sys.argv[1:6]
PAGES = sys.argv[6:] or ["README.md"] + sorted(
    os.path.relpath(p, SOURCE) for p in glob.glob(os.path.join(SOURCE, "docs", "*.md")))
RUN_TAGS = {"c": "c", "cpp": "cpp", "c++": "cpp", "python": "python", "sh": "sh",
            "bash": "sh", "": None}
failures = []
ran = {"c": 0, "cpp": 0, "python": 0, "sh": 0}


class Block:
    def __init__(self, page, line, language, text, mark):
        self.page, self.line, self.language, self.text, self.mark = (
            page, line, language, text, mark)
        self.parts = [self]

    @property
    def where(self):
        return f"{self.page}:{self.line}"


def fail(block, what, where=None):
    """Reports a failure at `where` (page:line), else at the block's start."""
    failures.append(where or block.where)
    print(f"FAIL {where or block.where} ({block.language}): {what.rstrip()}\n", file=sys.stderr)


MARK = re.compile(r"<!--\s*(not run|continues)\s*(?::\s*(.*?))?\s*-->")
LIST_ITEM = re.compile(r"^(\s*)([-*+]|\d+\.)\s+")


def blocks(page):
    """The page's code blocks with their first line's number (1-based) and
    the mark on the line before them. Indented blocks are those indented
    four columns past the list item they sit in, after a blank line."""
    lines = open(os.path.join(SOURCE, page), encoding="utf-8").read().splitlines()
    found, i, mark, list_indent, blank = [], 0, None, 0, True
    while i < len(lines):
        line = lines[i]
        stripped = line.strip()
        fence = re.match(r"^(\s*)```\s*([\w+-]*)", line)
        m = MARK.search(line)
        if m and stripped.startswith("<!--"):
            mark = (m.group(1), m.group(2) or "")
            i += 1
            continue
        if fence:
            indent, tag = len(fence.group(1)), fence.group(2).lower()
            body, j = [], i + 1
            while j < len(lines) and not lines[j].strip().startswith("```"):
                body.append(lines[j][indent:] if lines[j][:indent].strip() == "" else lines[j])
                j += 1
            found.append(Block(page, i + 2, tag or "text", "\n".join(body) + "\n", mark))
            mark, i, blank = None, j + 1, False
            continue
        if stripped and blank and len(line) - len(line.lstrip()) >= list_indent + 4:
            indent = list_indent + 4
            body, j = [], i
            while j < len(lines) and (not lines[j].strip() or
                                      len(lines[j]) - len(lines[j].lstrip()) >= indent):
                body.append(lines[j][indent:])
                j += 1
            while body and not body[-1].strip():
                body.pop()
                j -= 1
            found.append(Block(page, i + 1, "", "\n".join(body) + "\n", mark))
            mark, i, blank = None, j, False
            continue
        # A list item's text is where its blocks are indented from; a
        # paragraph at the margin ends the list.
        item = LIST_ITEM.match(line)
        if item:
            list_indent = len(item.group(0))
        elif stripped and not line[0].isspace():
            list_indent = 0
        if stripped:
            mark = None
        blank = not stripped
        i += 1
    return found


def expected_lines(source, language, places):
    """The `-> TEXT` comments, in order, each with its page:line; `places`
    gives the page and line of each line of `source` (C and C++ programs
    say theirs with #line)."""
    pattern = {"python": r"#\s*->\s?(.*)$", "sh": r"#\s*->\s?(.*)$",
               "c": r"/\*\s*->\s?(.*?)\s*\*/\s*$", "cpp": r"//\s*->\s?(.*)$"}[language]
    found, place = [], None
    for n, line in enumerate(source.splitlines()):
        directive = re.match(r'#line (\d+) "(.*)"', line)
        if directive:
            place = (directive.group(2), int(directive.group(1)) - 1)
            continue
        if places is not None:
            place = places[n] if n < len(places) else None
        elif place is not None:
            place = (place[0], place[1] + 1)
        m = re.search(pattern, line)
        if m:
            found.append(("%s:%d" % place if place else None, m.group(1).rstrip()))
    return found


def matches(expected, got):
    pattern = ".*".join(re.escape(part) for part in expected.split("..."))
    return re.fullmatch(pattern, got.rstrip()) is not None


def compare(block, expected, output):
    """`expected`: (page:line or None, text) in the order they are printed."""
    got = output.splitlines()
    for n, (where, want) in enumerate(expected):
        if n >= len(got):
            fail(block, f"expected the line {want!r}, but the output ended:\n{output}", where)
            return
        if not matches(want, got[n]):
            fail(block, f"output line {n + 1} is\n  {got[n]!r}\nwhere the page shows\n  {want!r}",
                 where)
            return


def run(block, argv, work, env, stdin=None):
    try:
        return subprocess.run(argv, cwd=work, env=env, input=stdin, capture_output=True,
                              text=True, timeout=120)
    except subprocess.TimeoutExpired:
        fail(block, f"{argv[0]} did not end within 120 s")
        return None


def with_lines(block, language):
    """The program of a block and its earlier parts, each part headed by
    a #line directive so that a compiler names the page's lines. Parts that
    follow a whole program go at the end of its main."""
    includes, parts = [], []
    for part in block.parts:
        body = [f'#line {part.line} "{part.page}"']
        for line in part.text.splitlines():
            if line.startswith("#include"):
                includes.append(line)
                body.append("")
            else:
                body.append(line)
        parts.append("\n".join(body) + "\n")
    if language == "c":
        head = ["#include <stdio.h>", "#include <stdlib.h>", "#include <string.h>",
                "#include <quorstock/quorstock.h>"]
        main = "int main(void) {\n"
    else:
        head = ["#include <cstdio>", "#include <iostream>", "#include <string>",
                "#include <quorstock/cls_stock.h>", "#include <quorstock/kit.h>",
                "#include <quorstock/ledger.h>", "#include <quorstock/ledger_queries.h>"]
        main = "int main() {\n"
    head = "\n".join(head + includes) + "\n"
    if re.search(r"\bmain\s*\(", parts[0]):
        whole, rest = parts[0], "".join(parts[1:])
        end = whole.rstrip().rfind("}")
        return head + whole[:end] + rest + "\n}\n"
    return head + main + "".join(parts) + "return 0;\n}\n"


def run_compiled(block, language, work, env):
    program = with_lines(block, language)
    source = os.path.join(work, "snippet." + ("c" if language == "c" else "cc"))
    with open(source, "w") as out:
        out.write(program)
    exe = os.path.join(work, "snippet")
    include = ["-I", os.path.join(SOURCE, "include"), "-I", os.path.join(BUILD, "include")]
    if language == "c":
        argv = [CC, "-std=c99", "-O2", "-Wall", "-Werror", *include, source, "-o", exe,
                "-L", BUILD, "-lBrelStock", "-Wl,-rpath," + BUILD]
    else:
        argv = [CXX, "-std=c++20", "-Wall", "-Werror", "-Wno-unused-variable",
                "-Wno-unused-but-set-variable", *include, source, "-o", exe,
                os.path.join(BUILD, "libquorstock_core.a"), "-lsqlite3", "-lodbc", "-ldl"]
    r = run(block, argv, work, env)
    if r is None:
        return
    if r.returncode != 0:
        fail(block, "does not build:\n" + r.stderr.replace(source, "snippet"))
        return
    r = run(block, [exe], work, env)
    if r is None:
        return
    if r.returncode != 0:
        fail(block, f"exited {r.returncode}:\n{r.stdout}{r.stderr}")
        return
    compare(block, expected_lines(program, language, None), r.stdout)


def run_python(block, work, env):
    text, lines = "", []
    for part in block.parts:
        text += part.text
        lines += [(part.page, part.line + n) for n in range(len(part.text.splitlines()))]
    r = run(block, [PYTHON, "-c", text], work, env)
    if r is None:
        return
    if r.returncode != 0:
        # Name the page's line rather than the program's.
        err = re.sub(r'File "<string>", line (\d+)',
                     lambda m: "%s:%d" % lines[int(m.group(1)) - 1]
                     if int(m.group(1)) <= len(lines) else m.group(0), r.stderr)
        fail(block, f"exited {r.returncode}:\n{r.stdout}{err}")
        return
    compare(block, expected_lines(text, "python", lines), r.stdout)


def run_shell(block, work, env):
    text = block.text
    if not re.search(r"^\$ ", text, re.M):
        r = run(block, ["bash", "-c", "set -e -o pipefail\n" + text], work, env)
        if r is not None and r.returncode != 0:
            fail(block, f"exited {r.returncode}:\n{r.stdout}{r.stderr}")
        elif r is not None:
            places = [(block.page, block.line + n) for n in range(len(text.splitlines()))]
            compare(block, expected_lines(text, "sh", places), r.stdout)
        return
    # $ COMMAND lines, each followed by what it prints. They run in one
    # shell, so that a variable set by one reaches the next.
    steps = []
    for n, line in enumerate(text.splitlines()):
        where = f"{block.page}:{block.line + n}"
        if line.startswith("$ "):
            steps.append([line[2:], []])
        elif steps:
            steps[-1][1].append((where, line))
    marker = "--- docs_test step ---"
    script = "exec 2>&1\n" + "".join(f"echo '{marker}'\n{command}\n" for command, _ in steps)
    r = run(block, ["bash", "-c", script], work, env)
    if r is None:
        return
    printed = r.stdout.split(marker + "\n")[1:]
    for (command, shown), output in zip(steps, printed):
        compare(block, shown, output)
        if len(output.splitlines()) > len(shown):
            fail(block, f"{command!r} printed more than the page shows:\n{output}")
            return


def check_page(page):
    found = blocks(page)
    last = {}
    for block in found:
        language = RUN_TAGS.get(block.language, "shown")
        if language is None:
            language = "sample" if block.text.lstrip().startswith("{") else "sh"
        block.language = language
        if block.mark and block.mark[0] == "continues":
            if language not in last:
                fail(block, "marked as continuing, but no earlier block of its language")
                continue
            block.parts = last[language].parts + [block]
            last[language].next = block
        if language in ran:
            last[language] = block
    with tempfile.TemporaryDirectory(prefix="docs-") as work:
        os.symlink(BUILD, os.path.join(work, "build"))
        bin_dir = os.path.join(work, ".bin")
        os.mkdir(bin_dir)
        os.symlink(os.path.join(BUILD, "quorstock"), os.path.join(bin_dir, "quorstock"))
        env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"],
                   QUORSTOCK_LIBRARY=os.path.join(BUILD, "libBrelStock.so"),
                   PYTHONPATH=os.path.join(SOURCE, "python"), HOME=work)
        # A reader with an English locale and no settings of their own.
        for name in ("QUORSTOCK_DB", "QUORSTOCK_LANG", "LANGUAGE", "LC_MESSAGES"):
            env.pop(name, None)
        env.update(LC_ALL="C.UTF-8", LANG="C.UTF-8")
        r = subprocess.run([os.path.join(BUILD, "quorstock"), "--db", "account.db", "init",
                            "--demo"], cwd=work, capture_output=True, text=True)
        if r.returncode != 0:
            failures.append(page)
            print(f"FAIL {page}: the demo account was not made: {r.stderr}", file=sys.stderr)
            return
        for block in found:
            if block.language not in ran:
                continue
            if block.mark and block.mark[0] == "not run":
                if not block.mark[1]:
                    fail(block, "marked not run without a reason")
                continue
            if getattr(block, "next", None) is not None:
                continue                 # runs with its last part
            ran[block.language] += 1
            if block.language in ("c", "cpp"):
                run_compiled(block, block.language, work, env)
            elif block.language == "python":
                run_python(block, work, env)
            else:
                run_shell(block, work, env)


for page in PAGES:
    check_page(page)
print("ran " + ", ".join(f"{n} {language}" for language, n in ran.items()) +
      f" blocks of {len(PAGES)} pages; {len(failures)} failed")
sys.exit(1 if failures else 0)
