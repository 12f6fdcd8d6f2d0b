// zelvo-rec-av-c910-2: camera and microphone, 5 frames per second at a set
// encoder bit rate, a new file every 10 seconds.
#include "recorder.h"

extern const RecorderProfile profile = {
    .rotationPeriod = 10,
    .outputDirectory = "/home/pi/camera/video/",
    .filePrefix = "gstreamer-av-",
    .fileExtension = ".mkv",
    .branchForm = BranchForm::Dual,
    .restartPolicy = RestartPolicy::ReadyEveryRotation,
    .keyNotice = "P button pressed\n",
    .timerNotice = " timeout_cb: ",
};

static GstElement *src, *alsasrc, *vorbisenc, *audioconvert, *q1;

void buildCaptureGraph()
{
  src = makeElement("v4l2src", nullptr);
  alsasrc = makeElement("alsasrc", nullptr);
  vorbisenc = makeElement("vorbisenc", nullptr);
  audioconvert = makeElement("audioconvert", "audioconvert");
  GstElement *rawCaps = makeElement("capsfilter", nullptr);
  GstElement *videoconvert = makeElement("videoconvert", nullptr);
  GstElement *videorate = makeElement("videorate", nullptr);
  GstElement *encoder = makeH264Encoder(400000);
  GstElement *clockoverlay = makeElement("clockoverlay", nullptr);
  GstElement *h264parse = makeElement("h264parse", nullptr);
  q2v = makeElement("queue", nullptr);
  q2a = makeElement("queue", nullptr);
  q1 = makeElement("queue", nullptr);

  g_object_set(alsasrc, "device", "plughw:1,0", "do-timestamp", TRUE, "provide-clock", FALSE, nullptr);
  GstCaps *caps = gst_caps_new_simple("video/x-raw", "framerate", GST_TYPE_FRACTION, 5, 1, nullptr);
  g_object_set(rawCaps, "caps", caps, nullptr);
  gst_caps_unref(caps);
  // Without limits the audio queue never counts as full: it keeps all the
  // sound that arrives while the recording bin is being swapped.
  g_object_set(q2a, "leaky", 2, "max-size-buffers", 0, "max-size-time", G_GUINT64_CONSTANT(0),
               "max-size-bytes", 0, nullptr);
  g_object_set(clockoverlay, "time-format", "%d-%b-%Y / %H:%M:%S", nullptr);

  gst_bin_add_many(GST_BIN(pipeline), src, q1, rawCaps, videoconvert, videorate, clockoverlay, encoder,
                   h264parse, q2v, alsasrc, audioconvert, vorbisenc, q2a, nullptr);
  // The overlay sits before the encoder, so the time is part of every picture.
  if (!gst_element_link_many(src, q1, rawCaps, videoconvert, videorate, clockoverlay, encoder, h264parse,
                             q2v, nullptr))
    stopFailedToLink();
  if (!gst_element_link_many(alsasrc, audioconvert, vorbisenc, q2a, nullptr))
    stopFailedToLink();
}
