/*
 * Holds the control-state table and the host's default message text and region-field caption,
 * which are the untranslated English forms.
 */
#include "core/RecorderHost.h"

namespace vexa {

bool ControlEnabled(TRecorderControl AControl, TRecorderState AState) {
  switch (AControl) {
    case rcStart:
    case rcDefault:
    case rcExit:
    case rcSettings:
      // These controls are enabled only when idle, while Stop is enabled in every other state.
      return AState == rsIdle;
    case rcPause:
      return AState == rsRecording || AState == rsResumed;
    case rcResume:
      return AState == rsPaused;
    case rcStop:
      return AState != rsIdle;
    case rcOutputFolderField:
      return false;
  }
  return false;
}

QString TRecorderHost::Text(const TMessageText& AMessage) const { return QString::fromUtf8(AMessage.English); }

QString TRecorderHost::RegionFieldCaption(TRegionField AField) const { return RegionFieldName(AField); }

}  // namespace vexa
