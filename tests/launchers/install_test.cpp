// cmake --install as the box's installer runs it: each launcher owned by root
// and its group, set-user-id, mode 4750; where that cannot be done, the file
// is left without the bit and the install says why.
#include "process.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// CMake wraps its warnings: what the install said, each run of white space one space.
std::string said(const Result &result)
{
  // Output and errors are joined with nothing between them, leading white space is dropped and
  // each later run shrinks to one space: "a", a line break, three spaces and "b" give "a b". A
  // whole sentence can then be searched for wherever CMake broke its lines.
  std::string text;
  for (char c : result.out + result.err)
    if (!std::isspace(static_cast<unsigned char>(c)))
      text += c;
    else if (!text.empty() && text.back() != ' ')
      text += ' ';
  return text;
}

// name serves both as the file's name in bin and in the messages looked for; the group need not
// exist on the machine that runs the tests.
struct Installed {
  const char *name;
  const char *group; // as configured
};
const Installed launchers[] = {{"sensor-switch-wrapper", ZELVO_TEST_SENSOR_SWITCH_GROUP},
                               {"rec-video-wrapper", ZELVO_TEST_REC_VIDEO_GROUP}};

class InstallTest : public testing::Test {
protected:
  void SetUp() override
  {
    // mkdtemp writes the name it made over the Xs, so this must be a writable array, not a pointer
    // to a literal.
    char dir[] = "/tmp/zelvo-launcher-install-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    work = dir;
  }
  void TearDown() override
  {
    // GoogleTest calls TearDown even after a failed SetUp; work is then still empty and nothing is
    // removed.
    if (!work.empty())
      fs::remove_all(work);
  }
  Result install(const std::string &prefix, const std::string &destdir = "")
  {
    ProcessOptions options;
    options.argv = {ZELVO_TEST_CMAKE, "--install", ZELVO_TEST_BUILD_DIR, "--component", "launchers",
                    "--prefix",       prefix};
    // DESTDIR goes in front of the prefix: /usr with a stage folder S puts the files in S/usr/bin.
    // When it is empty, nothing is added to the environment.
    if (!destdir.empty())
      options.environment.push_back("DESTDIR=" + destdir);
    return runProcess(options, work, 60);
  }
  std::string work;
};

TEST_F(InstallTest, MakesEachLauncherSetUserIdRootForItsGroup)
{
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root: gives the installed files to root";
  const Result result = install(work + "/usr");
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  for (const Installed &launcher : launchers) {
    SCOPED_TRACE(launcher.name);
    struct stat st;
    ASSERT_EQ(stat((work + "/usr/bin/" + launcher.name).c_str(), &st), 0);
    // A null group selects the other outcome: the install still succeeds, but the file must be a
    // plain 0755 one and the output must name the missing group.
    if (const struct group *group = getgrnam(launcher.group)) {
      EXPECT_EQ(st.st_uid, 0u);
      EXPECT_EQ(st.st_gid, group->gr_gid);
      // The mask drops the file type and keeps the permission and special bits. 04750 is
      // set-user-id plus rwxr-x---: the group may execute the launcher, others may not.
      EXPECT_EQ(st.st_mode & 07777, 04750u);
    } else {
      EXPECT_EQ(st.st_mode & 07777, 0755u) << "no set-user-id file for a missing group";
      EXPECT_NE(said(result).find(std::string(launcher.name) +
                                  " installed without its set-user-id bit because the group " +
                                  launcher.group + " does not exist"),
                std::string::npos)
          << said(result);
    }
  }
}

TEST_F(InstallTest, StagesLaunchersWithoutTheBitAndSaysHowToSetIt)
{
  // Nothing here is owned by another user, so this test also runs without root.
  const Result result = install("/usr", work + "/stage");
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  for (const Installed &launcher : launchers) {
    SCOPED_TRACE(launcher.name);
    struct stat st;
    ASSERT_EQ(stat((work + "/stage/usr/bin/" + launcher.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_NE(said(result).find(std::string(launcher.name) + " is staged in DESTDIR without its "
                                                             "set-user-id bit"),
              std::string::npos)
        << said(result);
    // The advice must give the path without the stage folder, since that is where the file will
    // lie once unpacked.
    EXPECT_NE(said(result).find(std::string("dpkg-statoverride --update --add root ") +
                                launcher.group + " 4750 /usr/bin/" + launcher.name),
              std::string::npos)
        << said(result);
  }
}

TEST_F(InstallTest, WithoutRootLeavesLaunchersWithoutTheBitAndSaysWhy)
{
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root: installs as another, unprivileged user";
  // The launchers' part of cmake --install, run by a user who owns only the
  // target folder (the build's install manifest stays the build owner's).
  // That user must reach the build: not so in a checkout under a closed home
  // (0700), whatever the files' own modes say.
  for (const char *path : {ZELVO_TEST_BUILD_DIR "/launchers/cmake_install.cmake",
                           ZELVO_TEST_BUILD_DIR "/bin/sensor-switch-wrapper",
                           ZELVO_TEST_BUILD_DIR "/bin/rec-video-wrapper"}) {
    ProcessOptions probe;
    // test -r runs under the same ids as the install below, so it fails for a closed directory on
    // the way as well as for an unreadable file.
    probe.argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                  "/usr/bin/test", "-r", path};
    if (runProcess(probe, work).status != 0)
      GTEST_SKIP() << path << " cannot be read by an unprivileged user (a directory above it is closed)";
  }
  const std::string prefix = work + "/user";
  fs::create_directories(prefix);
  ASSERT_EQ(chown(prefix.c_str(), 65534, 65534), 0);
  // mkdtemp made work with mode 0700; without this the unprivileged user could not reach the
  // prefix, although it owns it.
  ASSERT_EQ(chmod(work.c_str(), 0755), 0);
  ProcessOptions options;
  // setpriv changes the ids and drops the supplementary groups before it starts CMake. The -D
  // definitions have to stand before -P, or the script would not see them.
  options.argv = {"/usr/bin/setpriv",
                  "--reuid=65534",
                  "--regid=65534",
                  "--clear-groups",
                  "--",
                  ZELVO_TEST_CMAKE,
                  "-DCMAKE_INSTALL_COMPONENT=launchers",
                  "-DCMAKE_INSTALL_PREFIX=" + prefix,
                  "-P",
                  ZELVO_TEST_BUILD_DIR "/launchers/cmake_install.cmake"};
  const Result result = runProcess(options, work, 60);
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  for (const Installed &launcher : launchers) {
    SCOPED_TRACE(launcher.name);
    struct stat st;
    ASSERT_EQ(stat((prefix + "/bin/" + launcher.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_NE(said(result).find(std::string(launcher.name) +
                                " installed without its set-user-id bit because the install does "
                                "not run as root"),
              std::string::npos)
        << said(result);
  }
}

} // namespace
