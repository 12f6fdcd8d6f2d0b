// The launchers as their callers meet them: installed set-user-id root, run by
// a member of their group, an outsider, or from a file without the bit.
#include "launcher_fixture.h"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

static const char fixedPath[] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

TEST_P(LauncherTest, RunsTheScriptAsRootWithTheCallersStreamsAndNoArguments)
{
  ASSERT_NO_FATAL_FAILURE(makeScriptTree("read line; echo \"read:$line\"; echo to-error >&2"));
  ProcessOptions options =
      runAs(true, {"one", "two words", "; touch /tmp/zelvo-launcher-oops", "$(id)", ""});
  options.input = "typed\n";
  const Result result = run(options);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(record("ids"), "0 0 " + std::to_string(groupGid) + "\n")
      << "real and effective user 0, the caller's group";
  EXPECT_EQ(record("argc"), "0\n");
  // Nothing of the launcher's own on either stream.
  EXPECT_EQ(result.out, "read:typed\n");
  EXPECT_EQ(result.err, "to-error\n");
  // Read by its own interpreter under its own name, from a descriptor of its
  // own that is closed before the script's first command: what it starts has
  // no way to the script but its path.
  EXPECT_EQ(record("exe"), fs::canonical(GetParam().interpreter).string() + "\n");
  EXPECT_EQ(record("argv0"), script() + "\n");
  EXPECT_EQ(record("source"),
            std::string(GetParam().interpreter) == "/bin/bash" ? "/proc/self/fd/3\n" : "");
  EXPECT_EQ(record("fds"), "") << "descriptors above standard error open in the shell";
  const std::string childFds = record("child-fds");
  EXPECT_NE(childFds, "") << "the script's command listed no descriptor";
  EXPECT_EQ(childFds.find(prefix), std::string::npos) << childFds;
  EXPECT_EQ(childFds.find("memfd:"), std::string::npos) << childFds;
}

TEST_P(LauncherTest, GivesTheScriptOnlyItsFixedEnvironment)
{
  const std::string evil = work + "/evil";
  fs::create_directories(evil);
  // Anything of this that runs leaves its mark.
  const std::string mark = "touch '" + recordDir + "/caller-code-ran'\n";
  std::ofstream(evil + "/rc.sh") << mark;
  std::ofstream(evil + "/id") << "#!/bin/sh\n" << mark << "echo 0\n";
  ASSERT_EQ(chmod((evil + "/id").c_str(), 0755), 0);

  ProcessOptions options = runAs(true);
  options.environment = {
      "PATH=" + evil + ":/usr/bin:/bin",
      "LD_PRELOAD=" + evil + "/libnothing.so",
      "LD_LIBRARY_PATH=" + evil,
      "GCONV_PATH=" + evil,
      "BASH_ENV=" + evil + "/rc.sh",
      "ENV=" + evil + "/rc.sh",
      "SHELLOPTS=xtrace",
      "BASHOPTS=xpg_echo",
      "PS4=+ZELVO-TRACE ",
      "IFS=/",
      "BASH_FUNC_id%%=() { " + mark + " echo 0; }",
      "HOME=" + evil,
      "ZELVO_CALLER=set",
      "LC_ALL=C",
      "TZ=UTC",
  };
  // The variables do reach what the caller runs...
  ProcessOptions plain = options;
  plain.argv.back() = "/usr/bin/env";
  const std::string callers = run(plain).out;
  ASSERT_NE(callers.find("ZELVO_CALLER=set"), std::string::npos) << callers;
  ASSERT_NE(callers.find("BASH_FUNC_id%%="), std::string::npos) << callers;

  // ...but not the script the launcher runs.
  const Result result = run(options);
  EXPECT_EQ(result.status, 0) << result.err;
  ASSERT_TRUE(scriptRan()) << result.err;

  std::set<std::string> names;
  std::string path;
  std::istringstream env(record("env"));
  for (std::string entry; std::getline(env, entry, '\0');) {
    const std::string name = entry.substr(0, entry.find('='));
    if (name == "PATH")
      path = entry.substr(5);
    // What the shells set themselves.
    if (name != "PWD" && name != "SHLVL" && name != "_")
      names.insert(name);
  }
  EXPECT_EQ(names, std::set<std::string>{"PATH"}) << record("env");
  EXPECT_EQ(path, fixedPath);
  EXPECT_FALSE(fs::exists(recordDir + "/caller-code-ran"));
  EXPECT_EQ(result.err.find("ZELVO-TRACE"), std::string::npos) << result.err;
}

TEST_P(LauncherTest, JoinsTheCallersUmaskWith022)
{
  const std::pair<mode_t, const char *> cases[] = {
      {0, "0022"}, {02, "0022"}, {027, "0027"}, {077, "0077"}};
  for (const auto &[callerMask, scriptMask] : cases) {
    SCOPED_TRACE("caller umask " + std::to_string(callerMask));
    ASSERT_NO_FATAL_FAILURE(makeScriptTree());
    ProcessOptions options = runAs(true);
    options.umask = callerMask;
    const Result result = run(options);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(record("umask"), std::string(scriptMask) + "\n");
  }
}

TEST_P(LauncherTest, ClosesTheCallersDescriptorsAboveStandardError)
{
  const std::string marker = work + "/marker";
  std::ofstream(marker) << "open\n";
  ProcessOptions options = runAs(true);
  options.markerFile = marker;
  options.markerDescriptors = {5, 77};

  // The descriptors do reach what the caller runs...
  ProcessOptions plain = options;
  plain.argv = {"/bin/sh", "-c", "[ -e /proc/$$/fd/5 ] && [ -e /proc/$$/fd/77 ]"};
  ASSERT_EQ(run(plain).status, 0) << "the test passes no descriptors on";

  // ...but not the script the launcher runs.
  const Result result = run(options);
  EXPECT_EQ(result.status, 0) << result.err;
  ASSERT_TRUE(scriptRan()) << result.err;
  EXPECT_EQ(record("fds"), "");
}

TEST_P(LauncherTest, ExitsWithTheScriptsStatus)
{
  struct Case {
    const char *what;
    std::function<void()> arrange;
    int status;
    const char *why; // what the launcher says when the script cannot run
  };
  const Case cases[] = {
      {"success", [&] { makeScriptTree("exit 0"); }, 0, nullptr},
      {"failure", [&] { makeScriptTree("exit 3"); }, 3, nullptr},
      {"highest status", [&] { makeScriptTree("exit 255"); }, 255, nullptr},
      {"killed by SIGTERM", [&] { makeScriptTree("kill -TERM $$"); }, 128 + SIGTERM, nullptr},
      {"missing script",
       [&] {
         makeScriptTree();
         fs::remove(script());
       },
       127, "No such file or directory"},
      {"missing script directory",
       [&] {
         makeScriptTree();
         fs::remove_all(scriptDirectory());
       },
       127, "No such file or directory"},
      // dash would read it as an empty script and succeed.
      {"a directory in the script's place",
       [&] {
         makeScriptTree();
         fs::remove(script());
         fs::create_directory(script());
         chmod(script().c_str(), 0755);
       },
       126, "not a regular file"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(c.arrange());
    const Result result = run(runAs(true));
    EXPECT_EQ(result.status, c.status) << result.err;
    if (c.why) {
      EXPECT_EQ(
          result.err.rfind(std::string(GetParam().name) + ": not running " + script() + ": ", 0),
          0u)
          << result.err;
      EXPECT_NE(result.err.find(c.why), std::string::npos) << result.err;
    } else {
      EXPECT_EQ(result.err, "");
    }
  }
}

TEST_P(LauncherTest, DeniesUsersOutsideItsGroup)
{
  const Result result = run(runAs(false));
  EXPECT_NE(result.status, 0);
  EXPECT_NE(result.err.find("Permission denied"), std::string::npos) << result.err;
  EXPECT_FALSE(scriptRan());
}

TEST_P(LauncherTest, WithoutTheSetUserIdBitSaysSoAndRunsNothing)
{
  ASSERT_NO_FATAL_FAILURE(install(0750));
  const Result result = run(runAs(true));
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find(std::string(GetParam().name) + ": cannot become root"),
            std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("set-user-id"), std::string::npos) << result.err;
  EXPECT_FALSE(scriptRan());
}

TEST_P(LauncherTest, RefusesWhenSetuidLeavesTheCallersRealUserId)
{
  // Without CAP_SETUID, which even root then lacks, setuid(0) succeeds but
  // changes the effective user id alone.
  // Inheritable capabilities pass a set-user-id exec whatever the bounding set
  // says (a container may hand them down): cleared too.
  const Result result = run(runAs(true, {}, {}, {"--inh-caps=-all", "--bounding-set=-setuid"}));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, std::string(GetParam().name) + ": not running " + script() +
                            ": its user ids: not root after setuid(0)\n");
  EXPECT_FALSE(scriptRan()) << record("ids");
}

// A directory of its own with a root's script in it, mode 0644.
static void makeScriptIn(const std::string &dir, mode_t dirMode, const std::string &copyOf)
{
  fs::create_directories(dir);
  chmod(dir.c_str(), dirMode);
  fs::copy_file(copyOf, dir + "/script.sh");
}

TEST_P(LauncherTest, RefusesAScriptOthersCouldChange)
{
  // The script's home directory, /home/pi or /home/www under the prefix.
  const std::string user =
      prefix + "/home/" + std::next(fs::path(GetParam().script).begin(), 2)->string();
  // Each case names the path it makes unsafe.
  struct Case {
    const char *what;
    std::function<std::string()> arrange;
    const char *why;
  };
  const Case cases[] = {
      {"script owned by the caller",
       [&] {
         chown(script().c_str(), memberUid, groupGid);
         return script();
       },
       "not owned by root"},
      {"script writable by its group",
       [&] {
         chmod(script().c_str(), 0664);
         return script();
       },
       "writable by its group or others"},
      {"script writable by others",
       [&] {
         chmod(script().c_str(), 0646);
         return script();
       },
       "writable by its group or others"},
      {"script directory writable by its group",
       [&] {
         chmod(scriptDirectory().c_str(), 0775);
         return scriptDirectory();
       },
       "writable by its group or others"},
      {"a directory higher up writable by others",
       [&] {
         chmod((prefix + "/home").c_str(), 0757);
         return prefix + "/home";
       },
       "writable by its group or others"},
      {"the top directory writable by its group, set-group-id but not sticky",
       [&] {
         chmod(prefix.c_str(), 02775);
         return prefix;
       },
       "writable by its group or others"},
      {"script a link to a script in a directory writable by others",
       [&] {
         makeScriptIn(prefix + "/open", 0777, script());
         fs::remove(script());
         fs::create_symlink(prefix + "/open/script.sh", script());
         return prefix + "/open";
       },
       "writable by its group or others"},
      {"script hard-linked elsewhere, so that an old copy could be kept",
       [&] {
         fs::create_hard_link(script(), prefix + "/second-name");
         return script();
       },
       "has more than one hard link"},
      {"script a link the caller made to a file only root may read",
       [&] {
         const std::string secret = work + "/secret";
         std::ofstream(secret) << "ZELVO-SECRET-LINE\n";
         chmod(secret.c_str(), 0600);
         giveToMember(scriptDirectory());
         fs::remove(script());
         fs::create_symlink(secret, script());
         giveToMember(script());
         return script();
       },
       "a symbolic link in a directory others can change"},
      {"script a link the caller made to root's script elsewhere",
       [&] {
         makeScriptIn(prefix + "/safe", 0755, script());
         giveToMember(scriptDirectory());
         fs::remove(script());
         fs::create_symlink(prefix + "/safe/script.sh", script());
         return script();
       },
       "a symbolic link in a directory others can change"},
      {"script directory a link the caller made to root's directory elsewhere",
       [&] {
         const fs::path parent = fs::path(scriptDirectory()).parent_path();
         fs::rename(scriptDirectory(), prefix + "/safe");
         fs::create_symlink(prefix + "/safe", scriptDirectory());
         giveToMember(parent.string());
         return scriptDirectory();
       },
       "a symbolic link in a directory others can change"},
      {"the home directory a link the caller made, high up the path",
       [&] {
         fs::rename(user, prefix + "/safe");
         fs::create_symlink(prefix + "/safe", user);
         giveToMember(prefix + "/home");
         return user;
       },
       "a symbolic link in a directory others can change"},
      {"a link root made in a sticky directory that everyone may add to",
       [&] {
         fs::rename(user, prefix + "/safe");
         fs::create_symlink(prefix + "/safe", user);
         chmod((prefix + "/home").c_str(), 01777);
         return user;
       },
       "a symbolic link in a directory others can change"},
      {"script directory a relative link into a directory writable by its group",
       [&] {
         fs::create_directories(prefix + "/shared/scripts");
         chmod((prefix + "/shared/scripts").c_str(), 0755);
         chmod((prefix + "/shared").c_str(), 0775);
         fs::rename(script(), prefix + "/shared/scripts/" + fs::path(script()).filename().string());
         fs::remove_all(scriptDirectory());
         fs::create_symlink(
             fs::relative(prefix + "/shared/scripts", fs::path(scriptDirectory()).parent_path()),
             scriptDirectory());
         return prefix + "/shared";
       },
       "writable by its group or others"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(makeScriptTree());
    const std::string culprit = c.arrange();
    const Result result = run(runAs(true));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, std::string(GetParam().name) + ": not running " + script() + ": " +
                              culprit + ": " + c.why + "\n");
    EXPECT_FALSE(scriptRan());
  }
}

TEST_P(LauncherTest, RunsAScriptOnlyItsOwnersCouldChange)
{
  struct Case {
    const char *what;
    std::function<void()> arrange;
  };
  const Case cases[] = {
      // As on the box, where the script lies in pi's home.
      {"script directory owned by the caller",
       [&] { chown(scriptDirectory().c_str(), memberUid, groupGid); }},
      {"a sticky directory writable by everyone above",
       [&] { chmod((prefix + "/home").c_str(), 01777); }},
      {"script a link to a safe script",
       [&] {
         makeScriptIn(prefix + "/safe", 0755, script());
         fs::remove(script());
         fs::create_symlink(prefix + "/safe/script.sh", script());
       }},
      {"script directory a relative link with . and ..",
       [&] {
         const fs::path parent = fs::path(scriptDirectory()).parent_path();
         fs::rename(scriptDirectory(), parent / "real");
         fs::create_symlink(fs::path("..") / parent.filename() / "." / "real", scriptDirectory());
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(makeScriptTree());
    c.arrange();
    const Result result = run(runAs(true));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(record("ids"), "0 0 " + std::to_string(groupGid) + "\n");
  }
}

TEST_P(LauncherTest, PassesCtrlCToTheScriptAndEndsWithIt)
{
  struct Case {
    const char *what;
    int signal;
    const char *trap; // the script's reaction, empty for the default
    int status;
  };
  const Case cases[] = {
      {"Ctrl-C handled by the script", SIGINT, "INT", 42},
      {"Ctrl-\\ handled by the script", SIGQUIT, "QUIT", 42},
      {"Ctrl-C ending the script", SIGINT, "", 128 + SIGINT},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string body;
    if (*c.trap)
      body = std::string("trap 'echo ") + c.trap + " > \"$rec/signal\"; sleep 0.3;" +
             " echo > \"$rec/finished\"; exit 42' " + c.trap + "\n";
    body += "echo > \"$rec/started\"\nwhile :; do sleep 0.05; done";
    ASSERT_NO_FATAL_FAILURE(makeScriptTree(body));

    Process launcher(runAs(true), work);
    for (int i = 0; i < 2000 && !fs::exists(recordDir + "/started"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(fs::exists(recordDir + "/started")) << launcher.err();
    launcher.signal(c.signal); // to the whole process group, as a terminal does
    EXPECT_EQ(launcher.wait(10), c.status) << launcher.err();
    if (*c.trap) {
      EXPECT_EQ(record("signal"), std::string(c.trap) + "\n");
      EXPECT_TRUE(fs::exists(recordDir + "/finished")) << "the launcher ended before its script";
    }
  }
}

// Swaps two names over and over as the member, until killed: the attacker who
// owns a directory on the way and puts a tree of their own in place the
// moment the launcher has checked the real one.
static pid_t startSwapping(const std::string &a, const std::string &b, uid_t uid, gid_t gid)
{
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
      _exit(1);
    // Gone with the test, even one that crashes (set after setuid, which clears it).
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
      _exit(1);
    for (;;)
      syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), 2 /* RENAME_EXCHANGE */);
  }
  return pid;
}

TEST_P(LauncherTest, RunsNoCodeOfACallerWhoSwapsTheTreeAfterTheCheck)
{
  constexpr int runs = 200;
  struct Case {
    const char *what;
    // Makes the caller's own tree and returns the two names to swap.
    std::function<std::pair<std::string, std::string>(const std::string &attack)> arrange;
  };
  const Case cases[] = {
      {"the script's directory swapped for one of the caller's",
       [&](const std::string &attack) {
         const fs::path dir = scriptDirectory();
         giveToMember(dir.parent_path().string());
         const std::string own = dir.parent_path().string() + "/own";
         fs::create_directory(own);
         std::ofstream(own + "/" + fs::path(script()).filename().string()) << attack;
         for (const auto &entry : fs::recursive_directory_iterator(own))
           giveToMember(entry.path().string());
         giveToMember(own);
         return std::pair{dir.string(), own};
       }},
      {"the script swapped for the caller's own, a link to root's script between",
       [&](const std::string &attack) {
         makeScriptIn(prefix + "/safe", 0755, script());
         giveToMember(scriptDirectory());
         fs::remove(script());
         fs::create_symlink(prefix + "/safe/script.sh", script());
         const std::string own = scriptDirectory() + "/own.sh";
         std::ofstream(own) << attack;
         giveToMember(own);
         giveToMember(script());
         return std::pair{script(), own};
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(makeScriptTree());
    // Quick scripts, so that the runs take seconds: root's notes that it ran,
    // the caller's leaves its mark.
    std::ofstream(script()) << "echo ran >> '" << recordDir << "/real'\n";
    const std::string mark = recordDir + "/caller-code-ran";
    const auto [a, b] = c.arrange("touch '" + mark + "'\n");

    const pid_t swapper = startSwapping(a, b, memberUid, groupGid);
    ASSERT_GT(swapper, 0);
    const Result result =
        run(runAs(true, {}, {"/bin/sh", "-c",
                             "i=0; while [ $i -lt " + std::to_string(runs) +
                                 " ]; do \"$0\" 2>/dev/null; echo $?; i=$((i+1)); done"}));
    kill(swapper, SIGKILL);
    waitpid(swapper, nullptr, 0);

    EXPECT_FALSE(fs::exists(mark)) << "the caller's code ran as root";
    std::istringstream statuses(result.out);
    int ran = 0, refused = 0, other = 0;
    for (std::string status; std::getline(statuses, status);)
      ++(status == "0" ? ran : status == "1" ? refused : other);
    EXPECT_EQ(ran + refused, runs) << result.out;
    EXPECT_EQ(other, 0) << result.out;
    EXPECT_GT(refused, 0) << "the launcher never met the caller's tree: no attack took place";
    const std::string real = record("real");
    EXPECT_EQ(std::count(real.begin(), real.end(), '\n'), ran);
  }
}

// The line of `text` that starts with `start`, empty when there is none.
static std::string line(const std::string &text, const std::string &start)
{
  std::istringstream lines(text);
  for (std::string l; std::getline(lines, l);)
    if (l.rfind(start, 0) == 0)
      return l;
  return "";
}

// The signals of a /proc status line ("SigIgn:\t0000000000000004").
static unsigned long long signalSet(const std::string &status, const std::string &field)
{
  const std::string l = line(status, field + ":");
  return l.empty() ? ~0ull : std::stoull(l.substr(field.size() + 1), nullptr, 16);
}

static unsigned long long bit(int signal)
{
  return 1ull << (signal - 1);
}

TEST_P(LauncherTest, GivesTheScriptDefaultSignalsWhateverTheCallerBlockedOrIgnored)
{
  const Result clean = run(runAs(true));
  ASSERT_EQ(clean.status, 0) << clean.err;
  const std::string shellsOwn = record("status");

  const std::vector<std::string> caller = {"/usr/bin/env", "--block-signal=INT,TERM,HUP,USR1",
                                           "--ignore-signal=INT,QUIT,TERM,HUP,USR1", "--"};
  // The caller's settings do reach what it runs...
  ProcessOptions plain = runAs(true, {}, caller);
  plain.argv.back() = "/bin/cat";
  plain.argv.push_back("/proc/self/status");
  const std::string callers = run(plain).out;
  ASSERT_EQ(signalSet(callers, "SigBlk") & bit(SIGTERM), bit(SIGTERM)) << callers;
  ASSERT_EQ(signalSet(callers, "SigIgn") & bit(SIGTERM), bit(SIGTERM)) << callers;

  // ...but not the script the launcher runs.
  ASSERT_NO_FATAL_FAILURE(makeScriptTree());
  const Result result = run(runAs(true, {}, caller));
  ASSERT_EQ(result.status, 0) << result.err;
  const std::string status = record("status");
  EXPECT_EQ(signalSet(status, "SigBlk"), 0u) << status;
  EXPECT_EQ(signalSet(status, "SigIgn"), signalSet(shellsOwn, "SigIgn")) << status;
  EXPECT_EQ(signalSet(status, "SigIgn") & (bit(SIGINT) | bit(SIGTERM) | bit(SIGHUP) | bit(SIGUSR1)),
            0u)
      << status;
}

// Soft and hard value of one line of a /proc limits file ("Max open files").
static std::string limit(const std::string &limits, const std::string &name)
{
  const size_t at = limits.find(name);
  if (at == std::string::npos)
    return "";
  std::istringstream line(limits.substr(at + 26, limits.find('\n', at) - at - 26));
  std::string soft, hard;
  line >> soft >> hard;
  return soft + " " + hard;
}

TEST_P(LauncherTest, RunsTheScriptInFullWhateverSoftLimitsTheCallerSet)
{
  // The script writes a file of 1 MiB and opens descriptors up to 9.
  const std::string body = "head -c 1048576 /dev/zero > \"$rec/big\"\n"
                           "exec 3>\"$rec/f\" 4>&3 5>&3 6>&3 7>&3 8>&3 9>&3\n"
                           "[ -e /proc/$$/fd/9 ] && echo 9 > \"$rec/opened\"\n";
  const char *cases[] = {"--fsize=0:", "--nofile=5:", "--stack=65536:"};
  for (const char *lowered : cases) {
    SCOPED_TRACE(lowered);
    ASSERT_NO_FATAL_FAILURE(makeScriptTree(body));
    const Result result = run(runAs(true, {}, {"/usr/bin/prlimit", lowered, "--"}));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(fs::exists(recordDir + "/big") ? fs::file_size(recordDir + "/big") : 0u, 1048576u);
    EXPECT_EQ(record("opened"), "9\n");
    const std::string limits = record("limits");
    EXPECT_EQ(limit(limits, "Max core file size"), "0 0") << limits;
    EXPECT_EQ(limit(limits, "Max open files"), "1024 1024") << limits;
    EXPECT_EQ(limit(limits, "Max stack size"), "8388608 8388608") << limits;
    EXPECT_EQ(limit(limits, "Max file size"), "unlimited unlimited") << limits;
  }
}

TEST_P(LauncherTest, RefusesWhenTheCallerLoweredAHardLimitItCannotRaise)
{
  struct Case {
    const char *lowered;
    const char *what, *from, *to;
  };
  const Case cases[] = {
      {"--fsize=1000", "file size", "1000", "unlimited"},
      {"--nofile=100", "open files", "100", "1024"},
      {"--stack=1048576", "stack size", "1048576", "8388608"},
      // Below what the system gives process 1, not merely capped by it.
      {"--sigpending=100", "pending signals", "100", "unlimited"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.lowered);
    // Without CAP_SYS_RESOURCE, which even root then lacks.
    const Result result = run(runAs(true, {}, {"/usr/bin/prlimit", c.lowered, "--"},
                                    {"--bounding-set=-sys_resource"}));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, std::string(GetParam().name) + ": not running " + script() + ": the " +
                              c.what + " limit: cannot raise it from " + c.from + " to " + c.to +
                              ": Operation not permitted\n");
    EXPECT_FALSE(scriptRan());
  }
}

TEST_P(LauncherTest, RunsTheScriptWithoutReadingAnotherProcesssDescriptor)
{
  // Root without CAP_SYS_PTRACE may not open another process's descriptors
  // (on the box's kernel): the shell reads only its own.
  const Result result = run(runAs(true, {}, {}, {"--bounding-set=-sys_ptrace"}));
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(record("ids"), "0 0 " + std::to_string(groupGid) + "\n");
}

TEST_P(LauncherTest, LeavesNoCoreFileOnCtrlBackslash)
{
  // bash ignores Ctrl-\ itself, dash does not; the command they run dies of it either way.
  ASSERT_NO_FATAL_FAILURE(
      makeScriptTree("/bin/sh -c 'echo > \"$1/started\"; exec sleep 30' sh \"$rec\""));
  // The caller's own directory, where a root core file would land.
  const std::string callersDir = work + "/caller";
  fs::create_directory(callersDir);
  giveToMember(callersDir);
  ProcessOptions options = runAs(true, {},
                                 {"/usr/bin/prlimit", "--core=unlimited", "--", "/usr/bin/env",
                                  "--chdir=" + callersDir, "--"});
  options.mayDumpCore = true;
  Process launcher(options, work);
  for (int i = 0; i < 2000 && !fs::exists(recordDir + "/started"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(fs::exists(recordDir + "/started")) << launcher.err();
  launcher.signal(SIGQUIT);
  EXPECT_EQ(launcher.wait(10), 128 + SIGQUIT) << launcher.err();
  EXPECT_EQ(limit(record("limits"), "Max core file size"), "0 0");
  for (const auto &entry : fs::directory_iterator(callersDir))
    ADD_FAILURE() << "left in the caller's directory: " << entry.path();
}

TEST_P(LauncherTest, RunsTheScriptAtNormalPriorityOnEveryCpu)
{
  const Result clean = run(runAs(true));
  ASSERT_EQ(clean.status, 0) << clean.err;
  const std::string normal = record("priority");
  EXPECT_EQ(normal, "0\nSCHED_OTHER\n0\nnone: prio 0\n");
  const std::string cpus = line(record("status"), "Cpus_allowed_list");
  EXPECT_NE(cpus, "");

  const std::vector<std::string> caller = {"/usr/bin/chrt", "--idle", "0", "/usr/bin/nice", "-n",
                                           "19", "/usr/bin/ionice", "-c", "3", "/usr/bin/taskset",
                                           "-c", "0"};
  // The caller's settings do reach what it runs...
  ProcessOptions plain = runAs(true, {}, caller);
  plain.argv.back() = "/bin/sh";
  plain.argv.insert(plain.argv.end(), {"-c", "nice; chrt -p $$ | sed 's/.*: //'; ionice -p $$"});
  ASSERT_EQ(run(plain).out, "19\nSCHED_IDLE\n0\nidle\n");

  // ...but not the script the launcher runs.
  ASSERT_NO_FATAL_FAILURE(makeScriptTree());
  const Result result = run(runAs(true, {}, caller));
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(record("priority"), normal);
  EXPECT_EQ(line(record("status"), "Cpus_allowed_list"), cpus);
}

// The text of a line as the launcher sends it to the system log, after its
// priority, time and tag; empty when it does not have that form.
static std::string logText(const std::string &line)
{
  // Priority 85: the authpriv facility (10), notice (5).
  const size_t text = line.find("]: ");
  return line.rfind("<85>", 0) == 0 && text != std::string::npos ? line.substr(text + 3) : "";
}

TEST_P(LauncherTest, LogsEachRunBeforeTheScriptStartsAndAgainWithItsOutcome)
{
  const std::string who = "uid=" + std::to_string(memberUid) + " user=" + memberName +
                          " launcher=" + GetParam().name + " script=" + script() + " ";
  // The script's own line comes between the launcher's two.
  const std::string scriptsLine = "logger -u /dev/log -t script started";
  struct Case {
    const char *what;
    std::function<void(ProcessOptions &)> arrange;
    int status;
    std::vector<std::string> lines; // the launcher's, with "*" for the script's own
  };
  const Case cases[] = {
      {"ran", [&](ProcessOptions &) { makeScriptTree(scriptsLine); }, 0,
       {who + "running", "*", who + "ran: exit status 0"}},
      {"ran and failed", [&](ProcessOptions &) { makeScriptTree("exit 3"); }, 3,
       {who + "running", who + "ran: exit status 3"}},
      // Its timer would have ended the launcher while the script ran, and with
      // it the outcome's line.
      {"the caller's interval timer running out while the script runs",
       [&](ProcessOptions &options) {
         makeScriptTree(scriptsLine + "; sleep 0.6");
         options.realTimer = 0.2;
       },
       0, {who + "running", "*", who + "ran: exit status 0"}},
      {"refused",
       [&](ProcessOptions &) {
         makeScriptTree();
         chown(script().c_str(), memberUid, groupGid);
       },
       1, {who + "refused: " + script() + ": not owned by root"}},
      {"not set-user-id",
       [&](ProcessOptions &) {
         makeScriptTree();
         install(0750);
       },
       1, {who + "refused: cannot become root: Operation not permitted"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ProcessOptions options = runAs(true);
    ASSERT_NO_FATAL_FAILURE(c.arrange(options));
    const Result result = run(options);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_EQ(result.err.find("system log"), std::string::npos) << result.err;
    const std::vector<std::string> lines = log->lines();
    ASSERT_EQ(lines.size(), c.lines.size()) << result.err;
    for (size_t i = 0; i < lines.size(); ++i)
      if (c.lines[i] == "*")
        EXPECT_NE(lines[i].find("script: started"), std::string::npos) << lines[i];
      else
        EXPECT_EQ(logText(lines[i]), c.lines[i]) << lines[i];
    ASSERT_NO_FATAL_FAILURE(install(04750));
  }
}

TEST_P(LauncherTest, RunsTheScriptWithoutALogDaemonAndSaysItIsUnlogged)
{
  // Nothing listens at /dev/log.
  const std::string deaf = work + "/deaf";
  std::ofstream(deaf).close();
  ProcessOptions options = runAs(true);
  options.devLog = deaf;
  const Result result = run(options);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(record("ids"), "0 0 " + std::to_string(groupGid) + "\n");
  // Said once, with the line that is missing.
  EXPECT_EQ(result.err, std::string(GetParam().name) +
                            ": not in the system log (/dev/log: Connection refused): uid=" +
                            std::to_string(memberUid) + " user=" + memberName +
                            " launcher=" + GetParam().name + " script=" + script() + " running\n");

  // Nor does a standard error that nobody reads any more end the launcher
  // as it says so.
  ASSERT_NO_FATAL_FAILURE(makeScriptTree());
  options.errorToClosedPipe = true;
  EXPECT_EQ(run(options).status, 0);
  EXPECT_EQ(record("ids"), "0 0 " + std::to_string(groupGid) + "\n");
}

TEST_P(LauncherTest, TakesItsScriptAlongWhenItIsKilled)
{
  // As a caller's cgroup.kill could end it; root does it here.
  ASSERT_NO_FATAL_FAILURE(makeScriptTree("echo $$ > \"$rec/started\"; sleep 0.5; echo > \"$rec/after\""));
  ProcessOptions options = runAs(true);
  options.ownProcessGroup = false; // the signal to the launcher alone
  Process launcher(options, work);
  for (int i = 0; i < 2000 && record("started").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::string started = record("started");
  ASSERT_NE(started, "") << launcher.err();
  launcher.signal(SIGKILL);
  launcher.wait(10);
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  // Gone, or a zombie that its new parent has yet to reap.
  std::string stat = readFile("/proc/" + std::to_string(std::stoi(started)) + "/stat");
  const size_t state = stat.rfind(')') + 2;
  EXPECT_TRUE(stat.empty() || (state < stat.size() && stat[state] == 'Z'))
      << "the script outlived its launcher: " << stat;
  EXPECT_FALSE(fs::exists(recordDir + "/after")) << "the script went on without its launcher";
}

TEST_P(LauncherTest, GivesTheScriptTheOomScoreAdjustmentOfAFreshRootService)
{
  // The first process the kernel kills when memory runs out.
  const std::vector<std::string> caller = {"/usr/bin/choom", "-n", "900", "--"};
  // The caller's setting does reach what it runs...
  ProcessOptions plain = runAs(true, {}, caller);
  plain.argv.back() = "/bin/cat";
  plain.argv.push_back("/proc/self/oom_score_adj");
  ASSERT_EQ(run(plain).out, "900\n");

  // ...but not the script the launcher runs.
  const Result result = run(runAs(true, {}, caller));
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(record("oom"), "0\n");
}

TEST_P(LauncherTest, RefusesInAUserNamespaceAndLogsNoRootCaller)
{
  // In a user namespace of their own the caller is root, without the
  // set-user-id bit counting, and may mount what they like: a script of their
  // own in the script's place, a /proc that says what they like.
  const std::string callersDir = work + "/caller";
  fs::create_directory(callersDir);
  giveToMember(callersDir);
  const std::string mark = callersDir + "/caller-code-ran";
  const std::string ownScript = "mount -t tmpfs none \"$2\" && echo \"touch '$4'\" > \"$2/$3\" && ";
  const std::string fakeProc = "mount -t tmpfs none /proc && mkdir /proc/self && "
                               "echo '0 0 4294967295' > /proc/self/uid_map && ";
  auto inNamespace = [&](const std::string &code) {
    return runAs(true, {scriptDirectory(), fs::path(script()).filename().string(), mark},
                 {"/usr/bin/unshare", "-U", "-r", "-m", "--", "/bin/sh", "-c", code + "exec \"$1\"", "sh"});
  };
  const Result can = run(runAs(true, {}, {"/usr/bin/unshare", "-U", "-r", "-m", "/bin/true"}));
  if (can.status != 0)
    GTEST_SKIP() << "an ordinary user cannot make a user namespace here: " << can.err;
  struct Case {
    const char *what;
    std::string code;
    std::string why;
  };
  const Case cases[] = {
      {"its own script in the script's place", ownScript,
       "not the system's own (uid_map 0 " + std::to_string(memberUid) + " 1)"},
      {"and a /proc of its own saying it is the system's namespace", ownScript + fakeProc,
       "not the system's own (not every user id is mapped)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    log->lines();
    const Result result = run(inNamespace(c.code));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, std::string(GetParam().name) + ": not running " + script() +
                              ": its user namespace: " + c.why + "\n");
    EXPECT_FALSE(fs::exists(mark)) << "the launcher ran the caller's script";
    const std::vector<std::string> lines = log->lines();
    ASSERT_EQ(lines.size(), 1u) << result.err;
    EXPECT_EQ(logText(lines[0]), std::string("uid=? user=? launcher=") + GetParam().name +
                                     " script=" + script() + " refused: its user namespace: " +
                                     c.why)
        << lines[0];
  }
}

INSTANTIATE_TEST_SUITE_P(Launchers, LauncherTest,
                         testing::Values(sensorSwitchWrapper, recVideoWrapper),
                         [](const testing::TestParamInfo<Launcher> &info) {
                           std::string name = info.param.name;
                           for (char &c : name)
                             if (c == '-')
                               c = '_';
                           return name;
                         });
