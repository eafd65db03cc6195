"""The package installs offline with pip into a fresh virtual environment
that has neither setuptools nor wheel, with and without build isolation and
as an editable install, and works from there. Its sources stay within the
oldest Python it claims."""

import ast
import os
import shutil
import subprocess
import sys

import pytest

from conftest import PACKAGE_ROOT

CHECK = """
import os, sys, sysconfig, quorstock
print(sysconfig.get_path("purelib"), os.path.dirname(quorstock.__file__))
with quorstock.open(sys.argv[1]) as kit:
    print(quorstock.Stock(kit).GetQuantity("01", "A01", "", ""))
"""


def run(*command, cwd, env, ok=True):
    done = subprocess.run(command, cwd=cwd, env=env, capture_output=True, text=True,
                          timeout=300)
    if ok:
        assert done.returncode == 0, done.stdout + done.stderr
    return done


@pytest.fixture(scope="module")
def bare(tmp_path_factory):
    """A venv with pip alone, a copy of the package's tree and the
    environment to run pip offline in."""
    root = tmp_path_factory.mktemp("install")
    # A copy, so that a build leaves nothing in the source tree.
    shutil.copytree(PACKAGE_ROOT, root / "python",
                    ignore=shutil.ignore_patterns("__pycache__", "tests", "build", "*.egg-info"))
    env = {k: v for k, v in os.environ.items()
           if k != "PYTHONPATH" and not k.startswith("PIP_")}
    env.update(PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_CONFIG_FILE=os.devnull)
    venv = root / "venv"
    python = str(venv / "bin" / "python")
    run(sys.executable, "-m", "venv", str(venv), cwd=root, env=env)
    # ensurepip brings setuptools before Python 3.12.
    run(python, "-m", "pip", "uninstall", "-y", "setuptools", "wheel", cwd=root, env=env)
    for module in ("setuptools", "wheel"):
        assert run(python, "-c", f"import {module}", cwd=root, env=env, ok=False).returncode
    return root, python, env


@pytest.mark.parametrize("options, source", [
    ([], "tree"),
    (["--no-build-isolation"], "tree"),
    (["--editable"], "tree"),
    (["--no-build-isolation"], "sdist"),
])
def test_pip_installs_offline_without_setuptools(bare, demo, options, source):
    root, python, env = bare
    target = "./python"
    if source == "sdist":
        made = run(python, "-c", "import sys, quorstock_build; "
                   "print(quorstock_build.build_sdist(sys.argv[1]))", str(root),
                   cwd=root / "python" / "backend", env=env).stdout.strip()
        target = os.path.join(".", made)
    # Over what the case before installed.
    run(python, "-m", "pip", "install", "--force-reinstall", *options, target, cwd=root, env=env)
    site, where, answer = run(python, "-c", CHECK, demo, cwd=root, env=env).stdout.split()
    assert answer == "105.0"
    if "--editable" in options:
        assert where == str(root / "python" / "quorstock")
    else:
        assert where == os.path.join(site, "quorstock")
        assert os.path.exists(os.path.join(where, "py.typed"))


def test_the_sources_stay_within_python_3_9():
    for folder in ("quorstock", "backend"):
        for name in os.listdir(os.path.join(PACKAGE_ROOT, folder)):
            if name.endswith(".py"):
                path = os.path.join(PACKAGE_ROOT, folder, name)
                with open(path, encoding="utf-8") as f:
                    ast.parse(f.read(), path, feature_version=(3, 9))
