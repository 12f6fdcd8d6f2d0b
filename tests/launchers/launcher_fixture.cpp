/*
 * Builds, as root, the surroundings in which a launcher is tried out, and takes them down again.
 * SetUp first skips where a set-user-id bit cannot work, then takes a mount namespace of its own,
 * makes the work directory and log socket, the two users with their groups, the script tree and at
 * last the installed launcher. runAs composes the command with which one of those users starts it;
 * the script writes what it finds into recordDir, where record and scriptRan look. Meanwhile
 * LogSocket gathers messages on a thread, sharing its list with the test under a mutex.
 */
#include "launcher_fixture.h"

#include "zelvo_config.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

namespace fs = std::filesystem;

// The script paths are absolute because they are appended to the prefix: prefix P gives
// P/home/pi/.zelvo/scripts/switchMovSensorRec.sh.
const Launcher sensorSwitchWrapper = {"sensor-switch-wrapper", ZELVO_TEST_SENSOR_SWITCH_WRAPPER,
                                      "/home/pi/.zelvo/scripts/switchMovSensorRec.sh",
                                      "/bin/bash"};
const Launcher recVideoWrapper = {"rec-video-wrapper", ZELVO_TEST_REC_VIDEO_WRAPPER,
                                  "/home/www/scripts/zelvo-rec-video-wrapper.sh", "/bin/sh"};

// Walks from the parent of path up to the root and lists the offending directories, separated by
// commas; path itself is not looked at, and a directory that stat cannot reach is passed over.
std::string unsafeAncestors(const std::string &path)
{
  std::string unsafe;
  for (fs::path dir = fs::path(path).parent_path();; dir = dir.parent_path()) {
    struct stat st;
    // 022 are the write bits of group and others. A sticky directory is let through, as there only
    // an entry's owner, the directory's owner or root may rename or remove it: 1777 passes, 0775
    // is listed.
    if (stat(dir.c_str(), &st) == 0 && (st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0)
      unsafe += (unsafe.empty() ? "" : ", ") + dir.string();
    if (dir == dir.root_path())
      return unsafe;
  }
}

LogSocket::LogSocket(const std::string &path) : path(path)
{
  fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  // Sending to a Unix socket needs write permission on its file, hence 0666 for senders that are
  // not root. The thread starts only if every step here worked.
  bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
          chmod(path.c_str(), 0666) == 0 && pipe2(stop, O_CLOEXEC) == 0;
  if (!bound)
    return;
  // The queue of a datagram socket is bounded; emptying it all the time keeps a sender from
  // blocking while the test waits for it to end.
  reader = std::thread([this] {
    for (;;) {
      pollfd ready[] = {{fd, POLLIN, 0}, {stop[0], POLLIN, 0}};
      if (poll(ready, 2, -1) < 0 && errno != EINTR)
        return;
      if (ready[1].revents)
        return;
      // lines() may have taken the message since poll reported it. A blocking recv would then wait
      // with the mutex held and stall the next call of lines().
      receive(MSG_DONTWAIT);
    }
  });
}

LogSocket::~LogSocket()
{
  if (reader.joinable()) {
    char c = 0;
    // The byte wakes the thread out of poll; joining it first means it no longer uses the
    // descriptors when they are closed below.
    if (write(stop[1], &c, 1) == 1)
      reader.join();
    else
      reader.detach();
  }
  for (int end : {fd, stop[0], stop[1]})
    if (end >= 0)
      close(end);
}

void LogSocket::receive(int flags)
{
  // Held over the whole loop, so messages keep their order even when the thread and lines() both
  // read.
  std::lock_guard<std::mutex> lock(mutex);
  char buffer[8192];
  // One datagram becomes one string, cut at 8192 bytes. With MSG_DONTWAIT the loop ends when the
  // queue is empty.
  for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, flags)) > 0;)
    received.emplace_back(buffer, n);
}

std::vector<std::string> LogSocket::lines()
{
  // A launcher that has ended has queued all it sent.
  receive(MSG_DONTWAIT);
  // Taken only after receive has released it, since a std::mutex cannot be locked twice by one
  // thread. The exchange empties the list, so each message is handed out once.
  std::lock_guard<std::mutex> lock(mutex);
  return std::exchange(received, {});
}

// Looks for the kernel's line "NoNewPrivs:" followed by 0 or 1; a missing file or line counts as
// not set.
static bool noNewPrivileges()
{
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("NoNewPrivs:", 0) == 0)
      return line.find('1') != std::string::npos;
  return false;
}

LauncherTest::LauncherTest() : prefix(ZELVO_PREFIX) {}

// The assertion leaves only this function. SetUp wraps calls in ASSERT_NO_FATAL_FAILURE where it
// must stop; TearDown does not, so one failed removal does not keep it from the next.
void LauncherTest::command(const std::vector<std::string> &argv)
{
  ProcessOptions options;
  options.argv = argv;
  const Result result = run(options);
  ASSERT_EQ(result.status, 0) << argv[0] << " failed: " << result.err;
}

void LauncherTest::SetUp()
{
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root: makes users and a group and installs set-user-id root launchers";
  if (noNewPrivileges())
    GTEST_SKIP() << "runs with no_new_privs, so a set-user-id bit has no effect";
  const std::string unsafe = unsafeAncestors(prefix);
  if (!unsafe.empty())
    GTEST_SKIP() << "the launchers rightly refuse scripts under " << unsafe
                 << ", writable by group or others";

  // Mounts a test makes (a caller's FUSE file system, each run's /dev/log)
  // are its own and go with it.
  if (unshare(CLONE_NEWNS) != 0)
    GTEST_SKIP() << "needs mount namespaces of its own: " << strerror(errno);
  // A new namespace may still share mount events with the one it was copied from; without this, a
  // test's mounts could show up outside.
  ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);

  char dir[] = "/tmp/zelvo-launchers-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  work = dir;
  // mkdtemp gives 0700, but the test users have to reach the launcher and the log socket in here.
  ASSERT_EQ(chmod(dir, 0755), 0);
  struct statvfs fsInfo;
  ASSERT_EQ(statvfs(dir, &fsInfo), 0);
  if (fsInfo.f_flag & ST_NOSUID)
    GTEST_SKIP() << "/tmp is mounted nosuid, so a set-user-id bit has no effect";
  recordDir = work + "/record";
  log = std::make_unique<LogSocket>(work + "/log");
  ASSERT_TRUE(log->bound) << work << "/log: " << strerror(errno);
  installed = work + "/" + GetParam().name;

  // The prefix is this build's alone, but a stale one must be root's to be trusted.
  struct stat st;
  // lstat does not follow a symbolic link, so a link in place of the prefix fails the check.
  // madeTree is still false then, and TearDown leaves what it found alone.
  if (lstat(prefix.c_str(), &st) == 0) {
    ASSERT_TRUE(S_ISDIR(st.st_mode) && st.st_uid == 0)
        << prefix << " is not root's directory; remove it";
  }

  // The process id keeps runs that go on side by side apart: 4321 gives zlg4321 and zlm4321.
  // Accounts left under the same names are removed first, users before groups, because groupdel
  // refuses a group that is some user's primary one.
  const std::string id = std::to_string(getpid());
  const std::string group = "zlg" + id, outsiderGroup = "zlx" + id;
  const std::string member = "zlm" + id, outsider = "zlo" + id;
  for (const std::string &name : {member, outsider})
    if (getpwnam(name.c_str()))
      command({"/usr/sbin/userdel", "-f", name});
  for (const std::string &name : {group, outsiderGroup})
    if (getgrnam(name.c_str()))
      command({"/usr/sbin/groupdel", name});
  for (const std::string &name : {group, outsiderGroup}) {
    ASSERT_NO_FATAL_FAILURE(command({"/usr/sbin/groupadd", name}));
    // Noted only once made, so TearDown removes just what this test added.
    groups.push_back(name);
  }
  for (const auto &[name, primary] :
       {std::pair{member, group}, std::pair{outsider, outsiderGroup}}) {
    ASSERT_NO_FATAL_FAILURE(command({"/usr/sbin/useradd", "--no-create-home", "--no-user-group",
                                     "--gid", primary, "--shell", "/usr/sbin/nologin", name}));
    users.push_back(name);
  }
  memberName = member;
  memberUid = getpwnam(member.c_str())->pw_uid;
  outsiderUid = getpwnam(outsider.c_str())->pw_uid;
  groupGid = getgrnam(group.c_str())->gr_gid;
  outsiderGid = getgrnam(outsiderGroup.c_str())->gr_gid;

  ASSERT_NO_FATAL_FAILURE(makeScriptTree());
  ASSERT_NO_FATAL_FAILURE(install(04750));
}

void LauncherTest::TearDown()
{
  for (const std::string &name : users)
    command({"/usr/sbin/userdel", "-f", name});
  for (const std::string &name : groups)
    command({"/usr/sbin/groupdel", name});
  std::error_code ignored;
  if (madeTree)
    fs::remove_all(prefix, ignored);
  if (!work.empty())
    fs::remove_all(work, ignored);
}

std::string LauncherTest::script() const
{
  return prefix + GetParam().script;
}

std::string LauncherTest::scriptDirectory() const
{
  return fs::path(script()).parent_path().string();
}

void LauncherTest::makeScriptTree(const std::string &body)
{
  // Set before the tree is touched, so that a half-made one is removed too.
  madeTree = true;
  fs::remove_all(prefix);
  // Old records go with the old tree; a test that calls this again with another body cannot
  // mistake an earlier run's files for new ones.
  fs::remove_all(recordDir);
  for (const Launcher &launcher : {sensorSwitchWrapper, recVideoWrapper})
    fs::create_directories(fs::path(prefix + launcher.script).parent_path());
  fs::create_directories(recordDir);
  ASSERT_EQ(chmod(recordDir.c_str(), 0755), 0);
  ASSERT_EQ(chmod(prefix.c_str(), 0755), 0);
  // Sets the mode whatever the umask was. The script does not exist yet, so these are directories
  // only.
  for (const auto &entry : fs::recursive_directory_iterator(prefix))
    ASSERT_EQ(chmod(entry.path().c_str(), 0755), 0) << entry.path();

  // Each line records one thing in a file of its own, ids first. env -0 ends entries with a null
  // byte, so values holding line breaks stay whole. The body comes last, after the records are
  // written.
  std::ofstream(script()) << "rec='" << recordDir << "'\n"
                          << "echo \"$(id -ru) $(id -u) $(id -rg)\" > \"$rec/ids\"\n"
                          << "echo \"$#\" > \"$rec/argc\"\n"
                          << "umask > \"$rec/umask\"\n"
                          << "/usr/bin/env -0 > \"$rec/env\"\n"
                          << "for fd in 3 5 77; do if [ -e /proc/$$/fd/$fd ]; then echo $fd; fi; done"
                          << " > \"$rec/fds\"\n"
                          << "/bin/sh -c 'for f in /proc/$$/fd/*; do readlink \"$f\"; done'"
                          << " > \"$rec/child-fds\"\n"
                          << "printf '%s\\n' \"$0\" > \"$rec/argv0\"\n"
                          << "if [ -n \"$BASH_VERSION\" ]; then echo \"$BASH_SOURCE\"; fi > \"$rec/source\"\n"
                          << "readlink /proc/$$/exe > \"$rec/exe\"\n"
                          // Read by the shell itself, so that these are its own.
                          << "while read -r l; do case $l in SigBlk*|SigIgn*|Cpus_allowed_list*)"
                          << " echo \"$l\";; esac; done < /proc/$$/status > \"$rec/status\"\n"
                          << "cat /proc/$$/limits > \"$rec/limits\"\n"
                          << "{ nice; chrt -p $$ | sed 's/.*: //'; ionice -p $$; } > \"$rec/priority\"\n"
                          << "cat /proc/$$/oom_score_adj > \"$rec/oom\"\n"
                          << body << "\n";
  // Without an execute bit the script cannot be started directly, only read by a shell.
  ASSERT_EQ(chmod(script().c_str(), 0644), 0);
}

void LauncherTest::install(mode_t mode)
{
  fs::copy_file(GetParam().binary, installed, fs::copy_options::overwrite_existing);
  // chown clears a set-user-id bit, so the mode comes after it, as in the install.
  ASSERT_EQ(chown(installed.c_str(), 0, groupGid), 0);
  ASSERT_EQ(chmod(installed.c_str(), mode), 0);
}

void LauncherTest::giveToMember(const std::string &path) const
{
  // lchown changes a symbolic link itself, not what it points to.
  ASSERT_EQ(lchown(path.c_str(), memberUid, groupGid), 0) << path;
}

ProcessOptions LauncherTest::runAs(bool member, const std::vector<std::string> &args,
                                   const std::vector<std::string> &through,
                                   const std::vector<std::string> &setpriv) const
{
  ProcessOptions options;
  // --init-groups loads the user's own groups in place of root's, so the outsider is truly outside
  // the launcher's group.
  options.argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(member ? memberUid : outsiderUid),
                  "--regid=" + std::to_string(member ? groupGid : outsiderGid), "--init-groups"};
  options.argv.insert(options.argv.end(), setpriv.begin(), setpriv.end());
  // setpriv itself may still execute what its new user could not; env,
  // started without privileges, execs as the user would.
  options.argv.insert(options.argv.end(), {"--", "/usr/bin/env", "--"});
  // These words come before the launcher, so a test can have another command start it.
  options.argv.insert(options.argv.end(), through.begin(), through.end());
  options.argv.push_back(installed);
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.ownProcessGroup = true;
  options.devLog = log->path;
  return options;
}

std::string LauncherTest::record(const std::string &name) const
{
  return readFile(recordDir + "/" + name);
}

bool LauncherTest::scriptRan() const
{
  // ids is the first file the script writes, so it exists even if a later line fails. It stays
  // until makeScriptTree clears the records.
  return fs::exists(recordDir + "/ids");
}
