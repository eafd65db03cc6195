"""The package installs offline with pip into a fresh virtual environment
that has neither setuptools nor wheel, with and without build isolation and
as an editable install, and works from there, finding the library of the
build it was made beside without being told. Its sources stay within the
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
    print(kit.library.found_by, os.path.realpath(kit.library.path))
"""


def run(*command, cwd, env, ok=True):
    done = subprocess.run(command, cwd=cwd, env=env, capture_output=True, text=True,
                          timeout=300)
    if ok:
        assert done.returncode == 0, done.stdout + done.stderr
    return done


@pytest.fixture(scope="module")
def bare(tmp_path_factory):
    """A venv with pip alone, a copy of the package's tree with the build
    tree beside it as build/ (as in the source tree), and the environment to
    run pip offline in."""
    root = tmp_path_factory.mktemp("install")
    # A copy, so that a build leaves nothing in the source tree.
    shutil.copytree(PACKAGE_ROOT, root / "python",
                    ignore=shutil.ignore_patterns("__pycache__", "tests", "build", "*.egg-info"))
    (root / "build").symlink_to(BUILD)
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "QUORSTOCK_LIBRARY", "QUORSTOCK_BUILD_DIR")
           and not k.startswith("PIP_")}
    # No wheel cache: a wheel built from the same sdist for another build
    # tree would record that tree's library.
    env.update(PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_CONFIG_FILE=os.devnull,
               PIP_NO_CACHE_DIR="1", QUORSTOCK_REGISTRY=str(root / "registry"))
    venv = root / "venv"
    python = str(venv / "bin" / "python")
    run(sys.executable, "-m", "venv", str(venv), cwd=root, env=env)
    # ensurepip brings setuptools before Python 3.12.
    run(python, "-m", "pip", "uninstall", "-y", "setuptools", "wheel", cwd=root, env=env)
    for module in ("setuptools", "wheel"):
        assert run(python, "-c", f"import {module}", cwd=root, env=env, ok=False).returncode
    return root, python, env


# The build tree of the library under test.
BUILD = os.path.dirname(os.path.realpath(os.environ.get("QUORSTOCK_LIBRARY", "/nonexistent/x")))


def recorded():
    with open(os.path.join(BUILD, "python-libraries.txt"), encoding="utf-8") as f:
        return [os.path.realpath(line.strip()) for line in f if line.strip()]


@pytest.mark.parametrize("options, source", [
    ([], "tree"),
    (["--no-build-isolation"], "tree"),
    (["--editable"], "tree"),
    # Unpacked elsewhere, the sdist has no build beside it: one is named.
    (["--no-build-isolation", "--config-settings", f"build-dir={BUILD}"], "sdist"),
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
    # No QUORSTOCK_LIBRARY: the installed package finds the library it was
    # built beside; the editable one (the tree itself) is told.
    told = dict(env, QUORSTOCK_LIBRARY=os.environ["QUORSTOCK_LIBRARY"]) \
        if "--editable" in options else env
    site, where, answer, found_by, library = \
        run(python, "-c", CHECK, demo, cwd=root, env=told).stdout.split()
    assert answer == "105.0"
    if "--editable" in options:
        assert where == str(root / "python" / "quorstock")
        assert found_by == "QUORSTOCK_LIBRARY"
    else:
        assert where == os.path.join(site, "quorstock")
        assert os.path.exists(os.path.join(where, "py.typed"))
        assert found_by == "recorded" and library in recorded()


def test_a_build_tree_named_to_pip_must_be_one(bare, tmp_path):
    root, python, env = bare
    for named, said in [("build", "not an absolute path: build"),
                        (str(tmp_path), f"{tmp_path} is no QuorStock build tree")]:
        done = run(python, "-m", "pip", "install", "--no-build-isolation", "--config-settings",
                   f"build-dir={named}", "./python", cwd=root, env=env, ok=False)
        assert done.returncode != 0 and said in done.stdout + done.stderr, named


def test_the_sources_stay_within_python_3_9():
    for folder in ("quorstock", "backend"):
        for name in os.listdir(os.path.join(PACKAGE_ROOT, folder)):
            if name.endswith(".py"):
                path = os.path.join(PACKAGE_ROOT, folder, name)
                with open(path, encoding="utf-8") as f:
                    ast.parse(f.read(), path, feature_version=(3, 9))
