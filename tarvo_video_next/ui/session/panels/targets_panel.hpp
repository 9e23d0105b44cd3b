#pragma once

// The targets panel: the other Mac's screens, then its windows grouped by application, with a search field,
// three filters and a card per target. Cards keep their widget (keyed "target:" + id) across rebuilds; a
// thumbnail is decoded once per id and bytes.

#include <map>
#include <string>
#include <vector>

#include <QImage>
#include <QWidget>

#include "tarvo_video_next/ui/session/targets_model.hpp"
#include "tarvo_video_next/ui/session/thumbnail.hpp"

class QLabel;
class QLineEdit;
class QVBoxLayout;

namespace tarvo {

class FlowLayout;
class SegButton;

class TargetCard : public QWidget {
 public:
  TargetCard(std::function<void(const std::string& id)> onTap, QWidget* parent = nullptr);
  void apply(const TargetCardModel& model, const QImage& thumbnail);
  const TargetCardModel& model() const { return model_; }
  bool showsPlaceholder() const { return thumbnail_.isNull(); }
  QString shownName() const;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  std::function<void(const std::string&)> onTap_;
  TargetCardModel model_;
  QImage thumbnail_;
  bool pressed_ = false;
};

class TargetsPanel : public QWidget {
 public:
  TargetsPanel(SessionStageState& state, QWidget* parent = nullptr);
  void apply(const TargetsPanelModel& model);
  TargetCard* card(const std::string& id) const;

 private:
  struct Group {
    QWidget* box = nullptr;
    QLabel* heading = nullptr;
    QWidget* cards = nullptr;
    FlowLayout* flow = nullptr;
  };
  struct Decoded {
    QByteArray bytes;
    QImage image;
  };
  TargetCard* cardFor(const TargetCardModel& model, QWidget* parent);
  const QImage& thumbnailFor(const TargetCardModel& model);
  static void placeCards(FlowLayout* flow, const std::vector<TargetCard*>& cards);

  SessionStageState& state_;
  QLabel* loading_;
  QWidget* content_;
  QLabel* title_;
  QLabel* screensLabel_;
  QWidget* screensBox_;
  FlowLayout* screensFlow_;
  QLabel* noScreens_;
  QLineEdit* search_;
  std::vector<SegButton*> filters_;
  QLabel* windowsTitle_;
  QLabel* error_;
  QVBoxLayout* groupsLayout_;
  std::vector<Group> groups_;  // the i-th shows the i-th group of the model
  QLabel* empty_;
  std::map<std::string, TargetCard*> cards_;  // by id
  std::map<std::string, Decoded> decoded_;    // by id
  QImage none_;
};

}  // namespace tarvo
