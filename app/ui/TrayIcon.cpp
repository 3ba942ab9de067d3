/*
 * Builds the tray icon and its menu, and turns menu picks and icon clicks into a single
 * triggered(TAction) signal. The constructor makes one menu action per TAction value, in enum
 * order, with a separator before the last. SetState repaints the picture only when the shown state
 * changes. SetAction copies a window button's caption without its mnemonic and sets whether the
 * entry can be chosen.
 */
#include "ui/TrayIcon.h"

#include <algorithm>

#include <QAction>
#include <QMenu>
#include <QPainter>
#include <QRegularExpression>
#include <QSystemTrayIcon>

#include "ui/AppIcon.h"

namespace vexa::app {

namespace {

// The program's icon with a badge in its lower right quarter: a red dot while
// recording, two bars while paused.
QIcon StateIcon(TRecorderState state) {
  // The idle icon has no badge.
  if (state == rsIdle) return RecorderIcon();
  QIcon icon;
  // Each size is drawn on its own pixmap so the badge and its outline scale with it.
  for (const int size : {16, 22, 24, 32, 48, 64}) {
    QPixmap pixmap = RecorderIconPixmap(size);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // The badge starts at 45% and spans 55%, so it reaches the right and bottom edges: at size 32
    // it runs from 14.4 to 32 on both axes.
    const QRectF badge(size * 0.45, size * 0.45, size * 0.55, size * 0.55);
    // The outline is size/16 wide and at least 1: 1 px at size 16 and 4 px at size 64.
    painter.setPen(QPen(Qt::white, std::max(1.0, size / 16.0)));
    if (state == rsPaused) {
      painter.setBrush(QColor(230, 170, 30));
      painter.drawEllipse(badge);
      painter.setPen(Qt::NoPen);
      painter.setBrush(Qt::white);
      // Each bar is 16% of the badge wide and half its height. At size 32 the badge is 17.6 wide,
      // so a bar is about 2.8 × 8.8.
      const qreal w = badge.width() * 0.16, h = badge.height() * 0.5;
      // The bars span c-1.6w to c-0.6w and c+0.6w to c+1.6w, so they sit symmetrically about the
      // centre with a 1.2w gap.
      painter.drawRect(QRectF(badge.center().x() - 1.6 * w, badge.center().y() - h / 2, w, h));
      painter.drawRect(QRectF(badge.center().x() + 0.6 * w, badge.center().y() - h / 2, w, h));
    } else {
      painter.setBrush(QColor(220, 40, 40));
      painter.drawEllipse(badge);
    }
    painter.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

QString WithoutMnemonic(QString caption) {
  // "S&top" -> "Stop", "停止(&T)" -> "停止", "&&" stays one "&".
  caption.replace(QRegularExpression(QStringLiteral("\\(&[^)]\\)")), QString());
  // An escaped "&&" is parked as \x01 so that removing single '&' leaves it alone; the next lines
  // then restore it as one '&'.
  caption.replace(QStringLiteral("&&"), QStringLiteral("\x01"));
  caption.remove(QLatin1Char('&'));
  caption.replace(QLatin1Char('\x01'), QLatin1Char('&'));
  // trimmed drops a space left before a removed "(&X)" suffix.
  return caption.trimmed();
}

}  // namespace

TTrayIcon::TTrayIcon(QObject* parent) : QObject(parent), Menu_(std::make_unique<QMenu>()) {
  Menu_->setObjectName("mnuTray");
  // Both arrays follow the TAction order; the index a picks both the name and the caption.
  const char* names[taCount] = {"mnuTrayStart", "mnuTrayPause", "mnuTrayResume", "mnuTrayStop", "mnuTrayShow"};
  const char* captions[taCount] = {"Start", "Pause", "Resume", "Stop", "Show the window"};
  for (int a = 0; a < taCount; ++a) {
    if (a == taShowWindow) Menu_->addSeparator();
    Actions_[a] = Menu_->addAction(QString::fromLatin1(captions[a]));
    Actions_[a]->setObjectName(names[a]);
    // The index a is captured by value, so each action reports its own TAction.
    connect(Actions_[a], &QAction::triggered, this, [this, a] { emit triggered(static_cast<TAction>(a)); });
  }
  Icon_ = new QSystemTrayIcon(StateIcon(rsIdle), this);
  Icon_->setObjectName("TrayIcon");
  Icon_->setContextMenu(Menu_.get());
  connect(Icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    // A single click or a double click brings the window forward; other activation reasons are
    // ignored here.
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) emit triggered(taShowWindow);
  });
}

TTrayIcon::~TTrayIcon() = default;

bool TTrayIcon::TrayAvailable() { return QSystemTrayIcon::isSystemTrayAvailable(); }

bool TTrayIcon::SetWanted(bool wanted) {
  // The return is false only when the icon is wanted but no tray exists; hiding always succeeds.
  const bool show = wanted && TrayAvailable();
  Icon_->setVisible(show);
  return show || !wanted;
}

bool TTrayIcon::Visible() const { return Icon_->isVisible(); }

void TTrayIcon::SetState(TRecorderState state, const QString& tip) {
  // A resumed recorder shows as recording. Folding the state before the comparison means going
  // from recording to resumed neither repaints the icon nor changes State().
  if (state == rsResumed) state = rsRecording;
  // The icon is rebuilt only on a change, so tip-only updates do not redraw six pixmaps.
  if (state != State_) Icon_->setIcon(StateIcon(state));
  State_ = state;
  Icon_->setToolTip(tip);
}

QString TTrayIcon::ToolTip() const { return Icon_->toolTip(); }

void TTrayIcon::SetAction(TAction action, const QString& caption, bool enabled) {
  // The window's button captions carry '&' for their Alt keys; the menu shows them plain.
  Actions_[action]->setText(WithoutMnemonic(caption));
  Actions_[action]->setEnabled(enabled);
}

QAction* TTrayIcon::Action(TAction action) const { return Actions_[action]; }

}  // namespace vexa::app
