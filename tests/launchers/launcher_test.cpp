// The launchers as their callers meet them: installed set-user-id root, run by
// a member of their group, an outsider, or from a file without the bit.
#include "launcher_fixture.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <sys/stat.h>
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

// A directory of its own with a root's script in it, mode 0644.
static void makeScriptIn(const std::string &dir, mode_t dirMode, const std::string &copyOf)
{
  fs::create_directories(dir);
  chmod(dir.c_str(), dirMode);
  fs::copy_file(copyOf, dir + "/script.sh");
}

TEST_P(LauncherTest, RefusesAScriptOthersCouldChange)
{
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

INSTANTIATE_TEST_SUITE_P(Launchers, LauncherTest,
                         testing::Values(sensorSwitchWrapper, recVideoWrapper),
                         [](const testing::TestParamInfo<Launcher> &info) {
                           std::string name = info.param.name;
                           for (char &c : name)
                             if (c == '-')
                               c = '_';
                           return name;
                         });
