// What the storage tests share: small real file systems, running
// zelvo-recordings, and reading recordings with FFmpeg's ffprobe.
#pragma once

#include "test_files.h"

#include <cstdint>
#include <map>
#include <sys/types.h>
#include <string>
#include <vector>

// A small file system of its own, mounted in the test's private mount
// namespace: a tmpfs, or a loop-mounted ext4 with blocks reserved for root.
class SmallDisk {
public:
  static SmallDisk tmpfs(const std::string &size);
  static SmallDisk ext4(int megabytes, int reservedPercent);
  // One whose files keep extended attributes and flags (the recorders'
  // numbers, chattr +i): ext4, or a tmpfs where no loop device may be
  // mounted (a container), as the kernels that run the tests keep them there too.
  static SmallDisk withAttributes(int megabytes);
  SmallDisk(SmallDisk &&other) noexcept;
  ~SmallDisk();

  const std::string &path() const { return mountPoint; }
  // Free bytes as an unprivileged user sees them, and as root does.
  uint64_t available() const;
  uint64_t freeForRoot() const;
  // The output directories of the recorders, as under the build's prefix.
  void makeOutputDirectories() const;

private:
  SmallDisk() = default;
  std::string dir, mountPoint;
};

// The clock as zelvo-recordings sees it: systemd-timesyncd's flag, in a /run
// of the test's own (a tmpfs in its private mount namespace), set or not
// whatever the machine's clock is.
class TimesyncFlag {
public:
  explicit TimesyncFlag(bool synchronised);
  ~TimesyncFlag();
  TimesyncFlag(const TimesyncFlag &) = delete;
  TimesyncFlag &operator=(const TimesyncFlag &) = delete;
};

struct ToolRun {
  int status = -1;
  std::string out, err;
};
// Runs zelvo-recordings to its end; with `asUser` > 0 as that user and
// group, with `limitSeconds` > 0 killed (status 137) if it runs longer.
ToolRun runRecordingsTool(const std::vector<std::string> &arguments, uid_t asUser = 0, int limitSeconds = 0);

// The number a recorder gave a file (or a directory's last), 0 for none; and
// giving one, as a recorder does.
uint64_t sequenceOf(const std::string &path);
void setSequence(const std::string &path, uint64_t sequence);

// Packets per stream type ("video", "audio") as ffprobe reads them.
std::map<std::string, long> ffprobePackets(const std::string &path);
// The container's duration as ffprobe prints it ("N/A" when unknown).
std::string ffprobeDuration(const std::string &path);

void writeFile(const std::string &path, const std::string &contents);
// Sets a file's modification time as `touch -d WHEN` does.
void touchDate(const std::string &path, const std::string &when);
// The names in a directory, sorted.
std::vector<std::string> namesIn(const std::string &directory);

// A recording cut as a power cut leaves it: the recorder killed with SIGKILL
// in its first file, once that holds `bytes`, the file copied to `copyTo`.
void recordThenKill(const std::string &program, uint64_t bytes, const std::string &copyTo);
