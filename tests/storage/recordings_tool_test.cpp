// zelvo-recordings on small real file systems: what it deletes and in which
// order, what it leaves alone, how it fails, and two of it at once.
#include "recorder_run.h"
#include "storage_support.h"

#include <algorithm>
#include <glib.h>
#include <glib/gstdio.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

static const std::string kib600(600 * 1024, 'r');

// Not one of these is a name a recorder makes; each is what a command would
// take if it read names loosely: empty (repair removes empty recordings) and
// old (prune deletes old ones).
TEST(RecordingsTool, LeavesEverythingButRecordingsAlone)
{
  SmallDisk disk = SmallDisk::tmpfs("4m");
  const std::string dir = disk.path() + "/video";
  g_mkdir(dir.c_str(), 0755);
  writeFile(disk.path() + "/elsewhere.mkv", "");
  const std::vector<std::pair<std::string, std::string>> others = {
      {"notes.txt", "the camera points at the gate\n"},
      {"2026-01-01.mkv", ""},
      {"2026-01-01_00-00-00_0.mkv", ""},
      {"2026-01-01_00-00-00.mkv.part", ""},
      {"2026-01-01_00-00-00.mp4", ""},
      {"gstreamer-av-2026-01-01_00-00-00.mka", ""},
      {"gstreamer-2026-01-01_00-00-00.mkv", ""},
      {"2026-1-01_00-00-00.mkv", ""},
  };
  for (const auto &[name, contents] : others) {
    writeFile(dir + "/" + name, contents);
    touchDate(dir + "/" + name, "2001-01-01 00:00:00");
  }
  ASSERT_EQ(symlink("../elsewhere.mkv", (dir + "/2026-01-02_00-00-00.mkv").c_str()), 0);
  touchDate(dir + "/2026-01-02_00-00-00.mkv", "2001-01-01 00:00:00");
  g_mkdir((dir + "/2026-01-03_00-00-00.mkv").c_str(), 0755);
  // Two recordings, to show that the commands did run.
  writeFile(dir + "/2026-01-04_00-00-00.mkv", "");
  writeFile(dir + "/gstreamer-av-2026-01-05_00-00-00_2.mkv", kib600);
  touchDate(dir + "/gstreamer-av-2026-01-05_00-00-00_2.mkv", "2001-01-01 00:00:00");

  for (const std::vector<std::string> &command :
       {std::vector<std::string>{"repair", "--dry-run", dir}, {"prune", "--dry-run", "--keep-free", "100", dir},
        {"repair", dir}, {"prune", "--max-age", "1", dir}, {"prune", "--keep-free", "100", dir}}) {
    const ToolRun run = runRecordingsTool(command);
    EXPECT_EQ(run.err.find("notes"), std::string::npos) << run.err;
  }
  std::vector<std::string> expected = {"2026-01-02_00-00-00.mkv", "2026-01-03_00-00-00.mkv"};
  for (const auto &[name, contents] : others) {
    expected.push_back(name);
    EXPECT_EQ(readFile(dir + "/" + name), contents) << name;
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(namesIn(dir), expected);
  EXPECT_TRUE(g_file_test((dir + "/2026-01-02_00-00-00.mkv").c_str(), G_FILE_TEST_IS_SYMLINK));
  EXPECT_TRUE(g_file_test((disk.path() + "/elsewhere.mkv").c_str(), G_FILE_TEST_EXISTS));
}

// Ages set with touch -d; the limit in days, fractions allowed. A dry run
// names the same files and deletes none.
TEST(RecordingsTool, MaxAgeDeletesWhatIsOlder)
{
  const TimesyncFlag clock(true);
  struct Case {
    const char *maxAge;
    std::vector<std::string> kept;
  };
  const std::vector<std::pair<std::string, std::string>> files = {
      {"2026-01-01_00-00-00.mkv", "10 days ago"},
      {"2026-01-02_00-00-00.mka", "3 days ago"},
      {"gstreamer-av-2026-01-03_00-00-00.mkv", "25 hours ago"},
      {"2026-01-04_00-00-00.mkv", "1 hour ago"},
      {"2026-01-05_00-00-00.mkv", "now"},
  };
  const std::vector<Case> cases = {
      {"30", {"2026-01-01_00-00-00.mkv", "2026-01-02_00-00-00.mka", "2026-01-04_00-00-00.mkv",
              "2026-01-05_00-00-00.mkv", "gstreamer-av-2026-01-03_00-00-00.mkv"}},
      {"5", {"2026-01-02_00-00-00.mka", "2026-01-04_00-00-00.mkv", "2026-01-05_00-00-00.mkv",
             "gstreamer-av-2026-01-03_00-00-00.mkv"}},
      {"1", {"2026-01-04_00-00-00.mkv", "2026-01-05_00-00-00.mkv"}},
      {"0.5", {"2026-01-04_00-00-00.mkv", "2026-01-05_00-00-00.mkv"}},
      {"0.02", {"2026-01-05_00-00-00.mkv"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string("--max-age ") + c.maxAge);
    SmallDisk disk = SmallDisk::tmpfs("8m");
    for (const auto &[name, when] : files) {
      writeFile(disk.path() + "/" + name, "recording");
      touchDate(disk.path() + "/" + name, when);
    }
    const auto before = namesIn(disk.path());
    const size_t deletions = before.size() - c.kept.size();

    const ToolRun dry = runRecordingsTool({"prune", "--dry-run", "--max-age", c.maxAge, disk.path()});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(size_t(countOf(dry.out, "would delete " + disk.path())), deletions) << dry.out;
    EXPECT_EQ(namesIn(disk.path()), before);

    const ToolRun run = runRecordingsTool({"prune", "--max-age", c.maxAge, disk.path()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(namesIn(disk.path()), c.kept) << run.out;
    EXPECT_EQ(size_t(countOf(run.out, "deleted " + disk.path())), deletions) << run.out;
    EXPECT_NE(run.out.find("prune: deleted " + std::to_string(deletions) + " recordings"), std::string::npos)
        << run.out;
  }
}

// Five recordings of 600 KiB in two directories of one 4 MiB file system:
// the oldest go first, whichever directory holds them, until the free space
// asked for is there; a limit that cannot be met deletes all and fails.
TEST(RecordingsTool, KeepFreeDeletesTheOldestFirst)
{
  struct Case {
    std::vector<std::string> limit;
    size_t deleted;
    int status;
  };
  const std::vector<Case> cases = {
      {{}, 0, 0},                               // 10 %: about 1 MiB free already
      {{"--keep-free-bytes", "1500K"}, 1, 0},
      {{"--keep-free", "50"}, 2, 0},
      {{"--keep-free", "50%"}, 2, 0},
      {{"--keep-free-bytes", "3M"}, 4, 0},
      {{"--keep-free", "10", "--keep-free-bytes", "3M"}, 4, 0},
      {{"--keep-free-bytes", "5M"}, 5, 1},
  };
  // Oldest first: alternately in the two directories.
  const std::vector<std::string> byAge = {"video/2026-03-01_00-00-00.mkv", "audio/2026-01-01_00-00-00.mka",
                                          "video/2026-02-01_00-00-00.mkv", "audio/2026-04-01_00-00-00.mka",
                                          "video/2026-05-01_00-00-00.mkv"};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.limit));
    SmallDisk disk = SmallDisk::tmpfs("4m");
    g_mkdir((disk.path() + "/video").c_str(), 0755);
    g_mkdir((disk.path() + "/audio").c_str(), 0755);
    for (size_t k = 0; k < byAge.size(); k++) {
      writeFile(disk.path() + "/" + byAge[k], kib600);
      touchDate(disk.path() + "/" + byAge[k], std::to_string(10 - k) + " days ago");
    }
    std::vector<std::string> arguments = {"prune"};
    arguments.insert(arguments.end(), c.limit.begin(), c.limit.end());
    arguments.push_back(disk.path() + "/video");
    arguments.push_back(disk.path() + "/audio");
    const ToolRun run = runRecordingsTool(arguments);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    for (size_t k = 0; k < byAge.size(); k++) {
      EXPECT_EQ(g_file_test((disk.path() + "/" + byAge[k]).c_str(), G_FILE_TEST_EXISTS), k >= c.deleted)
          << byAge[k] << "\n" << run.out;
    }
    EXPECT_EQ(size_t(countOf(run.out, "deleted " + disk.path())), c.deleted) << run.out;
    if (c.status != 0) {
      EXPECT_NE(run.err.find("free on the file system"), std::string::npos) << run.err;
    }
  }
}

// Starts zelvo-recordings without waiting; returns its pid.
static GPid startTool(const std::vector<std::string> &arguments, const std::string &outPath)
{
  std::string command = ZELVO_TEST_SOURCE_DIR "/scripts/with-standins " ZELVO_TEST_BUILD_DIR " " ZELVO_TEST_BUILD_DIR
                        "/bin/zelvo-recordings";
  for (const auto &a : arguments) {
    g_autofree gchar *quoted = g_shell_quote(a.c_str());
    command += std::string(" ") + quoted;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", (command + " >" + outPath + " 2>&1").c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  return pid;
}

static int waitTool(GPid pid)
{
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Two at once share the work: each recording is repaired once, and together
// they delete only what one alone would.
TEST(RecordingsTool, TwoAtOnceDoNotStepOnEachOther)
{
  SmallDisk disk = SmallDisk::tmpfs("32m");
  const std::string work = disk.path() + "/work";
  g_mkdir(work.c_str(), 0755);
  const std::string cutDir = disk.path() + "/cut";
  g_mkdir(cutDir.c_str(), 0755);
  recordThenKill("zelvo-rec-video", 200000, cutDir + "/cut.mkv");
  const auto packets = ffprobePackets(cutDir + "/cut.mkv");
  ASSERT_GT(packets.at("video"), 0);
  const std::vector<std::string> names = {"2026-01-01_00-00-00.mkv", "2026-01-02_00-00-00.mkv",
                                          "2026-01-04_00-00-00_1.mkv", "gstreamer-av-2026-01-03_00-00-00.mkv"};
  for (const auto &name : names)
    ASSERT_EQ(system(("cp " + cutDir + "/cut.mkv " + work + "/" + name).c_str()), 0);

  const GPid first = startTool({"repair", work}, disk.path() + "/out1");
  const GPid second = startTool({"repair", work}, disk.path() + "/out2");
  EXPECT_EQ(waitTool(first), 0) << readFile(disk.path() + "/out1");
  EXPECT_EQ(waitTool(second), 0) << readFile(disk.path() + "/out2");
  const std::string both = readFile(disk.path() + "/out1") + readFile(disk.path() + "/out2");
  EXPECT_EQ(countOf(both, "repaired " + work), int(names.size())) << both;
  EXPECT_EQ(namesIn(work), std::vector<std::string>(names.begin(), names.end())) << "no copy left behind";
  for (const auto &name : names) {
    EXPECT_EQ(ffprobePackets(work + "/" + name), packets) << name;
    EXPECT_NE(ffprobeDuration(work + "/" + name), "N/A") << name;
  }

  // Room for three more files of this size: two prunes at once take out
  // just as many as one would.
  ASSERT_EQ(system(("rm -rf " + cutDir).c_str()), 0);
  const uint64_t size = readFile(work + "/" + names[0]).size();
  const std::string wanted = std::to_string((disk.available() + 2 * size + size / 2) / 1024) + "K";
  const GPid one = startTool({"prune", "--keep-free-bytes", wanted, work}, disk.path() + "/out1");
  const GPid two = startTool({"prune", "--keep-free-bytes", wanted, work}, disk.path() + "/out2");
  EXPECT_EQ(waitTool(one), 0) << readFile(disk.path() + "/out1");
  EXPECT_EQ(waitTool(two), 0) << readFile(disk.path() + "/out2");
  EXPECT_EQ(namesIn(work).size(), names.size() - 3)
      << readFile(disk.path() + "/out1") << readFile(disk.path() + "/out2");

  // What keeps them apart: a prune holds the directory's lock while it runs,
  // and waits for it.
  const int held = open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  const GPid waiting = startTool({"prune", "--keep-free", "100", work}, disk.path() + "/out1");
  sleepSeconds(1.5);
  EXPECT_EQ(namesIn(work).size(), 1u) << "deleted while another prune held the directory";
  close(held);
  EXPECT_EQ(waitTool(waiting), 1) << readFile(disk.path() + "/out1");
  EXPECT_TRUE(namesIn(work).empty());
}

// A repair that cannot work leaves the file as it was, says why, and fails.
TEST(RecordingsTool, RepairThatCannotWorkLeavesTheFile)
{
  SmallDisk disk = SmallDisk::tmpfs("1m");
  const std::string notMatroska = disk.path() + "/2026-01-01_00-00-00.mkv";
  writeFile(notMatroska, "this is no recording\n");
  // A cut recording with no room beside it for the mended copy.
  SmallDisk scratch = SmallDisk::tmpfs("8m");
  recordThenKill("zelvo-rec-video", 200000, scratch.path() + "/cut.mkv");
  const std::string cut = readFile(scratch.path() + "/cut.mkv");
  ASSERT_GE(cut.size(), 200000u);
  const std::string full = disk.path() + "/gstreamer-av-2026-01-02_00-00-00.mkv";
  writeFile(full, cut);
  writeFile(disk.path() + "/filler", std::string(disk.available() - cut.size() / 2, 'f'));

  const ToolRun run = runRecordingsTool({"repair", disk.path()});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("left " + notMatroska + " as it is: it is not a Matroska file"), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("left " + full + " as it is: no space for the mended copy"), std::string::npos) << run.err;
  EXPECT_EQ(readFile(notMatroska), "this is no recording\n");
  EXPECT_TRUE(readFile(full) == cut) << "the cut file changed";
  EXPECT_EQ(namesIn(disk.path()),
            (std::vector<std::string>{"2026-01-01_00-00-00.mkv", "filler", "gstreamer-av-2026-01-02_00-00-00.mkv"}));
  EXPECT_NE(run.out.find("0 repaired, 0 removed, 2 left as they were"), std::string::npos) << run.out;
}

// What deleting a file gives back is its blocks: a sparse 10 GiB file named
// like a recording frees next to nothing, and the free space asked for is
// reached only with the real recording beside it.
TEST(RecordingsTool, FreedSpaceIsCountedInBlocks)
{
  SmallDisk disk = SmallDisk::tmpfs("4m");
  const std::string sparse = disk.path() + "/2026-01-01_00-00-00.mkv";
  const std::string real = disk.path() + "/2026-01-02_00-00-00.mkv";
  ASSERT_EQ(truncate((writeFile(sparse, ""), sparse).c_str(), 10LL << 30), 0);
  writeFile(real, std::string(1024 * 1024, 'r'));
  touchDate(sparse, "2 days ago");
  touchDate(real, "1 day ago");
  const std::string wanted = std::to_string((disk.available() + 512 * 1024) / 1024) + "K";
  ToolRun dry = runRecordingsTool({"prune", "--dry-run", "--keep-free-bytes", wanted, disk.path()});
  EXPECT_EQ(dry.status, 0) << dry.err;
  // GLib writes sizes with a no-break space.
  for (size_t at; (at = dry.out.find("\xC2\xA0")) != std::string::npos;)
    dry.out.replace(at, 2, " ");
  EXPECT_NE(dry.out.find("would delete " + sparse + " (0 bytes on the disk"), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("would delete " + real + " (1.0 MiB on the disk"), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("would delete 2 recordings (1.0 MiB)"), std::string::npos) << dry.out;
}

TEST(RecordingsTool, WrongUseFailsWithAMessage)
{
  SmallDisk disk = SmallDisk::tmpfs("1m");
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "usage"},
      {{"repair"}, "usage"},
      {{"tidy", disk.path()}, "unknown command \"tidy\""},
      {{"prune", "--keep-free", "120", disk.path()}, "--keep-free wants a percentage"},
      {{"prune", "--keep-free", "ten", disk.path()}, "--keep-free wants a percentage"},
      {{"prune", "--keep-free-bytes", "5X", disk.path()}, "--keep-free-bytes wants a size"},
      {{"prune", "--keep-free-bytes", "-5", disk.path()}, "--keep-free-bytes wants a size"},
      {{"prune", "--max-age", "0", disk.path()}, "--max-age wants a number of days"},
      {{"prune", "--max-age", "-3", disk.path()}, "--max-age wants a number of days"},
      {{"prune", "--colour", disk.path()}, "--colour"},
      {{"repair", "--max-age", "3", disk.path()}, "repair takes no"},
      {{"prune", disk.path() + "/missing"}, disk.path() + "/missing"},
      {{"repair", disk.path() + "/missing"}, disk.path() + "/missing"},
  };
  for (const auto &[arguments, message] : cases) {
    const ToolRun run = runRecordingsTool(arguments);
    EXPECT_EQ(run.status, 1) << testing::PrintToString(arguments);
    EXPECT_NE(run.err.find(message), std::string::npos) << testing::PrintToString(arguments) << ": " << run.err;
  }
}
