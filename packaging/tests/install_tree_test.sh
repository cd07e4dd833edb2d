#!/bin/sh
# The installed files as an integrator meets them, without root: install the build into a fresh prefix, then
# build a C program with pkg-config and a CMake project with find_package against it, and run both; the CMake
# package also after the prefix has moved.
#   install_tree_test.sh BUILD_DIR SOURCE_DIR
set -eu
build=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/roomlink-install-tree.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "install_tree_test: $*" >&2; exit 1; }

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "cmake --install failed"; }

pc=$(find "$prefix" -name roomlink.pc)
[ -n "$pc" ] || fail "no roomlink.pc under $prefix"
grep -qx "prefix=$prefix" "$pc" || { cat "$pc"; fail "roomlink.pc does not name the prefix it was installed under"; }
export PKG_CONFIG_PATH="$(dirname "$pc")"
cflags=$(pkg-config --cflags roomlink | sed "s/ *$//")
libs=$(pkg-config --libs roomlink)
libdir=$(pkg-config --variable=libdir roomlink)
[ "$cflags" = "-I$prefix/include" ] || fail "pkg-config --cflags roomlink gives '$cflags'"
[ -f "$libdir/libroomlink.so" ] || fail "pkg-config's libdir $libdir holds no libroomlink.so"
[ "$(pkg-config --modversion roomlink)" = "$(sed -n 's/^Version: //p' "$pc")" ] || fail "pkg-config --modversion"

cat >"$work/consumer.c" <<'C'
#include <roomlink/host_abi.h>
#include <stdio.h>

int main(void) {
    int32_t (ROOMLINK_CALL *run)(const HostCallbacks *) = Run;
    printf("consumer: Run linked, HostCallbacks %u bytes\n", (unsigned)sizeof(HostCallbacks));
    return run == 0;
}
C
# shellcheck disable=SC2086  # the flags are words
cc -std=c99 -Wall -Werror -o "$work/consumer" "$work/consumer.c" $cflags $libs || fail "the C consumer does not build with pkg-config"
LD_LIBRARY_PATH=$libdir "$work/consumer" || fail "the C consumer does not run"

mkdir -p "$work/cmake-consumer"
cat >"$work/cmake-consumer/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(consumer C)
find_package(roomlink 0 REQUIRED)
add_executable(consumer ../consumer.c)
target_link_libraries(consumer PRIVATE roomlink::roomlink)
CMAKE
consume() {  # prefix, build folder
  cmake -S "$work/cmake-consumer" -B "$2" -DCMAKE_PREFIX_PATH="$1" >"$2.log" 2>&1 &&
    cmake --build "$2" >>"$2.log" 2>&1 || { cat "$2.log"; fail "the CMake consumer does not build against $1"; }
  "$2/consumer" || fail "the CMake consumer does not run against $1"
}
consume "$prefix" "$work/cmake-build"
mv "$prefix" "$work/moved"
consume "$work/moved" "$work/cmake-build-moved"
echo "install_tree_test: pkg-config and CMake consumers built and ran against $prefix"
