"""The recorders' capture graphs as gst-launch-1.0 descriptions: what a user would run instead.

Elements, settings and link order are the programs' own; only the tail differs: one
Matroska file, or splitmuxsink cutting the same stream into files of a period.
"""

TIME_FORMAT = "time-format=%d-%b-%Y / %H:%M:%S"

C910_VIDEO = ["v4l2src", "!", "queue", "!", "capsfilter", "caps=video/x-raw,framerate=5/1", "!",
              "videoconvert", "!", "videorate", "!", "clockoverlay", TIME_FORMAT, "!",
              "omxh264enc", "target-bitrate=400000", "control-rate=1", "!", "h264parse", "!", "queue"]
C910_AUDIO = ["alsasrc", "device=plughw:1,0", "do-timestamp=true", "provide-clock=false", "!",
              "audioconvert", "name=audioconvert", "!", "vorbisenc", "!",
              "queue", "leaky=2", "max-size-buffers=0", "max-size-time=0", "max-size-bytes=0"]

VIDEO_ONLY = ["v4l2src", "!", "queue", "!", "capsfilter",
              "caps=video/x-raw,format=YV12,width=640,height=480,framerate=25/1", "!",
              "videoconvert", "!", "videorate", "!", "clockoverlay", TIME_FORMAT, "!", "omxh264enc", "!",
              "capsfilter", "caps=video/x-h264,stream-format=byte-stream,framerate=25/1", "!",
              "h264parse", "!", "queue"]

GRAPHS = {"zelvo-rec-av-c910-2": (C910_VIDEO, C910_AUDIO), "zelvo-rec-video": (VIDEO_ONLY, None)}


def one_file(program, path):
    """gst-launch-1.0 -e: the program's graph into a single Matroska file."""
    video, audio = GRAPHS[program]
    command = ["gst-launch-1.0", "-e"] + video + ["!", "mux.video_0"]
    if audio:
        command += audio + ["!", "mux.audio_0"]
    return command + ["matroskamux", "name=mux", "!", "filesink", f"location={path}"]


def split_files(program, pattern, seconds):
    """gst-launch-1.0 -e: the program's graph cut by splitmuxsink into files of `seconds`.
    Keyframes are requested at each cut: the encoder's own interval is far longer."""
    video, audio = GRAPHS[program]
    command = ["gst-launch-1.0", "-e"] + video + ["!", "split.video"]
    if audio:
        command += audio + ["!", "split.audio_0"]
    return command + ["splitmuxsink", "name=split", "muxer-factory=matroskamux",
                      f"max-size-time={int(seconds * 1e9)}", "send-keyframe-requests=true",
                      f"location={pattern}"]
