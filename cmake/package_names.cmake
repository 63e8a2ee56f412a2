# Names of the packages of a Windows build, shared by cmake/package.cmake and the package tests.
# bv_package_names(<win32|win64>) sets BV_PACKAGE_BASE (the ZIP's top folder), BV_PACKAGE_ZIP and
# BV_PACKAGE_INSTALLER (file names inside <build>/packages).
function(bv_package_names arch)
  set(base BrevaneDovetrak-${PROJECT_VERSION}-${arch})
  set(BV_PACKAGE_BASE ${base} PARENT_SCOPE)
  set(BV_PACKAGE_ZIP ${base}.zip PARENT_SCOPE)
  set(BV_PACKAGE_INSTALLER ${base}-setup.exe PARENT_SCOPE)
endfunction()
