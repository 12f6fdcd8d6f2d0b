// Files the tests read and scratch directories they write into.
#pragma once

#include <string>

// The whole file ("" when it cannot be read).
std::string readFile(const std::string &path);

// A fresh directory under the temporary directory, removed with all it holds
// when the object goes.
class TemporaryDirectory {
public:
  explicit TemporaryDirectory(const char *nameTemplate = "zelvo-test-XXXXXX");
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory &) = delete;
  TemporaryDirectory &operator=(const TemporaryDirectory &) = delete;

  const std::string &path() const { return path_; }
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
  std::string path_;
};

// Removes a file or a directory with everything below it; true when gone.
bool removeTree(const std::string &path);

// Detaches the mount at `path` (if any) when it goes out of scope.
struct Unmount {
  std::string path;
  ~Unmount();
};
