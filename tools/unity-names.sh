#!/usr/bin/env bash
# Lists the names that two source files of one target both define in an
# anonymous namespace. The sanitizer builds compile a target's sources in
# batches, where such names collide (an error) or overload each other (a
# silent swap when the signatures differ): each must be unique in its target.
# Reads the objects of a plain build compiled file by file, at -O0 so that
# no function is inlined away:
#   cmake -S . -B build-names -G Ninja -DCMAKE_BUILD_TYPE=Debug \
#         "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g0" -DQV_BENCH=OFF && cmake --build build-names
#   tools/unity-names.sh build-names
# Prints "target name file..." per shared name; exits 1 when it printed any.
# GoogleTest's PrintTo overloads are meant to share their name.
set -euo pipefail
build=${1:?usage: tools/unity-names.sh <plain build folder>}
found=0
while IFS= read -r dir; do
  target=$(basename "$dir" .dir)
  while IFS= read -r line; do
    echo "$target $line"
    found=1
  done < <(find "$dir" -name '*.o' ! -path '*/Unity/*' -print0 |
    while IFS= read -r -d '' obj; do
      nm -C --defined-only "$obj" 2>/dev/null |
        sed -nE 's/^[0-9a-f]+ [A-Za-z] //p' |
        grep -F '(anonymous namespace)::' |
        grep -vE 'lambda|typeinfo|vtable|guard variable|::~|_GLOBAL__|\{' |
        sed -E 's/\(anonymous namespace\):://g; s/\(.*$//; s/^.* //' |
        grep -vE '::.*::' | grep -E '^[A-Za-z_][A-Za-z0-9_:]*$' | grep -vE '^(std::|bool$|PrintTo$|benchmark_uniq_)' | sort -u | sed "s|\$| $(basename "$obj" .o)|" || true
    done | sort | awk '{ if ($1 == name) { files = files " " $2; n++ } else { if (n > 1) print name ":" files; name = $1; files = $2; n = 1 } }
                       END { if (n > 1) print name ":" files }')
done < <(find "$build" -type d -name '*.dir' -path '*/CMakeFiles/*' | sort)
exit "$found"
