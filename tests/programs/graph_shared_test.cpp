// The cases every recorder shares, each checked against the `expected` of the
// recorder this test program links: the graph as built, its recording bins,
// and the graph kept through the restarts between bins.
#include "built_graph.h"
#include "program_expectation.h"
#include "recording_paths.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <mutex>
#include <regex>

// Compares the live pipeline and the global settings with the linked program's `expected` table.
// The graph tests share one pattern: CaptureGraph walks from each source to the core's last queue,
// then from that queue through the recording bin's ghost pads to the muxer, pairing branch k with
// `expected.branches[k]`. Elements are compared as pointers, so a rebuilt element fails even under
// its old name. DestroyBin comes before CreateNewBin at each swap, and the restart test watches
// the pipeline's state messages through a bus handler whose list is guarded by `statesLock`.
static std::string outputPath(bool suffixed)
{
  return pathPattern(expected.outputDirectory, expected.filePrefix, expected.fileExtension, suffixed);
}

// The order is the one recorderBranches gives, and callers index `expected.branches` with it, so
// the two must agree.
static std::vector<GstElement *> lastQueues()
{
  Branch branches[2];
  const guint count = recorderBranches(branches);
  std::vector<GstElement *> queues;
  for (guint k = 0; k < count; k++)
    queues.push_back(branches[k].queue);
  return queues;
}

// Searches by factory because the file sink's name is its output path, which holds a time stamp
// and can't be known beforehand. Gives null when nothing matches.
static GstElement *elementOfFactory(GstElement *bin, const char *factory)
{
  for (GstElement *child : childrenOf(bin)) {
    GstElementFactory *f = gst_element_get_factory(child);
    if (f != nullptr && g_str_equal(GST_OBJECT_NAME(f), factory))
      return child;
  }
  return nullptr;
}

static bool reachesPlaying()
{
  GstState state = GST_STATE_VOID_PENDING;
  // Waits at most 5 seconds for a pending state change. The return code is ignored, since only the
  // state reached decides: a timeout short of PLAYING gives false.
  gst_element_get_state(pipeline, &state, nullptr, 5 * GST_SECOND);
  return state == GST_STATE_PLAYING;
}

class CaptureGraph : public BuiltGraph {
protected:
  // Works on a copy, so the fixture's `graph` stays the set without a recording bin.
  std::set<GstElement *> graphAnd(GstElement *recordingBin) const
  {
    std::set<GstElement *> all = graph;
    all.insert(recordingBin);
    return all;
  }
  // The chains from each source, as they must be, ending in the core's last queues.
  void expectChains() const
  {
    const auto queues = lastQueues();
    ASSERT_EQ(queues.size(), expected.branches.size());
    std::set<GstElement *> onChains;
    for (size_t k = 0; k < queues.size(); k++) {
      const auto &want = expected.branches[k].chain;
      // The source's name is what follows the space: "v4l2src v4l2src0" gives "v4l2src0".
      const std::string sourceName = want.front().substr(want.front().find(' ') + 1);
      GstElement *source = childNamed(pipeline, sourceName.c_str());
      ASSERT_NE(source, nullptr) << sourceName;
      std::vector<GstElement *> chain = chainFrom(source);
      // With a bin linked, the walk runs one element past the queue, and that element is not in
      // `graph`. A wrong last element that does belong to the graph is kept, so the comparisons
      // below still fail on it.
      if (chain.back() != queues[k] && chain.size() > 1 && !graph.count(chain.back()))
        chain.pop_back(); // the recording bin behind the last queue
      EXPECT_EQ(describe(chain), want) << "branch " << k;
      EXPECT_EQ(chain.back(), queues[k]) << "branch " << k << " must end in the core's last queue";
      onChains.insert(chain.begin(), chain.end());
    }
    EXPECT_EQ(onChains, graph) << "every element of the graph is on a branch";
  }
  // The bin is linked from the last queues through its ghost pads to the muxer.
  void expectLinked(GstElement *recordingBin) const
  {
    const auto queues = lastQueues();
    const std::string binName = GST_OBJECT_NAME(recordingBin);
    // Counts all of the bin's pads, so a surplus ghost pad fails even when the expected ones are
    // linked properly.
    EXPECT_EQ(int(recordingBin->numpads), int(expected.branches.size()));
    GstElement *muxer = childNamed(recordingBin, "MatroskaMuxer");
    ASSERT_NE(muxer, nullptr);
    for (size_t k = 0; k < queues.size(); k++) {
      const BranchExpectation &branch = expected.branches[k];
      EXPECT_EQ(peerOf(queues[k], "src"), binName + ":" + branch.ghostPad);
      // Both pad lookups return a reference; g_autoptr drops it even when an ASSERT leaves the
      // function early.
      g_autoptr(GstPad) ghost = gst_element_get_static_pad(recordingBin, branch.ghostPad);
      ASSERT_NE(ghost, nullptr) << branch.ghostPad;
      ASSERT_TRUE(GST_IS_GHOST_PAD(ghost));
      g_autoptr(GstPad) target = gst_ghost_pad_get_target(GST_GHOST_PAD(ghost));
      ASSERT_NE(target, nullptr) << branch.ghostPad;
      EXPECT_EQ(GST_PAD_PARENT(target), muxer);
      ASSERT_NE(GST_PAD_PAD_TEMPLATE(target), nullptr);
      // Compares the template, such as "video_%u", because the requested pad itself carries a
      // number in its name.
      EXPECT_STREQ(GST_PAD_TEMPLATE_NAME_TEMPLATE(GST_PAD_PAD_TEMPLATE(target)), branch.muxerPadTemplate);
    }
  }

};

TEST_F(CaptureGraph, ElementsNamesAndLinkOrder)
{
  EXPECT_EQ(graph.size(), expected.elementCount);
  // An ASSERT inside a helper leaves only that helper; this wrapper makes the test stop as well.
  ASSERT_NO_FATAL_FAILURE(expectChains());
  for (GstElement *queue : lastQueues())
    EXPECT_EQ(peerOf(queue, "src"), "") << GST_OBJECT_NAME(queue) << " is left for the recording bin";
}

TEST_F(CaptureGraph, FirstRecordingBinAndTheNext)
{
  CreateNewBin(&si);
  GstElement *first = currentBin();
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(GST_OBJECT_NAME(first), "deneme0.mkv");
  EXPECT_EQ(GST_OBJECT_PARENT(first), GST_OBJECT(pipeline));
  EXPECT_EQ(childrenOf(pipeline), graphAnd(first));
  EXPECT_TRUE(boolProperty(first, "message-forward"));

  GstElement *muxer = childNamed(first, "MatroskaMuxer");
  GstElement *sink = elementOfFactory(first, "filesink");
  ASSERT_NE(muxer, nullptr);
  ASSERT_NE(sink, nullptr);
  EXPECT_EQ(childrenOf(first), (std::set<GstElement *>{muxer, sink}));
  EXPECT_STREQ(GST_OBJECT_NAME(gst_element_get_factory(muxer)), "matroskamux");
  const std::string location = stringProperty(sink, "location");
  EXPECT_EQ(location, GST_OBJECT_NAME(sink)) << "the rotation notice names the file by the sink";
  EXPECT_TRUE(std::regex_match(location, std::regex(outputPath(false)))) << location;
  // With async off, the sink does not hold up the pipeline's state change while waiting for a
  // first buffer.
  EXPECT_FALSE(boolProperty(sink, "async"));
  EXPECT_EQ(peerOf(muxer, "src"), std::string(GST_OBJECT_NAME(sink)) + ":sink");
  ASSERT_NO_FATAL_FAILURE(expectLinked(first));

  DestroyBin();
  CreateNewBin(&si);
  GstElement *second = currentBin();
  ASSERT_NE(second, nullptr);
  EXPECT_STREQ(GST_OBJECT_NAME(second), "deneme1.mkv");
  EXPECT_EQ(childrenOf(pipeline), graphAnd(second)) << "the first bin is gone, the graph stays";
  GstElement *secondSink = elementOfFactory(second, "filesink");
  ASSERT_NE(secondSink, nullptr);
  EXPECT_EQ(stringProperty(secondSink, "location"), GST_OBJECT_NAME(secondSink));
  // The stamp counts whole seconds, so the second bin may want the first one's path; a suffix such
  // as "_1" is therefore allowed here but not for the first file.
  EXPECT_TRUE(std::regex_match(stringProperty(secondSink, "location"), std::regex(outputPath(true))));
  ASSERT_NO_FATAL_FAILURE(expectLinked(second));
}

// The lowest state the pipeline itself reports while it restarts between bins.
static std::mutex statesLock;
// Guarded by `statesLock`, because a sync handler runs in whichever thread posts the message.
static std::vector<GstState> statesSeen;

// Elements inside the pipeline post state changes too, so the source is checked. Dropping every
// message keeps them from piling up on a bus that this test does not read.
static GstBusSyncReply recordPipelineState(GstBus *, GstMessage *message, gpointer)
{
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_STATE_CHANGED && GST_MESSAGE_SRC(message) == GST_OBJECT(pipeline)) {
    GstState oldState, newState;
    gst_message_parse_state_changed(message, &oldState, &newState, nullptr);
    std::lock_guard<std::mutex> hold(statesLock);
    statesSeen.push_back(newState);
  }
  return GST_BUS_DROP;
}

// Names make a mismatch print as READY or NULL instead of enum numbers.
static std::vector<std::string> stateNames(const std::vector<GstState> &states)
{
  std::vector<std::string> names;
  for (GstState state : states)
    names.push_back(gst_element_state_get_name(state));
  return names;
}

// Six swaps after bin 0 end at "deneme6.mkv". For a program whose every third restart goes through
// NULL, they cover two full cycles.
TEST_F(CaptureGraph, RestartsBetweenBinsKeepTheGraph)
{
  g_autoptr(GstBus) bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
  gst_bus_set_sync_handler(bus, recordPipelineState, nullptr, nullptr);
  CreateNewBin(&si);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  ASSERT_TRUE(reachesPlaying());

  std::vector<GstState> lowest;
  for (int swap = 1; swap <= 6; swap++) {
    {
      // Starts each swap with an empty list, so an earlier, deeper restart can't count for this
      // one.
      std::lock_guard<std::mutex> hold(statesLock);
      statesSeen.clear();
    }
    DestroyBin();
    CreateNewBin(&si);
    playPipeline();
    {
      // The lock ends with this block; held during the wait below, it would block the handler and
      // with it the thread posting the state change.
      std::lock_guard<std::mutex> hold(statesLock);
      // States ascend from NULL to PLAYING, so READY, NULL, READY, PAUSED gives NULL. An empty
      // list has no minimum to read, and VOID_PENDING marks that case.
      lowest.push_back(statesSeen.empty() ? GST_STATE_VOID_PENDING
                                          : *std::min_element(statesSeen.begin(), statesSeen.end()));
    }
    EXPECT_TRUE(reachesPlaying()) << "after swap " << swap;
  }
  EXPECT_EQ(stateNames(lowest), stateNames(expected.restartStates));

  GstElement *current = currentBin();
  EXPECT_STREQ(GST_OBJECT_NAME(current), "deneme6.mkv");
  EXPECT_EQ(childrenOf(pipeline), graphAnd(current)) << "the same instances of the graph, one bin beside them";
  ASSERT_NO_FATAL_FAILURE(expectChains());
  ASSERT_NO_FATAL_FAILURE(expectLinked(current));
  // Takes the handler off so that later state changes are no longer recorded.
  gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
}

TEST_F(CaptureGraph, WhatFlowsOncePlaying)
{
  // With an empty list the loop below would pass without checking anything.
  ASSERT_FALSE(expected.negotiated.empty());
  CreateNewBin(&si);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  for (const NegotiatedExpectation &want : expected.negotiated) {
    GstElement *element = childNamed(pipeline, want.element);
    ASSERT_NE(element, nullptr) << want.element;
    const std::string caps = negotiatedCaps(element, want.pad, 10);
    // Looks for fragments, so further caps fields or another field order do not matter.
    for (const std::string &fragment : want.fragments)
      EXPECT_NE(caps.find(fragment), std::string::npos)
          << want.element << ":" << want.pad << " carries \"" << caps << "\", lacking " << fragment;
  }
}

// Reads only the settings, so it needs no fixture and no graph.
TEST(SettingsRow, PeriodAndNotices)
{
  EXPECT_EQ(profile.rotationPeriod, expected.rotationPeriod);
  EXPECT_STREQ(profile.keyNotice, expected.keyNotice);
  EXPECT_STREQ(profile.timerNotice, expected.timerNotice);
}
