// Standard input that is closed, /dev/null, binary noise, NUL bytes or
// megabytes without a line end: the recorder stays idle (a spinning main
// loop takes a whole core), its memory stays bounded (a line buffered whole
// grows with the input), a "p" line after it all is still noticed, and the
// recording is not disturbed.
#include "recorder_table.h"

#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <ostream>
#include <random>

enum class Input { Closed, DevNull, Noise, NulBytes, LongLine };

struct InputCase {
  const Recorder *recorder;
  Input input;
};

static const size_t longLineBytes = 16 << 20;

// What is typed: never a line end nor a "p", so that the one "p" line at
// the end is the only one that counts.
static std::string bytesOf(Input input)
{
  switch (input) {
  case Input::Noise: {
    std::mt19937 random(9);
    std::string noise(256 << 10, '\0');
    for (char &c : noise) {
      do
        c = char(random() & 0xff);
      while (c == '\n' || c == 'p' || c == 'P');
    }
    return noise;
  }
  case Input::NulBytes:
    return std::string(256 << 10, '\0');
  case Input::LongLine:
    return std::string(longLineBytes, 'x');
  default:
    return "";
  }
}

static void PrintTo(const InputCase &c, std::ostream *os)
{
  static const char *const inputs[] = {"closed", "/dev/null", "noise", "NUL bytes", "16 MB without a line end"};
  *os << c.recorder->name << ", " << inputs[int(c.input)];
}

class StandardInput : public testing::TestWithParam<InputCase> {};

TEST_P(StandardInput, StaysIdleBoundedAndNoticesTheKey)
{
  const InputCase &c = GetParam();
  const Recorder &r = *c.recorder;
  RecorderRun::Options options;
  if (c.input == Input::Closed)
    options.input = RecorderRun::Input::Closed;
  if (c.input == Input::DevNull)
    options.input = RecorderRun::Input::DevNull;
  RecorderRun run(r.name, options);
  sleepSeconds(1.5);
  const auto start = std::chrono::steady_clock::now();
  // The main loop's thread alone: the encoder's threads take a share of the
  // CPU that depends on the machine, a spinning input watch takes a whole core.
  const double cpuBefore = mainThreadCpuSeconds(run.pid());
  const long memoryBefore = residentKiB(run.pid());
  ASSERT_GE(cpuBefore, 0);
  ASSERT_GT(memoryBefore, 0);

  const bool typing = options.input == RecorderRun::Input::Pipe;
  if (typing) {
    run.type(bytesOf(c.input));
    run.type("\np\n");
    EXPECT_TRUE(run.waitForOutput(r.keyNotice, 10)) << run.out();
  }
  sleepSeconds(3);
  const long memoryAfter = residentKiB(run.pid());
  const double used = mainThreadCpuSeconds(run.pid()) - cpuBefore;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(used, 0.3 * wall) << "the main loop used " << used << " s of CPU in " << wall << " s";
  EXPECT_LT(memoryAfter - memoryBefore, long(longLineBytes / 2 / 1024))
      << "resident memory grew from " << memoryBefore << " KiB to " << memoryAfter << " KiB";

  run.signal(SIGINT);
  ASSERT_EQ(run.wait(15), 0) << run.err();
  EXPECT_EQ(countOf(run.out(), r.keyNotice), typing ? 1 : 0) << run.out();
  const auto files = expectAllComplete(run, r);
  EXPECT_EQ(files.size(), 1u);
}

static std::vector<InputCase> inputCases()
{
  std::vector<InputCase> cases;
  for (const Recorder &r : recorders)
    for (Input input : {Input::Closed, Input::DevNull, Input::Noise, Input::NulBytes, Input::LongLine})
      cases.push_back({&r, input});
  return cases;
}

static std::string caseName(const testing::TestParamInfo<InputCase> &info)
{
  static const char *const inputs[] = {"Closed", "DevNull", "Noise", "NulBytes", "LongLine"};
  std::string name = std::string(info.param.recorder->name + 10) + "_" + inputs[int(info.param.input)];
  for (char &c : name)
    if (c == '-')
      c = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Reliability, StandardInput, testing::ValuesIn(inputCases()), caseName);
