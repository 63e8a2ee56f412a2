# The four Debian packages of the native build, made by CPack's DEB generator from the install
# components: brevane-service (service), brevane-tools (tools), libbvproto4 (lib, the shared
# library) and libbvproto-dev (dev). `cmake --build --preset linux-release` runs it (target
# package) and leaves them in <build>/packages.
get_target_property(BV_PROTO_SOVERSION bvproto SOVERSION)
set(BV_DEB_SERVICE_PACKAGE brevane-service)
set(BV_DEB_TOOLS_PACKAGE brevane-tools)
# A library package is named after its soname, so a new soname installs beside the old one.
set(BV_DEB_LIB_PACKAGE libbvproto${BV_PROTO_SOVERSION})
set(BV_DEB_DEV_PACKAGE libbvproto-dev)

# Every Debian package carries its copyright and changelog.
foreach(component service tools lib dev)
  string(TOUPPER ${component} upper)
  install(FILES ${bv_gen}/copyright ${bv_gen}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${BV_DEB_${upper}_PACKAGE} COMPONENT ${component})
endforeach()
configure_file(${bv_debian}/lib/symbols.in ${bv_gen}/control/lib/symbols @ONLY)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brevane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Brevane Dovetrak developers")
set(CPACK_PACKAGE_CONTACT "Brevane Dovetrak developers <${BV_MAINTAINER_MAIL}>")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_COMPONENTS_ALL service tools lib dev)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_THREADS 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "http://www.${BV_SERVICE_DOMAIN}/")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# bvcheck's libbvproto.so.4 is found in the build tree; no installed package holds it, so the
# dependency on libbvproto4 is written out below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
# The shlibs file of the package that holds libbvproto (no other package has a library).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

set(CPACK_DEBIAN_SERVICE_PACKAGE_NAME ${BV_DEB_SERVICE_PACKAGE})
set(CPACK_DEBIAN_SERVICE_PACKAGE_SECTION net)
set(CPACK_COMPONENT_SERVICE_DESCRIPTION
    "Brevane Dovetrak reference service\nThe network service of the Brevane Dovetrak dial-up client: its HTTP API and\nportal, POP3 and SMTP greetings and modem port, run by systemd as a dynamic\nuser with its SQLite database in /var/lib/bvservice.")
set(CPACK_DEBIAN_SERVICE_PACKAGE_CONTROL_EXTRA
    ${bv_gen}/control/service/conffiles ${bv_debian}/service/postinst ${bv_debian}/service/prerm
    ${bv_debian}/service/postrm)

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${BV_DEB_TOOLS_PACKAGE})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
# What the symbols file gives every program built on the library (all exports date from 4.0.0).
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${BV_DEB_LIB_PACKAGE} (>= 4.0.0)")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
    "Brevane Dovetrak operator's tools\nThe check tool bvcheck with the sample resource module bvres.dll, and the\nmonitoring plugin check_brevane for Nagios, Icinga and Naemon.")

set(CPACK_DEBIAN_LIB_PACKAGE_NAME ${BV_DEB_LIB_PACKAGE})
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
# The ldconfig trigger replaces the maintainer scripts CPack would write (see debian_repack.cmake).
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${bv_gen}/control/lib/symbols ${bv_debian}/lib/triggers)
set(CPACK_COMPONENT_LIB_DESCRIPTION
    "Brevane Dovetrak service client library\nThe shared library libbvproto that the Brevane Dovetrak tools use to talk to\nthe service: sign-in, dialling, heartbeats, mail and the diagnostic probe.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${BV_DEB_DEV_PACKAGE})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# The link and the pkg-config file point at this very build of the library.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${BV_DEB_LIB_PACKAGE} (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_DEV_DESCRIPTION
    "Brevane Dovetrak service client library (development files)\nThe header bvproto.h, the link libbvproto.so and the pkg-config file bvproto.pc\nfor building programs on libbvproto.")

# CPack adds postinst and postrm scripts calling ldconfig to any package with a library under
# /usr/lib and has no switch against it; the repacking step takes them out again.
set(CPACK_BV_DEB_LIB_PACKAGE ${BV_DEB_LIB_PACKAGE})
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian_repack.cmake)
include(CPack)
