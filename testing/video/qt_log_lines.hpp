#pragma once

// The lines the process logs through Qt while an instance lives, as "category: text", each also handed on to
// the handler that was installed before unless told not to. One instance at a time.

#include <mutex>
#include <string>
#include <vector>

#include <QString>
#include <QtGlobal>

namespace tarvo::testing {

class QtLogLines {
 public:
  explicit QtLogLines(bool handOn = true) {
    std::lock_guard lock(mutex());
    lines().clear();
    handOnLines() = handOn;
    previous() = qInstallMessageHandler(&QtLogLines::take);
  }
  ~QtLogLines() { qInstallMessageHandler(previous()); }
  QtLogLines(const QtLogLines&) = delete;
  QtLogLines& operator=(const QtLogLines&) = delete;

  // The lines that contain `part`, oldest first.
  std::vector<std::string> matching(const std::string& part) const {
    std::lock_guard lock(mutex());
    std::vector<std::string> out;
    for (const auto& line : lines()) {
      if (line.find(part) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  // All of them, a line each.
  std::string text() const {
    std::lock_guard lock(mutex());
    std::string out;
    for (const auto& line : lines()) out += line + "\n";
    return out;
  }

 private:
  static void take(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    QtMessageHandler next = nullptr;
    {
      std::lock_guard lock(mutex());
      lines().push_back(std::string(context.category != nullptr ? context.category : "") + ": " + text.toStdString());
      if (handOnLines()) next = previous();
    }
    if (next != nullptr) next(type, context, text);
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
  static bool& handOnLines() {
    static bool h = true;
    return h;
  }
  static QtMessageHandler& previous() {
    static QtMessageHandler p = nullptr;
    return p;
  }
};

}  // namespace tarvo::testing
