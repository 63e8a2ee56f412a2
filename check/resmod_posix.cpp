// Resource module seam without a Windows loader: finds bvres.dll and reads its resource tree.
// The module is looked for beside the running program (the folder of /proc/self/exe) and then
// in the current folder, as Windows looks in the program's folder before the others. A file
// that is no PE image does not load, as LoadLibraryA refuses it. A bitmap's "handle" is the
// address of its data in the module (its data RVA, never 0), or 0 when the bitmap is missing.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "pe_resource.h"
#include "resmod.h"

struct resmod {
    unsigned char *bytes;
    size_t length;
};

namespace {

const char module_name[] = "bvres.dll";
// Far above any resource module; a bigger file is not read.
const long max_module_bytes = 64L * 1024 * 1024;

// Reads the whole file into a fresh module record; null when it is missing or unreadable.
resmod *read_module(const char *path) {
    FILE *f = fopen(path, "rb");
    if (f == nullptr) return nullptr;
    resmod *module = nullptr;
    long size = -1;
    if (fseek(f, 0, SEEK_END) == 0) size = ftell(f);
    if (size > 0 && size <= max_module_bytes && fseek(f, 0, SEEK_SET) == 0) {
        unsigned char *bytes = static_cast<unsigned char *>(malloc(static_cast<size_t>(size)));
        if (bytes != nullptr &&
            fread(bytes, 1, static_cast<size_t>(size), f) == static_cast<size_t>(size) &&
            pe_check_image(bytes, static_cast<size_t>(size))) {
            module = static_cast<resmod *>(malloc(sizeof(resmod)));
            if (module != nullptr) {
                module->bytes = bytes;
                module->length = static_cast<size_t>(size);
                bytes = nullptr;
            }
        }
        free(bytes);
    }
    fclose(f);
    return module;
}

// The folder of the running program with a trailing slash, or an empty text.
void program_folder(char *folder, size_t capacity) {
    folder[0] = '\0';
    ssize_t n = readlink("/proc/self/exe", folder, capacity - 1);
    if (n <= 0 || static_cast<size_t>(n) >= capacity - 1) {  // failed, or possibly cut
        folder[0] = '\0';
        return;
    }
    folder[n] = '\0';
    char *slash = strrchr(folder, '/');
    if (slash == nullptr)
        folder[0] = '\0';
    else
        slash[1] = '\0';
}

}  // namespace

resmod *resmod_load(void) {
    char path[4096];
    program_folder(path, sizeof path - sizeof module_name);
    if (path[0] != '\0') {
        strncat(path, module_name, sizeof path - strlen(path) - 1);
        resmod *module = read_module(path);
        if (module != nullptr) return module;
    }
    return read_module(module_name);
}

uint32_t resmod_bitmap(resmod *module, int id) {
    if (module == nullptr) return 0;
    pe_resource_data found;
    if (!pe_find_resource(module->bytes, module->length, PE_RT_BITMAP, id, &found)) return 0;
    return found.rva;
}

void resmod_free(resmod *module) {
    if (module == nullptr) return;
    free(module->bytes);
    free(module);
}
