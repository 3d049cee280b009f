#!/usr/bin/env python3
"""The include check over small trees written for each case: a sound tree passes silently, and
every way of including a header of a higher layer fails, naming the file, the line and the header.

    check_includes_test.py CHECK_INCLUDES
"""

import os
import subprocess
import sys
import tempfile
import unittest

CHECK = None  # the program under test, from the command line

TABLE = """\
# layer: what it may include
lib:
host:    lib
prefs:   lib
app:     host
core:    lib host prefs
.:       *
"""

SOUND = {
    "src/lib/fd.h": "#pragma once\n#include <vector>\n#include <sys/types.h>\n",
    "src/lib/fd.cpp": '#include "lib/fd.h"\n#include "fd.h"\n',
    "src/host/app.h": '#pragma once\n#include "lib/fd.h"\n#include <nlohmann/json.hpp>\n',
    "src/prefs/prefs.cpp": '#include "lib/fd.h"\n// #include "core/window.h" is only a comment\n',
    "src/core/window.h": '#include "host/app.h"\n#include "prefs/prefs.cpp"\n#include <lib/fd.h>\n',
    "src/main.cpp": '#include "run.h"\n#include "core/window.h"\n#include "app/context.h"\n',
    "src/run.h": "#pragma once\n",
    "app/context.h": '#include "host/app.h"\n',
}

# (what the case guards, files added to the sound tree, the errors expected: (file, line, text))
CLIMBING = [
    ("a quoted include of a higher layer",
     {"src/lib/log.cpp": '#include "lib/fd.h"\n#include "host/app.h"\n'},
     [("src/lib/log.cpp", 2, '"host/app.h" of layer host')]),
    ("an include in angle brackets",
     {"src/host/web.cpp": "#include <string>\n#include <core/window.h>\n"},
     [("src/host/web.cpp", 2, "<core/window.h> of layer core")]),
    ("a path relative to the including file",
     {"src/lib/clock.cpp": '#include "../core/window.h"\n'},
     [("src/lib/clock.cpp", 1, '"../core/window.h" of layer core')]),
    ("a sibling that is not listed, though it is lower in the table",
     {"src/prefs/state.cpp": '#include "host/app.h"\n'},
     [("src/prefs/state.cpp", 1, '"host/app.h" of layer host')]),
    ("a named tree reaching into a layer of another tree",
     {"app/pages.cpp": '#include "app/context.h"\n#include "prefs/prefs.cpp"\n'},
     [("app/pages.cpp", 2, '"prefs/prefs.cpp" of layer prefs')]),
    ("the entry's header from a layer",
     {"src/core/quit.cpp": '#include "run.h"\n'},
     [("src/core/quit.cpp", 1, '"run.h" of layer .')]),
    ("a folder the table does not know",
     {"src/extra/x.cpp": '#include "core/window.h"\n'},
     [("src/extra/x.cpp", None, "is in no layer")]),
    ("a quoted include that names no file of the trees",
     {"src/core/quit.h": '#include "generated/quit_texts.h"\n'},
     [("src/core/quit.h", 1, '"generated/quit_texts.h", which is no file')]),
    ("two climbing includes in two files, each reported",
     {"src/lib/a.cpp": '\n#include "prefs/prefs.cpp"\n', "src/host/b.cpp": '#include "core/window.h"\n'},
     [("src/host/b.cpp", 1, '"core/window.h" of layer core'),
      ("src/lib/a.cpp", 2, '"prefs/prefs.cpp" of layer prefs')]),
]


def write_tree(root, files, table=TABLE):
    for name, text in files.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as file:
            file.write(text)
    with open(os.path.join(root, "layers.txt"), "w", encoding="utf-8") as file:
        file.write(table)


def run_check(root):
    return subprocess.run(
        [CHECK, "--layers", "layers.txt", "src", "app=app"],
        cwd=root, capture_output=True, text=True, timeout=60)


class IncludeCheck(unittest.TestCase):
    def test_sound_tree_passes_silently(self):
        with tempfile.TemporaryDirectory() as root:
            write_tree(root, SOUND)
            result = run_check(root)
            self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "", ""))

    def test_climbing_include_fails_naming_file_line_and_header(self):
        for guards, added, expected in CLIMBING:
            with self.subTest(guards), tempfile.TemporaryDirectory() as root:
                write_tree(root, {**SOUND, **added})
                result = run_check(root)
                self.assertEqual(result.returncode, 1, result.stderr)
                lines = result.stderr.splitlines()
                self.assertEqual(len(lines), len(expected), result.stderr)
                for line, (file, number, text) in zip(lines, expected):
                    place = f"{file}:{number}: " if number else f"{file}: "
                    self.assertTrue(line.startswith(place), line)
                    self.assertIn(text, line)

    def test_error_says_what_the_layer_may_include(self):
        with tempfile.TemporaryDirectory() as root:
            write_tree(root, {**SOUND, "src/prefs/x.cpp": '#include "core/window.h"\n'})
            self.assertIn("prefs may include lib", run_check(root).stderr)

    def test_table_that_lets_a_layer_reach_up_is_refused(self):
        bad_tables = [
            ("a layer naming one listed after it", "lib: host\nhost: lib\n.: *\n", "which is not a layer listed above"),
            ("a layer listed twice", "lib:\nhost: lib\nlib:\n.: *\n", "listed twice"),
            ("a line without a colon", "lib\n.: *\n", "a line is"),
        ]
        for guards, table, text in bad_tables:
            with self.subTest(guards), tempfile.TemporaryDirectory() as root:
                write_tree(root, SOUND, table)
                result = run_check(root)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(text, result.stderr)


if __name__ == "__main__":
    CHECK = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
