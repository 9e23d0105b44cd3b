#pragma once

// What the shell needs of a page: it is built once, `enter`ed each time it comes into view (it starts
// afresh, as a new page would), `leave`s when it goes out of view (whatever it still waits for then changes
// nothing), and `refresh`es on every change of the hub or the publisher.

#include <functional>
#include <memory>
#include <string>

#include <QWidget>

class QScrollArea;
class QVBoxLayout;

namespace tarvo {

class Clock;
class PreferencesStore;
class TimerSource;
class VideoFrameSource;
class VideoRenderer;

class AgentPage : public QWidget {
 public:
  using QWidget::QWidget;
  virtual void enter() {}
  virtual void leave() {}
  virtual void refresh() {}
};

// Full pages above the shell (a device's detail): `push` shows one over everything and `enter`s it; `pop`
// goes back from it, `popToRoot` back to the shell. A page that leaves is deleted later.
class AgentNavigator {
 public:
  virtual ~AgentNavigator() = default;
  virtual void push(AgentPage* page) = 0;
  virtual void pop(AgentPage* page) = 0;
  virtual void popToRoot() = 0;
};

// What the pages and the session screen learn from the machine.
struct AgentUiEnvironment {
  // The local host name as the system reports it; none: the system's.
  std::function<std::string()> hostName;
  // The session screen's clock and timers; none: the system clock and the event loop's timers.
  const Clock* clock = nullptr;
  TimerSource* timers = nullptr;
  // The preferences the session screen reads at each session; none: nothing stored.
  std::shared_ptr<PreferencesStore> preferences;
  // Finds the pictures of the viewer's renderer for the session screen; empty: its video stays black.
  std::function<std::shared_ptr<VideoFrameSource>(const std::shared_ptr<VideoRenderer>&)> frames;
};

// The host name function of `env`, or the system's.
std::function<std::string()> hostNameSource(const AgentUiEnvironment& env);

// A scrolling white page whose content column is at most `maxWidth` wide, centred across (and down, unless
// `fromTop`); `column` is the content, in a card when `card`.
QScrollArea* makeCentredScroll(QWidget* parent, int maxWidth, QVBoxLayout** column, bool card = false,
                               bool fromTop = false);

}  // namespace tarvo
