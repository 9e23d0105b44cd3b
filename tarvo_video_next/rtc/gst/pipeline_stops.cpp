#include "tarvo_video_next/rtc/gst/pipeline_stops.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include <QLoggingCategory>

namespace tarvo::gst {

namespace {

Q_LOGGING_CATEGORY(lcStops, "tarvo.webrtc", QtInfoMsg)

class PipelineStops {
 public:
  static PipelineStops& instance() {
    static auto* stops = new PipelineStops();  // stop threads may run until the process ends
    return *stops;
  }

  void add(GstElement* pipeline) {
    bool start = false;
    std::size_t waiting = 0;
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(pipeline);
      ++unfinished_;
      if (threads_ < kPipelineStopThreads) {
        ++threads_;
        start = true;
      } else {
        waiting = queue_.size();
      }
    }
    if (!start) {
      qCWarning(lcStops, "%d closed peers' pipelines are still stopping; %zu more wait their turn",
                kPipelineStopThreads, waiting);
      return;
    }
    try {
      std::thread([this] {
        ::pthread_setname_np(::pthread_self(), "peer-stop");
        work();
      }).detach();
    } catch (const std::system_error&) {
      bool here = false;
      {
        std::lock_guard lock(mutex_);
        // Another stop thread takes it in turn; with none, this thread does.
        here = threads_ == 1;
        if (!here) --threads_;
      }
      if (here) work();
    }
  }

  int unfinished() {
    std::lock_guard lock(mutex_);
    return unfinished_;
  }

  bool waitForAll(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return stopped_.wait_for(lock, limit, [this] { return unfinished_ == 0; });
  }

 private:
  PipelineStops() = default;

  // Stops the waiting pipelines in turn until none waits; the thread then ends.
  void work() {
    for (;;) {
      GstElement* pipeline = nullptr;
      {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) {
          --threads_;
          return;
        }
        pipeline = queue_.front();
        queue_.pop_front();
      }
      flushSctpInputs(pipeline);
      gst_element_set_state(pipeline, GST_STATE_NULL);
      gst_object_unref(pipeline);
      {
        std::lock_guard lock(mutex_);
        --unfinished_;
      }
      stopped_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable stopped_;
  std::deque<GstElement*> queue_;
  int threads_ = 0;     // stop threads running
  int unfinished_ = 0;  // pipelines waiting or stopping
};

void flushSinkPads(GstElement* element) {
  GstIterator* pads = gst_element_iterate_sink_pads(element);
  GValue item = G_VALUE_INIT;
  for (;;) {
    const GstIteratorResult result = gst_iterator_next(pads, &item);
    if (result == GST_ITERATOR_RESYNC) {
      gst_iterator_resync(pads);  // flushing a pad twice does no harm
      continue;
    }
    if (result != GST_ITERATOR_OK) break;
    gst_pad_send_event(GST_PAD(g_value_get_object(&item)), gst_event_new_flush_start());
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(pads);
}

}  // namespace

void stopPipelineAside(GstElement* pipeline) { PipelineStops::instance().add(pipeline); }

int unfinishedPipelineStops() { return PipelineStops::instance().unfinished(); }

std::optional<std::string> pipelineStopBacklog() {
  const int unfinished = unfinishedPipelineStops();
  if (unfinished < kMaxUnfinishedPipelineStops) return std::nullopt;
  return std::to_string(unfinished) + " closed peers' media pipelines have not stopped; no new peer until they do";
}

bool waitForPipelineStops(std::chrono::milliseconds limit) { return PipelineStops::instance().waitForAll(limit); }

void flushSctpInputs(GstElement* pipeline) {
  GstIterator* elements = gst_bin_iterate_recurse(GST_BIN(pipeline));
  GValue item = G_VALUE_INIT;
  for (;;) {
    const GstIteratorResult result = gst_iterator_next(elements, &item);
    if (result == GST_ITERATOR_RESYNC) {
      gst_iterator_resync(elements);
      continue;
    }
    if (result != GST_ITERATOR_OK) break;
    auto* element = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* factory = gst_element_get_factory(element);
    if (factory != nullptr && g_strcmp0(GST_OBJECT_NAME(factory), "sctpenc") == 0) flushSinkPads(element);
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(elements);
}

}  // namespace tarvo::gst
