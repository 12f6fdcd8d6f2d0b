"""The recorder's own debug log (GST_DEBUG=zelvo:6, no colour) read as rotation times.

Every line carries GStreamer's monotonic time stamp since start-up, so the times of
two lines are a wall-clock interval.
"""
import re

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
    """One dict per recording bin in order of creation: path it wrote, time it was made,
    time the first video (or only) buffer entered it, and for every bin after the first
    the time the branch of the video (or only) queue was ended for the bin before it."""
    log = events(path)
    video_pad = next((obj for _, obj, msg in log if msg.startswith("blocking probe")), None)
    made, last_video_end = [], None
    for seconds, obj, msg in log:
        if msg.startswith("new recording bin writing "):
            made.append({"name": obj, "path": msg[len("new recording bin writing "):],
                         "made": seconds, "first_video": None, "previous_ended": last_video_end})
            last_video_end = None
        elif msg.startswith("ending the branch") and obj == video_pad:
            last_video_end = seconds
        elif msg == "first buffer of this file" and obj.endswith((":videosink", ":sink")):
            name = obj.rsplit(":", 1)[0]
            for record in made:
                if record["name"] == name and record["first_video"] is None:
                    record["first_video"] = seconds
    return made


def gaps(path):
    """Seconds from the end of each file's branch to the first video buffer of the next
    file: the time in which no captured picture reached any file."""
    return [b["first_video"] - b["previous_ended"] for b in bins(path)[1:]
            if b["first_video"] is not None and b["previous_ended"] is not None]
