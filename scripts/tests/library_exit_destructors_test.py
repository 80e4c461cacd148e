#!/usr/bin/env python3
"""The three libraries' code is built with Clang's -Wexit-time-destructors as an error, and only it.

usage: library_exit_destructors_test.py <source root> <build folder> <scratch folder>

From the build's compile commands: every compile of library code (platform/, the reader library's and
the payment library's folders, outside their tests) carries -Werror=exit-time-destructors, and no
compile of tests, emulators, programs or benchmarks does. Then, with the flags of one library compile
of each library: an object of static storage with a destructor is refused, and the same object made on
first use and never destroyed is taken. Last, the libraries' sources: the warning is silenced only
through the one header's pair of macros, each pair around thread_local objects alone (a process-wide
one silenced there, or by a pragma or flag of its own, would be destroyed at exit unseen).
"""

import json
import os
import re
import shlex
import subprocess
import sys

FLAG = "-Werror=exit-time-destructors"
LIBRARY_FOLDERS = ("platform", "draviton", "kespa", "magreader", "lumeko", "libinfo", "facade", "tillora",
                   "corvanta")
# One folder of each library, whose compile's flags the planted sources are compiled with.
PROBES = {"libvplatform": "platform", "libdraviton": "kespa", "libvendamo": "tillora"}

DESTROYED = """#include <string>
namespace {
const std::string& name() {
    static const std::string kName = "a name long enough to live on the heap, not in the string";
    return kName;
}
}  // namespace
int probe() { return static_cast<int>(name().size()); }
"""
NEVER_DESTROYED = DESTROYED.replace(
    "static const std::string kName = ", "static const std::string& kName = *new std::string(").replace(
        'in the string";', 'in the string");')


SILENCER = os.path.join("platform", "core", "exit_time_destructor.h")
SILENCED = re.compile(r"VPLATFORM_EXIT_TIME_DESTRUCTOR_BEGIN\s*;(.*?)VPLATFORM_EXIT_TIME_DESTRUCTOR_END\s*;", re.S)
COMMENT = re.compile(r"//[^\n]*|/\*.*?\*/", re.S)


def silencings(root):
    """Where the libraries' sources silence the warning other than around thread_local objects."""
    failures = []
    for folder in LIBRARY_FOLDERS:
        for where, folders, files in os.walk(os.path.join(root, folder)):
            folders[:] = sorted(d for d in folders if d not in ("tests", "fuzz"))
            for name in sorted(files):
                if not name.endswith((".cpp", ".cc", ".cxx", ".h", ".hpp", ".txt", ".cmake")):
                    continue
                path = os.path.join(where, name)
                rel = os.path.relpath(path, root)
                with open(path, errors="replace") as f:
                    text = COMMENT.sub("", f.read()) if name != "CMakeLists.txt" else f.read()
                if rel != SILENCER and "exit-time-destructors" in text:
                    failures.append("%s silences the check of objects that exit destroys by itself" % rel)
                for region in SILENCED.finditer(text):
                    for statement in filter(None, (s.strip() for s in region.group(1).split(";"))):
                        if not re.match(r"(static\s+)?thread_local\b", statement):
                            failures.append("%s: an object that exit destroys, silenced: %s"
                                            % (rel, " ".join(statement.split())))
    return failures


def sources_of(entry):
    """The sources a compile reads: a unity batch's members, or the file itself."""
    path = os.path.join(entry["directory"], entry["file"])
    if "/Unity/" not in path:
        return [os.path.realpath(path)]
    with open(path) as batch:
        return [os.path.realpath(m) for m in re.findall(r'^#include "([^"]+)"', batch.read(), re.M)]


def kind(source, root, build):
    """'library', 'other', or None (the build's own files: precompiled-header hosts, generated code)."""
    rel = os.path.relpath(source, root)
    if rel.startswith("..") or not os.path.relpath(source, build).startswith(".."):
        return None
    parts = rel.split(os.sep)
    if parts[0] == "cmake":
        return None
    if parts[0] in LIBRARY_FOLDERS and "tests" not in parts and "fuzz" not in parts:
        return "library"
    return "other"


def syntax_check(entry, source_text, scratch, name):
    """Compiles `source_text` with the entry's flags; the compiler's exit status and diagnostics."""
    args = shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])
    # The compiler itself, without the compiler-cache launcher in front of it.
    first = next(i for i, a in enumerate(args) if re.search(r"(clang\+\+|g\+\+|c\+\+)(-\d+)?$", a))
    args = args[first:]
    kept = []
    skip = False
    for a in args:
        if skip:
            skip = False
            continue
        if a in ("-o", "-MF", "-MT", "-MQ", "-c"):
            skip = a != "-c"
            continue
        if a == "-MD" or a == entry["file"] or a.endswith(os.path.basename(entry["file"])):
            continue
        kept.append(a)
    path = os.path.join(scratch, name + ".cpp")
    with open(path, "w") as out:
        out.write(source_text)
    run = subprocess.run(kept + ["-fsyntax-only", path], cwd=entry["directory"], capture_output=True, text=True)
    return run.returncode, run.stdout + run.stderr


def main():
    root, build, scratch = (os.path.realpath(a) for a in sys.argv[1:4])
    os.makedirs(scratch, exist_ok=True)
    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = json.load(f)
    failures = []
    library_entries = []
    for entry in entries:
        if not entry["file"].endswith((".cpp", ".cxx", ".cc")):
            continue
        kinds = {kind(s, root, build) for s in sources_of(entry)} - {None}
        if not kinds:
            continue
        command = entry.get("command") or " ".join(entry.get("arguments", []))
        has_flag = FLAG in command and "-Wno-exit-time-destructors" not in command
        if kinds == {"library"}:
            library_entries.append(entry)
            if not has_flag:
                failures.append("library code compiled without %s: %s" % (FLAG, entry["file"]))
        elif "library" in kinds:
            failures.append("one compile mixes library code and other code: %s" % entry["file"])
        elif has_flag:
            failures.append("code outside the libraries compiled with %s: %s" % (FLAG, entry["file"]))
    if len(library_entries) < 50:
        failures.append("only %d compiles of library code found" % len(library_entries))

    for library, folder in PROBES.items():
        entry = next((e for e in library_entries
                      if os.path.relpath(sources_of(e)[0], root).split(os.sep)[0] == folder), None)
        if entry is None:
            failures.append("%s: no compile of %s/ found" % (library, folder))
            continue
        status, said = syntax_check(entry, DESTROYED, scratch, library + "-destroyed")
        if status == 0 or "exit-time destructor" not in said:
            failures.append("%s: a static with a destructor was taken (exit %d)\n%s" % (library, status, said))
        status, said = syntax_check(entry, NEVER_DESTROYED, scratch, library + "-never-destroyed")
        if status != 0:
            failures.append("%s: a static never destroyed was refused (exit %d)\n%s" % (library, status, said))

    failures += silencings(root)

    for failure in failures:
        print("FAIL: " + failure)
    if failures:
        return 1
    print("%d compiles of library code carry %s; the check refuses a destroyed static in each library, "
          "and is silenced only around thread_local objects" % (len(library_entries), FLAG))
    return 0


if __name__ == "__main__":
    sys.exit(main())
