// The output folder: its defaults on this platform and the fallbacks when a
// stored folder can neither be found nor created. Whenever a fallback is
// taken it is stored, the front end's field follows it (OutputFolderChanged)
// and the message says where recordings go, so the field, the settings and
// the recordings always name the same folder.
#pragma once

#include <QString>

#include "core/FileNameText.h"
#include "core/IniFile.h"
#include "core/RecorderHost.h"

namespace vexa {

// $ALLUSERSPROFILE when set, else the user's videos folder, + "/screenrecorder".
QString AllUsersOutputFolder();
// $HOME/videoconverter: the path builder's default and fallback.
QString VideoConverterFolder();
// $HOME/Videos: the Open action's default and fallback.
QString UserVideosFolder();

// True when AFolder exists as a folder or was created with its parents;
// otherwise AReason (when given) gets the system's reason.
bool ForceFolder(const QString& AFolder, QString* AReason = nullptr);

// True when a file can be created in AFolder (tried with a file that is
// removed at once); otherwise AReason gets the system's reason.
bool FolderWritable(const QString& AFolder, QString& AReason);

// Start-up: the stored folder when it is not the first run and the folder
// exists, else the all-users folder (stored, firstrun cleared). A folder that
// cannot be created falls back to the all-users folder (warned); when that
// fails too, the folder stays as stored and the warning says so. Returns the
// folder for the output-folder field.
QString ResolveOutputFolderAtStartup(TIniFile& AIni, TRecorderHost& AHost);

// The folder a recording is named in: OutPutDir (default
// $HOME/videoconverter). When it can be neither found nor created,
// $HOME/videoconverter is taken instead (created, stored, warned). Empty when
// neither can be made; AFailure then holds the message.
QString OutputFolderForRecording(TIniFile& AIni, TRecorderHost& AHost, QString& AFailure);

// The Open action: the folder to show (OutPutDir, default $HOME/Videos); one
// that can be neither found nor created is replaced by $HOME/Videos
// (created, stored, warned). Empty, after a warning, when neither can be made.
QString OutputFolderForOpen(TIniFile& AIni, TRecorderHost& AHost);

}  // namespace vexa
