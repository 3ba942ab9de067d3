/*
 * Modal output-folder chooser over a lazily filled tree. Home is the first top-level row, followed
 * by four collection rows: mounts from /proc/self/mounts, standard user folders and GTK bookmarks.
 * Folder items keep their path under kPathRole, and Populate lists their subfolders on first
 * expansion, guarded by kPopulatedRole. Each show rebuilds the tree and selects home. Ok refuses a
 * folder on an optical disc with a message and stays open; otherwise it accepts with ChosenFolder_
 * set, while Cancel leaves it empty.
 */
#include "ui/directory.h"

#include <sys/stat.h>

#include <algorithm>

#include "core/GlobalUnit.h"
#include "ui/RegionOutline.h"

#include <QDir>
#include <QFile>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStandardPaths>
#include <QStyle>
#include <QTextStream>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>

#include "core/FileNameText.h"
#include "core/FolderMedia.h"

namespace vexa::app {

namespace {

// Full path of a folder item; collection rows have none, so SelectedFolder returns an empty string
// for them.
constexpr int kPathRole = Qt::UserRole;
// True once an item's children are listed, so Populate runs only once per item.
constexpr int kPopulatedRole = Qt::UserRole + 1;
// Top-level rows 1 through 4 are the collections BuildTopLevel adds after Home; a change to that
// order must change these bounds.
constexpr int kFirstCollection = 1;
constexpr int kLastCollection = 4;

// Each mount point whose path and type pass `wanted`, listed once each in file order; the list is
// empty if the file cannot be read.
QStringList MountPoints(const std::function<bool(const QString& mountPoint, const QString& type)>& wanted) {
  QStringList result;
  QFile mounts("/proc/self/mounts");
  if (!mounts.open(QIODevice::ReadOnly | QIODevice::Text)) return result;
  QTextStream in(&mounts);
  for (QString line = in.readLine(); !line.isNull(); line = in.readLine()) {
    const QStringList fields = line.split(' ');
    // Field 1 is the mount point and field 2 the file-system type.
    if (fields.size() < 3) continue;
    // /proc/mounts escapes blanks and other special characters as octal.
    QString mountPoint = fields[1];
    // For example, "/media/My\040Disk" becomes "/media/My Disk".
    mountPoint.replace("\\040", " ").replace("\\011", "\t").replace("\\134", "\\");
    if (wanted(mountPoint, fields[2]) && !result.contains(mountPoint)) result << mountPoint;
  }
  return result;
}

bool IsRemovableMount(const QString& mountPoint, const QString&) {
  // Decided by path prefix alone; the type is ignored.
  return mountPoint.startsWith("/media/") || mountPoint.startsWith("/run/media/") || mountPoint.startsWith("/mnt/");
}

bool IsNetworkMount(const QString&, const QString& type) {
  static const QStringList kTypes{"nfs", "nfs4", "cifs", "smb3", "smbfs", "fuse.sshfs", "9p", "afs"};
  return kTypes.contains(type);
}

// Only the first space-separated word of each line is the URL, and the rest of the line is
// ignored. Only local file URLs naming existing folders are kept.
QStringList Bookmarks() {
  QStringList result;
  const QString configHome = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
  QFile file(configHome + "/gtk-3.0/bookmarks");
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return result;
  QTextStream in(&file);
  for (QString line = in.readLine(); !line.isNull(); line = in.readLine()) {
    const QUrl url(line.section(' ', 0, 0));
    if (url.isLocalFile() && QFileInfo(url.toLocalFile()).isDir()) result << url.toLocalFile();
  }
  return result;
}

// Whether `name` in `folder` is a folder itself (not a link to one). Names
// are read as bytes, so a folder named in Latin-1 is chosen under its own
// name.
bool IsSubfolder(const QString& folder, const QString& name) {
  struct stat info {};
  // Avoids a doubled slash under the root: "/" and "usr" give "/usr".
  const QString path = folder.endsWith('/') ? folder + name : folder + '/' + name;
  // lstat does not follow links, so a symbolic link to a folder is not counted.
  return ::lstat(FileNameBytes(path).constData(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The folders in `folder`, by name without regard to case.
QStringList Subfolders(const QString& folder) {
  QStringList names;
  for (const QString& name : FolderEntryNames(folder))
    if (IsSubfolder(folder, name)) names << name;
  std::sort(names.begin(), names.end(),
            [](const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) < 0; });
  return names;
}

// Asked for every folder shown: stops at the first subfolder.
bool HasSubfolders(const QString& folder) {
  const QStringList names = FolderEntryNames(folder);
  return std::any_of(names.begin(), names.end(), [&](const QString& name) { return IsSubfolder(folder, name); });
}

// Is `folder` the same as or inside `ancestor`?
bool IsWithin(const QString& folder, const QString& ancestor) {
  // The root holds every absolute path. Otherwise a '/' must follow, so "/data2" is not within
  // "/data".
  if (ancestor == "/") return folder.startsWith('/');
  return folder == ancestor || folder.startsWith(ancestor + '/');
}

}  // namespace

QString TfmDirectory::OpticalDiscMessage() {
  return QStringLiteral("Output folder cannot be located in CD-ROM.Please select another folder.");
}

TfmDirectory::TfmDirectory(QWidget* parent)
    : QDialog(parent), IsOnOpticalDisc_([](const std::string& path) { return IsOnOpticalDisc(path); }) {
  setObjectName("fmDirectory");
  setWindowTitle("Browse");
  setModal(true);
  auto* layout = new QVBoxLayout(this);
  auto* label = new QLabel("Please select an output directory:", this);
  label->setObjectName("Label1");
  layout->addWidget(label);
  Tree_ = new QTreeWidget(this);
  Tree_->setObjectName("stview_selectdir");
  Tree_->setHeaderHidden(true);
  Tree_->setColumnCount(1);
  layout->addWidget(Tree_, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  OkButton_ = new QPushButton("Ok", this);
  OkButton_->setObjectName("btnOk");
  OkButton_->setDefault(true);
  CancelButton_ = new QPushButton("Cancel", this);
  CancelButton_->setObjectName("btnCancel");
  buttons->addWidget(OkButton_);
  buttons->addWidget(CancelButton_);
  layout->addLayout(buttons);

  // Children are listed only when an item is first expanded.
  connect(Tree_, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem* item) { Populate(item); });
  connect(Tree_, &QTreeWidget::currentItemChanged, this, [this] { UpdateOkButton(); });
  connect(OkButton_, &QPushButton::clicked, this, [this] { Ok(); });
  connect(CancelButton_, &QPushButton::clicked, this, [this] { reject(); });
  BuildTopLevel();
  resize(322, 351);
}

QTreeWidgetItem* TfmDirectory::AddFolderItem(QTreeWidgetItem* parent, const QString& folder,
                                             const QString& caption) {
  // One provider shared by every item and dialog.
  static const QFileIconProvider icons;
  auto* item = new QTreeWidgetItem(parent);
  const QString name = QFileInfo(folder).fileName();
  // A caption wins. Otherwise the last path part is used, or the whole path for "/", whose file
  // name is empty.
  item->setText(0, !caption.isEmpty() ? caption : ReadableText(name.isEmpty() ? folder : name));
  // Qt finds no file under a name that is not UTF-8: such a folder gets the
  // plain folder icon.
  const QFileInfo info(folder);
  item->setIcon(0, info.exists() ? icons.icon(info) : icons.icon(QFileIconProvider::Folder));
  item->setData(0, kPathRole, folder);
  item->setData(0, kPopulatedRole, false);
  // The arrow appears only where one subfolder was seen now; Populate removes it if the listing
  // turns out empty.
  item->setChildIndicatorPolicy(HasSubfolders(folder) ? QTreeWidgetItem::ShowIndicator
                                                      : QTreeWidgetItem::DontShowIndicatorWhenChildless);
  return item;
}

QTreeWidgetItem* TfmDirectory::AddCollection(const QString& caption, const QString& iconName) {
  auto* item = new QTreeWidgetItem(Tree_);
  item->setText(0, caption);
  item->setIcon(0, QIcon::fromTheme(iconName, style()->standardIcon(QStyle::SP_DirIcon)));
  // Marked populated so Populate never tries to list a collection, which has no path.
  item->setData(0, kPopulatedRole, true);
  return item;
}

void TfmDirectory::BuildTopLevel() {
  Tree_->clear();
  // Row 0; UpdateOkButton keeps it selectable while rows 1 to 4 are collections.
  AddFolderItem(Tree_->invisibleRootItem(), QDir::homePath(), "Home");

  QTreeWidgetItem* computer = AddCollection("Computer", "computer");
  AddFolderItem(computer, "/", "File System");
  for (const QString& mountPoint : MountPoints(IsRemovableMount)) AddFolderItem(computer, mountPoint);

  QTreeWidgetItem* places = AddCollection("Places", "folder");
  for (auto location : {QStandardPaths::DesktopLocation, QStandardPaths::DocumentsLocation,
                        QStandardPaths::DownloadLocation, QStandardPaths::MusicLocation,
                        QStandardPaths::PicturesLocation, QStandardPaths::MoviesLocation}) {
    const QString folder = QStandardPaths::writableLocation(location);
    // Skips unset folders, any that equal home (already row 0) and any that do not exist.
    if (!folder.isEmpty() && folder != QDir::homePath() && QFileInfo(folder).isDir())
      AddFolderItem(places, folder);
  }

  QTreeWidgetItem* network = AddCollection("Network", "network-workgroup");
  for (const QString& mountPoint : MountPoints(IsNetworkMount)) AddFolderItem(network, mountPoint);

  QTreeWidgetItem* bookmarks = AddCollection("Bookmarks", "bookmarks");
  for (const QString& folder : Bookmarks()) AddFolderItem(bookmarks, folder);

  // A collection left empty loses its expand arrow.
  for (QTreeWidgetItem* collection : {computer, places, network, bookmarks})
    collection->setChildIndicatorPolicy(collection->childCount() > 0
                                            ? QTreeWidgetItem::ShowIndicator
                                            : QTreeWidgetItem::DontShowIndicatorWhenChildless);
}

void TfmDirectory::Populate(QTreeWidgetItem* item) {
  if (item->data(0, kPopulatedRole).toBool()) return;
  item->setData(0, kPopulatedRole, true);
  const QString folder = item->data(0, kPathRole).toString();
  const QDir dir(folder);
  const QStringList names = Subfolders(folder);
  for (const QString& name : names) AddFolderItem(item, dir.filePath(name));
  // Hides the arrow that AddFolderItem showed when subfolders have since gone, or were only links.
  if (names.isEmpty()) item->setChildIndicatorPolicy(QTreeWidgetItem::DontShowIndicatorWhenChildless);
}

bool TfmDirectory::SelectFolder(const QString& folder) {
  // Made absolute and cleaned so it compares equal to stored paths.
  const QString target = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
  // The deepest folder node on the first two levels that holds the target.
  QTreeWidgetItem* best = nullptr;
  QString bestPath;
  // Looks at top-level rows and one level inside pathless collections, keeping the longest path
  // that holds the target. For the target /home/u/Videos, "File System" (/) loses to Home
  // (/home/u), which loses to the Places entry /home/u/Videos.
  std::function<void(QTreeWidgetItem*, int)> scan = [&](QTreeWidgetItem* parent, int depth) {
    for (int i = 0; i < parent->childCount(); ++i) {
      QTreeWidgetItem* child = parent->child(i);
      const QString path = child->data(0, kPathRole).toString();
      if (!path.isEmpty() && IsWithin(target, path) && path.size() > bestPath.size()) {
        best = child;
        bestPath = path;
      }
      if (depth == 0 && path.isEmpty()) scan(child, 1);
    }
  };
  scan(Tree_->invisibleRootItem(), 0);
  if (!best) return false;
  QTreeWidgetItem* item = best;
  // Descends from that node, listing each level and taking the first child that holds the target.
  // It fails where no child does, for example when a step is a link that Subfolders left out.
  while (item->data(0, kPathRole).toString() != target) {
    Populate(item);
    QTreeWidgetItem* next = nullptr;
    for (int i = 0; i < item->childCount() && !next; ++i)
      if (IsWithin(target, item->child(i)->data(0, kPathRole).toString())) next = item->child(i);
    if (!next) return false;
    item->setExpanded(true);
    item = next;
  }
  // Opens every ancestor, including the collection, so the item is visible.
  for (QTreeWidgetItem* parent = item->parent(); parent; parent = parent->parent()) parent->setExpanded(true);
  Tree_->setCurrentItem(item);
  Tree_->scrollToItem(item);
  return true;
}

QString TfmDirectory::SelectedFolder() const {
  const QTreeWidgetItem* item = Tree_->currentItem();
  return item ? item->data(0, kPathRole).toString() : QString();
}

bool TfmDirectory::OkEnabled() const { return OkButton_->isEnabled(); }

void TfmDirectory::UpdateOkButton() {
  const QTreeWidgetItem* item = Tree_->currentItem();
  bool collection = false;
  // Only top-level rows can be collections; Home at row 0 stays allowed.
  if (item && !item->parent()) {
    const int index = Tree_->indexOfTopLevelItem(const_cast<QTreeWidgetItem*>(item));
    collection = index >= kFirstCollection && index <= kLastCollection;
  }
  OkButton_->setEnabled(!collection);
}

void TfmDirectory::showEvent(QShowEvent* event) {
  // The tree is rebuilt on each show, picking up mounts and bookmarks changed since the last one.
  resize(322, 351);
  BuildTopLevel();
  SelectFolder(QDir::homePath());
  UpdateOkButton();
  QDialog::showEvent(event);
}

void TfmDirectory::Ok() {
  ChosenFolder_ = SelectedFolder();
  if (!ChosenFolder_.isEmpty() && IsOnOpticalDisc_ && IsOnOpticalDisc_(StdBytesFromText(ChosenFolder_))) {
    // Cleared so that no choice stands while the dialog stays open.
    ChosenFolder_.clear();
    QMessageBox box(QMessageBox::Information, QString::fromUtf8(ApplicationTitle), OpticalDiscMessage(),
                    QMessageBox::Ok, this);
    box.setObjectName("OpticalDiscMessage");
    const TRegionOutlineHidden hidden;
    box.exec();
    return;
  }
  accept();
}

void TfmDirectory::reject() {
  // Cancel or closing the window leaves no chosen folder.
  ChosenFolder_.clear();
  QDialog::reject();
}

}  // namespace vexa::app
