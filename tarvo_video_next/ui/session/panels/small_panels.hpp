#pragma once

// The panels the stage builds itself: operation, mouse, shortcuts and more. Each is built once; `apply`
// shows its view model, and every control calls the stage's actions.

#include <map>
#include <string>
#include <vector>

#include <QWidget>

#include "tarvo_video_next/ui/session/panels_model.hpp"

class QLabel;

namespace tarvo {

class FlatButton;
class PanelTile;
class SegButton;
class SessionSwitch;
class SwitchRow;

class OperationPanel : public QWidget {
 public:
  OperationPanel(SessionStageState& state, QWidget* parent = nullptr);
  void apply(const OperationPanelModel& model);

 private:
  SessionStageState& state_;
  QLabel* heading_;
  QLabel* note_;
  std::map<SessionPanel, PanelTile*> tiles_;
};

class MousePanel : public QWidget {
 public:
  MousePanel(SessionStageState& state, QWidget* parent = nullptr);
  void apply(const MousePanelModel& model);

 private:
  SessionStageState& state_;
  SwitchRow* localCursor_;
  QLabel* modesHeading_;
  std::vector<PanelTile*> modes_;
  SwitchRow* touchRing_;
};

class ShortcutsPanel : public QWidget {
 public:
  ShortcutsPanel(SessionStageState& state, QWidget* parent = nullptr);
  void apply(const ShortcutsPanelModel& model);

 private:
  SessionStageState& state_;
  std::vector<QLabel*> headings_;
  std::map<std::string, QWidget*> chips_;  // by label
  QLabel* note_;
  ShortcutsPanelModel model_;
};

class MorePanel : public QWidget {
 public:
  MorePanel(SessionStageState& state, QWidget* parent = nullptr);
  void apply(const MorePanelModel& model);

 private:
  SessionStageState& state_;
  QLabel* heading_;
  std::map<MoreAction, FlatButton*> chips_;
  QLabel* clipboardStatus_;
  FlatButton* disconnect_;
};

}  // namespace tarvo
