#!/usr/bin/python3
# Runs Debian's orca with its arguments, its debug log written line by line
# rather than in blocks, so that a test reads each utterance as it is made.
# Usage: run_orca.py DEBUG_LOG [ORCA ARGUMENTS...]
import builtins
import runpy
import sys

debug_log = sys.argv[1]
plain_open = builtins.open


def line_buffered_open(file, mode="r", *args, **kwargs):
    if file == debug_log and "w" in mode:
        kwargs.pop("buffering", None)
        return plain_open(file, mode, 1, *args[1:], **kwargs)
    return plain_open(file, mode, *args, **kwargs)


builtins.open = line_buffered_open
sys.argv = ["orca"] + sys.argv[2:] + ["--debug-file", debug_log]
runpy.run_path("/usr/bin/orca", run_name="__main__")
