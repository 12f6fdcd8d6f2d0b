// GoogleTest's main for the in-process tests: each test process gets a
// private, empty directory at the build's prefix (so tests that make
// recording bins never meet), then GStreamer is initialised.
#include "recorder_list.h"
#include "test_files.h"
#include "zelvo_config.h"

#include <cstdio>
#include <cstdlib>
#include <glib.h>
#include <glib/gstdio.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <unistd.h>

static std::string privateRoot;

static void removePrivateRoot()
{
  // The mount lives in this process's namespace only; the directory on the host is removed.
  umount2(ZELVO_PREFIX, MNT_DETACH);
  if (!removeTree(privateRoot))
    fprintf(stderr, "could not remove %s\n", privateRoot.c_str());
}

// Before any thread exists: a process with threads cannot leave its mount namespace.
static void usePrivatePrefix()
{
  if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    fprintf(stderr, "note: not root, recording bins of this test write into %s\n", ZELVO_PREFIX);
    setenv("ZELVO_TEST_ROOT", ZELVO_PREFIX, 1);
    return;
  }
  gchar *dir = g_dir_make_tmp("zelvo-test-XXXXXX", nullptr);
  const std::string root = dir;
  g_free(dir);
  for (const char *sub : outputDirectories)
    g_mkdir_with_parents((root + sub).c_str(), 0755);
  g_mkdir_with_parents(ZELVO_PREFIX, 0755);
  if (mount(root.c_str(), ZELVO_PREFIX, nullptr, MS_BIND, nullptr) != 0) {
    perror("bind mount of the private prefix");
    exit(EXIT_FAILURE);
  }
  setenv("ZELVO_TEST_ROOT", root.c_str(), 1);
  privateRoot = root;
  if (getenv("ZELVO_TEST_KEEP") == nullptr)
    atexit(removePrivateRoot);
}

int main(int argc, char **argv)
{
  usePrivatePrefix();
  testing::InitGoogleTest(&argc, argv);
  gst_init(&argc, &argv);
  return RUN_ALL_TESTS();
}
