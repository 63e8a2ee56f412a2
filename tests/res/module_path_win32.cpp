// Paths of files beside the running test program (the build's bin folder) and its artifacts folder.
#include <windows.h>

#include "module_path.h"

namespace {

std::string test_folder() {
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string folder(path, n < MAX_PATH ? n : 0);
    const size_t slash = folder.find_last_of("\\/");
    return slash == std::string::npos ? std::string(".") : folder.substr(0, slash);
}

}  // namespace

std::string module_beside_test(const char *name) {
    return test_folder() + "\\" + name;
}

std::string artifact_path(const char *name) {
    std::string folder = test_folder();
    const size_t slash = folder.find_last_of("\\/");
    folder =
        (slash == std::string::npos ? std::string("..") : folder.substr(0, slash)) + "\\artifacts";
    CreateDirectoryA(folder.c_str(), nullptr);
    return folder + "\\" + name;
}
