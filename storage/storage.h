// Shared between the files of zelvo-recordings, which keeps the recordings
// in bounds beside the recorders: it mends files cut by a crash and deletes
// the oldest when space runs low.
#pragma once

#include <glib.h>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

// A file in an output directory whose name a recorder makes.
struct RecordingFile {
  std::string path;
  struct stat info; // as lstat gave it when the directory was read
};

// Whether a recorder makes files of this name: "gstreamer-av-STAMP.mkv",
// "STAMP.mkv" and "STAMP.mka", each with an optional "_N" before the
// extension, STAMP being "YYYY-MM-DD_hh-mm-ss".
bool isRecordingName(const char *name);
// The regular files with recording names in `directory`; false with a
// message when it cannot be read.
bool listRecordings(const std::string &directory, std::vector<RecordingFile> &files, std::string &error);
// Opens the file and takes its lock without waiting. Returns the descriptor
// holding the lock, or -1 when a recorder or another zelvo-recordings holds
// it, or the path no longer names the file that was listed.
int lockRecording(const std::string &path, const struct stat &listed);

// How the end of a Matroska file looks from its header.
enum class MatroskaState {
  Finished,   // the segment's size is written and the file holds all of it
  Unfinished, // no size yet (the muxer writes it last), or cut short of it
  NotMatroska,
};
MatroskaState matroskaState(int fd);

// The length of a file up to the zeroed blocks a power cut may leave at its
// end (0 when it is zeros throughout); the demuxer reads no further.
guint64 intactLength(int fd);

// One track as the demuxer hands it out: its media type and frame count.
struct Track {
  std::string media;
  guint64 frames = 0;
};
struct ReadResult {
  std::vector<Track> tracks;
  std::string error; // empty when the file was read to its end
};
// Demuxes `path` to its end and counts the frames of each track; with
// outputFd >= 0 the tracks are muxed again, unchanged, into that file.
ReadResult readRecording(const std::string &path, int outputFd);
guint64 totalFrames(const std::vector<Track> &tracks);
std::string describeTracks(const std::vector<Track> &tracks);

struct PruneLimits {
  double keepFreePercent = 10;
  guint64 keepFreeBytes = 0;
  double maxAgeDays = 0; // 0: no limit
};

// The commands; each returns the exit status.
int repairDirectories(const std::vector<std::string> &directories, bool dryRun);
int pruneDirectories(const std::vector<std::string> &directories, const PruneLimits &limits, bool dryRun);
