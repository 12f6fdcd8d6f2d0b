// What a recorder tells the service manager that started it: ready once the
// first file has frames of every track, watchdog pings only while frames keep
// reaching the file, a status naming the file being written, and the stop.
// A datagram socket of the test's own stands for the service manager.
#include "recorder_run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static const char program[] = "zelvo-rec-av-c910-2";
static const char videoDir[] = "/home/pi/camera/video/";
static const char firstBuffer[] = "first buffer of this file";

// The service manager's end of the notification socket: an abstract socket,
// so that the recorder's private mount namespace does not matter.
class NotifySocket {
public:
  struct Line {
    double at; // seconds since the socket was made
    std::string text;
  };

  NotifySocket() : start(std::chrono::steady_clock::now())
  {
    static int made;
    name = "zelvo-notify-test-" + std::to_string(getpid()) + "-" + std::to_string(made++);
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path + 1, name.data(), name.size());
    const socklen_t length = offsetof(sockaddr_un, sun_path) + 1 + name.size();
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), length) != 0)
      ADD_FAILURE() << "cannot make the notification socket: " << strerror(errno);
  }
  ~NotifySocket() { close(fd); }
  NotifySocket(const NotifySocket &) = delete;
  NotifySocket &operator=(const NotifySocket &) = delete;

  std::string environment() const { return "NOTIFY_SOCKET=@" + name; }
  double now() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); }

  // Receives until a line starts with `text`, or `seconds` have passed.
  bool waitFor(const std::string &text, double seconds)
  {
    const double until = now() + seconds;
    size_t seen = 0;
    while (true) {
      for (; seen < lines.size(); seen++) {
        if (lines[seen].text.rfind(text, 0) == 0)
          return true;
      }
      if (now() >= until)
        return false;
      receive(until - now());
    }
  }
  // Receives for `seconds`.
  void collect(double seconds)
  {
    const double until = now() + seconds;
    while (now() < until)
      receive(until - now());
  }

  const std::vector<Line> &received() const { return lines; }
  std::vector<double> timesOf(const std::string &text) const
  {
    std::vector<double> times;
    for (const Line &line : lines) {
      if (line.text.rfind(text, 0) == 0)
        times.push_back(line.at);
    }
    return times;
  }
  std::string all() const
  {
    std::string text;
    for (const Line &line : lines)
      text += std::to_string(line.at).substr(0, 6) + " " + line.text + "\n";
    return text;
  }

private:
  void receive(double seconds)
  {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, std::max(1, int(seconds * 1000))) <= 0)
      return;
    char buffer[4096];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0)
      return;
    const double at = now();
    std::istringstream message(std::string(buffer, size_t(n)));
    for (std::string line; std::getline(message, line);)
      lines.push_back({at, line});
  }

  std::chrono::steady_clock::time_point start;
  std::string name;
  int fd = -1;
  std::vector<Line> lines;
};

static RecorderRun::Options notifiedRun(const NotifySocket &manager, std::vector<std::string> more)
{
  RecorderRun::Options options;
  options.environment = {manager.environment(), "GST_DEBUG=zelvo:5", "GST_DEBUG_NO_COLOR=1"};
  options.environment.insert(options.environment.end(), more.begin(), more.end());
  return options;
}

// READY comes once both tracks have frames: by then the debug log, written
// before, names the first buffer of each branch. A branch that never gives a
// frame keeps the recorder from being ready.
struct ReadyCase {
  const char *name;
  std::vector<std::string> environment;
  bool ready;
};

class ServiceNotifyReady : public testing::TestWithParam<ReadyCase> {};

TEST_P(ServiceNotifyReady, OnlyOnceEveryTrackHasFrames)
{
  const ReadyCase &c = GetParam();
  NotifySocket manager;
  RecorderRun run(program, notifiedRun(manager, c.environment));
  if (c.ready) {
    ASSERT_TRUE(manager.waitFor("READY=1", 20)) << manager.all() << run.err();
    const std::string log = run.err();
    EXPECT_EQ(countOf(log, firstBuffer), 2) << "READY before the first frame of each track:\n" << log;
    // Without WATCHDOG_USEC there is no watchdog to ping.
    manager.collect(2);
    EXPECT_TRUE(manager.timesOf("WATCHDOG=1").empty()) << manager.all();
    run.signal(SIGINT);
    EXPECT_EQ(run.wait(20), 0) << run.err();
  } else {
    // The first file is open and the other branch records (as far as the
    // stalled one lets it): still nothing is ready.
    ASSERT_TRUE(manager.waitFor("STATUS=", 20)) << run.err();
    manager.collect(3);
    EXPECT_TRUE(manager.timesOf("READY=1").empty()) << manager.all() << run.err();
    run.signal(SIGKILL);
    run.wait(20);
  }
}

INSTANTIATE_TEST_SUITE_P(
    ServiceNotify, ServiceNotifyReady,
    testing::Values(ReadyCase{"BothTracksRecord", {}, true},
                    ReadyCase{"CameraGivesNothing", {"ZELVO_STANDIN_CAMERA=stall-after=0"}, false},
                    ReadyCase{"MicrophoneGivesNothing", {"ZELVO_STANDIN_MIC=stall-after=0"}, false}),
    [](const testing::TestParamInfo<ReadyCase> &info) { return std::string(info.param.name); });

// The watchdog is pinged every half interval (here 0.5 s) while frames of
// every branch reach the file; 2 s after the start the stand-in camera
// stops giving pictures, or the encoder stops giving frames, and the pings
// stop within an interval. The file would rotate after 10 s, a new start for
// the stand-ins, so the run is watched for 7 s.
struct StallCase {
  const char *name;
  const char *fault;
};

class ServiceNotifyWatchdog : public testing::TestWithParam<StallCase> {};

TEST_P(ServiceNotifyWatchdog, PingsStopWithinAnIntervalOfAStall)
{
  const double interval = 1.0, stallAfter = 2.0, slack = 1.0;
  NotifySocket manager;
  RecorderRun run(program, notifiedRun(manager, {"WATCHDOG_USEC=1000000", GetParam().fault}));
  ASSERT_TRUE(manager.waitFor("READY=1", 20)) << manager.all() << run.err();
  const double ready = manager.timesOf("READY=1").front();
  manager.collect(7 - (manager.now() - ready));
  run.signal(SIGINT);
  run.wait(20);

  const std::vector<double> pings = manager.timesOf("WATCHDOG=1");
  ASSERT_FALSE(pings.empty()) << "no ping before the stall:\n" << manager.all();
  EXPECT_LE(pings.back() - ready, stallAfter + interval + slack) << manager.all();
}

INSTANTIATE_TEST_SUITE_P(
    ServiceNotify, ServiceNotifyWatchdog,
    testing::Values(StallCase{"CameraStalls", "ZELVO_STANDIN_CAMERA=stall-after=2"},
                    StallCase{"EncoderHangs", "ZELVO_STANDIN_ENCODER=hang-after=2"}),
    [](const testing::TestParamInfo<StallCase> &info) { return std::string(info.param.name); });

// With a file every 2 s the pings (every 1 s) go on through the rotations'
// restarts without a gap; each file is named by a STATUS line as it is
// started, with the count of files so far, and the stop says so.
TEST(ServiceNotify, PingsGoOnAcrossRotationsAndStatusNamesEachFile)
{
  NotifySocket manager;
  RecorderRun::Options options = notifiedRun(manager, {"WATCHDOG_USEC=2000000"});
  options.fastRotation = true;
  RecorderRun run(program, options);
  ASSERT_TRUE(manager.waitFor("READY=1", 20)) << manager.all() << run.err();
  manager.collect(7);
  run.signal(SIGINT);
  ASSERT_TRUE(manager.waitFor("STOPPING=1", 20)) << manager.all();
  ASSERT_EQ(run.wait(20), 0) << run.err();

  const double ready = manager.timesOf("READY=1").front();
  std::vector<double> pings;
  for (double at : manager.timesOf("WATCHDOG=1")) {
    if (at > ready && at < manager.timesOf("STOPPING=1").front())
      pings.push_back(at);
  }
  ASSERT_GE(pings.size(), 5u) << manager.all();
  for (size_t k = 1; k < pings.size(); k++)
    EXPECT_LT(pings[k] - pings[k - 1], 1.5) << "a ping was left out:\n" << manager.all();

  std::vector<std::string> named;
  for (const NotifySocket::Line &line : manager.received()) {
    const std::string prefix = "STATUS=Recording ";
    if (line.text.rfind(prefix, 0) != 0)
      continue;
    const size_t end = line.text.find(" (file ");
    ASSERT_NE(end, std::string::npos) << line.text;
    named.push_back(run.hostPath(line.text.substr(prefix.size(), end - prefix.size())));
    EXPECT_EQ(line.text.substr(end), " (file " + std::to_string(named.size()) + " since the start, H.264 by " +
                                         standinBoxEncoder + ")");
  }
  EXPECT_GE(named.size(), 4u) << manager.all();
  EXPECT_EQ(named, run.files(videoDir)) << manager.all();
}

// Started by hand, the recorder says nothing to any service manager: with a
// watchdog interval in the environment but no socket, it neither pings nor
// keeps counting frames for it.
TEST(ServiceNotify, NothingWithoutNotifySocket)
{
  RecorderRun::Options options;
  options.environment = {"WATCHDOG_USEC=1000000", "GST_DEBUG=zelvo:6", "GST_DEBUG_NO_COLOR=1"};
  RecorderRun run(program, options);
  ASSERT_TRUE(run.waitForLog(firstBuffer, 20, 2)) << run.err();
  sleepSeconds(2);
  run.signal(SIGINT);
  ASSERT_EQ(run.wait(20), 0) << run.err();
  EXPECT_EQ(countOf(run.err(), "service manager"), 0) << run.err();
}
