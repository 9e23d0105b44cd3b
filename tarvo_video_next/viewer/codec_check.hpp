#pragma once

// Whether a received video codec is one the viewer shows: H.264 only.

#include <string_view>

namespace tarvo {

enum class CodecCheck { ok, unsupported };

// `ok` when the lower-cased MIME type contains "h264", "h/264" or "avc".
CodecCheck codecCheck(std::string_view mimeType);
bool codecCheckOk(std::string_view mimeType);

}  // namespace tarvo
