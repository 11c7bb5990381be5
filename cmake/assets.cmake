# What the program carries built in: the page asset table (dist/ compressed
# with Brotli), the application configuration and capability (config/), and
# the artwork rendered from its one SVG source.
find_program(BROTLI_TOOL brotli REQUIRED)
find_program(RSVG_CONVERT rsvg-convert REQUIRED)

set(QV_GENERATED ${CMAKE_BINARY_DIR}/generated)
set(QV_GENERATED_DIST ${QV_GENERATED}/dist)
set(QV_GENERATED_ICONS ${QV_GENERATED}/icons)

# ---- artwork ----------------------------------------------------------------
set(QV_ICON_SOURCE ${CMAKE_SOURCE_DIR}/config/icons/app-icon.svg)
set(QV_ICON_PICTURES
  "32x32.png|32" "128x128.png|128" "128x128@2x.png|256")
set(QV_ICON_COMMANDS "")
set(QV_ICON_OUTPUTS "")
foreach(picture IN LISTS QV_ICON_PICTURES)
  string(REPLACE "|" ";" parts "${picture}")
  list(GET parts 0 name)
  list(GET parts 1 size)
  list(APPEND QV_ICON_OUTPUTS ${QV_GENERATED_ICONS}/${name})
  list(APPEND QV_ICON_COMMANDS
    COMMAND ${RSVG_CONVERT} -w ${size} -h ${size} -o ${QV_GENERATED_ICONS}/${name} ${QV_ICON_SOURCE})
endforeach()
add_custom_command(
  OUTPUT ${QV_ICON_OUTPUTS} ${QV_GENERATED_DIST}/app-icon-256.png
  COMMAND ${CMAKE_COMMAND} -E make_directory ${QV_GENERATED_ICONS} ${QV_GENERATED_DIST}
  ${QV_ICON_COMMANDS}
  COMMAND ${RSVG_CONVERT} -w 256 -h 256 -o ${QV_GENERATED_DIST}/app-icon-256.png ${QV_ICON_SOURCE}
  DEPENDS ${QV_ICON_SOURCE}
  COMMENT "Rendering the application icon"
  VERBATIM)

# ---- page asset table -------------------------------------------------------
# Page files only: the font licences and notes beside them stay out.
file(GLOB_RECURSE QV_DIST_FILES CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR}/dist
  ${CMAKE_SOURCE_DIR}/dist/*.html ${CMAKE_SOURCE_DIR}/dist/*.js ${CMAKE_SOURCE_DIR}/dist/*.css
  ${CMAKE_SOURCE_DIR}/dist/*.svg ${CMAKE_SOURCE_DIR}/dist/*.png ${CMAKE_SOURCE_DIR}/dist/*.ttf
  ${CMAKE_SOURCE_DIR}/dist/*.woff2)
if("app-icon-256.png" IN_LIST QV_DIST_FILES)
  message(FATAL_ERROR "dist/app-icon-256.png is rendered from config/icons/app-icon.svg; remove the copy")
endif()
set(QV_ASSET_MANIFEST "")
set(QV_ASSET_INPUTS "")
foreach(file IN LISTS QV_DIST_FILES)
  string(APPEND QV_ASSET_MANIFEST "/${file}|${CMAKE_SOURCE_DIR}/dist/${file}\n")
  list(APPEND QV_ASSET_INPUTS ${CMAKE_SOURCE_DIR}/dist/${file})
endforeach()
string(APPEND QV_ASSET_MANIFEST "/app-icon-256.png|${QV_GENERATED_DIST}/app-icon-256.png\n")
file(GENERATE OUTPUT ${QV_GENERATED}/assets.manifest CONTENT "${QV_ASSET_MANIFEST}")
add_custom_command(
  OUTPUT ${QV_GENERATED}/embedded_assets.cpp
  COMMAND ${CMAKE_COMMAND} -DMANIFEST=${QV_GENERATED}/assets.manifest
    -DOUTPUT=${QV_GENERATED}/embedded_assets.cpp -DBROTLI=${BROTLI_TOOL}
    -DWORK=${QV_GENERATED}/brotli -DSERVICE_HOST=${QUORVELLA_SERVICE_HOST} -P ${CMAKE_SOURCE_DIR}/cmake/embed_assets.cmake
  DEPENDS ${QV_GENERATED}/assets.manifest ${QV_ASSET_INPUTS}
    ${QV_GENERATED_DIST}/app-icon-256.png ${CMAKE_SOURCE_DIR}/cmake/embed_assets.cmake
  COMMENT "Compressing the page assets"
  VERBATIM)

# ---- configuration and capability -------------------------------------------
configure_file(${CMAKE_SOURCE_DIR}/config/app.json ${QV_GENERATED}/app.json @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/config/capability.json ${QV_GENERATED}/capability.json COPYONLY)
file(READ ${QV_GENERATED}/app.json QV_APP_CONFIG_TEXT)
file(READ ${QV_GENERATED}/capability.json QV_CAPABILITY_TEXT)
foreach(text IN ITEMS "${QV_APP_CONFIG_TEXT}" "${QV_CAPABILITY_TEXT}")
  string(FIND "${text}" ")qvjson\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "a configuration file holds the text )qvjson\"")
  endif()
endforeach()
file(CONFIGURE OUTPUT ${QV_GENERATED}/embedded_config.cpp CONTENT
"// Generated from config/ by cmake/assets.cmake. Do not edit.
#include <string_view>

namespace qv {

extern const std::string_view kEmbeddedAppConfig;
extern const std::string_view kEmbeddedPageCapability;

const std::string_view kEmbeddedAppConfig = R\"qvjson(@QV_APP_CONFIG_TEXT@)qvjson\";
const std::string_view kEmbeddedPageCapability = R\"qvjson(@QV_CAPABILITY_TEXT@)qvjson\";

}  // namespace qv
" @ONLY)

# ---- default window icon ----------------------------------------------------
add_executable(qv_png_to_rgba ${CMAKE_SOURCE_DIR}/cmake/tools/png_to_rgba.cpp)
target_link_libraries(qv_png_to_rgba PRIVATE Qt6::Gui)
add_custom_command(
  OUTPUT ${QV_GENERATED}/window_icon.cpp
  # A sanitizer build's tool must not fail the build over Qt's own leaks.
  COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 QT_QPA_PLATFORM=offscreen
    $<TARGET_FILE:qv_png_to_rgba> ${QV_GENERATED_ICONS}/32x32.png ${QV_GENERATED}/window_icon.cpp
  DEPENDS qv_png_to_rgba ${QV_GENERATED_ICONS}/32x32.png
  COMMENT "Decoding the default window icon"
  VERBATIM)

target_sources(qv_app_context PRIVATE
  ${QV_GENERATED}/embedded_assets.cpp ${QV_GENERATED}/embedded_config.cpp
  ${QV_GENERATED}/window_icon.cpp)
