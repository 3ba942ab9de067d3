# cmake --install: the programs, the desktop entry, icons and AppStream
# metainfo, the manual pages and bash completion, the documentation, the
# language files (app/CMakeLists.txt) and the preset files. The Debian package
# (cmake/VexaPackage.cmake) is made of exactly this.
include(GNUInstallDirs)
set(VEXA_APP_ID org.vexa.ScreenRecorder)
set(vexa_desktop ${PROJECT_SOURCE_DIR}/app/desktop)

foreach(program vexa-screen-recorder vexarec vexaenc)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

install(FILES ${vexa_desktop}/${VEXA_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${vexa_desktop}/${VEXA_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${vexa_desktop}/${VEXA_APP_ID}.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

# The icon at the usual sizes, rendered from the SVG when the program is built.
find_program(VEXA_RSVG_CONVERT rsvg-convert)
if(NOT VEXA_RSVG_CONVERT)
  message(FATAL_ERROR "rsvg-convert (Debian package librsvg2-bin) is needed to render the icon; "
                      "scripts/setup-deps.sh installs it")
endif()
set(vexa_icon_pngs)
foreach(size 16 22 24 32 48 64 128 256)
  set(png ${PROJECT_BINARY_DIR}/icons/${size}x${size}/${VEXA_APP_ID}.png)
  add_custom_command(OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/icons/${size}x${size}
    COMMAND ${VEXA_RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${vexa_desktop}/${VEXA_APP_ID}.svg
    DEPENDS ${vexa_desktop}/${VEXA_APP_ID}.svg
    COMMENT "Rendering the ${size}x${size} icon" VERBATIM)
  list(APPEND vexa_icon_pngs ${png})
  install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()

# Manual pages, compressed as Debian keeps them.
find_program(VEXA_GZIP gzip REQUIRED)
set(vexa_man_pages)
foreach(page vexa-screen-recorder vexarec vexaenc)
  set(gz ${PROJECT_BINARY_DIR}/man/${page}.1.gz)
  add_custom_command(OUTPUT ${gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND sh -c "${VEXA_GZIP} -9nc \"$1\" > \"$2\"" sh ${PROJECT_SOURCE_DIR}/man/${page}.1 ${gz}
    DEPENDS ${PROJECT_SOURCE_DIR}/man/${page}.1
    COMMENT "Compressing the manual page ${page}(1)" VERBATIM)
  list(APPEND vexa_man_pages ${gz})
  install(FILES ${gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
add_custom_target(vexa_install_data ALL DEPENDS ${vexa_icon_pngs} ${vexa_man_pages})

install(FILES ${PROJECT_SOURCE_DIR}/tools/completion/vexarec
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE ${vexa_desktop}/copyright
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/vexa-screen-recorder)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/presets/ DESTINATION ${CMAKE_INSTALL_DATADIR}/vexa-screen-recorder/presets
        FILES_MATCHING PATTERN "*.preset")

include(cmake/VexaPackage.cmake)
