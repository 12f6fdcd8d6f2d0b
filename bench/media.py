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


def packets(path, stream):
    """(time stamp, length) of every packet of the file's first video ("v") or audio
    ("a") stream, in seconds of the file's running time; [] when it has none."""
    found = []
    try:
        text = _probe(path, "-select_streams", f"{stream}:0", "-show_entries", "packet=pts_time,duration_time")
    except subprocess.CalledProcessError:
        return found
    for line in text.splitlines():
        fields = line.split(",")
        if len(fields) < 2 or "N/A" in fields[:2]:
            continue
        found.append((float(fields[0]), float(fields[1])))
    return found


def span(packets):
    """(first time stamp, end of the last packet), or None for no packets."""
    if not packets:
        return None
    return min(p[0] for p in packets), max(p[0] + p[1] for p in packets)
