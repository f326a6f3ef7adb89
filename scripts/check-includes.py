#!/usr/bin/env python3
"""Fails when a library folder includes a header of a folder it may not use.

The arrows point one way (app -> Src -> platform, app -> tags -> platform), and inside Src
each library uses only the ones it links: the runtime never reaches the engine or the
player. Qt belongs to app/ alone, and the media libraries' headers to Src/ alone.

    scripts/check-includes.py <source dir>
"""
import os
import re
import sys

ALLOWED = {
    "platform": {"platform"},
    "tags": {"tags", "platform"},
    "Src/bindings": {"Src/bindings", "platform"},
    "Src/runtime": {"Src/runtime", "Src/bindings", "platform"},
    "Src/engine": {"Src/engine", "Src/runtime", "Src/bindings", "platform"},
    "Src/player": {"Src/player", "Src/runtime", "Src/bindings", "platform"},
    "app": {"app", "Src/engine", "Src/player", "Src/runtime", "Src/bindings", "tags", "platform"},
}
SOURCES = (".h", ".hpp", ".cpp", ".c", ".inc")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')
QT = re.compile(r"^(Qt[A-Za-z]*/|Q[A-Z][A-Za-z]*$|Qt[A-Z][A-Za-z]*$)")
MEDIA = re.compile(r"^(libav|libsw|libpostproc|SDL|soundtouch|SoundTouch)")


def folder_of(path):
    """The project folder a path relative to the tree belongs to, "" when none."""
    for folder in sorted(ALLOWED, key=len, reverse=True):
        if path == folder or path.startswith(folder + "/"):
            return folder
    return "Src" if path.startswith("Src/") else ""


def problem(folder, source, bracket, name):
    if folder != "app" and QT.match(name):
        return "Qt outside app/"
    if folder in ("platform", "tags") and MEDIA.match(name):
        return "a media library's header"
    target = None
    if os.path.exists(name):
        target = name  # project headers are named from the top of the tree
    elif bracket == '"':
        target = os.path.normpath(os.path.join(os.path.dirname(source), name))
    if target is None:
        return None
    if target.startswith("../"):
        return "a file outside the tree"
    owner = folder_of(target)
    if owner and owner not in ALLOWED[folder]:
        return owner + "/"
    return None


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: check-includes.py <source dir>")
    os.chdir(sys.argv[1])
    checked = 0
    failures = []
    for folder in ALLOWED:
        if not os.path.isdir(folder):
            continue
        for dirpath, _, files in os.walk(folder):
            for file in sorted(files):
                if not file.endswith(SOURCES):
                    continue
                source = os.path.join(dirpath, file)
                checked += 1
                with open(source, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        why = problem(folder, source, m.group(1), m.group(2))
                        if why:
                            failures.append(f"{source}:{number}: {folder}/ may not include "
                                            f"{m.group(2)} ({why})")
    if checked == 0:
        sys.exit(f"no sources found under {sys.argv[1]}")
    for text in failures:
        print(text, file=sys.stderr)
    print(f"checked the includes of {checked} files")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
