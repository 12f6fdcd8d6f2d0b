// What ext4 may leave of a file after a power cut: its size reached the card,
// its last blocks did not and read as zeros, from the middle of a cluster on.
// The repair keeps every frame before the zeros and none that reaches into
// them, so the mended file plays clean.
#include "recording_assertions.h"
#include "storage_support.h"

#include <algorithm>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <map>
#include <sstream>

struct Packet {
  std::string type;
  long pos = 0, size = 0;
};

// Every packet of the file as ffprobe reads it: its stream type, where its
// block starts in the file and its frame's size.
static std::vector<Packet> packetsOf(const std::string &path)
{
  std::istringstream lines(ffprobe("-show_entries packet=codec_type,pos,size", path));
  std::vector<Packet> packets;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    Packet packet;
    std::string size, pos;
    if (std::getline(fields, packet.type, ',') && std::getline(fields, size, ',') && std::getline(fields, pos, ',')) {
      packet.size = atol(size.c_str());
      packet.pos = atol(pos.c_str());
      packets.push_back(packet);
    }
  }
  return packets;
}

// A block's header (element id and size, track, time, flags) comes before
// its frame, and takes at most this many bytes.
static const long blockHeaderBytes = 16;

TEST(ZeroedEnd, RepairKeepsEveryFrameBeforeTheZeros)
{
  TemporaryDirectory scratch;
  const std::string cut = scratch / "cut.mkv";
  recordThenKill("zelvo-rec-av-c270", 1200000, cut);
  const std::string bytes = readFile(cut);
  const std::vector<Packet> packets = packetsOf(cut);
  ASSERT_GT(packets.size(), 50u);

  struct Case {
    const char *what;
    long zeroedFrom;
  };
  const long size = long(bytes.size());
  const std::vector<Case> cases = {
      {"a quarter in, 4 KiB blocks", size / 4 / 4096 * 4096},
      {"half-way, 4 KiB blocks", size / 2 / 4096 * 4096},
      {"near the end, 4 KiB blocks", (size - 20000) / 4096 * 4096},
      {"1 KiB blocks (a small card)", size / 3 / 4096 * 4096 + 1024},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = scratch / std::to_string(c.zeroedFrom);
    g_mkdir(dir.c_str(), 0755);
    const std::string file = dir + "/gstreamer-av-2026-01-01_00-00-00.mkv";
    writeFile(file, bytes.substr(0, size_t(c.zeroedFrom)) + std::string(size_t(size - c.zeroedFrom), '\0'));

    // Frames whose block surely ends before the zeros, and those that may.
    std::map<std::string, long> intact, mayBeIntact;
    for (const Packet &p : packets) {
      if (p.pos + blockHeaderBytes + p.size <= c.zeroedFrom)
        intact[p.type]++;
      if (p.pos + p.size <= c.zeroedFrom)
        mayBeIntact[p.type]++;
    }
    ASSERT_LT(mayBeIntact["video"], long(std::count_if(packets.begin(), packets.end(),
                                                       [](const Packet &p) { return p.type == "video"; })))
        << "no frame is cut";

    const ToolRun repair = runRecordingsTool({"repair", dir});
    EXPECT_EQ(repair.status, 0) << repair.out << repair.err;
    EXPECT_NE(repair.out.find("1 repaired"), std::string::npos) << repair.out << repair.err;
    const auto mended = ffprobePackets(file);
    for (const char *type : {"video", "audio"}) {
      EXPECT_GE(mended.count(type) ? mended.at(type) : 0, intact[type]) << type << " frames lost before the zeros";
      EXPECT_LE(mended.count(type) ? mended.at(type) : 0, mayBeIntact[type]) << type << " frames with zeros kept";
    }
    EXPECT_NE(ffprobeDuration(file), "N/A");
    EXPECT_TRUE(isCompleteRecording(file, Streams::VideoAndAudio));
  }
}

// A file none of whose blocks reached the card holds no frame: it goes, as
// an empty one does. A file of zeros under another name is no recording.
TEST(ZeroedEnd, FileOfZerosIsRemoved)
{
  TemporaryDirectory scratch;
  const std::string zeros(300000, '\0');
  writeFile(scratch / "2026-01-01_00-00-00.mka", zeros);
  writeFile(scratch / "zeros.bin", zeros);
  const ToolRun dry = runRecordingsTool({"--dry-run", "repair", scratch.path()});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_NE(dry.out.find("would remove " + scratch / "2026-01-01_00-00-00.mka"), std::string::npos) << dry.out;
  EXPECT_EQ(namesIn(scratch.path()).size(), 2u);
  const ToolRun repair = runRecordingsTool({"repair", scratch.path()});
  EXPECT_EQ(repair.status, 0) << repair.err;
  EXPECT_NE(repair.out.find("0 repaired, 1 removed, 0 left"), std::string::npos) << repair.out;
  EXPECT_EQ(namesIn(scratch.path()), std::vector<std::string>{"zeros.bin"});
}
