// Rotation watched from inside the process: what the pipeline holds before
// and after each swap, and which probes are left on the last queues.
#include "core.h"
#include "graph_walk.h"

#include <gtest/gtest.h>
#include <set>
#include <string>

// Runs the main loop until `done` holds or `seconds` have passed.
template <typename Done> static bool iterateUntil(Done done, double seconds)
{
  const gint64 deadline = g_get_monotonic_time() + gint64(seconds * G_USEC_PER_SEC);
  while (!done() && g_get_monotonic_time() < deadline) {
    if (!g_main_context_iteration(nullptr, FALSE))
      g_usleep(5000);
  }
  return done();
}

static bool queueBlocked(GstElement *queue)
{
  g_autoptr(GstPad) pad = gst_element_get_static_pad(queue, "src");
  return gst_pad_is_blocked(pad);
}

class RotationInProcess : public testing::Test {
protected:
  void SetUp() override
  {
    pipeline = gst_pipeline_new("pipeline");
    gst_pipeline_set_auto_flush_bus(GST_PIPELINE(pipeline), FALSE);
    buildCaptureGraph();
    graph = childrenOf(pipeline);
    si.loop = g_main_loop_new(nullptr, FALSE);
    CreateNewBin(&si);
    g_autoptr(GstBus) bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
    busWatch = gst_bus_add_watch(bus, bus_cb, si.loop);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
  }
  void TearDown() override
  {
    g_source_remove(busWatch);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_clear_object(&pipeline);
    g_main_loop_unref(si.loop);
  }
  // Ticks and waits until the rotation has swapped the bin.
  bool rotate(double seconds)
  {
    GstElement *before = currentBin();
    timeout_cb(&si);
    return iterateUntil([&] { return currentBin() != before && currentBin() != nullptr; }, seconds);
  }

  std::set<GstElement *> graph;
  guint busWatch = 0;
};

TEST_F(RotationInProcess, SwapsOnlyTheRecordingBinAndLeavesNoProbe)
{
  ASSERT_EQ(graph.size(), 14u);
  for (int round = 1; round <= 3; round++) {
    iterateUntil([] { return false; }, 0.7);
    ASSERT_TRUE(rotate(5)) << "rotation " << round << " did not complete";
    EXPECT_FALSE(rotationPending());
    EXPECT_FALSE(queueBlocked(q2v));
    EXPECT_FALSE(queueBlocked(q2a));
    const std::string binName = "deneme" + std::to_string(round) + ".mkv";
    EXPECT_EQ(GST_OBJECT_NAME(currentBin()), binName);
    EXPECT_EQ(peerOf(q2v, "src"), binName + ":videosink");
    EXPECT_EQ(peerOf(q2a, "src"), binName + ":audiosink");
    std::set<GstElement *> expected = graph;
    expected.insert(currentBin());
    EXPECT_EQ(childrenOf(pipeline), expected) << "the capture graph's instances stay, one bin beside them";
  }
}

TEST_F(RotationInProcess, TickAfterStopRequestStartsNoRotation)
{
  iterateUntil([] { return false; }, 0.5);
  si.stopping = TRUE;
  timeout_cb(&si);
  EXPECT_FALSE(rotationPending());
  EXPECT_TRUE(si.stopping) << "a tick must not take the stop request back";
  si.stopping = FALSE;
}

// Both devices hang after half a second: the tick's probes cannot fire, a
// second tick adds nothing, and the main thread ends the branches 3 s later.
TEST(RotationStalled, PendingRotationIsFinishedFromTheMainThread)
{
  g_setenv("ZELVO_STANDIN_CAMERA", "stall-after=0.5", TRUE);
  g_setenv("ZELVO_STANDIN_MIC", "stall-after=0.5", TRUE);
  pipeline = gst_pipeline_new("pipeline");
  buildCaptureGraph();
  si.loop = g_main_loop_new(nullptr, FALSE);
  CreateNewBin(&si);
  g_autoptr(GstBus) bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
  const guint watch = gst_bus_add_watch(bus, bus_cb, si.loop);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  iterateUntil([] { return false; }, 1.5);

  GstElement *first = currentBin();
  timeout_cb(&si);
  ASSERT_TRUE(rotationPending());
  iterateUntil([] { return false; }, 1);
  timeout_cb(&si); // while pending: nothing more is installed
  EXPECT_EQ(currentBin(), first) << "stalled branches cannot have finished the file yet";
  EXPECT_TRUE(iterateUntil([&] { return currentBin() != first && currentBin() != nullptr; }, 5));
  EXPECT_FALSE(rotationPending());
  EXPECT_FALSE(queueBlocked(q2v));
  EXPECT_FALSE(queueBlocked(q2a));

  g_source_remove(watch);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_clear_object(&pipeline);
  g_main_loop_unref(si.loop);
}

static int glibWarnings = 0;

static void countWarning(const gchar *, GLogLevelFlags, const gchar *message, gpointer)
{
  glibWarnings++;
  fprintf(stderr, "warning: %s\n", message);
}

// The sources ending their streams by themselves finish the file with no tick
// and no probe: the swap holds the queues itself and removes only its own
// probes, without a warning, and recording goes on.
TEST_F(RotationInProcess, EndOfStreamNoTickStartedStillRotatesCleanly)
{
  g_log_set_handler("GStreamer", GLogLevelFlags(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL), countWarning, nullptr);
  iterateUntil([] { return false; }, 0.7);
  GstElement *first = currentBin();
  gst_element_send_event(pipeline, gst_event_new_eos());
  ASSERT_TRUE(iterateUntil([&] { return currentBin() != first && currentBin() != nullptr; }, 5));
  EXPECT_FALSE(rotationPending());
  EXPECT_FALSE(queueBlocked(q2v));
  EXPECT_FALSE(queueBlocked(q2a));
  EXPECT_EQ(glibWarnings, 0);
  EXPECT_EQ(peerOf(q2v, "src"), "deneme1.mkv:videosink");
  EXPECT_EQ(peerOf(q2a, "src"), "deneme1.mkv:audiosink");
  // And the next tick rotates as usual.
  iterateUntil([] { return false; }, 0.7);
  EXPECT_TRUE(rotate(5));
  EXPECT_EQ(GST_OBJECT_NAME(currentBin()), std::string("deneme2.mkv"));
}

// A main thread held up right after the pipeline plays again (a loaded box,
// a slow card) must not leave the graph playing with no bin behind its
// queues: negotiated without the muxer, it would refuse the new bin's pads.
static GThread *testThread;
static gint stallsLeft;
static gint errorsSeen;

static GstBusSyncReply stallOnceItPlays(GstBus *, GstMessage *message, gpointer)
{
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR)
    g_atomic_int_inc(&errorsSeen);
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_STATE_CHANGED && GST_MESSAGE_SRC(message) == GST_OBJECT(pipeline) &&
      g_thread_self() == testThread) {
    GstState newState;
    gst_message_parse_state_changed(message, nullptr, &newState, nullptr);
    if (newState == GST_STATE_PLAYING && g_atomic_int_get(&stallsLeft) > 0) {
      g_atomic_int_add(&stallsLeft, -1);
      g_usleep(2500 * G_TIME_SPAN_MILLISECOND);
    }
  }
  return GST_BUS_PASS;
}

TEST_F(RotationInProcess, MainThreadStalledAsThePipelinePlaysAgainStillRecords)
{
  testThread = g_thread_self();
  g_autoptr(GstBus) bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
  gst_bus_set_sync_handler(bus, stallOnceItPlays, nullptr, nullptr);
  for (int round = 1; round <= 2; round++) {
    iterateUntil([] { return false; }, 0.7);
    g_atomic_int_set(&stallsLeft, 1);
    ASSERT_TRUE(rotate(10)) << "rotation " << round;
    EXPECT_EQ(g_atomic_int_get(&stallsLeft), 0) << "the stall did not happen on the main thread";
    EXPECT_TRUE(iterateUntil([] { return everyBranchHasFrames(); }, 3)) << "rotation " << round;
    EXPECT_EQ(peerOf(q2v, "src"), "deneme" + std::to_string(round) + ".mkv:videosink");
  }
  iterateUntil([] { return false; }, 0.5);
  EXPECT_EQ(g_atomic_int_get(&errorsSeen), 0);
  EXPECT_NE(currentPhase(), Phase::Ending) << "the run ended";
  gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
}
