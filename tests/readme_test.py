"""The README's quick start and its three short examples, run as a newcomer
would run them: the commands verbatim from a folder where `build/` is the
build just made, the C example compiled and run, the C++ example compiled,
the Python example run on the package in the tree.

    readme_test.py SOURCE_DIR BUILD_DIR CC CXX PYTHON
"""

import json
import os
import re
import subprocess
import sys
import tempfile

SOURCE, BUILD, CC, CXX, PYTHON = sys.argv[1:6]
failures = []


def fail(what):
    failures.append(what)
    print("FAIL:", what, file=sys.stderr)


def section(text, title):
    start = text.index("## " + title)
    end = text.find("\n## ", start + 1)
    return text[start:end if end >= 0 else len(text)]


def shell_blocks(text):
    """Indented command blocks, continuation lines joined."""
    commands, current = [], ""
    for line in text.splitlines():
        if line.startswith("    "):
            current += line[4:].rstrip() + "\n"
            if not line.rstrip().endswith("\\") and not line.rstrip().endswith("|"):
                commands.append(current)
                current = ""
        elif current:
            commands.append(current)
            current = ""
    return commands


def fenced(text, language):
    return re.findall(r"```" + language + r"\n(.*?)```", text, re.S)


readme = open(os.path.join(SOURCE, "README.md"), encoding="utf-8").read()
quick = section(readme, "Quick start")
ways = section(readme, "Three ways in")

with tempfile.TemporaryDirectory() as work:
    os.symlink(BUILD, os.path.join(work, "build"))
    ran = 0
    for command in shell_blocks(quick):
        if command.startswith(("apt-get", "sudo", "cmake")):
            continue
        ran += 1
        r = subprocess.run(["bash", "-c", "set -o pipefail\n" + command], cwd=work,
                           capture_output=True, text=True)
        if r.returncode != 0 or "voucher not posted" in r.stdout:
            fail(f"{command!r} exited {r.returncode}: {r.stdout}{r.stderr}")
            continue
        for line in r.stdout.splitlines():
            answer = json.loads(line)
            if "error" in answer or answer.get("result") is False:
                fail(f"{command!r} answered {line}")
            if answer.get("messages"):
                fail(f"{command!r} showed {line}")
    if ran < 4:
        fail(f"only {ran} commands found in the quick start")

    library_env = dict(os.environ, QUORSTOCK_LIBRARY=os.path.join(BUILD, "libBrelStock.so"),
                       PYTHONPATH=os.path.join(SOURCE, "python"))
    db = os.path.join(work, "demo.db")

    (c_example,) = fenced(ways, "c")
    c_file = os.path.join(work, "example.c")
    with open(c_file, "w") as out:
        out.write("#include <stdio.h>\n#include <quorstock/quorstock.h>\n"
                  "int main(void) {\n" + c_example + "return 0;\n}\n")
    exe = os.path.join(work, "example_c")
    r = subprocess.run([CC, "-std=c99", "-Wall", "-Werror", "-I", os.path.join(SOURCE, "include"),
                        c_file, "-o", exe, "-L", BUILD, "-lBrelStock",
                        "-Wl,-rpath," + BUILD], capture_output=True, text=True)
    if r.returncode != 0:
        fail("the C example does not build: " + r.stderr)
    else:
        r = subprocess.run([exe], cwd=work, capture_output=True, text=True)
        if r.returncode != 0 or r.stdout.strip() != "105":
            fail(f"the C example answered {r.stdout!r} {r.stderr!r}")

    (cpp_example,) = fenced(ways, "cpp")
    cpp_file = os.path.join(work, "example.cc")
    with open(cpp_file, "w") as out:
        out.write("#include <quorstock/cls_stock.h>\n#include <quorstock/kit.h>\n"
                  "int main() {\n" + cpp_example + "return 0;\n}\n")
    r = subprocess.run([CXX, "-std=c++20", "-fsyntax-only", "-Wall", "-Wno-unused-variable",
                        "-Werror", "-I", os.path.join(SOURCE, "include"), cpp_file],
                       capture_output=True, text=True)
    if r.returncode != 0:
        fail("the C++ example does not compile: " + r.stderr)

    (python_example,) = fenced(ways, "python")
    r = subprocess.run([PYTHON, "-c", python_example], cwd=work, env=library_env,
                       capture_output=True, text=True)
    if r.returncode != 0 or r.stdout.strip() != "105.0":
        fail(f"the Python example answered {r.stdout!r} {r.stderr!r}")

sys.exit(1 if failures else 0)
