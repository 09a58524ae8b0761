#!/usr/bin/env python3
"""The awaited-task rule for g++ 12 coroutines.

g++ 12 mishandles the lifetime of some temporaries inside a co_await's full-expression: a
temporary lambda, a std::function built on the spot, or a braced argument ({...}) in the awaited
expression can be destroyed before (or after) the coroutine frame stops using it. So whenever the
operand of `co_await` contains one of those, the task must first be bound to a named variable:

    auto task = runGuarded([this] { ... });   // the lambda lives in a named object's frame
    co_await task;

Plain calls with ordinary arguments (`co_await command(c, "EHLO " + host)`) are fine.
This script lists every violation under the given folders and exits 1 when there is one.
Usage: await_rule.py SOURCE_DIR [SUBDIR ...]
"""
import os
import re
import sys

LAMBDA = re.compile(r"\[[^\[\]]*\]\s*(\([^()]*\))?\s*(mutable\s*)?(->[^{;]*)?\{")
BRACED = re.compile(r"(^|[\w>)\],(])\s*\{")


def strip(src):
    """Blanks comments and string/char literals, keeping offsets and line breaks."""
    out = list(src)
    i, n = 0, len(src)
    while i < n:
        if src.startswith("//", i):
            j = src.find("\n", i)
            j = n if j < 0 else j
        elif src.startswith("/*", i):
            j = src.find("*/", i + 2)
            j = n if j < 0 else j + 2
        elif src[i] == "R" and src.startswith('R"', i) and (i == 0 or not src[i - 1].isalnum()):
            k = src.find("(", i)
            delim = ")" + src[i + 2:k] + '"'
            j = src.find(delim, k)
            j = n if j < 0 else j + len(delim)
        elif src[i] in "\"'":
            q, j = src[i], i + 1
            while j < n and src[j] != q:
                j += 2 if src[j] == "\\" else 1
            j += 1
        else:
            i += 1
            continue
        for k in range(i, min(j, n)):
            if out[k] != "\n":
                out[k] = " "
        i = j
    return "".join(out)


def operand(src, start):
    depth, j = 0, start
    while j < len(src):
        c = src[j]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            if depth == 0:
                break
            depth -= 1
        elif c == ";" and depth == 0:
            break
        j += 1
    return src[start:j]


def violations(path):
    with open(path, encoding="utf-8") as f:
        src = strip(f.read())
    for m in re.finditer(r"\bco_await\b", src):
        if re.search(r"\boperator\s*$", src[max(0, m.start() - 20):m.start()]):
            continue  # an awaitable's own operator, not an await
        op = operand(src, m.end())
        reasons = []
        if LAMBDA.search(op):
            reasons.append("a temporary lambda")
        if "std::function" in op:
            reasons.append("a temporary std::function")
        if BRACED.search(op) and not LAMBDA.search(op):
            reasons.append("a braced argument")
        if reasons:
            yield src.count("\n", 0, m.start()) + 1, reasons


def main(argv):
    root = argv[1]
    subdirs = argv[2:] or ["app", "host", "engine", "tools", "tests", "bench"]
    found = 0
    for sub in subdirs:
        for dirpath, _, names in os.walk(os.path.join(root, sub)):
            for name in sorted(names):
                if not name.endswith((".cpp", ".h")):
                    continue
                path = os.path.join(dirpath, name)
                for line, reasons in violations(path):
                    found += 1
                    rel = os.path.relpath(path, root)
                    print(f"{rel}:{line}: co_await over {' and '.join(reasons)}: bind the task to a named variable first")
    if found:
        print(f"{found} awaited expression(s) break the named-task rule")
        return 1
    print("every awaited expression keeps the named-task rule")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
