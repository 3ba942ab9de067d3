#include "core/GlobalUnit.h"

#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QUrl>

#include "core/FileNameText.h"

#ifndef VEXA_VERSION_MAJOR
#define VEXA_VERSION_MAJOR 0
#define VEXA_VERSION_MINOR 1
#define VEXA_VERSION_RELEASE 0
#define VEXA_VERSION_BUILD 0
#endif
#ifndef VEXA_VERSION_STRING
#define VEXA_VERSION_STRING "0.1"
#endif

namespace vexa {

QString RightChars(const QString& AText, int ACount) {
  if (ACount <= 0) return QString();
  return AText.size() <= ACount ? AText : AText.right(ACount);
}

QString BuildVersionText(int AMajor, int AMinor, int ARelease, int ABuild) {
  return QStringLiteral(" %1.%2%3%4 ").arg(AMajor).arg(AMinor).arg(ARelease).arg(ABuild);
}

QString ProgramFolder() {
  char buffer[4096];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  QString folder;
  if (n > 0) {
    buffer[n] = '\0';
    folder = QFileInfo(QString::fromUtf8(buffer)).absolutePath();
  } else {
    folder = QDir::currentPath();
  }
  return folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
}

namespace {

// The system's program folders (where a package installs the programs): the
// settings never go there, also when the user, as root, may write into them.
bool SystemProgramFolder(const QString& AFolder) {
  const QString folder = QDir::cleanPath(AFolder);
  for (const char* system : {"/bin", "/sbin", "/usr/bin", "/usr/sbin", "/usr/local/bin", "/usr/local/sbin",
                             "/usr/games", "/usr/local/games"})
    if (folder == QLatin1String(system)) return true;
  return false;
}

}  // namespace

QString DefaultIniFileName(const QString& AProgramFolder) {
  if (!AProgramFolder.isEmpty() && !SystemProgramFolder(AProgramFolder)) {
    const QString folder = AProgramFolder.endsWith(QLatin1Char('/')) ? AProgramFolder : AProgramFolder + '/';
    // A settings file beside the program is the program's, also in a folder
    // that cannot be written (it is then read as it is).
    const QString beside = folder + QLatin1String(IniBaseName);
    if (access(FileNameBytes(AProgramFolder).constData(), W_OK) == 0 ||
        (IsRegularFile(beside) && access(FileNameBytes(beside).constData(), R_OK) == 0))
      return beside;
  }
  QString config = EnvironmentText("XDG_CONFIG_HOME");
  if (config.isEmpty() || !QDir::isAbsolutePath(config)) config = HomeFolder() + QStringLiteral("/.config");
  const QString folder = config + QStringLiteral("/vexa-screen-recorder");
  MakeFolders(folder);  // a folder that cannot be made shows when the file is written
  return folder + QLatin1Char('/') + QLatin1String(IniBaseName);
}

QString ProgramVersion() { return QStringLiteral(VEXA_VERSION_STRING); }

namespace {

// The folders a document may be in, most specific first: the installation
// the program runs from, the source tree when the program runs from its
// build folder, and the configured installation.
QStringList DocumentFolders() {
  QStringList folders{InstalledDocFolder()};
#if defined(VEXA_SOURCE_DIR) && defined(VEXA_BINARY_DIR)
  if (ProgramFolder().startsWith(QDir::cleanPath(QStringLiteral(VEXA_BINARY_DIR)) + QLatin1Char('/')))
    folders << QStringLiteral(VEXA_SOURCE_DIR);
#endif
#ifdef VEXA_DOC_INSTALL_DIR
  folders << QStringLiteral(VEXA_DOC_INSTALL_DIR);
#endif
  return folders;
}

QString FirstExisting(const QStringList& ANames) {
  for (const QString& folder : DocumentFolders())
    for (const QString& name : ANames) {
      const QFileInfo file(QDir(folder).filePath(name));
      if (file.isFile() && file.isReadable()) return file.absoluteFilePath();
    }
  return QString();
}

}  // namespace

QString InstalledDocFolder() {
  return QDir::cleanPath(ProgramFolder() + QStringLiteral("../share/doc/vexa-screen-recorder"));
}

QString ManualFile() { return FirstExisting({QStringLiteral("README.md")}); }

QString LicenceFile() { return FirstExisting({QStringLiteral("LICENSE"), QStringLiteral("copyright")}); }

TGlobalObject::TGlobalObject()
    : IniFileName_(DefaultIniFileName(ProgramFolder())),
      AppName_(QString::fromUtf8(ApplicationTitle)),
      VersionText_(BuildVersionText(VEXA_VERSION_MAJOR, VEXA_VERSION_MINOR, VEXA_VERSION_RELEASE, VEXA_VERSION_BUILD)),
      // The program has no web pages; help is the manual on this machine.
      HelpPageUrl_(QUrl::fromLocalFile(ManualFile().isEmpty() ? InstalledDocFolder() + QStringLiteral("/README.md")
                                                              : ManualFile())
                       .toString()) {}

void TGlobalObject::SetIniFileName(const QString& AValue) {
  if (AValue.size() > 3) IniFileName_ = AValue;
}
void TGlobalObject::SetAppName(const QString& AValue) {
  if (!AValue.isEmpty()) AppName_ = AValue;
}
void TGlobalObject::SetVersionText(const QString& AValue) {
  if (!AValue.isEmpty()) VersionText_ = AValue;
}
void TGlobalObject::SetHomePageUrl(const QString& AValue) {
  if (!AValue.isEmpty()) HomePageUrl_ = AValue;
}
void TGlobalObject::SetProductPageUrl(const QString& AValue) {
  if (!AValue.isEmpty()) ProductPageUrl_ = AValue;
}
void TGlobalObject::SetHelpPageUrl(const QString& AValue) {
  if (!AValue.isEmpty()) HelpPageUrl_ = AValue;
}

QString TGlobalObject::MainCaption() const { return AppName_ + QStringLiteral(" free version") + VersionText_; }

}  // namespace vexa
