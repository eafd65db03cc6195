#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
source "$(dirname "$0")/common.sh"
ensure_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
build -DQUORSTOCK_BUILD_TESTS=ON
ctest --test-dir "$BUILD" --output-on-failure -j "$(nproc)"
