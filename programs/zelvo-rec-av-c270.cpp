// zelvo-rec-av-c270: camera and microphone, 5 frames per second, a new file every hour.
#include "recorder.h"

extern const RecorderProfile profile = {
    .rotationPeriod = 3600,
    .outputDirectory = "/home/pi/camera/video/",
    .filePrefix = "gstreamer-av-",
    .fileExtension = ".mkv",
    .branchForm = BranchForm::Dual,
    .restartPolicy = RestartPolicy::ReadyEveryRotation,
    .keyNotice = "P button pressed\n",
    .timerNotice = " timeout_cb: ",
};

static const gchar frameRate[] = "5/1";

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
  GstElement *encoder = makeH264Encoder(0);
  GstElement *h264Caps = makeElement("capsfilter", nullptr);
  GstElement *clockoverlay = makeElement("clockoverlay", nullptr);
  GstElement *h264parse = makeElement("h264parse", nullptr);
  q2v = makeElement("queue", nullptr);
  q2a = makeElement("queue", nullptr);
  q1 = makeElement("queue", nullptr);

  g_object_set(alsasrc, "device", "plughw:1,0", "do-timestamp", TRUE, "provide-clock", FALSE, nullptr);
  g_autofree gchar *rawText = g_strconcat("video/x-raw,framerate=", frameRate, nullptr);
  setCapsFilter(rawCaps, rawText);
  g_autofree gchar *h264Text = g_strconcat("video/x-h264,stream-format=byte-stream,framerate=", frameRate, nullptr);
  setCapsFilter(h264Caps, h264Text);
  // When the recording bin is being swapped, sound that does not fit drops
  // rather than holding up the capture.
  g_object_set(q2a, "leaky", 1, nullptr);
  g_object_set(clockoverlay, "time-format", "%d-%b-%Y / %H:%M:%S", nullptr);

  gst_bin_add_many(GST_BIN(pipeline), src, q1, rawCaps, videoconvert, videorate, clockoverlay, encoder,
                   h264Caps, h264parse, q2v, alsasrc, audioconvert, vorbisenc, q2a, nullptr);
  // The overlay sits before the encoder, so the time is part of every picture.
  if (!gst_element_link_many(src, q1, rawCaps, videoconvert, videorate, clockoverlay, encoder, h264Caps,
                             h264parse, q2v, nullptr))
    stopFailedToLink();
  if (!gst_element_link_many(alsasrc, audioconvert, vorbisenc, q2a, nullptr))
    stopFailedToLink();
}
