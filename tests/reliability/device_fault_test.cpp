// The camera and the microphone absent at start, lost while recording and
// stalled, for every recorder that uses them: a clear error naming the
// device and the failure status where the device fails, what was recorded
// finished and playable, and a stalled device never keeps Ctrl-C from
// ending the run.
#include "log_lines.h"
#include "recorder_table.h"

#include <csignal>
#include <gtest/gtest.h>
#include <ostream>

enum class Device { Camera, Microphone };
enum class Fault { Absent, Lost, Stalled };

struct DeviceFault {
  const Recorder *recorder;
  Device device;
  Fault fault;
};

static const char *deviceName(Device d)
{
  return d == Device::Camera ? "/dev/video0" : "plughw:1,0";
}

static void PrintTo(const DeviceFault &c, std::ostream *os)
{
  static const char *const faults[] = {"absent", "lost", "stalled"};
  *os << c.recorder->name << ", " << (c.device == Device::Camera ? "camera " : "microphone ") << faults[int(c.fault)];
}

class DeviceFaults : public testing::TestWithParam<DeviceFault> {};

TEST_P(DeviceFaults, ReportedAndWhatWasRecordedIsFinished)
{
  const DeviceFault &c = GetParam();
  const Recorder &r = *c.recorder;
  const std::string variable = c.device == Device::Camera ? "ZELVO_STANDIN_CAMERA=" : "ZELVO_STANDIN_MIC=";

  switch (c.fault) {
  case Fault::Absent: {
    RecorderRun::Options options;
    options.environment = {variable + "absent"};
    RecorderRun run(r.name, options);
    EXPECT_EQ(run.wait(20), 1) << run.err();
    EXPECT_NE(run.err().find(std::string("ERROR: from element")), std::string::npos) << run.err();
    EXPECT_NE(run.err().find(std::string("'") + deviceName(c.device) + "'"), std::string::npos) << run.err();
    EXPECT_EQ(run.files(r.outputDirectory), std::vector<std::string>()) << "no empty recording left";
    break;
  }
  case Fault::Lost: {
    // The program's own period: the loss comes before any rotation, in the
    // middle of the first file.
    RecorderRun::Options options;
    options.environment = {variable + "lost-after=3"};
    RecorderRun run(r.name, options);
    EXPECT_EQ(run.wait(20), 1) << run.err();
    EXPECT_NE(run.err().find(std::string("Could not read from device '") + deviceName(c.device) + "'"),
              std::string::npos)
        << run.err();
    const auto files = expectAllComplete(run, r);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_GT(inspectRecording(files[0]).seconds, 2.0) << "what came before the loss is kept";
    break;
  }
  case Fault::Stalled: {
    // Stalled after 1 s of every start: the first tick (2 s) finds it hung,
    // and the stop comes while that rotation is still pending.
    RecorderRun run(r.name, rotatingWithLog({variable + "stall-after=1"}));
    ASSERT_TRUE(run.waitForLog(ZELVO_LOG_TICK, 10)) << run.err();
    sleepSeconds(1.5);
    run.signal(SIGINT);
    EXPECT_EQ(run.wait(15), 0) << run.err();
    EXPECT_NE(run.out().find("You ctrl-c-ed! Sending EoS\n"), std::string::npos) << run.out();
    const auto files = expectAllComplete(run, r);
    EXPECT_FALSE(files.empty());
    break;
  }
  }
}

static std::vector<DeviceFault> deviceFaults()
{
  std::vector<DeviceFault> cases;
  for (const Recorder &r : recorders)
    for (Device d : {Device::Camera, Device::Microphone})
      if (d == Device::Camera ? r.usesCamera : r.usesMicrophone)
        for (Fault f : {Fault::Absent, Fault::Lost, Fault::Stalled})
          cases.push_back({&r, d, f});
  return cases;
}

static std::string caseName(const testing::TestParamInfo<DeviceFault> &info)
{
  static const char *const faults[] = {"Absent", "Lost", "Stalled"};
  std::string name = std::string(info.param.recorder->name + 10) + "_" +
                     (info.param.device == Device::Camera ? "Camera" : "Microphone") + faults[int(info.param.fault)];
  for (char &c : name)
    if (c == '-')
      c = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Reliability, DeviceFaults, testing::ValuesIn(deviceFaults()), caseName);
