// What a user would check of a recording: it plays to its end, and it holds
// the streams and the length it should. Judged by GStreamer and by FFmpeg.
#pragma once

#include <string>

struct Recording {
  bool decodedToEnd = false; // played through with no error
  std::string decodeError;
  double seconds = 0;        // duration as GstDiscoverer reads it
  int videoStreams = 0, audioStreams = 0;
  std::string videoCaps, audioCaps; // first structure's media type and fields
  int frameRateNum = 0, frameRateDen = 0;
  int width = 0, height = 0;
  std::string ffprobeStreams; // "codec_type,codec_name" per line, from ffprobe
  std::string ffprobeVideoFormat; // "profile,pix_fmt" of the first video stream
  bool ffprobeClean = false;  // ffprobe decoded every frame and said nothing
  std::string ffprobeErrors;
};

Recording inspectRecording(const std::string &path);

// What `ffprobe -v error ARGUMENTS -of csv=p=0 PATH` prints on standard
// output ("" when it cannot run).
std::string ffprobe(const std::string &arguments, const std::string &path);

// Decodes one frame near `seconds` into a PNG file (the demo and the overlay
// check); returns false when it could not.
bool snapshot(const std::string &path, double seconds, const std::string &png);
