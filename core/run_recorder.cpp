// A recorder's whole run: start-up, the main loop, tear-down.
#include "core.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <glib-unix.h>
#include <unistd.h>

GST_DEBUG_CATEGORY(zelvo_debug);

RecorderState si;
GstElement *pipeline;
GstElement *q2v, *q2a, *q2;
guint rotationSeconds;

// A descriptor 0, 1 or 2 that is closed at start would be handed to the first
// file the pipeline opens, and a recording would be read as key presses.
static void keepStandardDescriptorsOpen()
{
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF)
      open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
  }
}

static GIOChannel *watchKeyboard()
{
  GIOChannel *keyboard = g_io_channel_unix_new(fileno(stdin));
  g_io_channel_set_encoding(keyboard, nullptr, nullptr);
  g_io_channel_set_buffered(keyboard, FALSE);
  g_io_add_watch(keyboard, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR | G_IO_NVAL), handle_keyboard, &si);
  return keyboard;
}

int runRecorder(int argc, char **argv, guint rotationOverride)
{
  keepStandardDescriptorsOpen();
  // Notices must show up at once and in order, also in a pipe or a log file.
  setvbuf(stdout, nullptr, _IONBF, 0);
  // A reader of standard output that went away must not kill the recording.
  signal(SIGPIPE, SIG_IGN);

  gst_init(&argc, &argv);
  GST_DEBUG_CATEGORY_INIT(zelvo_debug, "zelvo", 0, "camera box recorder");
  si.stopping = FALSE;
  si.cycleCount = 0;
  si.buff = 0;
  rotationSeconds = rotationOverride != 0 ? rotationOverride : profile.rotationPeriod;
  GST_INFO("starting: a new file every %u s", rotationSeconds);

  // Ctrl-C, a service stop and a lost terminal all finish the last file.
  g_unix_signal_add(SIGINT, sigintHandler, nullptr);
  g_unix_signal_add(SIGTERM, sigintHandler, nullptr);
  g_unix_signal_add(SIGHUP, sigintHandler, nullptr);

  pipeline = gst_pipeline_new("pipeline");
  // The restart through NULL must not flush away an error or end-of-stream
  // that was posted just before it.
  gst_pipeline_set_auto_flush_bus(GST_PIPELINE(pipeline), FALSE);
  buildCaptureGraph();
  GST_INFO_OBJECT(pipeline, "capture graph built");

  if (profile.branchForm != BranchForm::Dual)
    g_print(" MAIN si.buff %" G_GUINT64_FORMAT " \n", si.buff);
  startServiceNotifications();
  startFileSync();
  CreateNewBin(&si);
  GIOChannel *keyboard = watchKeyboard();

  playPipeline();
  si.loop = g_main_loop_new(nullptr, FALSE);
  g_autoptr(GstBus) bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
  gst_bus_add_watch(bus, bus_cb, si.loop);
  g_timeout_add_seconds(rotationSeconds, timeout_cb, &si);
  g_main_loop_run(si.loop);

  GST_INFO_OBJECT(pipeline, "main loop ended: shutting down");
  gst_element_set_state(pipeline, GST_STATE_NULL);
  releaseRecordingFile();
  finishFileSyncs();
  g_main_loop_unref(si.loop);
  g_io_channel_unref(keyboard);
  gst_object_unref(pipeline);
  return runExitStatus();
}
