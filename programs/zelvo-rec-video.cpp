// zelvo-rec-video: the camera alone, YV12 640x480 at 25 frames per second, a
// new file every 8 seconds.
#include "recorder.h"

extern const RecorderProfile profile = {
    .rotationPeriod = 8,
    .outputDirectory = "/home/www/scripts/",
    .filePrefix = "",
    .fileExtension = ".mkv",
    .branchForm = BranchForm::VideoOnly,
    .restartPolicy = RestartPolicy::ReadyReadyNullCycle,
    .keyNotice = "P button pressed-----------------\n",
    .timerNotice = "Timeout: ",
};

// Held once, so that the raw and the H.264 caps always carry the same rate.
static const gchar frameRate[] = "25/1";

static GstElement *src, *q1;

static void setPrintedCaps(GstElement *filter, const gchar *prefix)
{
  g_autofree gchar *text = g_strconcat(prefix, frameRate, nullptr);
  g_print("%s\n", text);
  setCapsFilter(filter, text);
}

void buildCaptureGraph()
{
  // Created in this order, unnamed, so the automatic names are those of the
  // box's error reports: q2 is queue0, q1 queue1.
  src = makeElement("v4l2src", nullptr);
  GstElement *rawCaps = makeElement("capsfilter", nullptr);
  GstElement *videoconvert = makeElement("videoconvert", nullptr);
  GstElement *videorate = makeElement("videorate", nullptr);
  GstElement *encoder = makeH264Encoder(0);
  GstElement *h264Caps = makeElement("capsfilter", nullptr);
  GstElement *clockoverlay = makeElement("clockoverlay", nullptr);
  GstElement *h264parse = makeElement("h264parse", nullptr);
  q2 = makeElement("queue", nullptr);
  q1 = makeElement("queue", nullptr);

  setPrintedCaps(rawCaps, "video/x-raw,format=YV12,width=640,height=480,framerate=");
  setPrintedCaps(h264Caps, "video/x-h264,stream-format=byte-stream,framerate=");
  g_object_set(clockoverlay, "time-format", "%d-%b-%Y / %H:%M:%S", nullptr);

  gst_bin_add_many(GST_BIN(pipeline), src, q1, rawCaps, videoconvert, videorate, clockoverlay, encoder,
                   h264Caps, h264parse, q2, nullptr);
  if (!gst_element_link_many(src, q1, rawCaps, videoconvert, videorate, clockoverlay, encoder, h264Caps,
                             h264parse, q2, nullptr))
    stopFailedToLink();
}
