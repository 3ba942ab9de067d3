/*
 * Drives widgets in tests and checks whether their texts fit. The mouse helpers deliver events
 * straight to a widget through QApplication::sendEvent, so no event loop has to run.
 * TranslatableComponents gathers the named objects of one window, leaving out those of its nested
 * windows, and TextOf reads the caption that each kind of object carries. ClippedTexts walks a
 * widget tree and, for each kind of control, compares the size its text needs in the widget's own
 * font with the rectangle the style gives it. It adds one message per overflow, built by Describe
 * and Sizes.
 */
#include "AppUi/UiTestSupport.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QStyle>
#include <QStyleOption>
#include <QTabBar>
#include <QTextDocument>

namespace vexa::testing_ui {

void SendMouse(QWidget* widget, QEvent::Type type, QPoint pos, Qt::MouseButton button, Qt::MouseButtons buttons) {
  // The local point is also mapped to global coordinates, so handlers that read either position
  // see the same spot; no keyboard modifiers are ever set.
  QMouseEvent event(type, QPointF(pos), QPointF(widget->mapToGlobal(pos)), button, buttons, Qt::NoModifier);
  QApplication::sendEvent(widget, &event);
}

// The move reports LeftButton as held, so handlers that check buttons() see a drag rather than a
// hover.
void Drag(QWidget* w, QPoint from, QPoint to) {
  Press(w, from);
  Move(w, to, Qt::LeftButton);
  Release(w, to);
}

void SaveScreenshot(QWidget* widget, const QString& name) {
  const QString dir = qEnvironmentVariable("VEXA_SCREENSHOT_DIR");
  // When the variable is unset or empty nothing is written, so screenshots are opt-in.
  if (dir.isEmpty()) return;
  QDir().mkpath(dir);
  widget->grab().save(QDir(dir).filePath(name + QStringLiteral(".png")));
  // Under a window manager, also the window with its title bar as the screen shows it.
  const QRect frame = widget->frameGeometry();
  // frameGeometry differs from geometry only when decorations surround the window; without them
  // the framed picture would repeat the plain grab.
  if (widget->isWindow() && frame != widget->geometry() && widget->screen()) {
    // Pending events are handled first, so the screen is read after they have been processed.
    QApplication::processEvents();
    widget->screen()
        ->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height())
        .save(QDir(dir).filePath(name + QStringLiteral("-framed.png")));
  }
}

namespace {

// Climbs from o towards window. Any top-level widget met on the way that is not a menu means o
// lives in a separate window, such as a dialog. Menus are popup windows but still count as part of
// the main window. The result is false once window or the end of the parent chain is reached.
bool InsideADialogOf(const QObject* o, const QWidget* window) {
  for (const QObject* p = o; p && p != window; p = p->parent())
    if (auto* w = qobject_cast<const QWidget*>(p); w && w->isWindow() && !qobject_cast<const QMenu*>(w)) return true;
  return false;
}

// The width of a caption as drawn, its accelerator's "&" left out.
int TextWidth(const QFontMetrics& metrics, const QString& caption) {
  return metrics.size(Qt::TextShowMnemonic, caption).width();
}

QString Describe(const QWidget* w, const QString& text, const QString& what) {
  // Example: objectName "btnOk", text "OK" and what "needs 40 px, has 32" give btnOk "OK": needs
  // 40 px, has 32.
  return QStringLiteral("%1 \"%2\": %3").arg(w->objectName(), text, what);
}

QString Sizes(int wanted, int has) { return QStringLiteral("needs %1 px, has %2").arg(wanted).arg(has); }

// A check box or radio button: its text is drawn in the style's contents rectangle.
void CheckIndicatorButton(QAbstractButton* button, QStyle::SubElement contents, QStringList& found) {
  if (button->text().isEmpty()) return;
  QStyleOptionButton option;
  option.initFrom(button);
  option.text = button->text();
  // The contents rectangle is what remains beside the indicator after the style's own spacing.
  const QRect rect = button->style()->subElementRect(contents, &option, button);
  const int wanted = TextWidth(button->fontMetrics(), button->text());
  if (wanted > rect.width()) found << Describe(button, button->text(), Sizes(wanted, rect.width()));
}

void CheckPushButton(QPushButton* button, QStringList& found) {
  if (button->text().isEmpty()) return;
  QStyleOptionButton option;
  option.initFrom(button);
  option.text = button->text();
  const QRect rect = button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
  const int wanted = TextWidth(button->fontMetrics(), button->text());
  if (wanted > rect.width()) found << Describe(button, button->text(), Sizes(wanted, rect.width()));
}

void CheckLabel(QLabel* label, QStringList& found) {
  // Labels that show a pixmap or have no text have nothing to measure.
  if (!label->pixmap().isNull() || label->text().isEmpty()) return;
  QString text = label->text();
  // Rich text is converted to plain text so markup does not count: "<b>Save</b>" is measured as
  // "Save".
  if (label->textFormat() == Qt::RichText || Qt::mightBeRichText(text)) {
    QTextDocument document;
    document.setHtml(text);
    text = document.toPlainText();
  }
  // contentsRect already excludes the frame; the label's margin is then taken off each side.
  const QRect rect = label->contentsRect().adjusted(label->margin(), label->margin(), -label->margin(),
                                                    -label->margin());
  if (label->wordWrap()) {
    // Wrapped: no word wider than the label, every line within its height.
    for (const QString& word : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
      const int wanted = label->fontMetrics().horizontalAdvance(word);
      if (wanted > rect.width()) found << Describe(label, word, Sizes(wanted, rect.width()));
    }
    // heightForWidth at the current width gives the height the wrapped text needs.
    const int height = label->heightForWidth(label->width());
    if (height > label->height())
      found << Describe(label, text, QStringLiteral("height ") + Sizes(height, label->height()));
    return;
  }
  // Unwrapped, the whole text must fit in both directions; newlines add height, and a mnemonic "&"
  // is not counted.
  const QSize wanted = label->fontMetrics().size(Qt::TextShowMnemonic, text);
  if (wanted.width() > rect.width()) found << Describe(label, text, Sizes(wanted.width(), rect.width()));
  if (wanted.height() > rect.height())
    found << Describe(label, text, QStringLiteral("height ") + Sizes(wanted.height(), rect.height()));
}

void CheckGroupBox(QGroupBox* group, QStringList& found) {
  if (group->title().isEmpty()) return;
  QStyleOptionGroupBox option;
  option.initFrom(group);
  option.text = group->title();
  option.textAlignment = group->alignment();
  option.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
  option.lineWidth = 1;
  // The style places the title's rectangle by the title's own size.
  const QRect label = group->style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, group);
  // The needed width is reported as the title's right edge plus one: a title spanning x 8..107 in
  // a 100-px box gives "needs 108 px, has 100".
  if (!group->rect().contains(label))
    found << Describe(group, group->title(), Sizes(label.right() + 1, group->width()));
}

}  // namespace

QList<QObject*> TranslatableComponents(QWidget* window) {
  QList<QObject*> found;
  for (QObject* o : window->findChildren<QObject*>()) {
    if (InsideADialogOf(o, window)) continue;
    const QString name = o->objectName();
    // The version number is no text to translate.
    if (name.isEmpty() || name.startsWith(QStringLiteral("qt_")) || name == QStringLiteral("lblVersionNumber"))
      continue;
    if (auto* label = qobject_cast<QLabel*>(o)) {
      if (label->pixmap().isNull() && label->textFormat() != Qt::RichText) found << o;
    } else if (qobject_cast<QCheckBox*>(o) || qobject_cast<QRadioButton*>(o)) {
      if (!qobject_cast<QAbstractButton*>(o)->text().isEmpty()) found << o;
    } else if (qobject_cast<QGroupBox*>(o) || qobject_cast<QPushButton*>(o) || qobject_cast<QMenu*>(o)) {
      found << o;
    } else if (auto* action = qobject_cast<QAction*>(o); action && !action->menu() && !action->isSeparator()) {
      found << o;
    }
  }
  return found;
}

QString TextOf(QObject* component) {
  if (auto* label = qobject_cast<QLabel*>(component)) return label->text();
  // This branch covers push buttons, check boxes and radio buttons; QGroupBox is not a
  // QAbstractButton, so it falls through to its own case.
  if (auto* button = qobject_cast<QAbstractButton*>(component)) return button->text();
  if (auto* group = qobject_cast<QGroupBox*>(component)) return group->title();
  if (auto* menu = qobject_cast<QMenu*>(component)) return menu->title();
  if (auto* action = qobject_cast<QAction*>(component)) return action->text();
  return {};
}

QStringList ClippedTexts(QWidget* root) {
  QStringList found;
  QList<QWidget*> widgets = root->findChildren<QWidget*>();
  // findChildren does not return the widget it is called on, so root is added first to have its
  // own layout checked too.
  widgets.prepend(root);
  for (QWidget* w : widgets) {
    // Hidden widgets and nested top-level windows are skipped; root itself is checked even when it
    // is a window.
    if (!w->isVisible() || (w != root && w->isWindow())) continue;
    if (w->layout()) {
      const QSize minimum = w->minimumSizeHint();
      // A layout squeezed in either dimension is reported, e.g. a 300x200 minimum in a 280x220
      // widget.
      if (minimum.width() > w->width() || minimum.height() > w->height())
        found << Describe(w, {}, QStringLiteral("layout needs %1x%2, has %3x%4")
                                     .arg(minimum.width())
                                     .arg(minimum.height())
                                     .arg(w->width())
                                     .arg(w->height()));
    }
    if (auto* label = qobject_cast<QLabel*>(w)) {
      CheckLabel(label, found);
    } else if (auto* check = qobject_cast<QCheckBox*>(w)) {
      CheckIndicatorButton(check, QStyle::SE_CheckBoxContents, found);
    } else if (auto* radio = qobject_cast<QRadioButton*>(w)) {
      CheckIndicatorButton(radio, QStyle::SE_RadioButtonContents, found);
    } else if (auto* button = qobject_cast<QPushButton*>(w)) {
      CheckPushButton(button, found);
    } else if (auto* group = qobject_cast<QGroupBox*>(w)) {
      CheckGroupBox(group, found);
    } else if (auto* tabs = qobject_cast<QTabBar*>(w)) {
      // A tab bar's size hint spans all its tabs side by side, so a narrower bar cannot show every
      // tab in full.
      if (tabs->sizeHint().width() > tabs->width())
        found << Describe(tabs, {}, QStringLiteral("tabs ") + Sizes(tabs->sizeHint().width(), tabs->width()));
    } else if (auto* bar = qobject_cast<QMenuBar*>(w)) {
      if (bar->sizeHint().width() > bar->width())
        found << Describe(bar, {}, QStringLiteral("menus ") + Sizes(bar->sizeHint().width(), bar->width()));
    }
  }
  return found;
}

}  // namespace vexa::testing_ui
