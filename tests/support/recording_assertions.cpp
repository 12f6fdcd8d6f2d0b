/*
 * Inspects the file once, then compares the findings with what the requested streams call for. The
 * checks run in turn and the first mismatch decides the message, which also carries the decoder's
 * and ffprobe's output.
 */
#include "recording_assertions.h"

testing::AssertionResult isCompleteRecording(const std::string &path, Streams streams)
{
  const Recording r = inspectRecording(path);
  const bool video = streams != Streams::AudioOnly, audio = streams != Streams::VideoOnly;
  // The comparison further down is on exact text, so order and line ends count: VideoAndAudio
  // expects the h264 line before the vorbis line, AudioOnly the vorbis line alone.
  const std::string expectedProbe =
      std::string(video ? "h264,video\n" : "") + (audio ? "vorbis,audio\n" : "");
  auto failure = [&](const std::string &why) {
    return testing::AssertionFailure() << path << ": " << why << " (decode: "
                                       << (r.decodedToEnd ? "to the end" : r.decodeError) << "; ffprobe: "
                                       << r.ffprobeStreams << r.ffprobeErrors << ")";
  };
  if (!r.decodedToEnd)
    return failure("does not decode to its end");
  if (!r.ffprobeClean)
    return failure("ffprobe does not read it clean");
  if (r.videoStreams != (video ? 1 : 0) || r.audioStreams != (audio ? 1 : 0))
    return failure("wrong streams: " + std::to_string(r.videoStreams) + " video, " +
                   std::to_string(r.audioStreams) + " audio");
  if (r.ffprobeStreams != expectedProbe)
    return failure("ffprobe sees other streams than " + expectedProbe);
  // 4:2:0, as the box's encoder writes and every player plays; 4:2:2 or 4:4:4
  // H.264 means the encoder took pictures the box's never does.
  static const char *const plainProfiles[] = {"Constrained Baseline", "Baseline", "Main", "High"};
  if (video) {
    const std::string format = r.ffprobeVideoFormat;
    bool plain = false;
    // The whole string must match, newline included: "Main,yuv420p" on a single line passes, while
    // "High 4:2:2,yuv422p" matches no entry, and neither would two lines of output.
    for (const char *profile : plainProfiles)
      plain = plain || format == std::string(profile) + ",yuv420p\n";
    if (!plain)
      return failure("video is not 4:2:0 H.264 (profile,pix_fmt: " + format + ")");
  }
  if (r.seconds <= 0)
    return failure("no duration");
  return testing::AssertionSuccess();
}
