// Shows a folder in the desktop's file manager through its opener
// (xdg-open), and says when no program could: there is no opener, or the
// opener ends with a failure (it found no program for folders).
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include <sys/types.h>

#include <functional>

namespace vexa::app {

class TFolderOpener : public QObject {
  Q_OBJECT

 public:
  using TFailure = std::function<void(const QString& folder)>;
  explicit TFolderOpener(TFailure AOnFailure, QObject* parent = nullptr);
  ~TFolderOpener() override;

  // Starts showing AFolder; AOnFailure runs later when it could not be shown.
  void Open(const QString& AFolder);

 private:
  void Poll();

  TFailure OnFailure_;
  pid_t Child_ = -1;  // the opener while it runs
  QString Folder_;
  int Polls_ = 0;
  QTimer Timer_;
};

}  // namespace vexa::app
