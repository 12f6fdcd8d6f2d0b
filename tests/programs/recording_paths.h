// The paths a recorder writes, as patterns: the build's prefix, the directory
// and prefix of its settings row, the time stamp, the extension.
#pragma once

#include "zelvo_config.h"

#include <regex>
#include <string>

inline std::string regexQuoted(const std::string &text)
{
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// `suffixed` admits the "_1", "_2", ... that a taken name gets.
inline std::string pathPattern(const std::string &directory, const std::string &prefix, const std::string &extension,
                               bool suffixed = false)
{
  return regexQuoted(std::string(ZELVO_PREFIX) + directory + prefix) + R"(\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d)" +
         (suffixed ? "(_[0-9]+)?" : "") + regexQuoted(extension);
}
