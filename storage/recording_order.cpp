// The order in which the recordings were made, which the clock alone cannot
// tell: a Pi has no clock of its own, starts at 1970 or at the time saved at
// the last shutdown, and is set by the network later, back or forth. The
// recorder numbers each file it makes; times count only where they can be
// true.
#include "storage.h"

#include <algorithm>
#include <map>
#include <sys/timex.h>
#include <unistd.h>

// No recording of this program is older than its first year (2026-01-01
// UTC); an earlier time is a clock that was not set.
static const time_t firstRecordingTime = 1767225600;
// A file being written may carry a time a little ahead of this process's
// reading of the clock.
static const time_t futureSlack = 5 * 60;

bool clockSynchronised()
{
  // Where systemd-timesyncd keeps the clock, its flag says it; it is also
  // what a service without the right to ask the kernel (ProtectClock) sees.
  struct stat info;
  if (stat("/run/systemd/timesync", &info) == 0 && S_ISDIR(info.st_mode))
    return access("/run/systemd/timesync/synchronized", F_OK) == 0;
  struct timex state {};
  const int result = adjtimex(&state);
  return result != -1 && result != TIME_ERROR && !(state.status & STA_UNSYNC);
}

bool plausibleTime(time_t when, time_t now)
{
  return when >= firstRecordingTime && when <= now + futureSlack;
}

static bool byTime(const RecordingFile *a, const RecordingFile *b)
{
  if (a->info.st_mtim.tv_sec != b->info.st_mtim.tv_sec)
    return a->info.st_mtim.tv_sec < b->info.st_mtim.tv_sec;
  if (a->info.st_mtim.tv_nsec != b->info.st_mtim.tv_nsec)
    return a->info.st_mtim.tv_nsec < b->info.st_mtim.tv_nsec;
  return a->name < b->name;
}

static bool byNumber(const RecordingFile *a, const RecordingFile *b)
{
  return a->sequence != b->sequence ? a->sequence < b->sequence : byTime(a, b);
}

void sortOldestFirst(std::vector<RecordingFile> &files, time_t now)
{
  struct Place {
    time_t seen; // the latest plausible time up to this file in its directory
    size_t directory, index;
    RecordingFile *file;
  };
  std::map<const Directory *, std::vector<RecordingFile *>> byDirectory;
  for (RecordingFile &file : files)
    byDirectory[file.directory].push_back(&file);
  std::vector<Place> places;
  size_t directoryIndex = 0;
  for (auto &[directory, list] : byDirectory) {
    // Files without a number come from before the numbering: older than
    // every numbered one.
    const auto numbered = std::stable_partition(list.begin(), list.end(),
                                                [](const RecordingFile *f) { return f->sequence == 0; });
    std::sort(list.begin(), numbered, byTime);
    std::sort(numbered, list.end(), byNumber);
    time_t seen = 0;
    for (size_t k = 0; k < list.size(); k++) {
      const time_t when = list[k]->info.st_mtim.tv_sec;
      if (plausibleTime(when, now))
        seen = std::max(seen, when);
      places.push_back(Place{seen, directoryIndex, k, list[k]});
    }
    // A numbered file was made no later than any file numbered after it.
    time_t next = -1;
    for (auto k = list.size(); k-- > 0;) {
      RecordingFile *file = list[k];
      const time_t when = file->info.st_mtim.tv_sec;
      const time_t own = plausibleTime(when, now) ? when : -1;
      if (file->sequence == 0) {
        file->madeBy = own;
        continue;
      }
      if (own >= 0 && (next < 0 || own < next))
        next = own;
      file->madeBy = next;
    }
    directoryIndex++;
  }
  // Each directory's list keeps its order; between directories the times
  // decide.
  std::sort(places.begin(), places.end(), [](const Place &a, const Place &b) {
    if (a.seen != b.seen)
      return a.seen < b.seen;
    return a.directory != b.directory ? a.directory < b.directory : a.index < b.index;
  });
  std::vector<RecordingFile> sorted;
  for (const Place &place : places)
    sorted.push_back(*place.file);
  files = sorted;
}
