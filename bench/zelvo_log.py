"""A recording run's debug log (GST_DEBUG=zelvo:6,standinlivesrc:4, no colour) read as times.

Every line carries GStreamer's monotonic time stamp since start-up, so the times of
two lines are a wall-clock interval.
"""
import re

# The stand-in devices' line at the first buffer of each start (category standinlivesrc,
# level INFO): which device, where the buffer begins and the running time at that moment,
# both in the running time of the start.
DEVICE_START = re.compile(r"^(\d+):(\d\d):(\d\d\.\d+)\s.*\sstandinlivesrc\s.*:<[^>]*> (\S+): first buffer of "
                          r"this start from (\d+):(\d\d):(\d\d\.\d+), running time now (\d+):(\d\d):(\d\d\.\d+)$")


def _seconds(h, m, s):
    return int(h) * 3600 + int(m) * 60 + float(s)


def device_starts(path, device):
    """One dict per start of the device whose element name begins with `device`
    ("v4l2src", "alsasrc"), in order: "zero", the log time of the start's running time
    zero, and "first", the running time at which its first buffer begins."""
    found = []
    with open(path, errors="replace") as f:
        for line in f:
            m = DEVICE_START.match(line.rstrip("\n"))
            if m and m[4].startswith(device):
                logged, now = _seconds(m[1], m[2], m[3]), _seconds(m[8], m[9], m[10])
                found.append({"zero": logged - now, "first": _seconds(m[5], m[6], m[7])})
    return found
