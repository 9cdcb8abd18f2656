#!/usr/bin/env bash
# Other compilers and processors, checked from this x86-64 machine:
#   1. every C++ translation unit compiles with clang++ and with the aarch64 cross compiler
#      (syntax only: the modules need Python's headers, and only this machine's are at hand;
#      they declare nothing that differs between the two 64-bit Linux targets), and the runtime
#      with its fallbacks for systems other than Linux (ZV_NO_LINUX_CALLS);
#   2. the kernel driver (kernel_bits.cpp) built with GCC, with clang and for aarch64 (run under
#      qemu) prints the same bits, and so does the GCC build with each processor copy this
#      machine has (kernel_bits --copy baseline, avx2, avx512).
# Tools: g++, clang++, aarch64-linux-gnu-g++ and qemu-aarch64 (Debian: clang,
# g++-aarch64-linux-gnu, qemu-user). PY: an interpreter with pybind11 installed.
set -uo pipefail
cd "$(dirname "$0")/../.."

PY=${PY:-python3}
GXX=${GXX:-g++}
CLANGXX=${CLANGXX:-clang++}
CROSSXX=${CROSSXX:-aarch64-linux-gnu-g++}
QEMU=${QEMU:-qemu-aarch64}
out=build/portable
jobs=$(nproc 2>/dev/null || echo 2)

missing=""
for tool in "$GXX" "$CLANGXX" "$CROSSXX" "$QEMU"; do
    command -v "$tool" >/dev/null 2>&1 || missing="$missing $tool"
done
if [ -n "$missing" ]; then
    echo "check-portable: missing:$missing (Debian packages: clang g++-aarch64-linux-gnu qemu-user)"
    exit 1
fi

inc=$("$PY" -c 'import pybind11, sysconfig; print(pybind11.get_include(), sysconfig.get_paths()["include"])') || {
    echo "check-portable: $PY has no pybind11 (make check-portable installs it)"
    exit 1
}
# the flags of the real build (CMakeLists.txt), -fvisibility=hidden as pybind11's modules have it
flags=(-std=c++20 -ffp-contract=off -fvisibility=hidden -Wall -Wextra -Wno-unused-parameter
       -Wno-missing-field-initializers -Icpp)
for d in $inc; do flags+=(-isystem "$d"); done
mkdir -p "$out"
status=0

# An up-to-date build of the package with this clang++ compiled its translation units already, with
# the same standard and flags: `CC=clang CXX=clang++ make test` builds in build/<wheel tag>-clang++,
# as .ci/run does just before this check, so they are not parsed again. Up to date: the build's
# compiler is this clang++ and its ninja manifest has nothing left to do (read through another
# that includes it, and the check of the globbed source folders run apart, as the Makefile does).
# Sets clang_dir and clang_units (its units, one per line); both stay empty without such a build
# or without ninja and cmake next to $PY or on PATH.
clang_dir="" clang_units=""
find_clang_build() {
    local scripts dir ninja cmake dry planned
    scripts=$("$PY" -c 'import sysconfig; print(sysconfig.get_path("scripts"))' 2>/dev/null)
    ninja="$scripts/ninja"; [ -x "$ninja" ] || ninja=$(command -v ninja) || return 0
    cmake="$scripts/cmake"; [ -x "$cmake" ] || cmake=$(command -v cmake) || return 0
    for dir in build/*-"$(basename "$CLANGXX")"; do
        [ -f "$dir/build.ninja" ] && [ -f "$dir/CMakeCache.txt" ] && [ ! CMakeLists.txt -nt "$dir/build.ninja" ] ||
            continue
        [ "$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$dir/CMakeCache.txt" | xargs -r realpath 2>/dev/null)" = \
          "$(realpath "$(command -v "$CLANGXX")")" ] || continue
        if [ -f "$dir/CMakeFiles/VerifyGlobs.cmake" ] &&
           "$cmake" -P "$dir/CMakeFiles/VerifyGlobs.cmake" 2>&1 | grep -q "GLOB mismatch"; then continue; fi
        dry=$(mktemp) && printf 'include build.ninja\n' >"$dry" &&
            planned=$("$ninja" -C "$dir" -f "$dry" -n 2>/dev/null); rm -f "$dry"
        case $planned in *"ninja: no work to do."*) ;; *) continue ;; esac
        clang_units=$("$ninja" -C "$dir" -t compdb 2>/dev/null | "$PY" -c \
            'import json, os, sys; print("\n".join(os.path.relpath(e["file"]) for e in json.load(sys.stdin)))' |
            sort -u)
        [ -n "$clang_units" ] && clang_dir=$dir && return 0
    done
}

# 1. syntax, every translation unit, with both compilers (with clang++, those the clang build
# above did not compile)
units=$(find cpp -name '*.cpp' | sort)
find_clang_build
for cxx in "$CLANGXX" "$CROSSXX"; do
    log="$out/syntax-$(basename "$cxx").log"
    todo=$units said=""
    if [ "$cxx" = "$CLANGXX" ] && [ -n "$clang_dir" ]; then
        todo=$(comm -23 <(printf '%s\n' $units) <(printf '%s\n' "$clang_units"))
        said=" ($(comm -12 <(printf '%s\n' $units) <(printf '%s\n' "$clang_units") | wc -l) of them compiled by the clang build in $clang_dir)"
    fi
    # shellcheck disable=SC2086
    if [ -z "$todo" ] || printf '%s\n' $todo | xargs -P "$jobs" -n 1 "$cxx" "${flags[@]}" -fsyntax-only >"$log" 2>&1; then
        echo "check-portable: $(printf '%s\n' $units | wc -l) translation units compile with $cxx$said"
    else
        echo "check-portable: $cxx fails:"
        grep -E "error" "$log" | head -40
        status=1
    fi
done

# 1b. the runtime's fallbacks for systems other than Linux (the pool's one guard, forced off)
if "$CLANGXX" "${flags[@]}" -fsyntax-only -DZV_NO_LINUX_CALLS cpp/runtime/pool.cpp >"$out/syntax-not-linux.log" 2>&1; then
    echo "check-portable: the runtime compiles without its Linux-only calls"
else
    echo "check-portable: the runtime's fallbacks for other systems fail:"
    grep -E "error" "$out/syntax-not-linux.log" | head -20
    status=1
fi

# 2. the kernels' bits: GCC (the copy this processor picks, then the portable one), clang, aarch64
driver=(cpp/tools/kernel_bits.cpp cpp/runtime/slots.cpp)  # slots: the copy in use
opt=(-O2 "${flags[@]}")
"$GXX" "${opt[@]}" -o "$out/bits-gcc" "${driver[@]}" 2>"$out/build-gcc.log" &
"$CLANGXX" "${opt[@]}" -o "$out/bits-clang" "${driver[@]}" 2>"$out/build-clang.log" &
"$CROSSXX" "${opt[@]}" -static -o "$out/bits-aarch64" "${driver[@]}" 2>"$out/build-aarch64.log" &
built=1
for pid in $(jobs -p); do wait "$pid" || built=0; done
if [ "$built" = 0 ]; then
    echo "check-portable: the kernel driver does not build:"
    grep -h -A3 "error" "$out"/build-*.log | head -40
    exit 1
fi

compared=()
run() {  # run <name> <command...>: the driver's lines in $out/<name>.txt
    local name=$1
    shift
    "$@" >"$out/$name.txt" 2>"$out/$name.err"
    case $? in
        0) compared+=("$name") ;;
        2) echo "check-portable: $name not run: $(cat "$out/$name.err")" ;;  # a copy this machine lacks
        *) echo "check-portable: the $name driver failed"; status=1 ;;
    esac
}
run gcc "$out/bits-gcc"
for copy in baseline avx2 avx512; do run "gcc-$copy" "$out/bits-gcc" --copy "$copy"; done
run clang "$out/bits-clang"
run aarch64 "$QEMU" "$out/bits-aarch64"

cases=$(wc -l <"$out/gcc.txt")
for name in "${compared[@]:1}"; do
    if cmp -s "$out/gcc.txt" "$out/$name.txt"; then
        echo "check-portable: $name gives the bits of gcc ($cases kernel, input and window cases)"
        continue
    fi
    status=1
    echo "check-portable: $name differs from gcc (kernel input window hash):"
    diff "$out/gcc.txt" "$out/$name.txt" | head -20
    # the first values of the first differing case
    read -r kernel input window _ < <(diff "$out/gcc.txt" "$out/$name.txt" | sed -n 's/^< //p' | head -1)
    if [ -n "${kernel:-}" ]; then
        case $name in
            gcc-*) cmd=("$out/bits-gcc" --copy "${name#gcc-}") ;;
            clang) cmd=("$out/bits-clang") ;;
            aarch64) cmd=("$QEMU" "$out/bits-aarch64") ;;
        esac
        echo "check-portable: first differing values of $kernel $input $window (index, gcc, $name):"
        paste -d ' ' <("$out/bits-gcc" "$kernel" "$input" "$window" | awk '{print $4, $5}') \
                     <("${cmd[@]}" "$kernel" "$input" "$window" | awk '{print $5}') |
            awk '$2 != $3' | head -10
    fi
done
exit "$status"
