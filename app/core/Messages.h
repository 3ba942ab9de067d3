// The recorder's own messages to the user. Each has a key of the language
// files' section "Messages" and its English text; %1, %2, ... are filled with
// QString::arg. A front end shows them in its language (TRecorderHost::Text).
#pragma once

namespace vexa {

// The base TRecorderHost::Text ignores Key and returns English decoded from UTF-8.
struct TMessageText {
  const char* Key;
  const char* English;
};

namespace msg {

// The status line.
inline constexpr TMessageText ProgressStatus{"ProgressStatus",
                                             "Recorder Status: Frame number: %1; FPS: %2; Size: %3; Time: %4 Seconds"};
// RunDelay fills %1 with the remaining milliseconds divided by 1000 and truncated, so 2990 ms
// shows as 2 seconds.
inline constexpr TMessageText DelayStatus{"DelayStatus", "Recorder Status: Delay %1 seconds"};
inline constexpr TMessageText SelectedRegionStatus{"SelectedRegionStatus", "Recorder Status: select region %1 x %2"};

// Output folder.
inline constexpr TMessageText FolderNotWritable{"OutputFolderNotWritable",
                                                "Cannot write into the output folder %1: %2."};
// FallBack fills %1 with the stored folder, %2 with the system's reason it could not be created
// and %3 with the folder that was created instead.
inline constexpr TMessageText FolderFallback{
    "OutputFolderFallback", "The output folder %1 cannot be created: %2. Recordings go into %3 instead."};
// Used when the fallback equals the failed folder or cannot be created either; %1 and %2 are
// filled as in OutputFolderFallback.
inline constexpr TMessageText FolderUnusable{
    "OutputFolderUnusable", "The output folder %1 cannot be created: %2. Choose another output folder with Browse."};
inline constexpr TMessageText NoFolderProgram{
    "NoFolderProgram", "No program to show folders was found. Your recordings are in %1"};
// Shown by TRecorderHost::NothingRecorded unless a front end overrides that method.
inline constexpr TMessageText NothingRecorded{
    "NothingRecorded", "Nothing was recorded: the recording was stopped before its first frame."};

// Values of a recording.
inline constexpr TMessageText FieldRange{"FieldRange", "%1 must be a whole number from %2 to %3."};
// CheckValues fills %1 with the FrameRate setting as stored when that value is not in
// FrameRates().
inline constexpr TMessageText FrameRateUnknown{
    "FrameRateUnknown", "The frame rate \"%1\" is not one the recorder offers. Choose one in the frame-rate list."};
// Chosen when audio is on and the sample-rate text is not among the output format's sample rates;
// an empty text counts as not among them.
inline constexpr TMessageText SampleRateMissing{
    "SampleRateMissing", "No sample rate is chosen for the sound. Choose one in the sample-rate list."};

// Start.
inline constexpr TMessageText LibrariesMissing{"LibrariesMissing", "The media libraries cannot be loaded: %1"};
// From CaptureFailure: %1 is the display name ProbeScreen reports and %2 is its error.
inline constexpr TMessageText DisplayUnavailable{
    "DisplayUnavailable", "The screen cannot be recorded: the display \"%1\" cannot be opened (%2)."};
// Chosen only when the region's left edge is at or past the screen's width, or its top is at or
// past the screen's height. %3 and %4 are the screen's size.
inline constexpr TMessageText RegionOffScreen{
    "RegionOffScreen", "The region at %1,%2 lies outside the screen, which is %3 x %4 pixels."};
// The last resort of CaptureFailure: %1 is the encoder's last error message.
inline constexpr TMessageText CaptureFailed{"CaptureFailed", "The screen cannot be recorded: %1"};
// %1 is the folder when no file name could be reserved, and the reserved file when the encoder's
// output could not be set.
inline constexpr TMessageText OutputFailed{"OutputFailed", "The recording cannot be written to %1: %2"};
// Start uses it when StartTask leaves the encoder not working; %1 is the encoder's last error.
inline constexpr TMessageText StartFailed{"StartFailed", "The recording could not start: %1"};

// The program.
inline constexpr TMessageText AlreadyRunning{"AlreadyRunning",
                                             "Vexa Screen Recorder is already running on this display."};
inline constexpr TMessageText ManualMissing{"ManualMissing",
                                            "The manual was not found. It is installed as %1."};
inline constexpr TMessageText ManualTitle{"ManualTitle", "Vexa Screen Recorder manual"};
inline constexpr TMessageText LicenceTitle{"LicenceTitle", "Licence of Vexa Screen Recorder"};

// Tools of the window that a Wayland desktop does not allow a program.
inline constexpr TMessageText WaylandNoScreenPicture{
    "WaylandNoScreenPicture",
    "The desktop gave no picture of the screen to select the region on: %1. Type the region in or choose a preset."};
inline constexpr TMessageText NoOverlayLayer{
    "NoOverlayLayer",
    "No outline or frame around the region on this desktop: it offers no overlay layer (wlr-layer-shell; GNOME has "
    "none)."};
inline constexpr TMessageText BindHotKeyCommands{
    "BindHotKeyCommands",
    "No system-wide hot keys here: bind \"vexarec --start\", \"--pause\", \"--resume\" and \"--stop\" to keys in "
    "the desktop's keyboard settings."};
inline constexpr TMessageText WaylandRegionSpansMonitors{
    "WaylandRegionSpansMonitors",
    "The region lies on %1 monitors. On Wayland a recording shows one monitor: choose a region within one monitor, "
    "for example with a monitor's \"Full Screen\" preset."};

// Every message, for the language files' checks.
inline constexpr const TMessageText* AllMessages[] = {
    &ProgressStatus,    &DelayStatus,      &SelectedRegionStatus,
    &FolderNotWritable, &FolderFallback,   &FolderUnusable, &NoFolderProgram, &FieldRange,
    &FrameRateUnknown,  &SampleRateMissing, &LibrariesMissing, &DisplayUnavailable, &RegionOffScreen,
    &CaptureFailed,     &OutputFailed,     &StartFailed,    &AlreadyRunning,  &ManualMissing,
    &ManualTitle,       &LicenceTitle,     &WaylandNoScreenPicture, &NoOverlayLayer,
    &BindHotKeyCommands, &WaylandRegionSpansMonitors};

// Live feedback: the tray icon's tip and menu.
inline constexpr TMessageText TrayIdle{"TrayIdle", "Vexa Screen Recorder: ready"};
inline constexpr TMessageText TrayRecording{"TrayRecording", "Vexa Screen Recorder: recording"};
inline constexpr TMessageText TrayPaused{"TrayPaused", "Vexa Screen Recorder: paused"};
inline constexpr TMessageText TrayShowWindow{"TrayShowWindow", "Show the window"};
inline constexpr TMessageText NoSystemTray{"NoSystemTray", "This desktop has no system tray: the icon is not shown."};

}  // namespace msg

}  // namespace vexa
