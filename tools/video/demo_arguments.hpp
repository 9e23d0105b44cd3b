#pragma once

// Arguments the media demos share: a picture size "WxH" and a number of seconds, each within its bounds.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tarvo_video_next/rtc/capture.hpp"

namespace tarvo::tools {

// "640x360": both sides from 16 to 4096.
inline bool readDemoSize(const std::string& text, CaptureSize& size) {
  CaptureSize read;
  if (std::sscanf(text.c_str(), "%dx%d", &read.width, &read.height) != 2 || read.width < 16 || read.height < 16 ||
      read.width > 4096 || read.height > 4096) {
    return false;
  }
  size = read;
  return true;
}

// Whole seconds from 1 to 600.
inline bool readDemoSeconds(const std::string& text, int& seconds) {
  const int read = std::atoi(text.c_str());
  if (read < 1 || read > 600) return false;
  seconds = read;
  return true;
}

}  // namespace tarvo::tools
