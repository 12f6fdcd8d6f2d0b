// A pipeline made from a gst-launch description, with a record of what passed the
// pads the test watches and helpers to wait for buffers and bus messages.
#pragma once

#include <gst/gst.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct MessageUnref {
  void operator()(GstMessage *message) const { gst_message_unref(message); }
};
using MessagePtr = std::unique_ptr<GstMessage, MessageUnref>;

// What reached a watched pad.
struct PadLog {
  std::vector<GstClockTime> pts;
  std::vector<GstClockTime> arrival;  // running time when the buffer reached the pad
  std::vector<guint32> checksums;     // of the buffer's bytes, to see the content change
  std::vector<gsize> sizes;
  std::string caps;                   // current caps at the last buffer
  bool eos = false;
  gsize bytes() const;
};

class TestPipeline {
public:
  explicit TestPipeline(const std::string &description);
  ~TestPipeline();
  TestPipeline(const TestPipeline &) = delete;
  TestPipeline &operator=(const TestPipeline &) = delete;

  GstElement *pipeline() const { return pipeline_; }
  GstElement *element(const std::string &name) const;  // borrowed; fails the test if absent

  // Records buffers and end-of-stream passing element's pad ("sink" or "src").
  void watch(const std::string &element, const std::string &pad);

  // Sets the state and waits up to 5 s for it to complete; the final result.
  GstStateChangeReturn setState(GstState state);

  // Waits until the watched pad has seen at least `count` buffers in all.
  bool waitForBuffers(const std::string &element, size_t count, double seconds);
  PadLog log(const std::string &element) const;

  // The next message of the given types within `seconds`, or null.
  MessagePtr popMessage(GstMessageType types, double seconds);
  void dropMessages();

private:
  struct Watch;
  static GstPadProbeReturn onData(GstPad *pad, GstPadProbeInfo *info, gpointer data);

  GstElement *pipeline_ = nullptr;
  GstBus *bus_ = nullptr;
  mutable std::mutex mutex_;
  std::map<std::string, std::unique_ptr<Watch>> watches_;
};

// The error a message carries, for assertions.
struct ErrorInfo {
  GQuark domain = 0;
  int code = 0;
  std::string message;
  std::string source;  // name of the posting element
};
ErrorInfo parseError(GstMessage *message);

// Nanoseconds of one frame at rate n/d.
GstClockTime frameDuration(int n, int d);

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
  ScopedEnv(const char *name, const char *value);
  ~ScopedEnv();

private:
  std::string name_;
};
