#!/usr/bin/env bash
# Builds everything and runs every test: once normally, once under
# AddressSanitizer and UndefinedBehaviorSanitizer (a report fails the run).
set -euo pipefail
cd "$(dirname "$0")/.."

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# OpenSSL's per-thread state is allocated inside libcrypto, whose frames the
# fast unwinder cannot walk; LeakSanitizer now and then reports it as a
# two-frame leak at CRYPTO_zalloc. Only allocations made there are ignored.
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp"

bash scripts/build.sh build
(cd build && ctest --output-on-failure --parallel "$(nproc)")

if [ "${STROVA_SKIP_SANITIZE:-0}" != 1 ]; then
  bash scripts/build.sh --sanitize build-sanitize
  (cd build-sanitize && ctest --output-on-failure --parallel "$(nproc)")
fi
