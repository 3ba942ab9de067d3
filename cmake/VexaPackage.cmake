# cpack -G DEB: vexa-screen-recorder_<version>_<arch>.deb from the install
# rules, its run-time dependencies computed from the programs (dpkg-shlibdeps).
set(CPACK_PACKAGE_NAME vexa-screen-recorder)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Vexa Screen Recorder developers")
set(CPACK_PACKAGE_CONTACT "The Vexa Screen Recorder developers <vexa-screen-recorder@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "screen recorder for X11 and Wayland desktops")
# The synopsis is the summary above; CPack indents these lines and marks the
# empty one as a paragraph break.
set(CPACK_PACKAGE_DESCRIPTION
"Vexa Screen Recorder records a rectangle of the screen, with sound, into an
mp4, mkv, webm, avi, flv, wmv or swf file. The region is typed in, taken from
a preset, dragged out on a picture of the desktop, or the whole screen. Text,
timestamp and picture watermarks are drawn into the frames; recordings can be
delayed, limited in length, paused and resumed from buttons, hot keys or the
tray icon, and survive a crash, a kill or a power cut.

The package holds the recorder window (vexa-screen-recorder), the recorder
without a window (vexarec) and the transcoding engine on the command line
(vexaenc), in eleven languages.")
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Chinese and Japanese glyphs, the toolkit's dialogs in the chosen language,
# a sound server, and the screen-cast portal of Wayland desktops.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "fonts-wqy-microhei | fonts-noto-cjk, qt6-translations-l10n, pulseaudio | pipewire-pulse, xdg-desktop-portal, qt6-wayland")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "xdg-desktop-portal-gnome | xdg-desktop-portal-kde | xdg-desktop-portal-wlr")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
include(CPack)
