/*
 * Builds real file systems, a fake clock flag and child processes for the storage tests, and reads
 * back what they leave on disk. A disk is made by a factory that mounts it and is torn down by its
 * destructor, so a mount lasts as long as the object that owns it. Shell commands go through one
 * helper that throws on failure, while the recordings tool is spawned directly so that its output
 * and exit status come back as data. Mounting needs root, and setup failures surface as
 * std::runtime_error.
 */
#include "storage_support.h"

#include "media_check.h"
#include "recorder_list.h"
#include "recorder_run.h"
#include "recording_sequence.h"
#include "test_files.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <glib.h>
#include <glib/gstdio.h>
#include <sstream>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

static std::string makeTempDir(const char *pattern)
{
  gchar *dir = g_dir_make_tmp(pattern, nullptr);
  if (dir == nullptr)
    throw std::runtime_error("cannot make a temporary directory");
  std::string path = dir;
  g_free(dir);
  return path;
}

static void runOrThrow(const std::string &command)
{
  // A nonzero exit, a death by signal and a shell that cannot start all give a nonzero value here,
  // so each one throws.
  if (system(command.c_str()) != 0)
    throw std::runtime_error("failed: " + command);
}

SmallDisk SmallDisk::tmpfs(const std::string &size)
{
  SmallDisk disk;
  disk.dir = makeTempDir("zelvo-disk-XXXXXX");
  // The tmpfs covers the temporary directory itself. If the mount fails, the throw still destroys
  // the local disk, which removes the directory.
  disk.mountPoint = disk.dir;
  const std::string options = "size=" + size + ",mode=0755";
  if (mount("tmpfs", disk.mountPoint.c_str(), "tmpfs", 0, options.c_str()) != 0)
    throw std::runtime_error("cannot mount a tmpfs (the storage tests need root)");
  return disk;
}

SmallDisk SmallDisk::ext4(int megabytes, int reservedPercent)
{
  SmallDisk disk;
  disk.dir = makeTempDir("zelvo-disk-XXXXXX");
  // The mount point sits beside the image, not over it, so removing the one directory clears both.
  disk.mountPoint = disk.dir + "/mnt";
  g_mkdir(disk.mountPoint.c_str(), 0755);
  const std::string image = disk.dir + "/image";
  runOrThrow("truncate -s " + std::to_string(megabytes) + "M " + image);
  // -F lets mkfs accept a plain file instead of a device. The percentage becomes the gap between
  // freeForRoot() and available(): 5 on 20 MB is about 1 MB.
  runOrThrow("mkfs.ext4 -q -F -m " + std::to_string(reservedPercent) + " " + image);
  runOrThrow("mount -o loop " + image + " " + disk.mountPoint);
  return disk;
}

SmallDisk SmallDisk::withAttributes(int megabytes)
{
  try {
    return ext4(megabytes, 0);
  } catch (const std::runtime_error &) {
    // By now the failed ext4 attempt has already cleaned up its own directory during unwinding.
    return tmpfs(std::to_string(megabytes) + "m");
  }
}

SmallDisk::SmallDisk(SmallDisk &&other) noexcept : dir(std::move(other.dir)), mountPoint(std::move(other.mountPoint))
{
  // A moved-from string may keep its text, so it is cleared explicitly: an empty dir tells the
  // destructor that another object owns the mount.
  other.dir.clear();
}

SmallDisk::~SmallDisk()
{
  if (dir.empty())
    return;
  // A detached loop mount lets its device go once nothing uses it.
  umount2(mountPoint.c_str(), MNT_DETACH);
  // This must follow the unmount, or the removal would walk into the mounted file system and stop
  // at its busy mount point.
  if (!removeTree(dir))
    fprintf(stderr, "could not remove %s\n", dir.c_str());
}

uint64_t SmallDisk::available() const
{
  struct statvfs fs {};
  statvfs(mountPoint.c_str(), &fs);
  // Block counts are in units of f_frsize, and widening first keeps the product in 64 bits: 256
  // blocks of 4096 bytes give 1048576.
  return uint64_t(fs.f_bavail) * fs.f_frsize;
}

uint64_t SmallDisk::freeForRoot() const
{
  struct statvfs fs {};
  statvfs(mountPoint.c_str(), &fs);
  return uint64_t(fs.f_bfree) * fs.f_frsize;
}

void SmallDisk::makeOutputDirectories() const
{
  // The paths are joined without a separator, so each entry has to begin with a slash.
  for (const char *sub : outputDirectories)
    g_mkdir_with_parents((mountPoint + sub).c_str(), 0755);
}

TimesyncFlag::TimesyncFlag(bool synchronised)
{
  if (mount("tmpfs", "/run", "tmpfs", 0, "size=1m,mode=0755") != 0)
    throw std::runtime_error("cannot mount a tmpfs on /run (the storage tests need root)");
  g_mkdir_with_parents("/run/systemd/timesync", 0755);
  // The file's existence is the whole signal, so it stays empty.
  if (synchronised)
    writeFile("/run/systemd/timesync/synchronized", "");
}

TimesyncFlag::~TimesyncFlag()
{
  umount2("/run", MNT_DETACH);
}

// Another user may not reach the build at all (a checkout in root's home,
// mode 0700): that user runs a copy of the tool from a directory everyone can
// read, with the machine's own plug-ins (its demuxing needs no stand-in) and
// a registry of that directory's.
static const std::string &toolForOthers()
{
  static std::string dir;
  if (dir.empty()) {
    gchar *made = g_dir_make_tmp("zelvo-tool-XXXXXX", nullptr);
    if (made == nullptr)
      throw std::runtime_error("cannot make a directory for the tool's copy");
    dir = made;
    g_free(made);
    gchar *binary = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(ZELVO_TEST_BUILD_DIR "/bin/zelvo-recordings", &binary, &length, nullptr) ||
        !g_file_set_contents((dir + "/zelvo-recordings").c_str(), binary, gssize(length), nullptr))
      throw std::runtime_error("cannot copy zelvo-recordings into " + dir);
    g_free(binary);
    // The static string was constructed before this registration, so exit runs the handler first,
    // while dir is still alive.
    atexit([] { removeTree(dir); });
    g_mkdir((dir + "/registry").c_str(), 01777);
    // The temporary directory starts as 0700 and mkdir's mode is cut by the umask, hence the
    // explicit modes. The sticky bit lets every user add a registry without deleting another's.
    if (chmod(dir.c_str(), 0755) != 0 || chmod((dir + "/zelvo-recordings").c_str(), 0755) != 0 ||
        chmod((dir + "/registry").c_str(), 01777) != 0)
      throw std::runtime_error("cannot open " + dir + " to other users");
  }
  return dir;
}

ToolRun runRecordingsTool(const std::vector<std::string> &arguments, uid_t asUser, int limitSeconds)
{
  std::vector<std::string> argv;
  if (limitSeconds > 0)
    argv = {"timeout", "--signal=KILL", std::to_string(limitSeconds)};
  if (asUser > 0) {
    const std::string id = std::to_string(asUser), &dir = toolForOthers();
    argv.insert(argv.end(), {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "env",
                             "GST_REGISTRY=" + dir + "/registry/" + id + ".bin", "HOME=" + dir + "/registry",
                             dir + "/zelvo-recordings"});
  } else {
    argv.insert(argv.end(), {ZELVO_TEST_SOURCE_DIR "/scripts/with-standins", ZELVO_TEST_BUILD_DIR,
                             ZELVO_TEST_BUILD_DIR "/bin/zelvo-recordings"});
  }
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<gchar *> raw;
  // The reference matters: raw points into argv's own strings, which must stay unchanged until the
  // spawn returns.
  for (auto &a : argv)
    raw.push_back(const_cast<gchar *>(a.c_str()));
  raw.push_back(nullptr);
  gchar *out = nullptr, *err = nullptr;
  gint wait = 0;
  ToolRun run;
  if (!g_spawn_sync(nullptr, raw.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, &err, &wait, nullptr))
    throw std::runtime_error("cannot run zelvo-recordings");
  run.out = out;
  run.err = err;
  g_free(out);
  g_free(err);
  // Signals are folded in as a shell does, so SIGKILL (9) reads as 137.
  run.status = WIFEXITED(wait) ? WEXITSTATUS(wait) : 128 + WTERMSIG(wait);
  return run;
}

uint64_t sequenceOf(const std::string &path)
{
  char text[24] = "";
  // The attribute has no terminator, so one zeroed byte is held back. The other 23 hold the 20
  // digits of the largest 64-bit number.
  const ssize_t length = getxattr(path.c_str(), ZELVO_SEQUENCE_XATTR, text, sizeof text - 1);
  return length > 0 ? g_ascii_strtoull(text, nullptr, 10) : 0;
}

void setSequence(const std::string &path, uint64_t sequence)
{
  const std::string text = std::to_string(sequence);
  if (setxattr(path.c_str(), ZELVO_SEQUENCE_XATTR, text.data(), text.size(), 0) != 0)
    throw std::runtime_error("cannot number " + path + ": " + g_strerror(errno));
}

std::map<std::string, long> ffprobePackets(const std::string &path)
{
  std::istringstream lines(ffprobe("-count_packets -show_entries stream=codec_type,nb_read_packets", path));
  std::map<std::string, long> packets;
  // Streams of one type add up, and "N/A" counts as 0 but still enters its type in the map.
  for (std::string line; std::getline(lines, line);) {
    const size_t comma = line.find(',');
    // "N/A" for a stream it found no packet of.
    if (comma != std::string::npos)
      packets[line.substr(0, comma)] += atol(line.c_str() + comma + 1);
  }
  return packets;
}

std::string ffprobeDuration(const std::string &path)
{
  std::string text = ffprobe("-show_entries format=duration", path);
  text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
  return text;
}

void writeFile(const std::string &path, const std::string &contents)
{
  std::ofstream(path, std::ios::binary) << contents;
}

void touchDate(const std::string &path, const std::string &when)
{
  g_autofree gchar *quotedPath = g_shell_quote(path.c_str());
  g_autofree gchar *quotedWhen = g_shell_quote(when.c_str());
  // With -h a symbolic link is dated itself, not its target. Quoting keeps a date with spaces as
  // one argument.
  runOrThrow(std::string("touch -h -d ") + quotedWhen + " " + quotedPath);
}

std::vector<std::string> namesIn(const std::string &directory)
{
  std::vector<std::string> names;
  GDir *dir = g_dir_open(directory.c_str(), 0, nullptr);
  if (dir == nullptr)
    return names;
  while (const gchar *name = g_dir_read_name(dir))
    names.push_back(name);
  g_dir_close(dir);
  // Directory order is arbitrary, so sorting lets tests compare lists and take the first name as
  // the lowest.
  std::sort(names.begin(), names.end());
  return names;
}

void recordThenKill(const std::string &program, uint64_t bytes, const std::string &copyTo)
{
  // The box's period: no rotation comes before the kill.
  RecorderRun run(program);
  // 600 waits of 0.05 s make the 30 s named in the error, not counting the time spent reading
  // files.
  for (int wait = 0; wait < 600; wait++) {
    for (const char *sub : outputDirectories) {
      const auto files = run.files(sub);
      if (!files.empty() && readFile(files.back()).size() >= bytes) {
        run.signal(SIGKILL);
        // Waiting for the process to end before copying ensures the file can no longer grow.
        run.wait(10);
        runOrThrow("cp " + files.back() + " " + copyTo);
        return;
      }
    }
    sleepSeconds(0.05);
  }
  throw std::runtime_error(program + " wrote less than " + std::to_string(bytes) + " bytes in 30 s");
}
