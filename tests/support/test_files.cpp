/*
 * Reads whole files and cleans up after tests: the destructors delete a scratch tree or detach a
 * mount, and ignore failures in doing so.
 */
#include "test_files.h"

#include <fstream>
#include <glib.h>
#include <glib/gstdio.h>
#include <sstream>
#include <stdexcept>
#include <sys/mount.h>

std::string readFile(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TemporaryDirectory::TemporaryDirectory(const char *nameTemplate)
{
  g_autofree gchar *dir = g_dir_make_tmp(nameTemplate, nullptr);
  if (dir == nullptr)
    throw std::runtime_error("cannot make a temporary directory");
  path_ = dir;
}

TemporaryDirectory::~TemporaryDirectory()
{
  removeTree(path_);
}

bool removeTree(const std::string &path)
{
  // Not into a link to a directory: only what lies below `path` goes.
  if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR) && !g_file_test(path.c_str(), G_FILE_TEST_IS_SYMLINK)) {
    if (GDir *dir = g_dir_open(path.c_str(), 0, nullptr)) {
      // Results from below are dropped, since an entry left behind keeps this directory from being
      // removed and so shows in the final result.
      while (const gchar *name = g_dir_read_name(dir))
        removeTree(path + "/" + name);
      g_dir_close(dir);
    }
  }
  return g_remove(path.c_str()) == 0 || !g_file_test(path.c_str(), G_FILE_TEST_EXISTS);
}

Unmount::~Unmount()
{
  // MNT_DETACH lets the unmount succeed while files there are still open.
  if (!path.empty())
    umount2(path.c_str(), MNT_DETACH);
}
