#pragma once

// What the shell needs of a page: it is built once, `enter`ed each time it comes into view (it starts
// afresh, as a new page would), `leave`s when it goes out of view (whatever it still waits for then changes
// nothing), and `refresh`es on every change of the hub or the publisher.

#include <functional>
#include <string>

#include <QWidget>

class QScrollArea;
class QVBoxLayout;

namespace tarvo {

class AgentPage : public QWidget {
 public:
  using QWidget::QWidget;
  virtual void enter() {}
  virtual void leave() {}
  virtual void refresh() {}
};

// What the pages learn from the machine.
struct AgentUiEnvironment {
  // The local host name as the system reports it; none: the system's.
  std::function<std::string()> hostName;
};

// The host name function of `env`, or the system's.
std::function<std::string()> hostNameSource(const AgentUiEnvironment& env);

// A scrolling white page whose content column is at most `maxWidth` wide, centred across (and down, unless
// `fromTop`); `column` is the content, in a card when `card`.
QScrollArea* makeCentredScroll(QWidget* parent, int maxWidth, QVBoxLayout** column, bool card = false,
                               bool fromTop = false);

}  // namespace tarvo
