#include "tarvo_video_next/viewer/codec_check.hpp"

#include <string>

namespace tarvo {

CodecCheck codecCheck(std::string_view mimeType) {
  std::string lower(mimeType);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const char* name : {"h264", "h/264", "avc"}) {
    if (lower.find(name) != std::string::npos) return CodecCheck::ok;
  }
  return CodecCheck::unsupported;
}

bool codecCheckOk(std::string_view mimeType) { return codecCheck(mimeType) == CodecCheck::ok; }

}  // namespace tarvo
