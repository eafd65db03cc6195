#!/usr/bin/env bash
# The examples against an installed copy of the project.
#
#   examples_test.sh install BUILD_DIR STAGE   install into STAGE/prefix, register
#                                               with STAGE/registry, make STAGE/demo.db
#   examples_test.sh c SOURCE_DIR STAGE         build and run examples/c_host
#   examples_test.sh python SOURCE_DIR STAGE PYTHON
#   examples_test.sh cmake SOURCE_DIR STAGE     configure, build and run examples/cmake_consumer
#
# CC and CMAKE name the tools to use.
set -euo pipefail

step="$1"
STAGE="$3"
PREFIX="$STAGE/prefix"
export QUORSTOCK_REGISTRY="$STAGE/registry"
CMAKE="${CMAKE:-cmake}"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Every line of "$2" must appear in the output file "$1".
expect_lines() {
  local out="$1"
  shift
  for line in "$@"; do
    grep -qxF -- "$line" "$out" || fail "missing line: $line"$'\n'"--- output ---"$'\n'"$(cat "$out")"
  done
}

# What both hosts print on the demo account, having found the library by
# ProgID in the staged registry.
expect_host_output() {
  local out="$1"
  local library="$PREFIX/$(cat "$STAGE/libdir")/libBrelStock.so.1"
  expect_lines "$out" \
    "loaded QuorStock.clsStock {6f1c2a7e-3b9d-4e52-a8c4-0d7e5b91f3a6} from $library" \
    "Init -> -1" \
    "giStrsQuanDecDgt -> 2" \
    "GetInformation(ST, sCanUseQuantity) -> ISNULL(iQuantity,0)-ISNULL(fOutQuantity,0)" \
    "GetQuantity(01, A01) -> 105" \
    "GetTopAndLowStock(A01) -> 0" \
    "written dblTop=500 dblSafe=50 dblLow=20"
  grep -q '^GetInformation(AA, NoSuchOption) failed: QUORSTOCK_FAILED 3021 ' "$out" ||
    fail "the passed-on failure is not reported: $(cat "$out")"
}

case "$step" in
  install)
    BUILD="$2"
    rm -rf "$STAGE"
    mkdir -p "$STAGE"
    "$CMAKE" --install "$BUILD" --prefix "$PREFIX" >"$STAGE/install.log"
    libdir="$(cd "$PREFIX" && dirname "$(find . -name 'libBrelStock.so.1' | head -1)")"
    libdir="${libdir#./}"
    [ -n "$libdir" ] || fail "no libBrelStock.so.1 installed"
    echo "$libdir" >"$STAGE/libdir"
    for f in "$libdir/libBrelStock.so" "$libdir/libquorstock_loader.a" "$libdir/libquorstock_core.a" \
      "$libdir/pkgconfig/quorstock.pc" "$libdir/pkgconfig/quorstock-loader.pc" \
      "$libdir/cmake/QuorStock/QuorStockConfig.cmake" \
      "$libdir/cmake/QuorStock/QuorStockConfigVersion.cmake" \
      include/quorstock/quorstock.h include/quorstock/loader.h include/quorstock/errors.h \
      include/quorstock/cls_stock.h bin/quorstock; do
      [ -e "$PREFIX/$f" ] || fail "not installed: $f"
    done
    soname="$(readelf -d "$PREFIX/$libdir/libBrelStock.so.1" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')"
    [ "$soname" = "libBrelStock.so.1" ] || fail "soname '$soname'"
    # Only the C interface is exported.
    leaked="$(nm -D --defined-only "$PREFIX/$libdir/libBrelStock.so.1" | awk '{print $3}' |
      grep -v -e '^quorstock_' -e '^QUORSTOCK_1$' || true)"
    [ -z "$leaked" ] || fail "exported beyond the C interface: $(echo "$leaked" | head -5)"
    # The installed command registers the installed library.
    "$PREFIX/bin/quorstock" register >"$STAGE/register.json"
    grep -qF "\"library\":\"$PREFIX/$libdir/libBrelStock.so.1\"" "$STAGE/register.json" ||
      fail "registered: $(cat "$STAGE/register.json")"
    "$PREFIX/bin/quorstock" --db "$STAGE/demo.db" init --demo >/dev/null
    ;;
  c)
    SOURCE="$2"
    export PKG_CONFIG_PATH="$PREFIX/$(cat "$STAGE/libdir")/pkgconfig"
    # shellcheck disable=SC2046
    "${CC:-cc}" -std=c99 -Wall -Wextra -Werror "$SOURCE/examples/c_host/c_host.c" \
      $(pkg-config --cflags --libs quorstock-loader) -o "$STAGE/c_host"
    # The host does not link the library: it finds it through the registry.
    if readelf -d "$STAGE/c_host" | grep -q BrelStock; then fail "c_host links libBrelStock"; fi
    "$STAGE/c_host" "$STAGE/demo.db" >"$STAGE/c_host.out" || fail "c_host: $(cat "$STAGE/c_host.out")"
    expect_host_output "$STAGE/c_host.out"
    expect_lines "$STAGE/c_host.out" "unloaded"
    ;;
  python)
    SOURCE="$2"
    "$4" "$SOURCE/examples/python_host/python_host.py" "$STAGE/demo.db" >"$STAGE/python_host.out" ||
      fail "python_host: $(cat "$STAGE/python_host.out")"
    expect_host_output "$STAGE/python_host.out"
    expect_lines "$STAGE/python_host.out" "live objects 0"
    ;;
  cmake)
    SOURCE="$2"
    rm -rf "$STAGE/consumer"
    "$CMAKE" -S "$SOURCE/examples/cmake_consumer" -B "$STAGE/consumer" -G Ninja \
      -DCMAKE_PREFIX_PATH="$PREFIX" >"$STAGE/consumer.log" || fail "configure: $(cat "$STAGE/consumer.log")"
    "$CMAKE" --build "$STAGE/consumer" >>"$STAGE/consumer.log" || fail "build: $(cat "$STAGE/consumer.log")"
    "$STAGE/consumer/abi_consumer" "$STAGE/demo.db" >"$STAGE/abi_consumer.out"
    expect_lines "$STAGE/abi_consumer.out" "QuorStock 1.0.0: giNumDecDgt -> 2"
    "$STAGE/consumer/cpp_consumer" "$STAGE/demo.db" >"$STAGE/cpp_consumer.out"
    expect_lines "$STAGE/cpp_consumer.out" "giStrsQuanDecDgt -> 2" "LoginErrorText(103) -> 口令不对(103)。"
    ;;
  *)
    fail "unknown step $step"
    ;;
esac
