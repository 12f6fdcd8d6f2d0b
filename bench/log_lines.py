"""The recorder's debug-log lines that the benches read, as core/log_lines.h declares
them (`#define ZELVO_LOG_<NAME> "<text>"`): LOG["NEW_BIN"] is "new recording bin writing "."""
import os
import re

HEADER = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "core", "log_lines.h")


def _read():
    with open(HEADER) as f:
        found = dict(re.findall(r'^#define ZELVO_LOG_(\w+) "((?:[^"\\]|\\.)*)"$', f.read(), re.M))
    if not found:
        raise RuntimeError(f"no log line in {HEADER}")
    return {name: text.encode().decode("unicode_escape") for name, text in found.items()}


LOG = _read()
