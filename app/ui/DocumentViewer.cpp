/*
 * A dialog holding a text browser above a Close button. ShowFile loads a file into the browser and
 * brings the dialog to the front, and PlainText reads back what is shown.
 */
#include "ui/DocumentViewer.h"

#include <QDialogButtonBox>
#include <QFile>
#include <QPushButton>
#include <QTextBrowser>
#include <QVBoxLayout>

namespace vexa::app {

TDocumentViewer::TDocumentViewer(QWidget* parent) : QDialog(parent) {
  setObjectName("frmDocument");
  auto* layout = new QVBoxLayout(this);
  Browser_ = new QTextBrowser(this);
  Browser_->setObjectName("txtDocument");
  Browser_->setOpenExternalLinks(true);
  layout->addWidget(Browser_, 1);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
  buttons->button(QDialogButtonBox::Close)->setObjectName("btnCloseDocument");
  // Close emits rejected, so closing goes through reject and hides the dialog.
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
  resize(680, 560);
}

bool TDocumentViewer::ShowFile(const QString& AFile, const QString& ATitle) {
  QFile file(AFile);
  // On failure the earlier content, title and FileName_ stay as they were.
  if (!file.open(QIODevice::ReadOnly)) return false;
  const QString text = QString::fromUtf8(file.readAll());
  // Only a ".md" suffix, in any letter case, is formatted as Markdown; anything else is shown as
  // plain text, and both are decoded as UTF-8.
  if (AFile.endsWith(QLatin1String(".md"), Qt::CaseInsensitive))
    Browser_->setMarkdown(text);
  else
    Browser_->setPlainText(text);
  FileName_ = AFile;
  setWindowTitle(ATitle);
  show();
  raise();
  activateWindow();
  return true;
}

QString TDocumentViewer::PlainText() const { return Browser_->toPlainText(); }

}  // namespace vexa::app
