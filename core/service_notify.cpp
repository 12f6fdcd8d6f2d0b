// What the service manager that started the recorder is told, through
// libsystemd's sd_notify: ready once the first file has frames of every
// track, a watchdog ping only while frames of every branch keep reaching the
// file, the file being written, and the stop. Started by hand (no
// NOTIFY_SOCKET) the recorder sends nothing and counts nothing more.
#include "core.h"

#include <systemd/sd-daemon.h>

// How often the wait for the first frames looks at the counts: they grow on
// the streaming threads, which tell the main loop nothing.
static const guint readyPollMilliseconds = 20;

static gboolean notifying;
static guint filesSinceStart;
static gboolean stoppingSent;

static void notify(const gchar *state)
{
  GST_DEBUG("service manager: %s", state);
  const int sent = sd_notify(0, state);
  if (sent < 0)
    GST_WARNING("service manager: cannot send %s: %s", state, g_strerror(-sent));
}

static gboolean readyOnceFramed(gpointer)
{
  if (si.stopping)
    return G_SOURCE_REMOVE;
  if (!everyBranchHasFrames())
    return G_SOURCE_CONTINUE;
  notify("READY=1");
  return G_SOURCE_REMOVE;
}

// A branch that gave no frame since the last ping (a hung camera or encoder)
// lets the watchdog run out, and the service manager restarts the recorder.
static gboolean watchdog_cb(gpointer)
{
  if (everyBranchFramedSinceAsked())
    notify("WATCHDOG=1");
  else
    GST_WARNING("service manager: no frame of every branch since the last watchdog ping; none sent");
  return G_SOURCE_CONTINUE;
}

void startServiceNotifications()
{
  const gchar *socket = g_getenv("NOTIFY_SOCKET");
  if (socket == nullptr || socket[0] == '\0')
    return;
  notifying = TRUE;
  g_timeout_add(readyPollMilliseconds, readyOnceFramed, nullptr);
  uint64_t watchdogMicroseconds = 0;
  if (sd_watchdog_enabled(0, &watchdogMicroseconds) > 0) {
    const guint pingMilliseconds = MAX(watchdogMicroseconds / 2000, 1);
    GST_INFO("service manager: a watchdog ping every %u ms while frames come", pingMilliseconds);
    countFramesSinceAsked();
    g_timeout_add(pingMilliseconds, watchdog_cb, nullptr);
  }
}

void notifyNewFile(const gchar *path)
{
  if (!notifying)
    return;
  filesSinceStart++;
  const gchar *encoder = h264EncoderName();
  g_autofree gchar *status = g_strdup_printf("STATUS=Recording %s (file %u since the start%s%s)", path,
                                             filesSinceStart, encoder ? ", H.264 by " : "", encoder ? encoder : "");
  notify(status);
}

void notifyPhase(Phase phase)
{
  if (!notifying || phase < Phase::Stopping)
    return;
  const gchar *path = currentRecordingPath();
  g_autofree gchar *status = g_strdup_printf("%sSTATUS=%s%s%s", stoppingSent ? "" : "STOPPING=1\n",
                                             phaseName(phase), path ? ": " : "", path ? path : "");
  stoppingSent = TRUE;
  notify(status);
}
