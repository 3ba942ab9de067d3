// A small live picture of the region being recorded: the latest thumbnail
// the recording delivered, drawn centred on a dark field. Empty while idle.
#pragma once

#include <QImage>
#include <QWidget>

namespace vexa::app {

class TLivePreview : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kWidth = 160;
  static constexpr int kHeight = 90;

  explicit TLivePreview(QWidget* parent = nullptr);

  void SetPicture(const QImage& picture);
  void Clear();
  // The picture shown (null when none).
  const QImage& Picture() const { return Picture_; }
  // How many pictures arrived since the last Clear.
  int PictureCount() const { return PictureCount_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QImage Picture_;
  int PictureCount_ = 0;
};

}  // namespace vexa::app
