"""Fixtures: the library under test (QUORSTOCK_LIBRARY), and demo accounts
made by the built command (QUORSTOCK_BIN) on SQLite and, where
QUORSTOCK_TEST_PG_URL and QUORSTOCK_TEST_PG name a server, on PostgreSQL
natively and over ODBC."""

import os
import re
import subprocess
import urllib.parse
import uuid

import pytest

import quorstock

PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(quorstock.__file__)))


def quorstock_bin():
    path = os.environ.get("QUORSTOCK_BIN")
    if not path:
        pytest.fail("QUORSTOCK_BIN (the built quorstock command) is not set")
    return path


def init_demo(target):
    subprocess.run([quorstock_bin(), "--db", target, "init", "--demo"], check=True,
                   stdout=subprocess.DEVNULL, timeout=120)


def postgres_server():
    """The ODBC connection string of the test server (no database), or None."""
    server = os.environ.get("QUORSTOCK_TEST_PG", "")
    if not server:
        if os.environ.get("QUORSTOCK_REQUIRE_PG"):
            pytest.fail("QUORSTOCK_REQUIRE_PG is set but QUORSTOCK_TEST_PG is not")
        return None
    return server if server.endswith(";") else server + ";"


def postgres_url():
    """The native target of the test server (no database, ending in "/"), or None."""
    url = os.environ.get("QUORSTOCK_TEST_PG_URL", "")
    if not url:
        if os.environ.get("QUORSTOCK_REQUIRE_PG"):
            pytest.fail("QUORSTOCK_REQUIRE_PG is set but QUORSTOCK_TEST_PG_URL is not")
        return None
    return url if url.endswith("/") else url + "/"


def odbc_of_url(url):
    """The ODBC connection string of the same server, for psql below."""
    parts = urllib.parse.urlsplit(url)
    return (f"Server={parts.hostname};Port={parts.port};"
            f"Uid={urllib.parse.unquote(parts.username)};"
            f"Pwd={urllib.parse.unquote(parts.password)};")


def psql(server, sql):
    fields = dict(part.split("=", 1) for part in server.split(";") if "=" in part)
    env = dict(os.environ, PGPASSWORD=fields["Pwd"])
    subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", fields["Server"],
                    "-p", fields["Port"], "-U", fields["Uid"], "-d", "postgres", "-c", sql],
                   env=env, check=True, stdout=subprocess.DEVNULL, timeout=120)


@pytest.fixture(scope="session")
def library():
    if not os.environ.get("QUORSTOCK_LIBRARY"):
        pytest.fail("QUORSTOCK_LIBRARY (the built libBrelStock.so) is not set")
    return quorstock.load()


@pytest.fixture
def demo(tmp_path, library):
    """A fresh demo account on SQLite: its file path."""
    path = str(tmp_path / "account.db")
    init_demo(path)
    return path


@pytest.fixture(params=["sqlite", "postgres", "postgres-odbc"])
def target(request, tmp_path, library):
    """A fresh demo account on each engine: its target."""
    if request.param == "sqlite":
        path = str(tmp_path / "account.db")
        init_demo(path)
        yield "sqlite:" + path
        return
    if request.param == "postgres":
        url = postgres_url()
        server = odbc_of_url(url) if url else None
    else:
        url = None
        server = postgres_server()
    if server is None:
        pytest.skip("QUORSTOCK_TEST_PG_URL is not set" if request.param == "postgres"
                    else "QUORSTOCK_TEST_PG is not set")
    name = "qs_py_" + re.sub(r"\W", "", uuid.uuid4().hex)[:16]
    psql(server, f"CREATE DATABASE {name}")
    try:
        target = url + name if url else f"odbc:{server}Database={name}"
        init_demo(target)
        yield target
    finally:
        psql(server, f"DROP DATABASE IF EXISTS {name} WITH (FORCE)")


def quiet(text, buttons, icon, title):
    return buttons.first


@pytest.fixture
def kit(demo, library):
    with quorstock.open(demo, library=library) as kit:
        yield kit


@pytest.fixture
def stock(kit):
    with quorstock.Stock(kit, message_box=quiet) as stock:
        yield stock
