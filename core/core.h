// Shared between the files of the core, each section by the file that owns
// it (core/README.md maps them); programs include recorder.h only.
#pragma once

#include "recorder.h"

GST_DEBUG_CATEGORY_EXTERN(zelvo_debug);
#define GST_CAT_DEFAULT zelvo_debug

// run_recorder.cpp: set once at start-up, the profile's period or the build's override.
extern guint rotationSeconds;

// recording_bin.cpp: the recording bin.
void CreateNewBin(RecorderState *record);
// Drops the current bin and stops the pipeline at its restart state.
void DestroyBin();
// Plays the pipeline with its current bin and logs where that bin's running
// time zero lies.
void playPipeline();
GstElement *currentBin();

// One media path from the capture graph into the recording bin.
struct Branch {
  GstElement *queue;         // the last queue of the branch
  const gchar *padTemplate;  // the muxer's request pad template
  const gchar *ghostPad;     // the recording bin's ghost pad it feeds
};
// The branches of this program, video first; returns how many (1 or 2).
guint recorderBranches(Branch branches[2]);

// output_file.cpp: the file on disk.
gchar *currentDateTime();
const gchar *fileLocation();
// Makes a fresh time-stamped path, creates the file under a name no other
// recording holds and makes it the current recording's.
const gchar *claimRecordingFile();
const gchar *currentRecordingPath();
// The current file is done with: removed if nothing was written to it, its
// lock let go.
void releaseRecordingFile();

// h264_encoder.cpp: the encoder the graph was given, by factory name (null
// before, or for a graph without video).
const gchar *h264EncoderName();
// The build's H.264 encoders in the order they are tried, ending in null
// (made by the build from its settings).
extern const gchar *const h264EncoderList[];

// recording_lock.cpp: creates `path` exclusively with an advisory lock
// (flock) on it from its first moment; returns the descriptor holding the
// lock, or -1 with errno.
int createLockedFile(const gchar *path);

// file_sync.cpp: what reaches the card, synced on a thread of its own. The
// file being written (a descriptor of it, duplicated) is synced every few
// seconds until it is finished; a finished one is synced whole with its
// directory, and the next file is announced only once that is done.
void startFileSync();
void syncWhileWritten(int fd, const gchar *path);
// The file being written is finished (or was removed, having no frame).
void syncFinishedFile(gboolean removed);
// Tells the service manager of the file now written, once every file
// finished before it is on the card.
void announceOnceSynced(const gchar *path);
// At the end of the run: waits a few seconds at most for the syncs due.
void finishFileSyncs();

// frame_count.cpp: whether any branch or every branch (index as
// recorderBranches gives them) has given the current file a frame.
void resetFrameCounts();
void countFrames(GstPad *ghostPad, guint branch);
gboolean currentRecordingHasFrames();
gboolean everyBranchHasFrames();
// From the call on the counting goes on past the first frames: whether every
// branch gave a frame since the last question, over rotations too.
void countFramesSinceAsked();
gboolean everyBranchFramedSinceAsked();

// rotation.cpp: the tick, and the swap once the finished file's end-of-stream is in.
gboolean timeout_cb(gpointer data);
void rotateRecording(GstMessage *eos);

// ending.cpp: how a file and the run end.

// Where the recorder stands between one file and the next, and on the way
// out; main thread only. The order counts: from Stopping on the run is on
// its way out, and `si.stopping` is TRUE.
enum class Phase {
  Recording,           // writing the current file; the last queues flow freely
  FinishingFile,       // a tick: the last queues pass everything; waiting for a camera frame to end at
  Draining,            // the sources were told to end: what the graph holds flows into the file
  Swapping,            // the finished file's bin is replaced by a new one while the queues are held
  Stopping,            // a stop was asked for: the current file is the last, the run ends at its end
  FinishingAfterError, // a capture device failed: the current file is ended, then the run ends
  Ending,              // the main loop is told to quit; nothing more is finished
};
Phase currentPhase();
const gchar *phaseName(Phase phase);

// Why the run ended; the exit status follows from the reason alone.
enum class ExitReason {
  Stopped,        // a stop finished the last file: success
  PipelineError,  // an element failed (a device, the encoder, the file sink): failure
  StopUnfinished, // a stop could not finish the last file in time: failure
  MissingElement, // a GStreamer element is not installed, nothing recorded: failure
  FailedToLink,   // the capture graph cannot be linked, nothing recorded: failure
};
// What main returns once the loop has ended.
int runExitStatus();
// Ends the process at once, for a failure that leaves nothing to finish.
[[noreturn]] void exitNow(ExitReason why);

// A tick's file: the sources end their streams right after a camera frame,
// and the last queues pass what the graph holds into the file until then.
void finishFileForRotation();
gboolean rotationPending();
// The swap's first and last steps: the queues held, then let go into the new bin.
void holdQueuesForSwap();
void RemovePad();
// The current bin's file is finished: the run's last, or a rotation.
void onFileFinished(GstMessage *eos);
void onPipelineError(GstMessage *error);

// service_notify.cpp: what the service manager that started the recorder is
// told; nothing at all when no service manager did.
void startServiceNotifications();
void notifyNewFile(const gchar *path);
void notifyPhase(Phase phase);

// Main loop callbacks (keyboard.cpp, bus.cpp, ending.cpp).
gboolean bus_cb(GstBus *bus, GstMessage *message, gpointer data);
gboolean handle_keyboard(GIOChannel *source, GIOCondition condition, gpointer data);
gboolean sigintHandler(gpointer data);
