#pragma once

// The native bridge's output as lines: bytes in any pieces, lines ending at "\n", "\r\n" or "\r" (a "\r\n"
// split across two pieces is one ending), each line strict UTF-8. A line that is not UTF-8, or that grows
// past the largest envelope, is reported and left out; reading goes on with the next line.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace tarvo {

class BridgeLineReader {
 public:
  // `line` hears each line without its ending; `fault` hears why a line was left out.
  BridgeLineReader(std::function<void(std::string)> line, std::function<void(const std::string&)> fault,
                   std::size_t maxLineBytes);

  void feed(std::string_view bytes);
  // The output ended: a last line without an ending still counts.
  void finish();

 private:
  void endLine();

  std::function<void(std::string)> line_;
  std::function<void(const std::string&)> fault_;
  std::size_t maxLineBytes_;
  std::string buffer_;
  bool afterCr_ = false;   // the last byte ended a line with "\r": a "\n" next belongs to that ending
  bool overlong_ = false;  // the current line passed the limit: its bytes are skipped to its end
};

}  // namespace tarvo
