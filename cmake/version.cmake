# Version resources of the three Windows binaries: one .rc per binary from cmake/version.rc.in, with the
# project version, compiled in an object library of its own and linked into the existing target.
if(BV_FUZZ OR NOT WIN32)
  return()
endif()
enable_language(RC)

# bv_add_version_resource(<target> <file name> <VFT_APP|VFT_DLL> <description>)
function(bv_add_version_resource target file_name file_type description)
  if(NOT TARGET ${target})
    return()
  endif()
  set(BV_RC_NAME ${target})
  set(BV_RC_FILE ${file_name})
  set(BV_RC_FILETYPE ${file_type})
  set(BV_RC_DESCRIPTION ${description})
  set(rc ${CMAKE_BINARY_DIR}/version/${target}_version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
  # Not linked to bv_warnings: windres takes none of the compiler's warning flags.
  add_library(${target}_version OBJECT ${rc})
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:${target}_version>)
endfunction()

bv_add_version_resource(bvdial bvdial.exe VFT_APP "Brevane Dovetrak dialer")
bv_add_version_resource(bvcheck bvcheck.exe VFT_APP "Brevane Dovetrak service check tool")
bv_add_version_resource(bvproto bvproto.dll VFT_DLL "Brevane Dovetrak service client library")
