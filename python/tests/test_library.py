"""Where load() finds libBrelStock: an explicit path, QUORSTOCK_LIBRARY, the
libraries recorded at the package's build, the component registry, the
system's library search, in that order. Each case
runs in a process of its own, with copies of the built library in folders
of their own, so that the file loaded tells which place won."""

import os
import shutil
import subprocess
import sys

import pytest

from conftest import PACKAGE_ROOT

import quorstock

PROBE = """
import sys, quorstock
try:
    lib = quorstock.load(*sys.argv[1:])
except quorstock.LoadError as e:
    print(type(e).__name__, e)
    # A failure says what failed in its own message, not in a chain.
    if e.__cause__ or (e.__context__ and not e.__suppress_context__):
        print("chained:", repr(e.__cause__ or e.__context__))
else:
    print(lib.found_by, lib.path)
"""


@pytest.fixture(scope="module")
def copies(tmp_path_factory, library):
    root = tmp_path_factory.mktemp("libraries")
    places = {}
    for place in ("explicit", "env", "recorded", "registered", "system"):
        os.mkdir(root / place)
        places[place] = str(root / place / "libBrelStock.so.1")
        shutil.copyfile(os.path.realpath(os.environ["QUORSTOCK_LIBRARY"]), places[place])
    places["root"] = str(root)
    return places


def entry(path):
    return f"{quorstock.PROGID}\t{quorstock.CLSID}\t{path}\n"


def probe(copies, *args, env=None, registry=None, library_path=None, recorded=None):
    """load(*args) in a process of its own; `recorded`: the libraries a
    built package recorded (a copy of the package with its _paths.py)."""
    package = PACKAGE_ROOT
    if recorded is not None:
        package = os.path.join(copies["root"], "built")
        shutil.rmtree(package, ignore_errors=True)
        shutil.copytree(os.path.join(PACKAGE_ROOT, "quorstock"),
                        os.path.join(package, "quorstock"),
                        ignore=shutil.ignore_patterns("__pycache__"))
        with open(os.path.join(package, "quorstock", "_paths.py"), "w") as f:
            f.write(f"LIBRARIES = {tuple(recorded)!r}\n")
    registry_file = os.path.join(copies["root"], "registry")
    if os.path.exists(registry_file):
        os.remove(registry_file)
    if registry is not None:
        with open(registry_file, "w") as f:
            f.write(registry)
    clean = {k: v for k, v in os.environ.items()
             if k not in ("QUORSTOCK_LIBRARY", "LD_LIBRARY_PATH")}
    clean.update(PYTHONPATH=package, QUORSTOCK_REGISTRY=registry_file, **(env or {}))
    if library_path:
        clean["LD_LIBRARY_PATH"] = library_path
    done = subprocess.run([sys.executable, "-c", PROBE, *args], env=clean, capture_output=True,
                          text=True, timeout=60, cwd=copies["root"])
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


def test_lookup_order(copies):
    system = os.path.dirname(copies["system"])
    missing = os.path.join(copies["root"], "missing", "libBrelStock.so.1")
    everywhere = dict(env={"QUORSTOCK_LIBRARY": copies["env"]}, recorded=[copies["recorded"]],
                      registry=entry(copies["registered"]), library_path=system)
    cases = [
        (dict(everywhere), [copies["explicit"]], f"path {copies['explicit']}"),
        (dict(everywhere), [], f"QUORSTOCK_LIBRARY {copies['env']}"),
        (dict(everywhere, env={}), [], f"recorded {copies['recorded']}"),
        # The first recorded file that is there: the install place may be
        # empty, the build tree gone.
        (dict(everywhere, env={}, recorded=[missing, copies["recorded"]]), [],
         f"recorded {copies['recorded']}"),
        (dict(everywhere, env={}, recorded=[missing]), [], f"registry {copies['registered']}"),
        (dict(library_path=system, recorded=[missing]), [], f"system {copies['system']}"),
        (dict(everywhere, env={}, recorded=None), [], f"registry {copies['registered']}"),
        # The registry's other components do not stand in the way.
        (dict(registry="Other.Thing\t{00000000-0000-0000-0000-000000000001}\t/x.so\n",
              library_path=system), [], f"system {copies['system']}"),
        (dict(library_path=system), [], f"system {copies['system']}"),
    ]
    for kwargs, args, expected in cases:
        assert probe(copies, *args, **kwargs) == expected, (kwargs, args)


def test_the_first_place_that_names_a_library_decides(copies):
    system = os.path.dirname(copies["system"])
    missing = os.path.join(copies["root"], "missing", "libBrelStock.so.1")
    not_a_library = os.path.join(copies["root"], "not-a-library.so")
    with open(not_a_library, "w") as f:
        f.write("no library\n")
    cases = [
        (dict(env={"QUORSTOCK_LIBRARY": missing}, registry=entry(copies["registered"])),
         [], f"LoadError cannot load {missing}"),
        (dict(env={"QUORSTOCK_LIBRARY": "relative/libBrelStock.so.1"}),
         [], "LoadError QUORSTOCK_LIBRARY is not an absolute path"),
        (dict(registry=entry(missing), library_path=system),
         [], f"LoadError {quorstock.PROGID}: cannot load {missing}"),
        # A malformed registry is no empty one.
        (dict(registry=entry("relative.so"), library_path=system),
         [], "RegistryError registry file"),
        (dict(env={"QUORSTOCK_LIBRARY": copies["env"]}), [missing],
         f"LoadError cannot load {missing}"),
        # A recorded file that is there but does not load.
        (dict(recorded=[not_a_library, copies["recorded"]], library_path=system),
         [], f"LoadError cannot load {not_a_library}"),
    ]
    for kwargs, args, expected in cases:
        assert probe(copies, *args, **kwargs).startswith(expected), (kwargs, args)


def test_a_failed_load_names_each_place_tried_and_why(copies):
    registry = os.path.join(copies["root"], "registry")
    nothing = os.path.join(copies["root"], "nothing")
    os.makedirs(nothing, exist_ok=True)
    for recorded, said in [(None, "none"), ([f"{nothing}/a.so", f"{nothing}/b.so"],
                                            f"{nothing}/a.so, {nothing}/b.so: not there")]:
        expected = ("LoadError libBrelStock not found; tried a path (none given); "
                    f"QUORSTOCK_LIBRARY (not set); the libraries recorded at build ({said}); "
                    f"the component registry ({quorstock.PROGID} is not registered in "
                    f"{registry}, which does not exist); the system's library search (")
        answer = probe(copies, library_path=nothing, recorded=recorded)
        assert answer.startswith(expected) and "\n" not in answer, answer
    assert "cannot load libBrelStock.so.1: " in answer and "so.1: libBrelStock" not in answer
    # Files that are no libBrelStock: not loadable, or without its interface.
    text = os.path.join(copies["root"], "registry.txt")
    with open(text, "w") as f:
        f.write("no library\n")
    assert probe(copies, text).startswith(f"LoadError cannot load {text}: ")
    assert f"{text}: {text}" not in probe(copies, text)
    assert probe(copies, "libc.so.6") == \
        "LoadError libc.so.6 is no libBrelStock: it has no quorstock_get_class_object"


def test_a_library_serving_another_class_id_is_refused(copies):
    other = "{00000000-0000-0000-0000-000000000002}"
    registry = f"{quorstock.PROGID}\t{other}\t{copies['registered']}\n"
    assert probe(copies, registry=registry) == \
        f"LoadError {quorstock.PROGID}: {copies['registered']} does not serve class id {other}"


def test_the_loaded_library_is_the_default(library, demo):
    assert quorstock.default_library() is library
    with quorstock.open(demo) as kit:
        assert kit.library is library
        assert quorstock.Stock(kit).library is library


def test_the_version_text_number_and_package_agree(library):
    major, minor, patch = (int(part) for part in library.version.split("."))
    assert library.version_number == major * 1000000 + minor * 1000 + patch
    assert library.version == quorstock.__version__
