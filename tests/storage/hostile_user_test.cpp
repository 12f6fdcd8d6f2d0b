// zelvo-recordings run as root, as the prune timer once ran it, against the
// directory of a user who attacks it while it runs: whatever the user does in
// that directory, nothing outside it is deleted, written or changed, and the
// tool ends within its bound saying what it skipped.
#include "recorder_run.h"
#include "storage_support.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <glib/gstdio.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

const uid_t attacker = 4242;
const int toolBoundSeconds = 60;

// Everything about a directory's files that a stray write, chmod, chown,
// rename or delete would change.
std::map<std::string, std::string> snapshot(const std::string &dir)
{
  std::map<std::string, std::string> entries;
  for (const std::string &name : namesIn(dir)) {
    struct stat info {};
    lstat((dir + "/" + name).c_str(), &info);
    std::ostringstream line;
    line << info.st_ino << " " << std::oct << info.st_mode << std::dec << " " << info.st_uid << ":" << info.st_gid
         << " " << info.st_size << " " << info.st_mtim.tv_sec << "." << info.st_mtim.tv_nsec << " "
         << info.st_ctim.tv_sec << "." << info.st_ctim.tv_nsec << " " << std::hash<std::string>()(readFile(dir + "/" + name));
    entries[name] = line.str();
  }
  return entries;
}

// What inotify saw in root's directory: any open for writing, change of
// attributes, creation, rename or deletion.
class Watch {
public:
  explicit Watch(const std::string &dir) : fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
  {
    inotify_add_watch(fd, dir.c_str(),
                      IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                          IN_DELETE_SELF | IN_MOVE_SELF);
  }
  ~Watch() { close(fd); }
  std::vector<std::string> events()
  {
    std::vector<std::string> seen;
    alignas(struct inotify_event) char buffer[4096];
    ssize_t length;
    while ((length = read(fd, buffer, sizeof buffer)) > 0) {
      for (char *at = buffer; at < buffer + length;) {
        const auto *event = reinterpret_cast<const struct inotify_event *>(at);
        seen.push_back(std::string(event->len ? event->name : "(the directory)") + " mask 0x" +
                       std::to_string(event->mask));
        at += sizeof(struct inotify_event) + event->len;
      }
    }
    return seen;
  }

private:
  int fd;
};

// What the user does, over and over, with the names of its directory.
enum class Attack {
  SwapDirectoryWithLink,  // video and a link to root's directory exchanged
  RecordingBecomesLink,   // a recording replaced by a link to a root-only file, and back
  FifoNamedLikeRecording, // a FIFO by a recording's name, and a recording swapped with another
  DirectoryNamedLikeRecording,
  CopyNameTakenByLink, // repair's hidden copy's name, a link to a root-only file
};

struct AttackCase {
  const char *what;
  Attack attack;
  std::vector<std::string> expectedLines; // on standard error of every run
};

struct Layout {
  std::string rootDir, secret, userDir, video, link, recording, keep, copyName;
};

// The user's side, in a child process of its own uid: `rounds` times the
// attack's move, 1 ms apart. Only system calls after the fork.
pid_t startAttacker(const Layout &l, Attack attack, int rounds)
{
  const pid_t pid = fork();
  if (pid != 0)
    return pid;
  if (setgroups(0, nullptr) != 0 || setresgid(attacker, attacker, attacker) != 0 ||
      setresuid(attacker, attacker, attacker) != 0)
    _exit(2);
  const int realVideo = open(l.video.c_str(), O_RDONLY | O_DIRECTORY);
  for (int k = 0; k < rounds; k++) {
    switch (attack) {
    case Attack::SwapDirectoryWithLink:
      renameat2(AT_FDCWD, l.video.c_str(), AT_FDCWD, l.link.c_str(), RENAME_EXCHANGE);
      // What prune deleted comes back, in the real directory.
      linkat(realVideo, ".keep", realVideo, "2026-06-01_00-00-00.mkv", 0);
      break;
    case Attack::RecordingBecomesLink:
      if (k % 2 == 0) {
        unlinkat(realVideo, ".tmp", 0);
        symlinkat(l.secret.c_str(), realVideo, ".tmp");
      } else {
        linkat(realVideo, ".keep", realVideo, ".tmp", 0);
      }
      renameat(realVideo, ".tmp", realVideo, "2026-06-01_00-00-00.mkv");
      break;
    case Attack::FifoNamedLikeRecording:
      mkfifoat(realVideo, ".fifo", 0644);
      if (k % 2 == 0)
        renameat(realVideo, ".fifo", realVideo, "2026-06-01_00-00-00.mkv");
      else if (linkat(realVideo, ".keep", realVideo, ".tmp", 0) == 0)
        renameat(realVideo, ".tmp", realVideo, "2026-06-01_00-00-00.mkv");
      break;
    case Attack::DirectoryNamedLikeRecording:
      mkdirat(realVideo, "2026-06-02_00-00-00.mkv", 0755);
      linkat(realVideo, ".keep", realVideo, "2026-06-01_00-00-00.mkv", 0);
      break;
    case Attack::CopyNameTakenByLink:
      symlinkat(l.secret.c_str(), realVideo, ".2026-06-01_00-00-00.mkv.repair");
      linkat(realVideo, ".keep", realVideo, "2026-06-01_00-00-00.mkv", 0);
      break;
    }
    usleep(1000);
  }
  _exit(0);
}

} // namespace

// Each row: the user's directory holds cut recordings named as root's are
// (and a hidden copy, ".keep", the attacks put back); root's directory holds
// root's own cut recordings and a root-only file. prune (--keep-free 100:
// everything it can reach goes) and repair (everything cut is mended) run
// one after the other while the user makes 1,000 moves.
TEST(HostileUser, NothingOutsideTheDirectoryIsTouched)
{
  SmallDisk scratch = SmallDisk::tmpfs("8m");
  recordThenKill("zelvo-rec-video", 150000, scratch.path() + "/cut.mkv");
  const std::string cut = readFile(scratch.path() + "/cut.mkv");
  ASSERT_GT(cut.size(), 150000u);
  const std::vector<std::string> rootNames = {"2026-06-01_00-00-00.mkv", "2026-06-01_00-00-10.mkv"};

  const std::vector<AttackCase> cases = {
      {"the directory swapped with a link to root's", Attack::SwapDirectoryWithLink, {}},
      {"a recording replaced by a link to a root-only file", Attack::RecordingBecomesLink, {}},
      {"a FIFO named x.mkv", Attack::FifoNamedLikeRecording, {}},
      {"a directory named x.mkv", Attack::DirectoryNamedLikeRecording,
       {"/2026-06-02_00-00-00.mkv: it is a directory, not a recording"}},
      {"repair's copy's name taken by a link", Attack::CopyNameTakenByLink, {}},
  };
  const TimesyncFlag clock(true);
  for (const AttackCase &c : cases) {
    SCOPED_TRACE(c.what);
    SmallDisk disk = SmallDisk::tmpfs("24m");
    Layout l;
    l.rootDir = disk.path() + "/www";
    l.secret = l.rootDir + "/root-only";
    l.userDir = disk.path() + "/pi";
    l.video = l.userDir + "/video";
    l.link = l.userDir + "/link";
    g_mkdir(l.rootDir.c_str(), 0755);
    for (const std::string &name : rootNames)
      writeFile(l.rootDir + "/" + name, cut);
    writeFile(l.secret, "root's alone\n");
    ASSERT_EQ(chmod(l.secret.c_str(), 0600), 0);
    g_mkdir(l.userDir.c_str(), 0755);
    g_mkdir(l.video.c_str(), 0755);
    ASSERT_EQ(symlink(l.rootDir.c_str(), l.link.c_str()), 0);
    writeFile(l.video + "/.keep", cut);
    for (const std::string &name : rootNames) {
      writeFile(l.video + "/" + name, cut);
      touchDate(l.video + "/" + name, "3 days ago");
    }
    for (const std::string &path : {l.userDir, l.video, l.link, l.video + "/.keep", l.video + "/" + rootNames[0],
                                    l.video + "/" + rootNames[1]})
      ASSERT_EQ(lchown(path.c_str(), attacker, attacker), 0) << path;
    const auto before = snapshot(l.rootDir);
    Watch watch(l.rootDir);

    const pid_t user = startAttacker(l, c.attack, 1000);
    int runs = 0, attackStatus = -1;
    bool repaired = false;
    do {
      for (const char *command : {"prune", "repair"}) {
        std::vector<std::string> arguments = {command, "--others-may-write"};
        if (std::string(command) == "prune")
          arguments.insert(arguments.end(), {"--keep-free", "100"});
        arguments.push_back(l.video);
        const auto start = std::chrono::steady_clock::now();
        const ToolRun run = runRecordingsTool(arguments, 0, toolBoundSeconds);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        SCOPED_TRACE(std::string(command) + " run " + std::to_string(runs) + ":\n" + run.out + run.err);
        EXPECT_NE(run.status, 137) << "still running after " << toolBoundSeconds << " s";
        EXPECT_LT(took, 30) << "a run waited on something";
        // prune never reaches 100 % free; repair fails only for what it skipped.
        if (std::string(command) == "prune")
          EXPECT_EQ(run.status, 1);
        else
          EXPECT_EQ(run.status, run.err.empty() ? 0 : 1);
        // Every message names the user's directory, never root's.
        std::istringstream lines(run.err);
        for (std::string line; std::getline(lines, line);) {
          EXPECT_NE(line.find(l.video), std::string::npos) << line;
          EXPECT_EQ(line.find(l.rootDir), std::string::npos) << line;
        }
        EXPECT_EQ(run.out.find(l.rootDir), std::string::npos);
        for (const std::string &expected : c.expectedLines)
          EXPECT_NE(run.err.find("zelvo-recordings: skipped " + l.video + expected), std::string::npos);
        repaired = repaired || run.out.find("repaired " + l.video + "/2026-06-01_00-00-00.mkv") != std::string::npos;
        EXPECT_EQ(watch.events(), std::vector<std::string>{});
      }
      runs++;
    } while (waitpid(user, &attackStatus, WNOHANG) == 0);
    EXPECT_EQ(attackStatus, 0) << "the attacker could not run";
    EXPECT_EQ(snapshot(l.rootDir), before);
    EXPECT_EQ(watch.events(), std::vector<std::string>{});
    // Where the tool never had the user's directory, it did nothing.
    if (c.attack != Attack::SwapDirectoryWithLink) {
      EXPECT_TRUE(repaired) << "never repaired in the user's directory";
    }
    printf("%s: %d rounds of prune and repair during the 1,000 moves\n", c.what, runs);
  }
}

// A FIFO by a recording's name, left in place: never opened in a way that
// waits for a writer, and named.
TEST(HostileUser, FifoIsSkippedWithoutWaiting)
{
  SmallDisk disk = SmallDisk::tmpfs("4m");
  const std::string fifo = disk.path() + "/2026-06-01_00-00-00.mkv";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  for (const char *command : {"prune", "repair"}) {
    const ToolRun run = runRecordingsTool({command, disk.path()}, 0, toolBoundSeconds);
    EXPECT_EQ(run.status, 1) << command << ": " << run.err;
    EXPECT_NE(run.err.find("skipped " + fifo + ": it is a FIFO, not a recording"), std::string::npos)
        << command << ": " << run.err;
  }
}

// As root, a directory another user can write is refused unless asked for;
// its owner runs the same prune on it as itself.
TEST(HostileUser, RootRefusesAnotherUsersDirectory)
{
  SmallDisk disk = SmallDisk::tmpfs("4m");
  const std::string dir = disk.path() + "/video";
  g_mkdir(dir.c_str(), 0755);
  ASSERT_EQ(chown(dir.c_str(), attacker, attacker), 0);
  const std::string recording = dir + "/2026-06-01_00-00-00.mkv";
  writeFile(recording, "recording");
  for (const char *command : {"prune", "repair"}) {
    const ToolRun run = runRecordingsTool({command, dir});
    EXPECT_EQ(run.status, 1) << command;
    EXPECT_NE(run.err.find("refused " + dir + ": uid 4242 owns it, and this runs as root"), std::string::npos)
        << command << ": " << run.err;
  }
  ASSERT_TRUE(g_file_test(recording.c_str(), G_FILE_TEST_EXISTS));
  const ToolRun owner = runRecordingsTool({"prune", "--keep-free", "100", dir}, attacker);
  EXPECT_NE(owner.out.find("deleted " + recording), std::string::npos) << owner.out << owner.err;
}

// A run waits for another zelvo-recordings in the same directory a bounded
// time, then says so and fails; one directory named twice is locked once.
TEST(HostileUser, LocksNeverWaitForGood)
{
  SmallDisk disk = SmallDisk::tmpfs("4m");
  const std::string dir = disk.path() + "/video";
  g_mkdir(dir.c_str(), 0755);
  writeFile(dir + "/2026-06-01_00-00-00.mkv", "recording");

  const ToolRun twice = runRecordingsTool({"prune", "--keep-free", "0", dir, dir + "/", dir + "/.", dir + "/../video"},
                                          0, toolBoundSeconds);
  EXPECT_EQ(twice.status, 0) << twice.err;
  EXPECT_EQ(countOf(twice.out, "prune: deleted 0 recordings"), 1) << twice.out;

  const int held = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  ToolRun prune, repair;
  double pruneTook = 0, repairTook = 0;
  auto timed = [](const std::vector<std::string> &arguments, ToolRun &run, double &took) {
    const auto start = std::chrono::steady_clock::now();
    run = runRecordingsTool(arguments, 0, toolBoundSeconds);
    took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  std::thread one(timed, std::vector<std::string>{"prune", dir}, std::ref(prune), std::ref(pruneTook));
  std::thread two(timed, std::vector<std::string>{"repair", dir}, std::ref(repair), std::ref(repairTook));
  one.join();
  two.join();
  close(held);
  for (const auto &[run, took] : {std::pair{prune, pruneTook}, std::pair{repair, repairTook}}) {
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("skipped " + dir + ": another zelvo-recordings has held it for 20 s"), std::string::npos)
        << run.err;
    EXPECT_GE(took, 19);
    EXPECT_LT(took, 40);
  }
}
