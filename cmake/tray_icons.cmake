# The tray pictures: our SVG drawings rendered to 44×44 PNGs and embedded.
find_program(RSVG_CONVERT rsvg-convert REQUIRED)
set(TRAY_ICON_NAMES idle up0 up1 up2 up3 up4 up5 up6 up7 up8 ready attention)
set(tray_pngs "")
set(tray_files "")
foreach(name IN LISTS TRAY_ICON_NAMES)
  set(svg "${CMAKE_SOURCE_DIR}/assets/tray/${name}.svg")
  set(png "${CMAKE_BINARY_DIR}/tray/${name}.png")
  add_custom_command(OUTPUT "${png}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/tray"
    COMMAND ${RSVG_CONVERT} -w 44 -h 44 -f png -o "${png}" "${svg}"
    DEPENDS "${svg}" VERBATIM)
  list(APPEND tray_pngs "${png}")
  list(APPEND tray_files "${name}=${png}")
endforeach()
set(TRAY_ICONS_CPP "${CMAKE_BINARY_DIR}/generated/tray_icons_data.cpp")
add_custom_command(OUTPUT "${TRAY_ICONS_CPP}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/generated"
  COMMAND ${CMAKE_COMMAND} "-DOUTPUT=${TRAY_ICONS_CPP}" -DNAMESPACE=qv -DTABLE=TRAY_ICON_FILES
          -DHEADER=ui/tray_icons.h "-DFILES=${tray_files}"
          -P "${CMAKE_SOURCE_DIR}/cmake/embed_binary.cmake"
  DEPENDS ${tray_pngs} "${CMAKE_SOURCE_DIR}/cmake/embed_binary.cmake" VERBATIM)
target_sources(qv_ui PRIVATE "${TRAY_ICONS_CPP}")
