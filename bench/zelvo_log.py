"""The recorder's own debug log (GST_DEBUG=zelvo:6, no colour) read as rotation times.

Every line carries GStreamer's monotonic time stamp since start-up, so the times of
two lines are a wall-clock interval.
"""
import re

from log_lines import LOG

LINE = re.compile(r"^(\d+):(\d\d):(\d\d\.\d+)\s+\d+\s+\S+\s+\w+\s+zelvo\s+[^:]+:\d+:[^:]+:"
                  r"(?:<([^>]*)>)?\s?(.*)$")


def events(path):
    """(seconds, object name or "", message) for every line of the zelvo category."""
    found = []
    with open(path, errors="replace") as f:
        for line in f:
            m = LINE.match(line.rstrip("\n"))
            if m:
                seconds = int(m[1]) * 3600 + int(m[2]) * 60 + float(m[3])
                found.append((seconds, m[4] or "", m[5]))
    return found


def bins(path):
    """One dict per recording bin in order of creation: the path it wrote, the time it
    was made and the time the log line "first buffer of this file" (LOG["FIRST_BUFFER"])
    came for its video (or only) ghost pad."""
    made = []
    for seconds, obj, msg in events(path):
        if msg.startswith(LOG["NEW_BIN"]):
            made.append({"name": obj, "path": msg[len(LOG["NEW_BIN"]):],
                         "made": seconds, "first_video": None})
        elif msg == LOG["FIRST_BUFFER"] and obj.endswith((":videosink", ":sink")):
            name = obj.rsplit(":", 1)[0]
            for record in made:
                if record["name"] == name and record["first_video"] is None:
                    record["first_video"] = seconds
    return made
