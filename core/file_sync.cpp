// What reaches the card: the file being written is synced every few seconds,
// and a finished file, with its directory, before the next one is announced.
// A power cut then costs the seconds since the last sync, never a finished
// file. Every sync runs on a thread of its own: a slow card holds up neither
// the main loop nor a streaming thread, so capture, rotations and stops go on
// while it writes.
#include "core.h"
#include "log_lines.h"
#include "zelvo_config.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

// Every file the sync thread holds: a duplicate of the recording's descriptor
// (so also of its lock: whatever tidies the recordings waits until the file
// is on the card), closed by the sync thread alone.
struct SyncedFile {
  int fd;
  gchar *path;
  gboolean nameSynced; // its directory entry has reached the card
  gboolean failed;     // a sync failed: said once on standard error
};

enum class JobKind {
  Finished, // fsync the file and its directory, then close it
  Removed,  // a file that got no frame and is gone: only closed
  Announce, // tell the service manager of the file now written
};

struct Job {
  JobKind kind;
  SyncedFile *file; // Finished, Removed
  gchar *path;      // Announce
};

static struct {
  GMutex lock;
  GCond changed;
  GThread *thread;
  GQueue jobs;           // in the order the main thread gave them
  SyncedFile *open;      // the file being written, synced every ZELVO_SYNC_SECONDS
  gint64 nextOpenSync;   // monotonic time of its next sync
  gboolean busy;         // a job is being worked on
  gboolean quitting;
} state;

static const gint64 syncMicroseconds = gint64(ZELVO_SYNC_SECONDS) * G_USEC_PER_SEC;

static gboolean syncing()
{
  return ZELVO_SYNC_SECONDS > 0;
}

static void closeSyncedFile(SyncedFile *file)
{
  close(file->fd);
  g_free(file->path);
  g_free(file);
}

static void syncDirectoryOf(const gchar *path)
{
  g_autofree gchar *directory = g_path_get_dirname(path);
  const int fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || fsync(fd) != 0)
    GST_WARNING("cannot sync the directory %s: %s", directory, g_strerror(errno));
  if (fd >= 0)
    close(fd);
}

// Sync thread only. `what` names the kind of sync in the log line.
static void syncFile(SyncedFile *file, gboolean whole, const gchar *what)
{
  const gint64 start = g_get_monotonic_time();
  // The size goes with the data either way; a finished file gets its times too.
  const int done = whole ? fsync(file->fd) : fdatasync(file->fd);
  // A card that fails to write (worn out, pulled) is the user's to know of;
  // the recording goes on while the file sink can still write.
  if (done != 0 && !file->failed) {
    file->failed = TRUE;
    g_printerr("%s: cannot sync %s to the card: %s\n", g_get_prgname(), file->path, g_strerror(errno));
  }
  if (whole || !file->nameSynced) {
    syncDirectoryOf(file->path);
    file->nameSynced = TRUE;
  }
  GST_DEBUG(ZELVO_LOG_SYNCED "%" G_GINT64_FORMAT " us (%s): %s", g_get_monotonic_time() - start, what, file->path);
}

static gboolean announce_cb(gpointer data)
{
  g_autofree gchar *path = static_cast<gchar *>(data);
  notifyNewFile(path);
  return G_SOURCE_REMOVE;
}

static void runJob(Job *job)
{
  switch (job->kind) {
  case JobKind::Finished:
    syncFile(job->file, TRUE, "finished file");
    closeSyncedFile(job->file);
    break;
  case JobKind::Removed:
    closeSyncedFile(job->file);
    break;
  case JobKind::Announce:
    g_idle_add(announce_cb, job->path);
    break;
  }
  g_free(job);
}

// The descriptor stays open while it is synced outside the lock: only this
// thread closes it, and the main thread only hands it over.
static gpointer syncThread(gpointer)
{
  g_mutex_lock(&state.lock);
  while (!state.quitting || !g_queue_is_empty(&state.jobs)) {
    if (auto *job = static_cast<Job *>(g_queue_pop_head(&state.jobs))) {
      state.busy = TRUE;
      g_mutex_unlock(&state.lock);
      runJob(job);
      g_mutex_lock(&state.lock);
      state.busy = FALSE;
      g_cond_broadcast(&state.changed);
      continue;
    }
    if (state.open != nullptr && g_get_monotonic_time() >= state.nextOpenSync) {
      SyncedFile *file = state.open;
      state.busy = TRUE;
      g_mutex_unlock(&state.lock);
      syncFile(file, FALSE, "open file");
      g_mutex_lock(&state.lock);
      state.busy = FALSE;
      state.nextOpenSync = g_get_monotonic_time() + syncMicroseconds;
      g_cond_broadcast(&state.changed);
      continue;
    }
    if (state.open != nullptr)
      g_cond_wait_until(&state.changed, &state.lock, state.nextOpenSync);
    else
      g_cond_wait(&state.changed, &state.lock);
  }
  g_mutex_unlock(&state.lock);
  return nullptr;
}

// With the lock held.
static void push(JobKind kind, SyncedFile *file, gchar *path)
{
  Job *job = g_new0(Job, 1);
  *job = {kind, file, path};
  g_queue_push_tail(&state.jobs, job);
  g_cond_broadcast(&state.changed);
}

void startFileSync()
{
  if (!syncing())
    return;
  GST_INFO("the file being written is synced every %d s", ZELVO_SYNC_SECONDS);
  state.thread = g_thread_new("file-sync", syncThread, nullptr);
}

void syncWhileWritten(int fd, const gchar *path)
{
  if (!syncing() || fd < 0)
    return;
  auto *file = g_new0(SyncedFile, 1);
  file->fd = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (file->fd < 0) {
    GST_WARNING("cannot keep %s for syncing: %s", path, g_strerror(errno));
    g_free(file);
    return;
  }
  file->path = g_strdup(path);
  g_mutex_lock(&state.lock);
  // A file still open here (one whose release never came) is synced as finished.
  if (state.open != nullptr)
    push(JobKind::Finished, state.open, nullptr);
  state.open = file;
  state.nextOpenSync = g_get_monotonic_time() + syncMicroseconds;
  g_cond_broadcast(&state.changed);
  g_mutex_unlock(&state.lock);
}

void syncFinishedFile(gboolean removed)
{
  if (!syncing())
    return;
  g_mutex_lock(&state.lock);
  auto *file = static_cast<SyncedFile *>(g_steal_pointer(&state.open));
  if (file != nullptr)
    push(removed ? JobKind::Removed : JobKind::Finished, file, nullptr);
  g_mutex_unlock(&state.lock);
}

void announceOnceSynced(const gchar *path)
{
  g_mutex_lock(&state.lock);
  const gboolean waiting = syncing() && (state.busy || !g_queue_is_empty(&state.jobs));
  if (waiting)
    push(JobKind::Announce, nullptr, g_strdup(path));
  g_mutex_unlock(&state.lock);
  if (!waiting)
    notifyNewFile(path);
}

// The run's end waits this long for the last file to reach the card: with a
// stop's own limit of 10 s it stays well inside a service manager's stop
// timeout, and a card that cannot write the few seconds since the last sync
// in that time cannot keep up with the recording anyway.
static const guint lastSyncSeconds = 5;

void finishFileSyncs()
{
  if (state.thread == nullptr)
    return;
  const gint64 deadline = g_get_monotonic_time() + gint64(lastSyncSeconds) * G_USEC_PER_SEC;
  g_mutex_lock(&state.lock);
  state.quitting = TRUE;
  g_cond_broadcast(&state.changed);
  gboolean done = TRUE;
  while (state.busy || !g_queue_is_empty(&state.jobs)) {
    if (!g_cond_wait_until(&state.changed, &state.lock, deadline)) {
      done = FALSE;
      break;
    }
  }
  g_mutex_unlock(&state.lock);
  if (done) {
    g_thread_join(state.thread);
  } else {
    // A card that takes this long may never answer: the run ends all the
    // same, and the kernel writes what it holds when it can.
    g_printerr("%s: the last file was not on the card %u s after the stop\n", g_get_prgname(), lastSyncSeconds);
    g_thread_unref(state.thread);
  }
  state.thread = nullptr;
}
