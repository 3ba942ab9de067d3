// A window that shows one of the program's documents (the manual, the
// licence) from its local file: Markdown is formatted, plain text shown as
// it is; links to web pages open in the browser.
#pragma once

#include <QDialog>
#include <QString>

class QTextBrowser;

namespace vexa::app {

class TDocumentViewer : public QDialog {
  Q_OBJECT

 public:
  explicit TDocumentViewer(QWidget* parent = nullptr);

  // Shows AFile under ATitle; false when the file cannot be read.
  bool ShowFile(const QString& AFile, const QString& ATitle);
  QString FileName() const { return FileName_; }
  QString PlainText() const;

 private:
  QTextBrowser* Browser_ = nullptr;
  QString FileName_;
};

}  // namespace vexa::app
