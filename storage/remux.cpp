// Reading a recording track by track with GStreamer, counting its frames, and
// muxing the same frames again into a new file: no decoding, no re-encoding.
#include "storage.h"

#include <fcntl.h>
#include <gst/gst.h>
#include <sys/statvfs.h>
#include <unistd.h>

// A read that gives no frame for this long is given up: a file that hangs
// the demuxer must not hold a recorder's start for ever.
static const gint64 stallLimitSeconds = 30;

struct Reading {
  guint64 intactBytes; // what the demuxer may read of the file
  GstElement *pipeline;
  GstElement *muxer; // nullptr when only counting
  std::vector<Track> tracks;
  gint64 lastFrame; // monotonic time of the last frame, or of the start
  GMutex lock;
};

// A power cut can leave a file whose size reached the disk but whose last
// blocks did not: they read as zeros. No recording ends in a whole sector of
// zeros (H.264 never holds three zero bytes in a row), so from the first
// sector of that zeroed end the file holds nothing. Returns the length up
// to it; the whole length when the file does not end so; 0 for a file that
// is zeros throughout.
static const guint64 sectorBytes = 512;

guint64 intactLength(int fd)
{
  struct stat info;
  if (fstat(fd, &info) != 0)
    return 0;
  const guint64 size = guint64(info.st_size);
  guint8 chunk[64 * 1024];
  guint64 end = size, dataEnd = 0;
  while (end > 0 && dataEnd == 0) {
    const guint64 length = MIN(end, guint64(sizeof chunk));
    if (pread(fd, chunk, length, off_t(end - length)) != ssize_t(length))
      return size;
    for (guint64 k = length; k > 0; k--) {
      if (chunk[k - 1] != 0) {
        dataEnd = end - length + k;
        break;
      }
    }
    end -= length;
  }
  // The zeros begin at a sector's start; those before it are the last
  // frame's own.
  const guint64 zeroedFrom = (dataEnd + sectorBytes - 1) / sectorBytes * sectorBytes;
  return size >= zeroedFrom + sectorBytes ? zeroedFrom : size;
}

// The demuxer pulls the file: a read that reaches past the intact part
// comes back short, and one beyond it as the file's end (a dropped pull), so
// a frame cut by the zeroed blocks is never handed out.
static GstPadProbeReturn readIntactPart_cb(GstPad *, GstPadProbeInfo *info, gpointer data)
{
  const guint64 intact = static_cast<Reading *>(data)->intactBytes;
  GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (buffer == nullptr || info->offset + gst_buffer_get_size(buffer) <= intact)
    return GST_PAD_PROBE_OK;
  if (info->offset >= intact)
    return GST_PAD_PROBE_DROP;
  GST_PAD_PROBE_INFO_DATA(info) = gst_buffer_copy_region(buffer, GST_BUFFER_COPY_ALL, 0, gsize(intact - info->offset));
  gst_buffer_unref(buffer);
  return GST_PAD_PROBE_OK;
}

static GstPadProbeReturn countFrame_cb(GstPad *pad, GstPadProbeInfo *info, gpointer data)
{
  auto *reading = static_cast<Reading *>(data);
  const guint track = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(pad), "zelvo-track"));
  // Stream headers (Vorbis has three) are no frame.
  guint count = 0;
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList *list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    for (guint k = 0; k < gst_buffer_list_length(list); k++)
      count += !GST_BUFFER_FLAG_IS_SET(gst_buffer_list_get(list, k), GST_BUFFER_FLAG_HEADER);
  } else {
    count = !GST_BUFFER_FLAG_IS_SET(GST_PAD_PROBE_INFO_BUFFER(info), GST_BUFFER_FLAG_HEADER);
  }
  g_mutex_lock(&reading->lock);
  reading->tracks[track].frames += count;
  reading->lastFrame = g_get_monotonic_time();
  g_mutex_unlock(&reading->lock);
  return GST_PAD_PROBE_OK;
}

// The demuxer finds its tracks in the file's header, before any frame.
static void onTrack_cb(GstElement *, GstPad *pad, gpointer data)
{
  auto *reading = static_cast<Reading *>(data);
  g_autoptr(GstCaps) caps = gst_pad_get_current_caps(pad);
  const gchar *media = caps ? gst_structure_get_name(gst_caps_get_structure(caps, 0)) : "unknown";
  g_mutex_lock(&reading->lock);
  const guint track = guint(reading->tracks.size());
  reading->tracks.push_back(Track{media, 0});
  g_mutex_unlock(&reading->lock);
  g_object_set_data(G_OBJECT(pad), "zelvo-track", GUINT_TO_POINTER(track));
  gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), countFrame_cb,
                    reading, nullptr);

  GstElement *next;
  GstPad *target = nullptr;
  if (reading->muxer == nullptr) {
    next = gst_element_factory_make("fakesink", nullptr);
    g_object_set(next, "async", FALSE, nullptr);
  } else {
    // The demuxer feeds every track from one thread while the muxer waits for
    // data on all of them: each track needs its own queue.
    next = gst_element_factory_make("queue", nullptr);
    g_object_set(next, "max-size-buffers", 0, "max-size-time", G_GUINT64_CONSTANT(0), "max-size-bytes",
                 64 * 1024 * 1024, nullptr);
    // The demuxer names its pads by kind, as the muxer's templates are.
    g_autofree gchar *name = gst_pad_get_name(pad);
    GstPadTemplate *templ = gst_element_class_get_pad_template(
        GST_ELEMENT_GET_CLASS(reading->muxer), g_str_has_prefix(name, "video") ? "video_%u" : "audio_%u");
    target = gst_element_request_pad(reading->muxer, templ, nullptr, nullptr);
  }
  gst_bin_add(GST_BIN(reading->pipeline), next);
  g_autoptr(GstPad) nextSink = gst_element_get_static_pad(next, "sink");
  gst_pad_link(pad, nextSink);
  if (target != nullptr) {
    g_autoptr(GstPad) queueSrc = gst_element_get_static_pad(next, "src");
    gst_pad_link(queueSrc, target);
    gst_object_unref(target);
  }
  gst_element_sync_state_with_parent(next);
}

static std::string errorText(GstMessage *message, bool &noSpace)
{
  g_autoptr(GError) error = nullptr;
  gst_message_parse_error(message, &error, nullptr);
  noSpace = g_error_matches(error, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NO_SPACE_LEFT);
  return error->message;
}

static std::string waitForEnd(Reading &reading, bool &noSpace)
{
  g_autoptr(GstBus) bus = gst_pipeline_get_bus(GST_PIPELINE(reading.pipeline));
  while (true) {
    g_autoptr(GstMessage) message =
        gst_bus_timed_pop_filtered(bus, GST_SECOND / 4, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    if (message == nullptr) {
      g_mutex_lock(&reading.lock);
      const gint64 since = g_get_monotonic_time() - reading.lastFrame;
      g_mutex_unlock(&reading.lock);
      if (since > stallLimitSeconds * G_USEC_PER_SEC)
        return "no frame came for " + std::to_string(stallLimitSeconds) + " s";
      continue;
    }
    return GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS ? "" : errorText(message, noSpace);
  }
}

// A write that failed on a file system with next to nothing free failed for
// want of space, whatever the element called it.
static bool outOfSpace(int fd)
{
  struct statvfs fs;
  return fstatvfs(fd, &fs) == 0 && guint64(fs.f_bavail) * fs.f_frsize < 1024 * 1024;
}

ReadResult readRecording(int inputFd, int outputFd)
{
  Reading reading{};
  g_mutex_init(&reading.lock);
  reading.pipeline = gst_pipeline_new("repair");
  GstElement *source = gst_element_factory_make("filesrc", nullptr);
  GstElement *demuxer = gst_element_factory_make("matroskademux", nullptr);
  ReadResult result;
  if (source == nullptr || demuxer == nullptr) {
    result.error = "GStreamer's filesrc or matroskademux is not installed";
    gst_object_unref(reading.pipeline);
    return result;
  }
  // The file this process opened and checked, not whatever its name holds
  // by now.
  g_autofree gchar *location = g_strdup_printf("/proc/self/fd/%d", inputFd);
  g_object_set(source, "location", location, nullptr);
  reading.intactBytes = intactLength(inputFd);
  g_autoptr(GstPad) sourcePad = gst_element_get_static_pad(source, "src");
  gst_pad_add_probe(sourcePad, GstPadProbeType(GST_PAD_PROBE_TYPE_PULL | GST_PAD_PROBE_TYPE_BUFFER),
                    readIntactPart_cb, &reading, nullptr);
  gst_bin_add_many(GST_BIN(reading.pipeline), source, demuxer, nullptr);
  gst_element_link(source, demuxer);
  if (outputFd >= 0) {
    reading.muxer = gst_element_factory_make("matroskamux", nullptr);
    GstElement *sink = gst_element_factory_make("fdsink", nullptr);
    if (reading.muxer == nullptr || sink == nullptr) {
      result.error = "GStreamer's matroskamux or fdsink is not installed";
      gst_object_unref(reading.pipeline);
      return result;
    }
    g_object_set(sink, "fd", outputFd, nullptr);
    gst_bin_add_many(GST_BIN(reading.pipeline), reading.muxer, sink, nullptr);
    gst_element_link(reading.muxer, sink);
  }
  g_signal_connect(demuxer, "pad-added", G_CALLBACK(onTrack_cb), &reading);

  reading.lastFrame = g_get_monotonic_time();
  if (gst_element_set_state(reading.pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    g_autoptr(GstBus) bus = gst_pipeline_get_bus(GST_PIPELINE(reading.pipeline));
    g_autoptr(GstMessage) message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
    result.error = message ? errorText(message, result.noSpace) : "the file cannot be opened";
  } else {
    result.error = waitForEnd(reading, result.noSpace);
  }
  if (!result.error.empty() && outputFd >= 0 && outOfSpace(outputFd))
    result.noSpace = true;
  gst_element_set_state(reading.pipeline, GST_STATE_NULL);
  gst_object_unref(reading.pipeline);
  result.tracks = reading.tracks;
  g_mutex_clear(&reading.lock);
  return result;
}

guint64 totalFrames(const std::vector<Track> &tracks)
{
  guint64 total = 0;
  for (const Track &track : tracks)
    total += track.frames;
  return total;
}

std::string describeTracks(const std::vector<Track> &tracks)
{
  std::string text;
  for (const Track &track : tracks) {
    g_autofree gchar *one = g_strdup_printf("%s%" G_GUINT64_FORMAT " %s", text.empty() ? "" : ", ", track.frames,
                                            track.media.c_str());
    text += one;
  }
  return text.empty() ? "no track" : text;
}
