# Install rules of the native Linux build in the Debian layout (prefix /usr in the linux-release
# preset), in four components, service, tools, lib and dev, which cmake/debian.cmake packs as .deb
# files.
if(WIN32 OR BV_FUZZ)
  return()
endif()
include(GNUInstallDirs)

set(BV_MAINTAINER_MAIL "ops@${BV_SERVICE_DOMAIN}" CACHE STRING "Mail address of the packages' maintainer")
set(bv_debian ${PROJECT_SOURCE_DIR}/packaging/debian)
set(bv_gen ${CMAKE_BINARY_DIR}/install-files)
# The operator's tools share one private folder: bvcheck finds bvres.dll beside itself.
set(BV_PRIVATE_DIR lib/brevane)
set(BV_PLUGIN_DIR lib/nagios/plugins)
# The unit goes where systemd looks for a package's units; /lib on Debian 12.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(bv_unit_default /lib/systemd/system)
else()
  set(bv_unit_default lib/systemd/system)
endif()
set(BV_SYSTEMD_UNIT_DIR ${bv_unit_default} CACHE PATH "Folder of the systemd unit")
set(BV_DEFAULT_FILE ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default/bvservice)
set(BV_SERVICE_PROGRAM ${CMAKE_INSTALL_FULL_SBINDIR}/bvservice)

# Man pages from their scdoc sources, compressed as Debian ships them.
find_program(BV_SCDOC scdoc REQUIRED)
find_program(BV_GZIP gzip REQUIRED)
set(bv_man_pages)
foreach(page bvservice.8 bvcheck.1 check_brevane.1)
  set(src ${PROJECT_SOURCE_DIR}/man/${page}.scd)
  set(out ${bv_gen}/man/${page})
  add_custom_command(
    OUTPUT ${out} ${out}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${bv_gen}/man
    COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=1797422400 sh -c "\"$0\" < \"$1\" > \"$2\""
            ${BV_SCDOC} ${src} ${out}
    COMMAND ${BV_GZIP} -9nf -k ${out}
    DEPENDS ${src}
    COMMENT "Man page ${page}"
    VERBATIM)
  list(APPEND bv_man_pages ${out}.gz)
endforeach()
add_custom_target(man_pages ALL DEPENDS ${bv_man_pages})

# Files made from templates: the unit, the pkg-config file, the Debian documents.
if(IS_ABSOLUTE ${CMAKE_INSTALL_LIBDIR})
  set(BV_PC_LIBDIR ${CMAKE_INSTALL_LIBDIR})
else()
  set(BV_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE ${CMAKE_INSTALL_INCLUDEDIR})
  set(BV_PC_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR})
else()
  set(BV_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${bv_debian}/bvservice.service.in ${bv_gen}/bvservice.service @ONLY)
configure_file(${bv_debian}/bvproto.pc.in ${bv_gen}/bvproto.pc @ONLY)
configure_file(${bv_debian}/copyright.in ${bv_gen}/copyright @ONLY)
configure_file(${bv_debian}/changelog.in ${bv_gen}/changelog @ONLY)
configure_file(${bv_debian}/service.conffiles.in ${bv_gen}/control/service/conffiles @ONLY)
add_custom_command(
  OUTPUT ${bv_gen}/changelog.gz
  COMMAND ${BV_GZIP} -9nf -k ${bv_gen}/changelog
  DEPENDS ${bv_gen}/changelog
  VERBATIM)
add_custom_target(debian_changelog ALL DEPENDS ${bv_gen}/changelog.gz)
# bvcheck's folder holds the program and bvres.dll; the command is a relative link to it.
file(MAKE_DIRECTORY ${bv_gen}/links)
file(CREATE_LINK ../${BV_PRIVATE_DIR}/bvcheck ${bv_gen}/links/bvcheck SYMBOLIC)

# The service.
install(TARGETS bvservice RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT service)
install(FILES ${bv_gen}/bvservice.service DESTINATION ${BV_SYSTEMD_UNIT_DIR} COMPONENT service)
install(FILES ${bv_debian}/bvservice.default DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default
        RENAME bvservice COMPONENT service)
install(FILES ${bv_gen}/man/bvservice.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT service)
# The drop-ins that hand the service its secrets and its certificate as credentials, for the
# operator to copy.
install(FILES ${bv_debian}/credentials.conf ${bv_debian}/tls.conf
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/brevane-service/examples COMPONENT service)

# The client library as Debian splits one: the shared library alone (lib), and what building on
# it takes, the header, the link and the pkg-config file (dev).
install(TARGETS bvproto LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib
        NAMELINK_COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/include/bvproto.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        COMPONENT dev)
install(FILES ${bv_gen}/bvproto.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# The operator's tools: bvcheck with the sample module, the monitoring plugin.
install(TARGETS bvcheck RUNTIME DESTINATION ${BV_PRIVATE_DIR} COMPONENT tools)
# Its build-tree search path ($ORIGIN) is of no use once the library sits in the system folder.
install(CODE "file(RPATH_REMOVE FILE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${BV_PRIVATE_DIR}/bvcheck\")"
        COMPONENT tools)
install(FILES ${bv_gen}/links/bvcheck DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
if(TARGET bvres)
  get_target_property(bv_bvres_file bvres BVRES_FILE)
  install(FILES ${bv_bvres_file} DESTINATION ${BV_PRIVATE_DIR} COMPONENT tools)
else()
  message(WARNING "bvres.dll is not built, so it is not installed")
endif()
install(TARGETS check_brevane RUNTIME DESTINATION ${BV_PLUGIN_DIR} COMPONENT tools)
install(FILES ${bv_gen}/man/bvcheck.1.gz ${bv_gen}/man/check_brevane.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)

include(${CMAKE_CURRENT_LIST_DIR}/debian.cmake)
