"""The package's own build backend (PEP 517, PEP 660).

The package is pure Python, so a wheel is a zip of its files and a
dist-info folder; building one needs nothing beyond the standard library.
That lets pip install it offline with or without build isolation, also
into an environment that has neither setuptools nor wheel.

Only the [project] table's plain text fields are read (name, version,
description, requires-python): tomllib is not there before Python 3.11, and
the package needs no more.

A wheel also records the libraries of the QuorStock build it is made
beside, in quorstock/_paths.py, which the package tries before the system's
library search: the list the CMake build writes (python-libraries.txt: the
library's install place, then the build tree) in the build tree named by the
config setting ``build-dir`` (``pip install -C build-dir=DIR``), else by
``QUORSTOCK_BUILD_DIR``, else ``build/`` beside ``python/``. Without such a
build the wheel records nothing.
"""

import base64
import hashlib
import io
import os
import re
import tarfile
import time
import zipfile

_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_PACKAGE = "quorstock"
_TAG = "py3-none-any"
# Wheels and sdists come out the same from the same files: zip entries
# cannot be dated before 1980.
_EPOCH = int(os.environ.get("SOURCE_DATE_EPOCH", 315532800))


def _project():
    fields = {}
    section = None
    with open(os.path.join(_ROOT, "pyproject.toml"), encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            header = re.fullmatch(r"\[([^\]]+)\]", line)
            if header:
                section = header.group(1).strip()
                continue
            pair = re.fullmatch(r'([A-Za-z0-9_-]+)\s*=\s*"([^"\\]*)"', line)
            if section == "project" and pair:
                fields[pair.group(1)] = pair.group(2)
    for key in ("name", "version"):
        if key not in fields:
            raise ValueError(f"pyproject.toml: [project] has no {key}")
    return fields


def _metadata(project):
    lines = ["Metadata-Version: 2.1", f"Name: {project['name']}",
             f"Version: {project['version']}"]
    if "description" in project:
        lines.append(f"Summary: {project['description']}")
    if "requires-python" in project:
        lines.append(f"Requires-Python: {project['requires-python']}")
    return "\n".join(lines) + "\n"


def _dist_name(project):
    name = re.sub(r"[-_.]+", "_", project["name"]).lower()
    return f"{name}-{project['version']}"


def _package_files():
    """(path in the archive, path on disk) of every file the package ships."""
    files = []
    top = os.path.join(_ROOT, _PACKAGE)
    for folder, dirs, names in os.walk(top):
        dirs[:] = sorted(d for d in dirs if d != "__pycache__")
        for name in sorted(names):
            if name.endswith((".pyc", ".pyo")):
                continue
            path = os.path.join(folder, name)
            files.append((os.path.relpath(path, _ROOT).replace(os.sep, "/"), path))
    return files


_RECORD = "python-libraries.txt"


def _build_dir(config_settings):
    named = (config_settings or {}).get("build-dir") or os.environ.get("QUORSTOCK_BUILD_DIR")
    if named:
        # pip runs the backend in python/: a relative path would not mean
        # what it says on the command line.
        if not os.path.isabs(named):
            raise ValueError(f"the QuorStock build tree is not an absolute path: {named}")
        if not os.path.isfile(os.path.join(named, _RECORD)):
            raise ValueError(f"{named} is no QuorStock build tree: it has no {_RECORD}")
        return named
    beside = os.path.join(os.path.dirname(_ROOT), "build")
    return beside if os.path.isfile(os.path.join(beside, _RECORD)) else None


def _paths_module(config_settings):
    """quorstock/_paths.py naming the libraries of the build, or None."""
    build = _build_dir(config_settings)
    if build is None:
        return None
    with open(os.path.join(build, _RECORD), encoding="utf-8") as f:
        libraries = tuple(line.strip() for line in f if line.strip())
    return ('"""Written by the package\'s build: the libraries of the QuorStock build\n'
            f'it was made beside ({build}), tried in this order."""\n\n'
            f"LIBRARIES = {libraries!r}\n").encode()


def _digest(data):
    hashed = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
    return f"sha256={hashed.decode()},{len(data)}"


def _write_wheel(directory, contents):
    """Writes a wheel of `contents` (archive path: bytes) plus its dist-info
    and returns its file name."""
    project = _project()
    base = _dist_name(project)
    info = f"{base}.dist-info"
    contents = dict(contents)
    contents.update(_dist_info(project, info))
    record = f"{info}/RECORD"
    lines = [f"{path},{_digest(data)}" for path, data in contents.items()]
    lines.append(f"{record},,")
    contents[record] = ("\n".join(lines) + "\n").encode()
    name = f"{base}-{_TAG}.whl"
    stamp = time.gmtime(_EPOCH)[:6]
    with zipfile.ZipFile(os.path.join(directory, name), "w", zipfile.ZIP_DEFLATED) as wheel:
        for path, data in contents.items():
            entry = zipfile.ZipInfo(path, stamp)
            entry.external_attr = 0o644 << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(entry, data)
    return name


def _dist_info(project, info):
    wheel = ("Wheel-Version: 1.0\nGenerator: quorstock_build\nRoot-Is-Purelib: true\n"
             f"Tag: {_TAG}\n")
    return {f"{info}/METADATA": _metadata(project).encode(),
            f"{info}/WHEEL": wheel.encode()}


def _read(path):
    with open(path, "rb") as f:
        return f.read()


def _prepare_metadata(directory):
    project = _project()
    info = f"{_dist_name(project)}.dist-info"
    os.makedirs(os.path.join(directory, info), exist_ok=True)
    for path, data in _dist_info(project, info).items():
        with open(os.path.join(directory, path), "wb") as f:
            f.write(data)
    return info


# ---- the hooks ----

def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    return _prepare_metadata(metadata_directory)


def prepare_metadata_for_build_editable(metadata_directory, config_settings=None):
    return _prepare_metadata(metadata_directory)


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    contents = {path: _read(disk) for path, disk in _package_files()
                if path != f"{_PACKAGE}/_paths.py"}
    paths = _paths_module(config_settings)
    if paths is not None:
        contents[f"{_PACKAGE}/_paths.py"] = paths
    return _write_wheel(wheel_directory, contents)


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    # A path file puts the source tree on sys.path: edits take effect at once.
    return _write_wheel(wheel_directory, {f"_{_PACKAGE}_editable.pth": (_ROOT + "\n").encode()})


def build_sdist(sdist_directory, config_settings=None):
    project = _project()
    base = _dist_name(project)
    name = f"{base}.tar.gz"
    sources = [("pyproject.toml", os.path.join(_ROOT, "pyproject.toml")),
               ("backend/quorstock_build.py", os.path.abspath(__file__))]
    sources += _package_files()
    with tarfile.open(os.path.join(sdist_directory, name), "w:gz",
                      format=tarfile.PAX_FORMAT) as sdist:
        def add(path, data):
            entry = tarfile.TarInfo(f"{base}/{path}")
            entry.size, entry.mtime, entry.mode = len(data), _EPOCH, 0o644
            sdist.addfile(entry, io.BytesIO(data))
        for path, disk in sources:
            add(path, _read(disk))
        add("PKG-INFO", _metadata(project).encode())
    return name
