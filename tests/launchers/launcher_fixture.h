// A launcher installed as the install does it (root's, set-user-id, runnable by
// a group of the test's own), a member and an outsider of that group, and at
// the launcher's script path a script that records what it sees.
#pragma once

#include "process.h"

#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

struct Launcher {
  const char *name;
  const char *binary;      // built with the tests' prefix
  const char *script;      // the path on the box
  const char *interpreter; // what reads the script
};

inline void PrintTo(const Launcher &launcher, std::ostream *out)
{
  *out << launcher.name;
}

extern const Launcher sensorSwitchWrapper;
extern const Launcher recVideoWrapper;

// A datagram socket of the test's own, standing in for the system log. It
// reads all the time, as a log daemon does: a full socket would hold up the
// launchers sending to it.
class LogSocket {
public:
  explicit LogSocket(const std::string &path);
  ~LogSocket();
  LogSocket(const LogSocket &) = delete;
  LogSocket &operator=(const LogSocket &) = delete;
  // What arrived since the last call.
  std::vector<std::string> lines();
  const std::string path;
  bool bound = false;

private:
  void receive(int flags);
  int fd = -1;
  int stop[2] = {-1, -1};
  std::mutex mutex;
  std::vector<std::string> received;
  std::thread reader;
};

class LauncherTest : public testing::TestWithParam<Launcher> {
protected:
  void SetUp() override;
  void TearDown() override;

  // Under the prefix: a fresh tree of root's directories (mode 0755) holding
  // both launchers' script directories, and this launcher's script (root's,
  // mode 0644), which records what it sees (its ids, arguments, umask,
  // environment, descriptors and those of a command it starts, $0, the
  // program reading it, its signal masks, CPUs, limits, priorities and OOM
  // score adjustment) and then runs `body`.
  void makeScriptTree(const std::string &body = "");
  // Installs the launcher file owned by root and the test's group with `mode`.
  void install(mode_t mode);

  std::string script() const;
  std::string scriptDirectory() const;
  // The member (or the outsider) runs the installed launcher with `args`,
  // through the commands of `through` (e.g. {"/usr/bin/nice", "-n", "19"}), with
  // `setpriv` options of its own; its /dev/log is `log`.
  ProcessOptions runAs(bool member, const std::vector<std::string> &args = {},
                       const std::vector<std::string> &through = {},
                       const std::vector<std::string> &setpriv = {}) const;
  Result run(const ProcessOptions &options) const { return runProcess(options, work); }

  // What the script wrote into its record `name`; empty when it did not.
  std::string record(const std::string &name) const;
  bool scriptRan() const;

  const std::string prefix;
  // Gives `path` itself, never a link's target, to the member and its group.
  void giveToMember(const std::string &path) const;

  std::unique_ptr<LogSocket> log; // the system log, as the launchers meet it
  std::string work;      // the test's temporary directory: the launcher file, records
  std::string recordDir; // where the script writes what it sees
  std::string installed; // the launcher file
  std::string memberName;
  uid_t memberUid = 0, outsiderUid = 0;
  gid_t groupGid = 0, outsiderGid = 0;

public:
  LauncherTest();

private:
  void command(const std::vector<std::string> &argv);
  std::vector<std::string> users, groups; // made by this test, removed at its end
  bool madeTree = false;
};

// The directories above `path` that are writable by their group or others
// without being sticky, empty when there are none.
std::string unsafeAncestors(const std::string &path);
