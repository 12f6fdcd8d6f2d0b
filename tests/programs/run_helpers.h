// What the end-to-end runs of the recorders share: waiting, and reading the
// rotation notices and paths out of what a recorder printed.
#pragma once

#include "recording_paths.h"

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

inline double secondsSince(std::chrono::steady_clock::time_point start)
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The first group of every match of `pattern` in `text`.
inline std::vector<std::string> capturesOf(const std::string &text, const std::string &pattern)
{
  std::vector<std::string> found;
  const std::regex re(pattern);
  for (std::sregex_iterator m(text.begin(), text.end(), re), end; m != end; ++m)
    found.push_back((*m)[1]);
  return found;
}

inline bool matchesWhole(const std::string &text, const std::string &pattern)
{
  return std::regex_match(text, std::regex(pattern));
}
