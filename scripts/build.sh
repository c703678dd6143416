#!/usr/bin/env bash
# Configures and builds one flavour of the tree into build-<flavour>/.
#   asan     sanitized (AddressSanitizer + UndefinedBehaviorSanitizer) test build
#   release  -O2 build with the benchmarks, used for the main job
#   m32      32-bit x86 build
#   tsan     ThreadSanitizer build for the threaded tests
#   fuzz     clang build of the libFuzzer targets
set -euo pipefail
flavour=${1:?usage: build.sh asan|release|m32|tsan|fuzz [target...]}
shift
top=$(cd "$(dirname "$0")/.." && pwd)
dir="$top/build-$flavour${QX_BUILD_SUFFIX:+-$QX_BUILD_SUFFIX}"
werror=OFF
[ "${CI:-}" = true ] && werror=ON
common=(-DQX_WERROR=$werror)
case "$flavour" in
  asan)    args=(-DCMAKE_BUILD_TYPE=Debug -DQX_SANITIZE=address,undefined) ;;
  release) args=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DQX_BENCH=ON) ;;
  m32)     args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQX_M32=ON
                 -DCMAKE_LIBRARY_PATH=/usr/lib/i386-linux-gnu
                 -DOPENSSL_ROOT_DIR=/usr/lib/i386-linux-gnu
                 -DOPENSSL_INCLUDE_DIR=/usr/include
                 -DZLIB_LIBRARY=/usr/lib/i386-linux-gnu/libz.so
                 -DCMAKE_IGNORE_PATH=/usr/lib/x86_64-linux-gnu) ;;
  tsan)    args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQX_SANITIZE=thread) ;;
  fuzz)    args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQX_FUZZ=ON
                 -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
  *) echo "unknown flavour $flavour" >&2; exit 2 ;;
esac
cmake -S "$top" -B "$dir" -Wno-dev "${common[@]}" "${args[@]}" >/dev/null
targets=()
[ $# -gt 0 ] && targets=(--target "$@")
cmake --build "$dir" -j"${QX_JOBS:-$(nproc)}" "${targets[@]}"
