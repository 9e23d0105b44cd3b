#pragma once

// The capture loops of a live session: what a window's loop reaches of its session and of the server (the
// server-wide cells, the platform, the session's latest-frame buffer and outbound queue).

#include <memory>

#include "korvel-agent/frames/capture_loop.hpp"
#include "korvel-agent/session/session.hpp"

namespace korvel::core {

// A capture host for one capture loop of `session` (each loop has its own, with its own skip counter).
std::shared_ptr<CaptureHost> session_capture_host(const Session& session);

}  // namespace korvel::core
