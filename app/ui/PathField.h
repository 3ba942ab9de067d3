// A field that shows a folder path: while disabled it shows the path elided
// in the middle (so both its start and the folder's own name stay visible),
// and its tooltip always holds the whole path.
#pragma once

#include <QLineEdit>

namespace vexa::app {

class TPathField : public QLineEdit {
  Q_OBJECT

 public:
  explicit TPathField(QWidget* parent = nullptr);

  // The text as the disabled field paints it.
  QString DisplayedText() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QRect TextRect() const;
};

}  // namespace vexa::app
