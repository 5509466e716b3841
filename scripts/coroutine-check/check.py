#!/usr/bin/env python3
"""Finds the coroutine expressions that gcc 12 compiles wrongly.

gcc 12 (Debian 12's compiler, which builds the program) lowers some
temporaries of a full expression that contains co_await incorrectly:

  - a class temporary with a destructor made by the conditional operator,
    by brace-initialising an aggregate (also an aggregate default argument
    such as `Options options = {}`) or a lambda whose captures have
    destructors is destroyed twice: a QString in it loses one reference too
    many and its text is freed while still in use;
  - a co_await inside the condition of if, while, switch or for can, at
    the start of a coroutine's body, resume a frame that is already gone.

It also finds one fault of QCoro's (0.8, Debian 12's): `co_return x;` where
x is a non-const object that outlives the coroutine (a member, also through
a pointer, or a reference) moves from x, since the promise's return_value
takes it by forwarding reference and applies std::move. Whoever reads x
after (another coroutine joined to the same work, a later getter) finds it
emptied. The sound form: copy it into a named local, `co_return` that.

clang compiles all of the gcc forms correctly, so neither a clang build nor
its sanitizers see those faults. The sound form is always the same: make the value
a named local first, then await (`const QString text = a ? b : c;
co_await f(text);`, `const bool ok = co_await g(); if (!ok) ...`).

The check parses every source that awaits something with clang-query,
using the compile commands of any build folder (the compiler named there
does not matter), and prints each place as file:line:column. It exits with
1 when it finds any, 2 when it could not run.

  check.py BUILD_DIR [--jobs N]
  check.py --standalone FILE...   (C++20 sources that need no other flags)
"""

import argparse
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
MATCHERS = os.path.join(HERE, "matchers.query")

ADVICE = {
    "conditional-temporary": "a class value made by ?: in an awaiting expression; make it a named local first",
    "aggregate-temporary": "a braced aggregate (or an aggregate default argument) in an awaiting expression; make it a named local first",
    "lambda-temporary": "a lambda with captures in an awaiting expression; make it a named local first",
    "await-in-condition": "co_await inside a condition; await into a named local first, then test it",
    "returned-in-place": "co_return names an object that outlives the coroutine, which QCoro moves from; copy it into a named local and return that",
}
FINDING = re.compile(r'^(.*?):(\d+):(\d+): note: "([a-z-]+)" binds here$')
# Flags of the compiler named in the build folder that clang does not take.
GCC_ONLY = {"-Wno-subobject-linkage", "-Winvalid-pch", "-fno-sanitize=function"}


def clang_query():
    for name in ("clang-query-14", "clang-query"):
        for folder in os.environ.get("PATH", "").split(os.pathsep):
            candidate = os.path.join(folder, name)
            if os.access(candidate, os.X_OK):
                return candidate
    return None


def awaits(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as source:
            text = source.read()
    except OSError:
        return False
    if "co_await" in text:
        return True
    # A batch of several files, each included by its absolute path.
    included = re.findall(r'^#include "(/[^"]+)"', text, re.M)
    return any(awaits(f) for f in included if f.startswith(ROOT))


def clang_command(entry, scratch):
    args = entry.get("arguments") or shlex.split(entry["command"])
    result = ["clang++-14"]
    skip = False
    for i, arg in enumerate(args[1:], start=1):
        if skip:
            skip = False
            continue
        if arg == "-o":
            skip = True
            continue
        if arg == "-c" or arg == entry["file"]:
            continue
        if arg in GCC_ONLY:
            continue
        if arg == "-include" and i + 1 < len(args) and args[i + 1].endswith("cmake_pch.hxx"):
            # The precompiled header belongs to the build's compiler: read
            # its text instead, under a name with no compiled twin beside it.
            header = args[i + 1]
            copy = os.path.join(scratch, re.sub(r"[^A-Za-z0-9]", "_", header) + ".h")
            if not os.path.exists(copy):
                with open(header, encoding="utf-8") as src, open(copy, "w", encoding="utf-8") as dst:
                    dst.write(src.read())
            result += ["-include", copy]
            skip = True
            continue
        if arg.startswith("-fsanitize") or arg.startswith("-fuse-ld"):
            continue
        result.append(arg)
    return result + ["-Wno-everything", "-fsyntax-only"]


def report(tool, commands, scratch, jobs):
    """Runs the matchers over every (file, clang arguments) pair; returns
    the exit status after printing what was found."""
    with open(os.path.join(scratch, "compile_commands.json"), "w", encoding="utf-8") as f:
        json.dump(commands, f)

    def run(entry):
        done = subprocess.run([tool, "-p", scratch, "-f", MATCHERS, entry["file"]],
                              capture_output=True, text=True)
        return entry["file"], done

    findings = set()
    failed = []
    with ThreadPoolExecutor(max_workers=max(1, jobs)) as pool:
        for path, done in pool.map(run, commands):
            if done.returncode != 0 or "error:" in done.stderr:
                failed.append((path, done.stderr.strip() or done.stdout.strip()))
            for line in done.stdout.splitlines():
                match = FINDING.match(line)
                if match and match.group(4) in ADVICE:
                    findings.add((os.path.relpath(match.group(1), ROOT), int(match.group(2)),
                                  int(match.group(3)), match.group(4)))

    for path, text in failed:
        print(f"coroutine check: could not parse {path}:\n{text[:2000]}", file=sys.stderr)
    for path, line, column, kind in sorted(findings):
        print(f"{path}:{line}:{column}: {ADVICE[kind]}")
    print(f"coroutine check: {len(commands)} sources read, {len(findings)} places found")
    if failed:
        return 2
    return 1 if findings else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("paths", nargs="+", help="a build folder, or sources with --standalone")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--standalone", action="store_true")
    options = parser.parse_args()

    tool = clang_query()
    if not tool:
        print("coroutine check: clang-query is not installed (Debian: clang-tools-14)", file=sys.stderr)
        return 2

    with tempfile.TemporaryDirectory() as scratch:
        if options.standalone:
            commands = [{"directory": os.getcwd(), "file": os.path.abspath(path),
                         "arguments": ["clang++-14", "-std=c++20", "-fsyntax-only",
                                       os.path.abspath(path)]}
                        for path in options.paths]
            return report(tool, commands, scratch, options.jobs)

        database = os.path.join(options.paths[0], "compile_commands.json")
        try:
            with open(database, encoding="utf-8") as f:
                entries = json.load(f)
        except (OSError, ValueError) as error:
            print(f"coroutine check: cannot read {database}: {error}", file=sys.stderr)
            return 2
        commands = []
        for entry in entries:
            path = entry["file"]
            if not path.endswith((".cpp", ".cxx")) or "_autogen" in path or "cmake_pch" in path:
                continue
            if "/fuzz/" in path or "/benchmarks/" in path or "/tests/fixtures/" in path:
                continue
            if awaits(path):
                # One entry per source, with the clang form of its command.
                commands.append({"directory": entry["directory"], "file": path,
                                 "arguments": clang_command(entry, scratch) + [path]})
        if not commands:
            print(f"coroutine check: no source in {database} awaits anything", file=sys.stderr)
            return 2
        return report(tool, commands, scratch, options.jobs)


if __name__ == "__main__":
    sys.exit(main())
