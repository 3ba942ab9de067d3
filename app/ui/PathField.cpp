/*
 * Enabled, the field paints as a plain line edit. Disabled, paintEvent draws the style's frame
 * itself, then the path: converted by ReadableText, elided in the middle to fit TextRect, and
 * drawn in the disabled text colour. Each text change refreshes the tooltip with the readable text
 * and repaints.
 */
#include "ui/PathField.h"

#include <QPainter>
#include <QStyle>
#include <QStyleOptionFrame>

#include "core/FileNameText.h"

namespace vexa::app {

TPathField::TPathField(QWidget* parent) : QLineEdit(parent) {
  connect(this, &QLineEdit::textChanged, this, [this](const QString& text) {
    setToolTip(ReadableText(text));
    update();
  });
}

QRect TPathField::TextRect() const {
  QStyleOptionFrame panel;
  initStyleOption(&panel);
  const QMargins margins = textMargins();
  // The same inset from the contents as the field keeps for editable text.
  return style()->subElementRect(QStyle::SE_LineEditContents, &panel, this).marginsRemoved(margins).adjusted(2, 0, -2, 0);
}

QString TPathField::DisplayedText() const {
  if (isEnabled()) return text();
  // DisplayedText and paintEvent both use the width from TextRect, so the elision matches the
  // space the text is drawn in.
  return fontMetrics().elidedText(ReadableText(text()), Qt::ElideMiddle, TextRect().width());
}

void TPathField::paintEvent(QPaintEvent* event) {
  if (isEnabled()) {
    QLineEdit::paintEvent(event);
    return;
  }
  QPainter painter(this);
  QStyleOptionFrame panel;
  initStyleOption(&panel);
  style()->drawPrimitive(QStyle::PE_PanelLineEdit, &panel, &painter, this);
  painter.setPen(palette().color(QPalette::Disabled, QPalette::Text));
  painter.drawText(TextRect(), Qt::AlignLeft | Qt::AlignVCenter, DisplayedText());
}

}  // namespace vexa::app
