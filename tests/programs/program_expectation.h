// What one recorder's capture graph and recording bins must be. Each graph
// test program of this folder links one recorder and defines `expected` for it;
// the cases that all recorders share read it.
#pragma once

#include <gst/gst.h>
#include <string>
#include <vector>

struct BranchExpectation {
  std::vector<std::string> chain; // "factory name", from the source to the last queue
  const char *ghostPad;           // the recording bin's pad that the last queue feeds
  const char *muxerPadTemplate;   // the muxer's request pad behind that ghost pad
};

// Caps text fragments a pad must carry once the pipeline plays.
struct NegotiatedExpectation {
  const char *element, *pad;
  std::vector<std::string> fragments;
};

struct ProgramExpectation {
  size_t elementCount;
  std::vector<BranchExpectation> branches; // video first
  const char *outputDirectory, *filePrefix, *fileExtension;
  guint rotationPeriod;
  const char *keyNotice, *timerNotice;
  std::vector<GstState> restartStates; // the lowest state of the pipeline at each of six swaps
  std::vector<NegotiatedExpectation> negotiated;
};

extern const ProgramExpectation expected;
