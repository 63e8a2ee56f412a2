# Distribution of the Windows builds: version resources in the binaries, then a portable ZIP and an NSIS
# installer of bvdial.exe, bvcheck.exe, bvproto.dll, bvres.dll and the read-me, written to <build>/packages
# by the targets package_zip and package_installer (both part of the default build).
include(${CMAKE_CURRENT_LIST_DIR}/version.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/package_names.cmake)
if(BV_FUZZ OR NOT WIN32)
  return()
endif()

foreach(part bvdial bvcheck bvproto bvres)
  if(NOT TARGET ${part})
    message(STATUS "No packages: ${part} is not part of this build")
    return()
  endif()
endforeach()

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(bv_package_arch win64)
  set(bv_nsis_arch x64)
  set(bv_arch_text "64-bit Windows")
else()
  set(bv_package_arch win32)
  set(bv_nsis_arch x86)
  set(bv_arch_text "32-bit Windows")
endif()
bv_package_names(${bv_package_arch})

set(bv_packages ${CMAKE_BINARY_DIR}/packages)
set(bv_stage_root ${CMAKE_BINARY_DIR}/package-stage)
set(bv_stage ${bv_stage_root}/${BV_PACKAGE_BASE})
set(bv_stamp ${bv_stage_root}/${BV_PACKAGE_BASE}.stamp)

# The read-me, with Windows line ends so Notepad shows it as written.
set(BV_README_TITLE "Brevane Dovetrak ${PROJECT_VERSION} for ${bv_arch_text}")
string(LENGTH "${BV_README_TITLE}" bv_title_length)
string(REPEAT "=" ${bv_title_length} BV_README_RULE)
set(bv_readme ${bv_stage_root}/README.txt)
configure_file(${PROJECT_SOURCE_DIR}/packaging/README.txt.in ${bv_readme} @ONLY NEWLINE_STYLE CRLF)

get_target_property(bv_bvres_file bvres BVRES_FILE)
set(bv_strip_step)
if(CMAKE_STRIP)
  # The packages carry no debug information (the win64 build keeps it in bin/ for the debugger).
  set(bv_strip_step COMMAND ${CMAKE_STRIP} --strip-debug ${bv_stage}/bvdial.exe ${bv_stage}/bvcheck.exe
                    ${bv_stage}/bvproto.dll)
endif()
add_custom_command(
  OUTPUT ${bv_stamp}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${bv_stage}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${bv_stage}
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:bvdial> $<TARGET_FILE:bvcheck> $<TARGET_FILE:bvproto>
          ${bv_bvres_file} ${bv_readme} ${bv_stage}
  ${bv_strip_step}
  COMMAND ${CMAKE_COMMAND} -E touch ${bv_stamp}
  DEPENDS bvdial bvcheck bvproto bvres ${bv_bvres_file} ${bv_readme}
  COMMENT "Gathering the files of ${BV_PACKAGE_BASE}"
  VERBATIM)

# The ZIP: one top folder holding the files side by side.
set(bv_zip ${bv_packages}/${BV_PACKAGE_ZIP})
add_custom_command(
  OUTPUT ${bv_zip}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${bv_packages}
  COMMAND ${CMAKE_COMMAND} -E rm -f ${bv_zip}
  COMMAND ${CMAKE_COMMAND} -E chdir ${bv_stage_root} ${CMAKE_COMMAND} -E tar cf ${bv_zip} --format=zip
          ${BV_PACKAGE_BASE}
  DEPENDS ${bv_stamp}
  COMMENT "Packing ${BV_PACKAGE_ZIP}"
  VERBATIM)
add_custom_target(package_zip ALL DEPENDS ${bv_zip})

# The installer; makensis warnings fail the build like compiler warnings.
find_program(BV_MAKENSIS makensis)
if(NOT BV_MAKENSIS)
  message(WARNING "makensis (Debian package nsis) is missing: no installer")
  return()
endif()
set(bv_nsi ${PROJECT_SOURCE_DIR}/packaging/brevane.nsi)
set(bv_installer ${bv_packages}/${BV_PACKAGE_INSTALLER})
set(bv_icon ${BVRES_ASSET_DIR}/app.ico)
add_custom_command(
  OUTPUT ${bv_installer}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${bv_packages}
  COMMAND ${BV_MAKENSIS} -V2 -WX -DARCH=${bv_nsis_arch} -DVERSION=${PROJECT_VERSION} -DSTAGE=${bv_stage}
          -DOUTFILE=${bv_installer} -DICON=${bv_icon} ${bv_nsi}
  DEPENDS ${bv_stamp} ${bv_nsi} ${bv_icon}
  COMMENT "Building the installer ${BV_PACKAGE_INSTALLER}"
  VERBATIM)
add_custom_target(package_installer ALL DEPENDS ${bv_installer})
