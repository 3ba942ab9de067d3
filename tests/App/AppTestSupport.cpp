/*
 * Test helpers: an environment variable set while an object lives and restored afterwards, a file
 * read whole as UTF-8, and a folder and its files removed by their byte paths.
 */
#include "App/AppTestSupport.h"

#include <dirent.h>
#include <unistd.h>

#include <QFile>

namespace vexa::test {

TScopedEnv::TScopedEnv(const char* AName, const QString& AValue)
    : Name_(AName), Old_(qgetenv(AName)), HadOld_(qEnvironmentVariableIsSet(AName)) {
  qputenv(AName, AValue.toUtf8());
}

TScopedEnv::~TScopedEnv() {
  // HadOld_ tells an empty old value from a missing one, so an empty variable is put back as
  // empty, not unset.
  if (HadOld_)
    qputenv(Name_.constData(), Old_);
  else
    qunsetenv(Name_.constData());
}

QString FileText(const QString& APath) {
  QFile file(APath);
  if (!file.open(QIODevice::ReadOnly)) return QString();
  return QString::fromUtf8(file.readAll());
}

void RemoveFolderOfBytes(const QByteArray& AFolder) {
  if (DIR* folder = ::opendir(AFolder.constData())) {
    while (const dirent* entry = ::readdir(folder)) {
      const QByteArray name(entry->d_name);
      if (name != "." && name != "..") ::unlink((AFolder + '/' + name).constData());
    }
    ::closedir(folder);
  }
  ::rmdir(AFolder.constData());
}

}  // namespace vexa::test
