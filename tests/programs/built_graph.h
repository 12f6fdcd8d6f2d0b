// A test that starts from the recorder's capture graph, built inside a fresh
// pipeline the way the recorder's start-up builds it.
#pragma once

#include "core.h"
#include "graph_walk.h"

#include <gtest/gtest.h>
#include <set>

class BuiltGraph : public testing::Test {
protected:
  void SetUp() override
  {
    GST_DEBUG_CATEGORY_INIT(zelvo_debug, "zelvo", 0, "camera box recorder");
    pipeline = gst_pipeline_new("pipeline");
    // As the start-up does: a restart through NULL keeps the bus.
    gst_pipeline_set_auto_flush_bus(GST_PIPELINE(pipeline), FALSE);
    buildCaptureGraph();
    graph = childrenOf(pipeline);
  }
  void TearDown() override
  {
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_clear_object(&pipeline);
  }
  GstElement *element(const char *name) const
  {
    GstElement *found = childNamed(pipeline, name);
    EXPECT_NE(found, nullptr) << "no element " << name;
    return found;
  }

  // The box's sound card, time-stamped, offering no clock of its own.
  void expectBoxMicrophone() const
  {
    GstElement *mic = element("alsasrc0");
    ASSERT_NE(mic, nullptr);
    EXPECT_EQ(stringProperty(mic, "device"), "plughw:1,0");
    EXPECT_TRUE(boolProperty(mic, "do-timestamp"));
    EXPECT_FALSE(boolProperty(mic, "provide-clock"));
  }

  std::set<GstElement *> graph; // the capture graph's instances, as built
};
