// Shared between the files of zelvo-recordings, which keeps the recordings
// in bounds beside the recorders: it mends files cut by a crash and deletes
// the oldest when space runs low. Every directory is opened once and all
// that follows goes through its descriptor, so that a name swapped in the
// meantime (a symbolic link to somewhere else) leads nowhere.
#pragma once

#include <glib.h>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

// A directory given on the command line, opened and locked.
struct Directory {
  std::string path; // as given, for messages
  int fd = -1;
  struct stat info;
};

// A file in an output directory whose name a recorder makes.
struct RecordingFile {
  const Directory *directory;
  std::string name;
  struct stat info;     // as fstatat gave it when the directory was read
  guint64 sequence = 0; // the recorder's number for it; 0: none
  time_t madeBy = -1;   // the latest time it can have been made; -1: unknown
  std::string path() const { return directory->path + "/" + name; }
};

// How a run goes through its directories.
enum class DirectoryLock { Shared, Exclusive };
struct OpenOptions {
  DirectoryLock lock;
  bool othersMayWrite = false; // as root, accept directories other users can write
};

// Opens every directory given, one name at a time from the root without
// following a symbolic link that someone else could have made, the last name
// never; two names of one directory count once. Each is locked, waiting a
// bounded time for another zelvo-recordings. What cannot be opened or locked
// is reported on standard error and sets `status` to 1.
std::vector<Directory> openDirectories(const std::vector<std::string> &paths, const OpenOptions &options,
                                       int &status);
void closeDirectories(std::vector<Directory> &directories);

// Whether a recorder makes files of this name: "gstreamer-av-STAMP.mkv",
// "STAMP.mkv" and "STAMP.mka", each with an optional "_N" before the
// extension, STAMP being "YYYY-MM-DD_hh-mm-ss".
bool isRecordingName(const char *name);
// The regular files with recording names in the directory, each with its
// number. Anything else by such a name (a symbolic link, a FIFO, a device, a
// directory, a file swapped while read) is skipped with a line on standard
// error; so is a recording that cannot be read. Each of those adds one to
// `problems`. False with a message when the directory cannot be read.
bool listRecordings(const Directory &directory, std::vector<RecordingFile> &files, guint &problems);
// Opens the file and takes its lock without waiting. Returns the descriptor
// holding the lock, or -1 with errno: EWOULDBLOCK when a recorder or another
// zelvo-recordings holds it, ESTALE when the name no longer is the file that
// was listed.
int lockRecording(const RecordingFile &file);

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
  bool noSpace = false; // the copy could not be written for want of space
};
// Demuxes the open file `inputFd` to its end and counts the frames of each
// track; with outputFd >= 0 the tracks are muxed again, unchanged, into that
// file.
ReadResult readRecording(int inputFd, int outputFd);
guint64 totalFrames(const std::vector<Track> &tracks);
std::string describeTracks(const std::vector<Track> &tracks);

// The clock, as far as the recordings' times can be trusted.
// Whether the system clock is synchronised: systemd-timesyncd's flag where
// timesyncd runs, the kernel's NTP status otherwise.
bool clockSynchronised();
// Whether a modification time can be what the clock said when the file was
// made: not in the future, not before this program existed.
bool plausibleTime(time_t when, time_t now);
// The order in which recordings of one file system were made: in each
// directory the files without a number (older programs made them) by time,
// then the numbered ones by number; the directories merged by the last
// plausible time seen in each. Sets each file's madeBy: its own plausible
// time, or for a numbered file the earliest plausible time of a file
// numbered after it, whichever is first.
void sortOldestFirst(std::vector<RecordingFile> &files, time_t now);

struct PruneLimits {
  double keepFreePercent = 10;
  guint64 keepFreeBytes = 0;
  double maxAgeDays = 0; // 0: no limit
};

// The commands; each returns the exit status.
int repairDirectories(const std::vector<std::string> &directories, const OpenOptions &options, bool dryRun);
int pruneDirectories(const std::vector<std::string> &directories, const OpenOptions &options,
                     const PruneLimits &limits, bool dryRun);
