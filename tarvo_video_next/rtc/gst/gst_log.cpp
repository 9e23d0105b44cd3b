#include "tarvo_video_next/rtc/gst/gst_log.hpp"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "tarvo_video_next/foundation/text.hpp"
#include "tarvo_video_next/rtc/gst/gst_support.hpp"
#include "tarvo_video_next/rtc/ice_servers.hpp"

namespace tarvo::gst {

namespace {

// Shorter texts (a one-letter user name) would mask half of every line; inside URIs they are masked anyway.
constexpr std::size_t kMinSecretLength = 4;
constexpr std::size_t kMaxSecrets = 64;

struct Secrets {
  std::mutex mutex;
  std::deque<std::string> texts;
};

Secrets& secrets() {
  static Secrets* s = new Secrets();  // log lines may come from GStreamer's threads until the process ends
  return *s;
}

void remember(std::string text) {
  if (text.size() < kMinSecretLength) return;
  auto& s = secrets();
  std::lock_guard lock(s.mutex);
  for (const auto& known : s.texts) {
    if (known == text) return;
  }
  s.texts.push_back(std::move(text));
  if (s.texts.size() > kMaxSecrets) s.texts.pop_front();
}

FILE* logFile() {
  static FILE* file = [] {
    const char* path = std::getenv("GST_DEBUG_FILE");
    if (path == nullptr || *path == '\0') return stderr;
    FILE* f = std::fopen(path, "a");
    return f != nullptr ? f : stderr;
  }();
  return file;
}

void filteredDebugLog(GstDebugCategory* category, GstDebugLevel level, const gchar* file, const gchar* function,
                      gint line, GObject* object, GstDebugMessage* message, gpointer) {
  if (level > gst_debug_category_get_threshold(category)) return;
  GString text(gst_debug_log_get_line(category, level, file, function, line, object, message));
  if (!text) return;
  const std::string masked = maskedLogText(text.get());
  std::fputs(masked.c_str(), logFile());
  std::fflush(logFile());
}

GLogWriterOutput filteredLogWriter(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer data) {
  std::vector<GLogField> copy(fields, fields + count);
  std::string masked;
  for (auto& field : copy) {
    if (std::string_view(field.key) != "MESSAGE" || field.value == nullptr) continue;
    const std::string_view value = field.length < 0 ? std::string_view(static_cast<const char*>(field.value))
                                                    : std::string_view(static_cast<const char*>(field.value),
                                                                       static_cast<std::size_t>(field.length));
    masked = maskedLogText(value);
    field.value = masked.c_str();
    field.length = -1;
  }
  return g_log_writer_default(level, copy.data(), copy.size(), data);
}

}  // namespace

void installLogFilter() {
  static std::once_flag once;
  std::call_once(once, [] {
    gst_debug_add_log_function(filteredDebugLog, nullptr, nullptr);
    gst_debug_remove_log_function(gst_debug_log_default);
    g_log_set_writer_func(filteredLogWriter, nullptr, nullptr);
  });
}

void rememberLogSecrets(const std::vector<IceServer>& servers) {
  for (const auto& server : servers) {
    for (const auto& secret : {server.username, server.credential}) {
      if (!secret) continue;
      remember(*secret);
      remember(text::encodeUriComponent(*secret));
    }
  }
}

std::string maskedLogText(std::string_view text) {
  std::string out = withoutUriCredentials(text);
  auto& s = secrets();
  std::lock_guard lock(s.mutex);
  for (const auto& secret : s.texts) {
    for (std::size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 3)) {
      out.replace(at, secret.size(), "***");
    }
  }
  return out;
}

}  // namespace tarvo::gst
