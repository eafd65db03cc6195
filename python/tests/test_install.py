"""The package installs offline with the documented command into a fresh
virtual environment and works from there."""

import os
import shutil
import subprocess
import sys

from conftest import PACKAGE_ROOT

CHECK = """
import os, sys, quorstock
here = os.path.dirname(quorstock.__file__)
assert here.startswith(sys.prefix), here
assert os.path.exists(os.path.join(here, "py.typed"))
with quorstock.open(sys.argv[1]) as kit:
    print(quorstock.Stock(kit).GetQuantity("01", "A01", "", ""))
"""


def test_pip_installs_into_a_fresh_venv(tmp_path, demo):
    # A copy, so that the build leaves nothing in the source tree.
    shutil.copytree(PACKAGE_ROOT, tmp_path / "python",
                    ignore=shutil.ignore_patterns("__pycache__", "tests", "build", "*.egg-info"))
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env.update(PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
    venv = tmp_path / "venv"

    def run(*command):
        done = subprocess.run(command, cwd=tmp_path, env=env, capture_output=True, text=True,
                              timeout=300)
        assert done.returncode == 0, done.stdout + done.stderr
        return done.stdout

    run(sys.executable, "-m", "venv", "--system-site-packages", str(venv))
    run(str(venv / "bin" / "pip"), "install", "--no-build-isolation", "./python")
    assert run(str(venv / "bin" / "python"), "-c", CHECK, demo).strip() == "105.0"
