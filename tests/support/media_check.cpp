/*
 * Examines a finished recording with GStreamer and FFmpeg and gathers the findings in one
 * Recording. inspectRecording runs three passes over the same file: a full playback, a look at its
 * streams, and an ffprobe run. Each pass fills its own fields, and a failed pass leaves its
 * defaults or an error text without stopping the next. The FFmpeg tools run through the shell, so
 * paths are quoted first.
 */
#include "media_check.h"

#include <array>
#include <cstdio>
#include <gst/gst.h>
#include <gst/pbutils/pbutils.h>
#include <memory>

// Plays the file through playbin into fake sinks as fast as it decodes.
static void decode(const std::string &path, Recording &result)
{
  g_autofree gchar *uri = gst_filename_to_uri(path.c_str(), nullptr);
  // With sync=false the sinks do not wait for the clock, so a long recording need not take its own
  // length to check.
  g_autofree gchar *description = g_strdup_printf(
      "playbin uri=\"%s\" video-sink=\"fakesink sync=false\" audio-sink=\"fakesink sync=false\"", uri);
  g_autoptr(GError) error = nullptr;
  g_autoptr(GstElement) player = gst_parse_launch(description, &error);
  if (player == nullptr) {
    result.decodeError = error ? error->message : "cannot make a player";
    return;
  }
  gst_element_set_state(player, GST_STATE_PLAYING);
  g_autoptr(GstBus) bus = gst_element_get_bus(player);
  // Waits for whichever comes first and drops other messages. The pipeline posts end of stream
  // only after all its sinks have reached it.
  g_autoptr(GstMessage) message = gst_bus_timed_pop_filtered(
      bus, 60 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  if (message == nullptr) {
    result.decodeError = "no end of stream within 60 s";
  } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    g_autoptr(GError) failure = nullptr;
    gst_message_parse_error(message, &failure, nullptr);
    result.decodeError = failure->message;
  } else {
    result.decodedToEnd = true;
  }
  // All three outcomes pass here, because an element must be in the NULL state before its last
  // reference goes.
  gst_element_set_state(player, GST_STATE_NULL);
}

static void discover(const std::string &path, Recording &result)
{
  g_autoptr(GstDiscoverer) discoverer = gst_discoverer_new(30 * GST_SECOND, nullptr);
  g_autofree gchar *uri = gst_filename_to_uri(path.c_str(), nullptr);
  g_autoptr(GstDiscovererInfo) info = gst_discoverer_discover_uri(discoverer, uri, nullptr);
  // On failure the stream counts and the length stay 0, with no error text from this pass.
  if (info == nullptr || gst_discoverer_info_get_result(info) != GST_DISCOVERER_OK)
    return;
  // The duration is in nanoseconds: 2500000000 becomes 2.5.
  result.seconds = double(gst_discoverer_info_get_duration(info)) / GST_SECOND;
  GList *videos = gst_discoverer_info_get_video_streams(info);
  GList *audios = gst_discoverer_info_get_audio_streams(info);
  result.videoStreams = g_list_length(videos);
  result.audioStreams = g_list_length(audios);
  // The counts cover all streams, but caps, size and frame rate come from the first one only.
  if (videos != nullptr) {
    auto *video = GST_DISCOVERER_VIDEO_INFO(videos->data);
    g_autoptr(GstCaps) caps = gst_discoverer_stream_info_get_caps(GST_DISCOVERER_STREAM_INFO(video));
    g_autofree gchar *text = gst_caps_to_string(caps);
    result.videoCaps = text;
    result.frameRateNum = gst_discoverer_video_info_get_framerate_num(video);
    result.frameRateDen = gst_discoverer_video_info_get_framerate_denom(video);
    result.width = gst_discoverer_video_info_get_width(video);
    result.height = gst_discoverer_video_info_get_height(video);
  }
  if (audios != nullptr) {
    g_autoptr(GstCaps) caps =
        gst_discoverer_stream_info_get_caps(GST_DISCOVERER_STREAM_INFO(audios->data));
    g_autofree gchar *text = gst_caps_to_string(caps);
    result.audioCaps = text;
  }
  // Frees the stream infos as well as the list, so video must not be used after this.
  gst_discoverer_stream_info_list_free(videos);
  gst_discoverer_stream_info_list_free(audios);
}

static std::string run(const std::string &command)
{
  std::string output;
  // pclose also waits for the command to end. Its exit status is dropped, so callers judge by the
  // output alone.
  std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe)
    return output;
  std::array<char, 4096> chunk;
  size_t n;
  // The last chunk is usually short, so exactly n bytes are appended.
  while ((n = fread(chunk.data(), 1, chunk.size(), pipe.get())) > 0)
    output.append(chunk.data(), n);
  return output;
}

std::string ffprobe(const std::string &arguments, const std::string &path)
{
  g_autofree gchar *quoted = g_shell_quote(path.c_str());
  // The arguments go in unquoted so that one string can hold several options; only the path is
  // quoted.
  return run("ffprobe -v error " + arguments + " -of csv=p=0 " + quoted + " 2>/dev/null");
}

// A second, independent demuxer and decoder.
static void probe(const std::string &path, Recording &result)
{
  g_autofree gchar *quoted = g_shell_quote(path.c_str());
  result.ffprobeStreams = ffprobe("-show_entries stream=codec_type,codec_name", path);
  result.ffprobeVideoFormat = ffprobe("-select_streams v:0 -show_entries stream=profile,pix_fmt", path);
  // The order of the redirections matters: standard error goes to the pipe first, then standard
  // output is thrown away. The other way round both would be lost. Counting frames makes ffprobe
  // decode them.
  result.ffprobeErrors = run(std::string("ffprobe -v error -count_frames -show_entries stream=nb_read_frames "
                                         "-of csv=p=0 ") + quoted + " 2>&1 >/dev/null");
  // Silence alone is not enough, so ffprobe must also have listed a stream.
  result.ffprobeClean = result.ffprobeErrors.empty() && !result.ffprobeStreams.empty();
}

Recording inspectRecording(const std::string &path)
{
  Recording result;
  decode(path, result);
  discover(path, result);
  probe(path, result);
  return result;
}

bool snapshot(const std::string &path, double seconds, const std::string &png)
{
  g_autofree gchar *source = g_shell_quote(path.c_str());
  g_autofree gchar *target = g_shell_quote(png.c_str());
  g_autofree gchar *command = g_strdup_printf(
      "ffmpeg -v error -y -ss %.3f -i %s -frames:v 1 %s", seconds, source, target);
  // ffmpeg can exit with 0 and write no frame, as when the time lies past the end, so the file
  // must exist too.
  return system(command) == 0 && g_file_test(png.c_str(), G_FILE_TEST_EXISTS);
}
