#pragma once

// The diagnostics panel: the link's figures as label and value rows while connected, the viewer's status
// otherwise, then the status in small type and the note.

#include <map>
#include <string>

#include <QWidget>

#include "tarvo_video_next/ui/session/panels_model.hpp"

class QLabel;

namespace tarvo {

class DiagPanel : public QWidget {
 public:
  explicit DiagPanel(QWidget* parent = nullptr);
  void apply(const DiagPanelModel& model);
  // The value shown in the row `label`, or nothing when that row is not shown.
  std::optional<QString> value(const std::string& label) const;

 private:
  QLabel* heading_;
  QWidget* rowsBox_;
  std::map<std::string, std::pair<QWidget*, QLabel*>> rows_;
  QLabel* statusLine_;
  QLabel* status_;
  QLabel* note_;
};

}  // namespace tarvo
