// Paths of files beside the running test program (the build's bin folder) and its artifacts folder.
#ifndef BVRES_MODULE_PATH_H
#define BVRES_MODULE_PATH_H

#include <string>

// <folder of the test program>\<name>
std::string module_beside_test(const char *name);

// <build>\artifacts\<name>: the bin folder's sibling, created when missing.
std::string artifact_path(const char *name);

#endif  // BVRES_MODULE_PATH_H
