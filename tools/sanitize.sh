#!/usr/bin/env bash
# Builds quarnel with AddressSanitizer and UndefinedBehaviorSanitizer into a
# library of its own and runs an R script under them:
#
#   bash tools/sanitize.sh LIBDIR SCRIPT.R [ARGS...]
#
# R itself is not instrumented, so the sanitizer runtimes are preloaded.
# Leak detection is off: R keeps much of its memory until exit on purpose.
# Any sanitizer report aborts the run with a non-zero status.
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -ge 2 ] || { echo "usage: bash tools/sanitize.sh LIBDIR SCRIPT.R [ARGS...]" >&2; exit 2; }
lib=$1; shift
mkdir -p "$lib"

flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g -O1"
makevars=$(mktemp)
trap 'rm -f "$makevars"' EXIT
cat > "$makevars" <<MK
CXXFLAGS = $flags
CXX17FLAGS = $flags
CFLAGS = $flags
LDFLAGS = -fsanitize=address,undefined
MK

# The test load would fail: the ASan runtime must be loaded before R starts.
R_MAKEVARS_USER="$makevars" R CMD INSTALL --preclean --clean --no-test-load -l "$lib" . \
  > "$lib/install.log" 2>&1 || { cat "$lib/install.log"; exit 1; }

runtime="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)"
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:allocator_may_return_null=1:detect_stack_use_after_return=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export R_LIBS="$lib"
LD_PRELOAD="$runtime" Rscript "$@"
