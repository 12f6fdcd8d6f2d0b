/*
 * Builds a pipeline from a launch description, runs it and keeps a record that a test can read.
 * Pad probes append to the logs on GStreamer's streaming threads while the test thread polls or
 * copies them, so one mutex guards both sides. A pad has to be watched before the pipeline starts
 * if its first buffers are to count. Errors and end-of-stream of the whole pipeline arrive by the
 * bus instead.
 */
#include "test_pipeline.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

struct TestPipeline::Watch {
  TestPipeline *owner;
  GstElement *pipeline;
  PadLog log;
};

gsize PadLog::bytes() const
{
  gsize total = 0;
  for (gsize size : sizes)
    total += size;
  return total;
}

TestPipeline::TestPipeline(const std::string &description)
{
  GError *error = nullptr;
  pipeline_ = gst_parse_launch(description.c_str(), &error);
  if (error != nullptr) {
    ADD_FAILURE() << "cannot build \"" << description << "\": " << error->message;
    g_clear_error(&error);
  }
  // After a failed parse an empty pipeline takes the place, so that the bus and the destructor
  // have an element to work on.
  if (pipeline_ == nullptr)
    pipeline_ = gst_pipeline_new(nullptr);
  bus_ = gst_element_get_bus(pipeline_);
}

TestPipeline::~TestPipeline()
{
  // NULL stops the streaming threads before watches_ goes, whose entries the probes hold as bare
  // pointers.
  gst_element_set_state(pipeline_, GST_STATE_NULL);
  gst_object_unref(bus_);
  gst_object_unref(pipeline_);
}

GstElement *TestPipeline::element(const std::string &name) const
{
  GstElement *found = gst_bin_get_by_name(GST_BIN(pipeline_), name.c_str());
  EXPECT_NE(found, nullptr) << "no element " << name;
  if (found != nullptr)
    gst_object_unref(found);  // the pipeline keeps it
  return found;
}

GstPadProbeReturn TestPipeline::onData(GstPad *pad, GstPadProbeInfo *info, gpointer data)
{
  auto *watch = static_cast<Watch *>(data);
  std::lock_guard<std::mutex> lock(watch->owner->mutex_);
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
    GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    GstClockTime arrival = GST_CLOCK_TIME_NONE;
    // A pipeline has no clock before it first goes to PLAYING, so a buffer that prerolls then
    // keeps GST_CLOCK_TIME_NONE.
    if (GstClock *clock = gst_element_get_clock(watch->pipeline)) {
      arrival = gst_clock_get_time(clock) - gst_element_get_base_time(watch->pipeline);
      gst_object_unref(clock);
    }
    GstMapInfo map;
    // A buffer that cannot be mapped logs this start value, which keeps the vectors equally long.
    guint32 sum = 2166136261u;
    if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      for (gsize i = 0; i < map.size; i++)
        sum = (sum ^ map.data[i]) * 16777619u;
      gst_buffer_unmap(buffer, &map);
    }
    watch->log.pts.push_back(GST_BUFFER_PTS(buffer));
    watch->log.arrival.push_back(arrival);
    watch->log.checksums.push_back(sum);
    watch->log.sizes.push_back(gst_buffer_get_size(buffer));
    if (GstCaps *caps = gst_pad_get_current_caps(pad)) {
      gchar *text = gst_caps_to_string(caps);
      watch->log.caps = text;
      g_free(text);
      gst_caps_unref(caps);
    }
  } else if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_EOS) {
    watch->log.eos = true;
  }
  return GST_PAD_PROBE_OK;
}

void TestPipeline::watch(const std::string &element, const std::string &pad)
{
  GstElement *target = this->element(element);
  // A fatal assertion leaves only this method; callers need ASSERT_NO_FATAL_FAILURE to stop as
  // well.
  ASSERT_NE(target, nullptr);
  GstPad *probed = gst_element_get_static_pad(target, pad.c_str());
  ASSERT_NE(probed, nullptr) << element << " has no pad " << pad;
  auto watch = std::make_unique<Watch>();
  watch->owner = this;
  watch->pipeline = pipeline_;
  gst_pad_add_probe(probed,
                    GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                    onData, watch.get(), nullptr);
  gst_object_unref(probed);
  std::lock_guard<std::mutex> lock(mutex_);
  watches_[element] = std::move(watch);
}

GstStateChangeReturn TestPipeline::setState(GstState state)
{
  GstStateChangeReturn result = gst_element_set_state(pipeline_, state);
  if (result == GST_STATE_CHANGE_FAILURE)
    return result;
  // A change still under way at the timeout returns GST_STATE_CHANGE_ASYNC, which is neither
  // SUCCESS nor FAILURE.
  return gst_element_get_state(pipeline_, nullptr, nullptr, 5 * GST_SECOND);
}

bool TestPipeline::waitForBuffers(const std::string &element, size_t count, double seconds)
{
  const gint64 end = g_get_monotonic_time() + gint64(seconds * G_USEC_PER_SEC);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto found = watches_.find(element);
      if (found == watches_.end())
        return false;
      if (found->second->log.pts.size() >= count)
        return true;
    }
    if (g_get_monotonic_time() > end)
      return false;
    // The lock is free during the sleep, or the probe could not append what this loop waits for.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

PadLog TestPipeline::log(const std::string &element) const
{
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = watches_.find(element);
  return found == watches_.end() ? PadLog{} : found->second->log;
}

MessagePtr TestPipeline::popMessage(GstMessageType types, double seconds)
{
  // Messages of other types ahead of the match are thrown away, so wait for EOS and ERROR
  // together.
  return MessagePtr(gst_bus_timed_pop_filtered(bus_, GstClockTime(seconds * GST_SECOND), types));
}

void TestPipeline::dropMessages()
{
  // Flushing empties the queue, and has to end again or the bus would drop later messages too.
  gst_bus_set_flushing(bus_, TRUE);
  gst_bus_set_flushing(bus_, FALSE);
}

ErrorInfo parseError(GstMessage *message)
{
  ErrorInfo info;
  // Null gives an empty ErrorInfo, so failure texts can call this with whatever was popped.
  if (message == nullptr || GST_MESSAGE_TYPE(message) != GST_MESSAGE_ERROR)
    return info;
  GError *error = nullptr;
  gst_message_parse_error(message, &error, nullptr);
  info.domain = error->domain;
  info.code = error->code;
  info.message = error->message;
  info.source = GST_OBJECT_NAME(GST_MESSAGE_SRC(message));
  g_error_free(error);
  return info;
}

GstClockTime frameDuration(int n, int d)
{
  // 25/1 gives 1000000000 * 1 / 25 = 40000000; 30/1 is rounded down to 33333333.
  return gst_util_uint64_scale_int(GST_SECOND, d, n);
}

ScopedEnv::ScopedEnv(const char *name, const char *value) : name_(name)
{
  setenv(name, value, 1);
}

ScopedEnv::~ScopedEnv()
{
  unsetenv(name_.c_str());
}
