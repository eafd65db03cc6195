#!/usr/bin/env bash
# The examples against an installed copy of the project.
#
#   examples_test.sh install BUILD_DIR STAGE   install with the README's command (HOME is
#                                               STAGE/home: the prefix is STAGE/home/.local),
#                                               register with STAGE/registry, make STAGE/demo.db
#   examples_test.sh c SOURCE_DIR STAGE         build and run examples/c_host
#   examples_test.sh python SOURCE_DIR STAGE PYTHON
#   examples_test.sh cmake SOURCE_DIR STAGE     configure, build and run examples/cmake_consumer,
#                                               and a host of the C interface alone
#   examples_test.sh pkgconfig SOURCE_DIR STAGE build and run the C++ consumer through quorstock-core.pc
#   examples_test.sh readme SOURCE_DIR STAGE BUILD_DIR WAY
#                                               the README's "Building against it" commands
#                                               verbatim, WAY "installed" or "build-tree": a C
#                                               and a C++ program through pkg-config and through
#                                               find_package, run on a fresh demo account;
#                                               "in-tree": a project holding the source tree
#
# CC, CXX and CMAKE name the tools to use.
set -euo pipefail

step="$1"
STAGE="$3"
# The README installs under ~/.local.
PREFIX="$STAGE/home/.local"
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

# The README's section on building against the library.
readme_section() {
  awk '/^## Building against it$/ { on = 1; next } /^## / { on = 0 } on' "$SOURCE/README.md"
}

# The N-th block of indented commands of that section, unindented.
readme_commands() {
  readme_section | awk -v want="$1" '
    /^    / { if (!inside) { n++; inside = 1 } if (n == want) print substr($0, 5); next }
    { inside = 0 }'
}

# The N-th ```cmake block of that section.
readme_cmake() {
  readme_section | awk -v want="$1" '
    /^```cmake$/ { n++; inside = 1; next } /^```$/ { inside = 0; next }
    inside && n == want { print }'
}

# Runs README command lines as the README reader would: in a folder whose
# build/ is the build tree, HOME the stage's, cc, c++ and cmake the tools
# of this build.
run_as_reader() {
  local work="$1" lines="$2"
  local tools="$STAGE/tools"
  mkdir -p "$tools" "$STAGE/home"
  ln -sfn "${CC:-$(command -v cc)}" "$tools/cc"
  ln -sfn "${CXX:-$(command -v c++)}" "$tools/c++"
  ln -sfn "$CMAKE_PATH" "$tools/cmake"
  (cd "$work" && HOME="$STAGE/home" PATH="$tools:$PATH" bash -euo pipefail -c "$lines") \
    >>"$work/commands.log" 2>&1 || fail "the README's commands:"$'\n'"$lines"$'\n'"$(cat "$work/commands.log")"
}

# The folder a README reader works in: build/ the build tree, app/ a C and
# a C++ program and the README's find_package project.
reader_folder() {
  local work="$1" build="$2"
  rm -rf "$work"
  mkdir -p "$work/app"
  ln -s "$build" "$work/build"
  cp "$SOURCE/examples/cmake_consumer/abi_consumer.c" "$work/app/app.c"
  cp "$SOURCE/examples/cmake_consumer/cpp_consumer.cc" "$work/app/app.cc"
  readme_cmake 2 >"$work/app/CMakeLists.txt"
  grep -q '^find_package(QuorStock' "$work/app/CMakeLists.txt" ||
    fail "the README's second cmake block is no find_package project: $(cat "$work/app/CMakeLists.txt")"
}

CMAKE_PATH="$(command -v "$CMAKE")"

case "$step" in
  install)
    BUILD="$2"
    SOURCE="$(cd "$(dirname "$0")/.." && pwd)"
    rm -rf "$STAGE"
    mkdir -p "$STAGE"
    install_command="$(readme_commands 1 | grep '^cmake --install ' || true)"
    [ "$install_command" = "cmake --install build --prefix ~/.local" ] ||
      fail "the README installs with '$install_command'"
    reader_folder "$STAGE/install" "$BUILD"
    run_as_reader "$STAGE/install" "$install_command"
    mv "$STAGE/install/commands.log" "$STAGE/install.log"
    libdir="$(cd "$PREFIX" && dirname "$(find . -name 'libBrelStock.so.1' | head -1)")"
    libdir="${libdir#./}"
    [ -n "$libdir" ] || fail "no libBrelStock.so.1 installed"
    echo "$libdir" >"$STAGE/libdir"
    for f in "$libdir/libBrelStock.so" "$libdir/libquorstock_loader.a" "$libdir/libquorstock_core.a" \
      "$libdir/pkgconfig/quorstock.pc" "$libdir/pkgconfig/quorstock-loader.pc" \
      "$libdir/pkgconfig/quorstock-core.pc" share/quorstock/sqlserver_account.sql \
      "$libdir/cmake/QuorStock/QuorStockConfig.cmake" \
      "$libdir/cmake/QuorStock/QuorStockConfigVersion.cmake" \
      include/quorstock/quorstock.h include/quorstock/loader.h include/quorstock/errors.h \
      include/quorstock/cls_stock.h bin/quorstock; do
      [ -e "$PREFIX/$f" ] || fail "not installed: $f"
    done
    # The installed package files name nothing of the build or source tree
    # (those at the top of the build tree do).
    named="$(grep -rlF -e "$(realpath "$BUILD")" -e "$SOURCE" "$PREFIX/$libdir/pkgconfig" \
      "$PREFIX/$libdir/cmake" || true)"
    [ -z "$named" ] || fail "installed files that name the build or source tree: $named"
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

    # A host of the C interface alone configures and builds where SQLite's
    # and unixODBC's development files cannot be found; one that names Core
    # is refused there, saying what is missing.
    mkdir -p "$STAGE/c_only_src"
    cp "$SOURCE/examples/cmake_consumer/abi_consumer.c" "$STAGE/c_only_src/"
    cat >"$STAGE/c_only_src/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(CInterfaceOnly LANGUAGES C)
find_package(QuorStock 1.0 CONFIG REQUIRED ${QUORSTOCK_COMPONENTS})
add_executable(abi_consumer abi_consumer.c)
target_link_libraries(abi_consumer PRIVATE QuorStock::BrelStock)
CMAKE
    no_deps=(-DCMAKE_DISABLE_FIND_PACKAGE_SQLite3=ON -DCMAKE_DISABLE_FIND_PACKAGE_PkgConfig=ON)
    # components | configure must | what the log must say
    while IFS='|' read -r components outcome said; do
      dir="$STAGE/c_only_${components:-none}"
      dir="${dir//;/_}"
      rm -rf "$dir"
      if PKG_CONFIG=/bin/false "$CMAKE" -S "$STAGE/c_only_src" -B "$dir" -G Ninja \
        -DCMAKE_PREFIX_PATH="$PREFIX" "-DQUORSTOCK_COMPONENTS=$components" "${no_deps[@]}" \
        >"$dir.log" 2>&1; then
        [ "$outcome" = ok ] || fail "components '$components' configured without SQLite/odbc: $(cat "$dir.log")"
        "$CMAKE" --build "$dir" >>"$dir.log" 2>&1 || fail "build ($components): $(cat "$dir.log")"
        "$dir/abi_consumer" "$STAGE/demo.db" >"$dir.out"
        expect_lines "$dir.out" "QuorStock 1.0.0: giNumDecDgt -> 2"
      else
        [ "$outcome" = fails ] || fail "components '$components' without SQLite/odbc: $(cat "$dir.log")"
      fi
      grep -qF -- "$said" "$dir.log" || fail "components '$components': no '$said' in: $(cat "$dir.log")"
    done <<'CASES'
|ok|QuorStock::Core needs SQLite3 (libsqlite3-dev), odbc through pkg-config (unixodbc-dev), not found; left out
BrelStock|ok|Build files have been written
BrelStock;Loader|ok|Build files have been written
BrelStock;Core|fails|QuorStock::Core needs SQLite3 (libsqlite3-dev), odbc through pkg-config (unixodbc-dev), not found.
CASES
    ;;
  pkgconfig)
    SOURCE="$2"
    PKG_CONFIG_PATH="$PREFIX/$(cat "$STAGE/libdir")/pkgconfig"
    export PKG_CONFIG_PATH
    libs="$(pkg-config --static --libs quorstock-core)"
    for lib in -lquorstock_core -lsqlite3 -lodbc; do
      [[ " $libs " == *" $lib "* ]] || fail "pkg-config --static --libs quorstock-core: '$libs' lacks $lib"
    done
    # shellcheck disable=SC2046
    "${CXX:-c++}" -std=c++20 "$SOURCE/examples/cmake_consumer/cpp_consumer.cc" \
      $(pkg-config --cflags --static --libs quorstock-core) -o "$STAGE/pc_cpp_consumer"
    "$STAGE/pc_cpp_consumer" "$STAGE/demo.db" >"$STAGE/pc_cpp_consumer.out"
    expect_lines "$STAGE/pc_cpp_consumer.out" "giStrsQuanDecDgt -> 2" "LoginErrorText(103) -> 口令不对(103)。"
    ;;
  readme)
    SOURCE="$2"
    BUILD="$4"
    way="$5"
    # As a reader's shell would: nothing put before the programs' run path.
    unset LD_LIBRARY_PATH
    work="$STAGE/readme-$way"
    if [ "$way" = in-tree ]; then
      # A project that holds the source tree links the target; configured
      # only (building it builds the whole library again), and without the
      # library's tests.
      rm -rf "$work"
      mkdir -p "$work"
      ln -s "$SOURCE" "$work/quorstock"
      cp "$SOURCE/examples/cmake_consumer/cpp_consumer.cc" "$work/app.cc"
      {
        echo "cmake_minimum_required(VERSION 3.25)"
        echo "project(app LANGUAGES C CXX)"
        readme_cmake 1 | sed 's/^target_link_libraries(app /add_executable(app app.cc)\n&/'
      } >"$work/CMakeLists.txt"
      grep -q '^add_subdirectory(quorstock)$' "$work/CMakeLists.txt" ||
        fail "the README's first cmake block adds no subdirectory: $(cat "$work/CMakeLists.txt")"
      "$CMAKE" -S "$work" -B "$work/build" -G Ninja >"$work.log" 2>&1 ||
        fail "a project holding the tree: $(cat "$work.log")"
      [ ! -e "$work/build/quorstock/tests" ] || fail "a project holding the tree gets the library's tests"
      exit 0
    fi
    case "$way" in
      installed)
        # Installed by the install step, with the block's first line.
        lines="$(readme_commands 1 | grep -v '^cmake --install ')"
        library="$PREFIX/$(cat "$STAGE/libdir")/libBrelStock.so.1"
        command="$PREFIX/bin/quorstock"
        ;;
      build-tree)
        lines="$(readme_commands 2)"
        library="$BUILD/libBrelStock.so.1"
        command="$BUILD/quorstock"
        ;;
      *) fail "unknown way $way" ;;
    esac
    if ! grep -q 'PKG_CONFIG_PATH' <<<"$lines" || ! grep -q '^cmake -S app' <<<"$lines"; then
      fail "the README's $way commands lack pkg-config or find_package: $lines"
    fi
    reader_folder "$work" "$BUILD"
    run_as_reader "$work" "$lines"
    "$command" --db "$work/demo.db" init --demo >/dev/null
    # Each program, built both ways, runs and the C one loads the library
    # of its way.
    for program in app/app-c app/build/app-c app/app-cpp app/build/app-cpp; do
      out="$work/${program//\//_}.out"
      [ -x "$work/$program" ] || fail "the README's commands made no $program"
      "$work/$program" "$work/demo.db" >"$out" 2>&1 || fail "$program: $(cat "$out")"
      case "$program" in
        *-c)
          expect_lines "$out" "QuorStock 1.0.0: giNumDecDgt -> 2"
          loaded="$(ldd "$work/$program" | awk '$1 == "libBrelStock.so.1" { print $3 }')"
          [ "$(realpath "$loaded")" = "$(realpath "$library")" ] ||
            fail "$program ($way) loads '$loaded', not $library"
          ;;
        *) expect_lines "$out" "giStrsQuanDecDgt -> 2" "LoginErrorText(103) -> 口令不对(103)。" ;;
      esac
    done
    ;;
  *)
    fail "unknown step $step"
    ;;
esac
