"""What a recording holds, read by FFmpeg's ffprobe (an implementation apart from ours)."""
import subprocess


def _probe(path, *arguments):
    return subprocess.run(["ffprobe", "-v", "error", *arguments, "-of", "csv=p=0", path],
                          check=True, capture_output=True, text=True).stdout


def duration(path):
    """The file's duration as a player shows it, in seconds (0 for an unreadable file)."""
    try:
        text = _probe(path, "-show_entries", "format=duration").strip()
        return float(text)
    except (subprocess.CalledProcessError, ValueError):
        return 0.0


def video_span(path):
    """(first time stamp, end of the last frame) of the video stream, in seconds."""
    starts, ends = [], []
    for line in _probe(path, "-select_streams", "v:0", "-show_entries",
                       "packet=pts_time,duration_time").splitlines():
        fields = line.split(",")
        if len(fields) < 2 or "N/A" in fields[:2]:
            continue
        pts, length = float(fields[0]), float(fields[1])
        starts.append(pts)
        ends.append(pts + length)
    if not starts:
        return None
    return min(starts), max(ends)
