// What a recorder program gives the core and what it gets from it: the
// program supplies its capture graph and its settings row, the core does the rest.
#pragma once

#include <gst/gst.h>

// The branches that reach the recording bin.
enum class BranchForm { Dual, VideoOnly, AudioOnly };

// What happens to the whole pipeline between two recording bins.
enum class RestartPolicy { ReadyEveryRotation, ReadyReadyNullCycle };

struct RecorderProfile {
  guint rotationPeriod;         // seconds between rotation ticks
  const gchar *outputDirectory; // start of every output path, before the build's prefix
  const gchar *filePrefix;
  const gchar *fileExtension;
  BranchForm branchForm;
  RestartPolicy restartPolicy;
  const gchar *keyNotice;       // printed for a key line starting with P
  const gchar *timerNotice;     // printed at every rotation tick
};

// The run record: touched on the main thread only.
struct RecorderState {
  GMainLoop *loop;
  gboolean stopping;
  gint32 cycleCount;
  GstClockTime buff;
};

// Supplied by each program.
extern const RecorderProfile profile;
// Creates the capture graph inside `pipeline`, links it up to its last
// queue(s) and sets `q2v` and `q2a`, or `q2`.
void buildCaptureGraph();

// Supplied by the core.
extern RecorderState si;
extern GstElement *pipeline;
extern GstElement *q2v, *q2a, *q2;

// gst_element_factory_make, or an orderly stop naming the missing factory.
GstElement *makeElement(const gchar *factory, const gchar *name);
// The H.264 encoder of this build for the graph, which the program adds and
// links where the encoder goes: the first of the build's list that the
// registry holds, aiming at `bitrate` bits per second (0: the program wants
// no figure of its own), or an orderly stop naming what is missing.
GstElement *makeH264Encoder(guint bitrate);
// Sets the caps parsed from capsText on a caps filter.
void setCapsFilter(GstElement *filter, const gchar *capsText);
// The orderly stop of a capture graph that cannot be linked.
[[noreturn]] void stopFailedToLink();
// The whole run of a recorder; rotationOverride replaces the profile's
// period when not 0. Returns the exit status.
int runRecorder(int argc, char **argv, guint rotationOverride);
