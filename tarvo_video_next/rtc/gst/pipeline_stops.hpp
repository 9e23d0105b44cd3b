#pragma once

// Where closed peers' pipelines stop: off the app's thread, since a stop can wait inside an element for long
// (a capture whose server does not answer, an element that waits on another thread), and the app goes on
// meanwhile. At most `kPipelineStopThreads` pipelines stop at once, each on a thread of its own named
// "peer-stop" that ends when nothing more waits; later ones wait their turn. While
// `kMaxUnfinishedPipelineStops` have not stopped, no new peer is made, so a stack whose stops do not end
// keeps its threads and memory bounded instead of growing with every session. The state here is never
// destroyed: a stop thread may still run when the process ends. Only files in this folder include it.

#include <chrono>
#include <optional>
#include <string>

#include "tarvo_video_next/rtc/gst/gst_support.hpp"

namespace tarvo::gst {

inline constexpr int kPipelineStopThreads = 4;
inline constexpr int kMaxUnfinishedPipelineStops = 8;

// Takes over the caller's reference to `pipeline` and stops it (state NULL) on a stop thread, then lets go of
// it; on the calling thread when no thread can be had. Nothing of whoever owned it is used there.
void stopPipelineAside(GstElement* pipeline);

// Pipelines handed over and not yet stopped (waiting or stopping).
int unfinishedPipelineStops();

// Why no new peer may be made now (too many pipelines have not stopped); nothing when one may.
std::optional<std::string> pipelineStopBacklog();

// Waits at most `limit` for every pipeline handed over to have stopped; false when some have not.
bool waitForPipelineStops(std::chrono::milliseconds limit);

// Ends what keeps a pipeline with data for a far side that no longer reads from stopping: the SCTP encoder's
// inputs wait, holding their stream locks, for room the association will not make until it gives up, minutes
// later. Flushing them ends those waits at once.
void flushSctpInputs(GstElement* pipeline);

}  // namespace tarvo::gst
