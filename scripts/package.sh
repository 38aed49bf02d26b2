#!/usr/bin/env bash
# Builds the Debian package of the window and the CLI: $PKG_BUILD/orvanta-backup_<version>_<arch>.deb
# (PKG_BUILD defaults to build-package). Its dependencies come from the libraries it links.
# Extra arguments go to the configure, e.g. -DORVANTA_STUB_PACKAGE=/path/to/esptool-js-0.7.0.tgz
# for a build without network access.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${PKG_BUILD:-build-package}

bash scripts/install-deps.sh --package
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANTA_BUILD_TESTS=OFF \
  -DORVANTA_BUILD_SIMULATOR=OFF "$@" >/dev/null
cmake --build "$BUILD"
(cd "$BUILD" && cpack)
ls "$BUILD"/orvanta-backup_*.deb
