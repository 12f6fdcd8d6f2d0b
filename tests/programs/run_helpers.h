// What the end-to-end runs of the recorders share: waiting, and reading the
// rotation notices and paths out of what a recorder printed.
#pragma once

#include "zelvo_config.h"

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

inline void sleepSeconds(double seconds)
{
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

inline double secondsSince(std::chrono::steady_clock::time_point start)
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline std::string regexQuoted(const std::string &text)
{
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// A path as the recorder prints it: the build's prefix, the directory and
// prefix of its settings row, the time stamp, the extension.
inline std::string pathPattern(const std::string &directory, const std::string &prefix, const std::string &extension)
{
  return regexQuoted(std::string(ZELVO_PREFIX) + directory + prefix) + R"(\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d)" +
         regexQuoted(extension);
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
