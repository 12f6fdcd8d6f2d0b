// GoogleTest predicates on recordings, as a user would judge them.
#pragma once

#include "media_check.h"

#include <gtest/gtest.h>
#include <string>

enum class Streams { VideoAndAudio, VideoOnly, AudioOnly };

// Plays to its end in GStreamer, reads clean in ffprobe, and holds exactly
// the streams asked for: H.264 video and Vorbis audio.
testing::AssertionResult isCompleteRecording(const std::string &path, Streams streams);
