#!/usr/bin/env python3
"""The quorstock package (which the Python example host uses) reads the
component registry as the library does: what the library's parser refuses,
the package refuses with a RegistryError.

Usage: python_host_registry_test.py SOURCE_DIR
"""

import os
import signal
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(sys.argv.pop(1), "python"))
from quorstock import registry  # noqa: E402

CLSID = "{6f1c2a7e-3b9d-4e52-a8c4-0d7e5b91f3a6}"
OTHER = "{00000000-0000-0000-0000-000000000001}"
ENTRY = f"QuorStock.clsStock\t{CLSID}\t/usr/lib/libBrelStock.so.1\n".encode()


class FindComponentTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.registry = os.path.join(self.dir.name, "registry")

    def tearDown(self):
        self.dir.cleanup()

    def find(self, content):
        with open(self.registry, "wb") as f:
            f.write(content)
        return registry.find_component("quorstock.CLSSTOCK", self.registry)

    def find_progid(self, content, progid):
        with open(self.registry, "wb") as f:
            f.write(content)
        return registry.find_component(progid, self.registry)

    def test_well_formed_files(self):
        cases = [
            (ENTRY, (CLSID, "/usr/lib/libBrelStock.so.1")),
            (b"# comment\r\n\n" + ENTRY.replace(b"\n", b"\r\n"),
             (CLSID, "/usr/lib/libBrelStock.so.1")),
            # Comments are not entries: control characters and any bytes pass.
            (b"# \x01 \xff\xfe\n" + ENTRY, (CLSID, "/usr/lib/libBrelStock.so.1")),
            (ENTRY.replace(CLSID.encode(), CLSID[1:-1].upper().encode()),
             (CLSID[1:-1].upper(), "/usr/lib/libBrelStock.so.1")),
            (ENTRY.replace(b"/usr/lib", "/opt/库".encode()),
             (CLSID, "/opt/库/libBrelStock.so.1")),
            (ENTRY.rstrip(b"\n"), (CLSID, "/usr/lib/libBrelStock.so.1")),
        ]
        for content, expected in cases:
            with self.subTest(content=content):
                self.assertEqual(self.find(content), expected)

    def test_malformed_files(self):
        cases = [
            (b"A.b\t" + OTHER.encode() + b"\t/x.so\n" + b"a.B\t{00000000-0000-0000-0000-"
             b"000000000002}\t/y.so\n", "line 2: ProgID or class id registered twice"),
            (ENTRY + b"Other.Thing\t" + CLSID.upper().encode() + b"\t/y.so\n",
             "line 2: ProgID or class id registered twice"),
            (ENTRY + ENTRY, "line 2: ProgID or class id registered twice"),
            (ENTRY.replace(b"/usr", b"/u\x01sr"), "line 1: a control character in the line"),
            (ENTRY.replace(b"/usr", b"/u\rsr"), "line 1: a control character in the line"),
            (ENTRY.replace(b"/usr", b"/u\x7fsr"), "line 1: a control character in the line"),
            (b"\n" + ENTRY.replace(b"/usr", b"/u\x00sr"), "line 2: a NUL byte in the line"),
            (b"# \x00\n" + ENTRY, "line 1: a NUL byte in the line"),
            (ENTRY.replace(b"/usr", b"/u\xffsr"), "line 1: not UTF-8 text"),
            (ENTRY.replace(b"\t/usr", b" /usr"), "line 1: expected three fields"),
            (ENTRY.replace(b"\n", b"\textra\n"), "line 1: expected three fields"),
            (b"9" + ENTRY, "line 1: the ProgID"),
            (ENTRY.replace(CLSID.encode(), CLSID[1:].encode()), "line 1: the class id"),
            (ENTRY.replace(CLSID.encode(), b"{6f1c2a7e}"), "line 1: the class id"),
            (ENTRY.replace(b"\t/usr", b"\tusr"), "line 1: the library path is not absolute"),
            (b"", "is not registered"),
        ]
        for content, message in cases:
            with self.subTest(content=content):
                with self.assertRaises(registry.RegistryError) as raised:
                    self.find(content)
                self.assertIn(message, str(raised.exception))

    def test_progid_matches_ascii_case_only(self):
        # The library folds ASCII letters only: the Kelvin sign is no "k".
        with self.assertRaises(registry.RegistryError) as raised:
            self.find_progid(ENTRY, "QuorStock.clsStoc\u212a")
        self.assertIn("is not registered", str(raised.exception))
        self.assertEqual(self.find_progid(ENTRY, "QUORSTOCK.CLSSTOCK")[0], CLSID)

    def test_anything_but_a_regular_file_is_refused_at_once(self):
        fifo = os.path.join(self.dir.name, "fifo")
        os.mkfifo(fifo)
        cases = [(fifo, "a FIFO, not a regular file"),
                 (self.dir.name, "a directory, not a regular file"),
                 (os.path.join(self.dir.name, "fifo", "registry"), "Not a directory")]
        # Opening the FIFO for reading would wait for a writer.
        def waited(*_):
            raise TimeoutError("the reader waited on the FIFO")
        previous = signal.signal(signal.SIGALRM, waited)
        signal.alarm(10)
        try:
            for path, message in cases:
                with self.subTest(path=path):
                    with self.assertRaises(registry.RegistryError) as raised:
                        registry.find_component("QuorStock.clsStock", path)
                    self.assertIn(f"registry file {path}: {message}", str(raised.exception))
        finally:
            signal.alarm(0)
            signal.signal(signal.SIGALRM, previous)

    def test_registry_path_refuses_relative_paths(self):
        cases = [
            ({"QUORSTOCK_REGISTRY": "/etc/qs/registry"}, "/etc/qs/registry", None),
            ({"QUORSTOCK_REGISTRY": "", "XDG_CONFIG_HOME": "/xdg"}, "/xdg/quorstock/registry",
             None),
            ({"XDG_CONFIG_HOME": "relative", "HOME": "/home/someone"},
             "/home/someone/.config/quorstock/registry", None),
            ({"QUORSTOCK_REGISTRY": "qs/registry"}, None,
             "QUORSTOCK_REGISTRY is not an absolute path: qs/registry"),
            ({"XDG_CONFIG_HOME": "relative", "HOME": "home/someone"}, None,
             "the home folder is not an absolute path: home/someone"),
        ]
        names = ("QUORSTOCK_REGISTRY", "XDG_CONFIG_HOME", "HOME")
        saved = {name: os.environ.get(name) for name in names}
        try:
            for env, path, message in cases:
                with self.subTest(env=env):
                    for name in names:
                        os.environ.pop(name, None)
                    os.environ.update(env)
                    if message is None:
                        self.assertEqual(registry.registry_path(), path)
                    else:
                        with self.assertRaises(registry.RegistryError) as raised:
                            registry.registry_path()
                        self.assertIn(message, str(raised.exception))
        finally:
            for name, value in saved.items():
                if value is None:
                    os.environ.pop(name, None)
                else:
                    os.environ[name] = value


if __name__ == "__main__":
    unittest.main()
