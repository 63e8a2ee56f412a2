# The two Debian packages of the native build, made by CPack's DEB generator from the install
# components: brevane-service (service) and brevane-tools (tools). `cmake --build --preset
# linux-release` runs it (target package) and leaves them in <build>/packages.
set(BV_DEB_SERVICE_PACKAGE brevane-service)
set(BV_DEB_TOOLS_PACKAGE brevane-tools)

# Every Debian package carries its copyright and changelog.
foreach(component service tools)
  if(component STREQUAL service)
    set(name ${BV_DEB_SERVICE_PACKAGE})
  else()
    set(name ${BV_DEB_TOOLS_PACKAGE})
  endif()
  install(FILES ${bv_gen}/copyright ${bv_gen}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${name}
          COMPONENT ${component})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME brevane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Brevane Dovetrak developers")
set(CPACK_PACKAGE_CONTACT "Brevane Dovetrak developers <${BV_MAINTAINER_MAIL}>")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_COMPONENTS_ALL service tools)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_THREADS 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "http://www.${BV_SERVICE_DOMAIN}/")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The shlibs file of the package that holds libbvproto (the service has no library).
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
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA ${bv_debian}/tools/triggers)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
    "Brevane Dovetrak operator's tools\nThe check tool bvcheck with the sample resource module bvres.dll, the\nmonitoring plugin check_brevane for Nagios, Icinga and Naemon, and the\nservice client library libbvproto with its header and pkg-config file.")
include(CPack)
