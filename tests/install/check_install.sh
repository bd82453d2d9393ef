#!/usr/bin/env bash
# Installs the built library into a temporary prefix and builds a small
# client against it twice: through pkg-config and through find_package.
# Usage: check_install.sh BUILD_DIR SOURCE_DIR SANITIZED(0|1)
set -euo pipefail

build_dir=$1
source_dir=$2
sanitized=$3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"

cmake --install "$build_dir" --prefix "$prefix" >/dev/null

libdir=$(dirname "$(find "$prefix" -name vandrel.pc)")
libdir=$(dirname "$libdir")
export PKG_CONFIG_PATH="$libdir/pkgconfig"
export LD_LIBRARY_PATH="$libdir"

# Only the public API is exported: a public function is, no symbol of an
# internal class is.
symbols=$(nm -DC --defined-only "$libdir/libvandrel.so")
if ! grep -q ' vandrel::download_add(vandrel::Object\*)$' <<<"$symbols"; then
  echo "libvandrel.so does not export vandrel::download_add" >&2
  exit 1
fi
internal=$(grep -E ' (vtable for |typeinfo for )?vandrel::(ChunkList|HandshakeManager|DownloadWrapper|Manager)(::|$)' <<<"$symbols" || true)
if [ -n "$internal" ]; then
  echo "libvandrel.so exports internal symbols:" >&2
  echo "$internal" >&2
  exit 1
fi

# A sanitized library loads only into a sanitized program.
extra=()
if [ "$sanitized" = 1 ] || [ "$sanitized" = ON ]; then
  extra=(-fsanitize=address,undefined)
fi

c++ -std=c++17 -Wall -Wextra -Werror "${extra[@]}" -o "$work/pc_consumer" "$source_dir/consumer/main.cc" \
  $(pkg-config --cflags --libs vandrel)
"$work/pc_consumer"

cmake -S "$source_dir/consumer" -B "$work/cmake_consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_FLAGS="${extra[*]}" >/dev/null
cmake --build "$work/cmake_consumer" >/dev/null
"$work/cmake_consumer/consumer"
