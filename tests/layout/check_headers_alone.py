#!/usr/bin/env python3
"""Each public header compiles alone, as the first include of a file.

A header that leans on what its includer happened to include before it
breaks the next file that includes it first. For every file
<folder>.CXX.flags in FLAGS_DIR (the C++ compiler arguments of the
deliverable holding <folder>, written by CMake), every <folder>/*.h at the top of that
folder is compiled with -fsyntax-only from a one-line file that includes
it, all in parallel. A failing header is printed with the compiler's first
error; the exit code is 1 when one fails.
Run: check_headers_alone.py COMPILER FLAGS_DIR SOURCE_DIR
"""

import concurrent.futures
import glob
import os
import subprocess
import sys


# A lone "-D" or "-I" is an empty list of definitions or folders; the
# system's own folders stay the compiler's (given with -I they would come
# before the C++ library's wrappers of the C headers).
LEFT_OUT = {"", "-D", "-I", "-I/usr/include", "-I/usr/local/include"}
SUFFIX = ".CXX.flags"


def read_flags(path):
    with open(path, encoding="utf-8") as f:
        lines = [line for line in f.read().splitlines() if line not in LEFT_OUT]
    return list(dict.fromkeys(lines))  # each once, in order


def first_error(output):
    lines = output.splitlines()
    for line in lines:
        if " error: " in line or " fatal error: " in line:
            return line
    return lines[0] if lines else "(no output)"


def check(compiler, flags, header):
    source = f'#include "{header}"\n'
    run = subprocess.run([compiler, *flags, "-fsyntax-only", "-x", "c++", "-"], input=source,
                         capture_output=True, text=True)
    return header, run.returncode, run.stderr


def main():
    if len(sys.argv) != 4:
        print(__doc__)
        return 2
    compiler, flags_dir, root = sys.argv[1:]
    jobs = []
    for flags_file in sorted(glob.glob(os.path.join(flags_dir, "*" + SUFFIX))):
        folder = os.path.basename(flags_file)[: -len(SUFFIX)]
        flags = read_flags(flags_file)
        for path in sorted(glob.glob(os.path.join(root, folder, "*.h"))):
            jobs.append((flags, f"{folder}/{os.path.basename(path)}"))
    if not jobs:
        print(f"no public headers found through {flags_dir}")
        return 1
    failed = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(os.sched_getaffinity(0)) or 4) as pool:
        for header, code, errors in pool.map(lambda job: check(compiler, *job), jobs):
            if code != 0:
                failed += 1
                print(f"{header} does not compile alone: {first_error(errors)}")
    print(f"{len(jobs) - failed} of {len(jobs)} public headers compile alone")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
