/*
 * Keeps the latest picture and how many have arrived since the last Clear. SetPicture and Clear
 * each store their change and ask for a repaint, and paintEvent draws a bordered dark field with
 * the picture on it.
 */
#include "ui/LivePreview.h"

#include <QPainter>

namespace vexa::app {

TLivePreview::TLivePreview(QWidget* parent) : QWidget(parent) {
  // The extra two pixels in each direction leave room for the one-pixel border on every side.
  setFixedSize(kWidth + 2, kHeight + 2);
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void TLivePreview::SetPicture(const QImage& picture) {
  Picture_ = picture;
  ++PictureCount_;
  update();
}

void TLivePreview::Clear() {
  Picture_ = QImage();
  PictureCount_ = 0;
  update();
}

void TLivePreview::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), QColor(24, 28, 36));
  painter.setPen(QColor(90, 96, 110));
  painter.drawRect(rect().adjusted(0, 0, -1, -1));
  if (Picture_.isNull()) return;
  const QRect inner = rect().adjusted(1, 1, -1, -1);
  // The picture is scaled to fit inside the border with its aspect ratio kept, then centred.
  const QSize size = Picture_.size().scaled(inner.size(), Qt::KeepAspectRatio);
  const QRect target(inner.center() - QPoint(size.width() / 2, size.height() / 2), size);
  painter.drawImage(target, Picture_);
}

}  // namespace vexa::app
