#include "tarvo_video_next/publisher/bridge_lines.hpp"

#include <utility>

#include "tarvo_video_next/foundation/text.hpp"

namespace tarvo {

BridgeLineReader::BridgeLineReader(std::function<void(std::string)> line,
                                   std::function<void(const std::string&)> fault, std::size_t maxLineBytes)
    : line_(std::move(line)), fault_(std::move(fault)), maxLineBytes_(maxLineBytes) {}

void BridgeLineReader::feed(std::string_view bytes) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c != '\n' && c != '\r') {
      afterCr_ = false;
      continue;
    }
    if (c == '\n' && afterCr_) {  // the second half of "\r\n"
      afterCr_ = false;
      start = i + 1;
      continue;
    }
    if (!overlong_) buffer_.append(bytes.substr(start, i - start));
    endLine();
    afterCr_ = c == '\r';
    start = i + 1;
  }
  if (overlong_ || start >= bytes.size()) return;
  buffer_.append(bytes.substr(start));
  if (buffer_.size() > maxLineBytes_) {
    overlong_ = true;
    buffer_.clear();
  }
}

void BridgeLineReader::finish() {
  if (!buffer_.empty() || overlong_) endLine();
  afterCr_ = false;
}

void BridgeLineReader::endLine() {
  std::string text = std::move(buffer_);
  buffer_.clear();
  if (std::exchange(overlong_, false) || text.size() > maxLineBytes_) {
    fault_("bridge output line exceeds " + std::to_string(maxLineBytes_) + " bytes");
    return;
  }
  if (!text::isValidUtf8(text)) {
    fault_("bridge output is not valid UTF-8");
    return;
  }
  line_(std::move(text));
}

}  // namespace tarvo
