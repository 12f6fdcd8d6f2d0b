// Rotation: every period the current file is finished through the muxer and
// recording goes on in a new one, while the capture graph stays in place.
// How the file is finished is ending.cpp's; here are the tick and the swap.
#include "core.h"
#include "log_lines.h"

gboolean timeout_cb(gpointer)
{
  g_print("%s", profile.timerNotice);
  // Once a stop is requested the file being closed is the last: a tick must
  // neither start a rotation nor take the request back.
  if (si.stopping) {
    GST_INFO("tick during a stop: no rotation");
    return TRUE;
  }
  // One rotation at a time: its probes are removed by its own swap.
  if (rotationPending()) {
    GST_INFO("tick while a rotation is pending: nothing installed");
    return TRUE;
  }
  GST_INFO(ZELVO_LOG_TICK "%s", currentRecordingPath());
  finishFileForRotation();
  return TRUE;
}

void rotateRecording(GstMessage *eos)
{
  g_print("EOS from element %s\n", GST_OBJECT_NAME(GST_MESSAGE_SRC(eos)));
  holdQueuesForSwap();
  DestroyBin();
  CreateNewBin(&si);
  // Nothing flows in the stopped pipeline: the queues are let go before it
  // plays, so that no item waits at a probe once the new bin is there.
  RemovePad();
  playPipeline();
  GST_INFO("rotation done: now writing %s", currentRecordingPath());
}
