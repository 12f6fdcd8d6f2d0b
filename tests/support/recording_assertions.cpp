#include "recording_assertions.h"

testing::AssertionResult isCompleteRecording(const std::string &path, Streams streams)
{
  const Recording r = inspectRecording(path);
  const bool video = streams != Streams::AudioOnly, audio = streams != Streams::VideoOnly;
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
  if (r.seconds <= 0)
    return failure("no duration");
  return testing::AssertionSuccess();
}
