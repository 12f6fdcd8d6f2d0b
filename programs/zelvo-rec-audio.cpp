// zelvo-rec-audio: the microphone alone, a new Matroska audio file every hour.
#include "recorder.h"

extern const RecorderProfile profile = {
    .rotationPeriod = 3600,
    .outputDirectory = "/home/pi/camera/audio/",
    .filePrefix = "",
    .fileExtension = ".mka",
    .branchForm = BranchForm::AudioOnly,
    .restartPolicy = RestartPolicy::ReadyEveryRotation,
    .keyNotice = "P button pressed-----------------\n",
    .timerNotice = "Timeout: ",
};

// The start notices are those of the video-only recorder; nothing is made of them here.
static const gchar frameRate[] = "25/1";

static GstElement *alsasrc, *audioconvert, *vorbisenc;

static void printStartNotice(const gchar *prefix)
{
  g_autofree gchar *text = g_strconcat(prefix, frameRate, nullptr);
  g_print("%s\n", text);
}

void buildCaptureGraph()
{
  alsasrc = makeElement("alsasrc", nullptr);
  vorbisenc = makeElement("vorbisenc", nullptr);
  audioconvert = makeElement("audioconvert", "audioconvert");
  q2 = makeElement("queue", nullptr);

  printStartNotice("video/x-raw,format=YV12,width=640,height=480,framerate=");
  g_object_set(alsasrc, "device", "plughw:1,0", "do-timestamp", TRUE, "provide-clock", FALSE, nullptr);
  printStartNotice("video/x-h264,stream-format=byte-stream,framerate=");

  gst_bin_add_many(GST_BIN(pipeline), alsasrc, audioconvert, vorbisenc, q2, nullptr);
  if (!gst_element_link_many(alsasrc, audioconvert, vorbisenc, q2, nullptr))
    stopFailedToLink();
}
