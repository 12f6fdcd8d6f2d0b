// Shared between the files of the core; programs include recorder.h only.
#pragma once

#include "recorder.h"

GST_DEBUG_CATEGORY_EXTERN(zelvo_debug);
#define GST_CAT_DEFAULT zelvo_debug

// Set once at start-up: the profile's period or the build's override.
extern guint rotationSeconds;
// What main returns once the loop has ended.
extern int exitStatus;

// Recording bin and output naming.
gchar *currentDateTime();
const gchar *fileLocation();
void CreateNewBin(RecorderState *record);
void DestroyBin();
GstElement *currentBin();
const gchar *currentRecordingPath();
// Whether a branch (index as recorderBranches gives them), any branch or
// every branch has given the current file a frame.
gboolean branchHasFrame(guint branch);
gboolean currentRecordingHasFrames();
gboolean everyBranchHasFrames();
void removeRecordingIfEmpty();
// The current file's lock, held from its creation until it is finished.
void releaseRecordingLock();
// Creates `path` exclusively with an advisory lock (flock) on it from its
// first moment; returns the descriptor holding the lock, or -1 with errno.
int createLockedFile(const gchar *path);

// Rotation and the ending of branches.
gboolean timeout_cb(gpointer data);
void rotateRecording(GstMessage *eos);
void RemovePad();
gboolean rotationPending();
void finishRecordingNow();

// Main loop callbacks.
gboolean bus_cb(GstBus *bus, GstMessage *message, gpointer data);
gboolean handle_keyboard(GIOChannel *source, GIOCondition condition, gpointer data);
gboolean sigintHandler(gpointer data);

// One media path from the capture graph into the recording bin.
struct Branch {
  GstElement *queue;         // the last queue of the branch
  const gchar *padTemplate;  // the muxer's request pad template
  const gchar *ghostPad;     // the recording bin's ghost pad it feeds
};
// The branches of this program, video first; returns how many (1 or 2).
guint recorderBranches(Branch branches[2]);
