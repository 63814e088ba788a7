"""A build's compile database as the scripts read it: each entry's arguments, and the files
that a unit of CMake's unity build includes."""

import os
import re
import shlex

# A unit of CMake's unity build, and the lines by which it includes its files.
UNIT = re.compile(r"/CMakeFiles/[^/]+\.dir/Unity/unity_\d+_cxx\.cxx$")
UNIT_INCLUDE = re.compile(r'^#include "(.+)"$', re.M)


def arguments_of(entry):
    if "arguments" in entry:
        return list(entry["arguments"])
    return shlex.split(entry["command"])


def unit_files(entry):
    """The files the entry's unit includes, as written there (paths from the entry's folder),
    or None where the entry is not a unit."""
    unit = os.path.join(entry["directory"], entry["file"])
    if not UNIT.search(unit):
        return None
    with open(unit, encoding="utf-8") as f:
        return UNIT_INCLUDE.findall(f.read())


def with_file_for_unit(args, entry, source):
    """The unit's command with the unit's path replaced by the source's."""
    unit = os.path.join(entry["directory"], entry["file"])
    return [source if arg in (entry["file"], unit) else arg for arg in args]
