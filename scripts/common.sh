# Shared by the set-up scripts: installs missing Debian packages and builds.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${QUORSTOCK_BUILD_DIR:-$ROOT/build}"

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Installs the packages among "$@" that are not installed yet.
ensure_packages() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
  fi
}

BUILD_PACKAGES=(g++ cmake ninja-build pkg-config libsqlite3-dev unixodbc-dev nlohmann-json3-dev
  libmariadb-dev libpq-dev)
SERVER_TEST_PACKAGES=(postgresql odbc-postgresql)
# The throwaway MariaDB server and Galera cluster (scripts/mariadb_cluster.sh;
# rsync moves a node's data when it rejoins after a kill).
MARIADB_TEST_PACKAGES=(mariadb-server galera-4 libmariadb-dev odbc-mariadb rsync)
# clang with libFuzzer and the sanitizer runtimes: the fuzz targets in fuzz/.
FUZZ_PACKAGES=(clang libclang-rt-14-dev)
# locales: localedef and its sources, for the tests that run name checks in
# a single-byte locale.
# python3-pytest and -venv: the Python package's tests, one of which
# installs it offline into a fresh virtual environment (pip from ensurepip).
TEST_PACKAGES=(libgtest-dev libgmock-dev libbenchmark-dev python3 locales
  python3-pytest python3-venv
  "${FUZZ_PACKAGES[@]}")

build() {
  cmake -S "$ROOT" -B "$BUILD" -G Ninja "$@"
  cmake --build "$BUILD"
}

# The libFuzzer targets (fuzz/): a clang build of those targets only.
FUZZ_BUILD="${QUORSTOCK_FUZZ_BUILD_DIR:-$ROOT/build-fuzz}"
build_fuzzers() {
  cmake -S "$ROOT" -B "$FUZZ_BUILD" -G Ninja -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -DQUORSTOCK_BUILD_TESTS=OFF -DQUORSTOCK_FUZZ=ON \
    -DQUORSTOCK_WERROR=ON >/dev/null
  cmake --build "$FUZZ_BUILD" -j "$(nproc)" --target fuzzers
}
