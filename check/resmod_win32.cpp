// Resource module seam over the Windows loader: LoadLibraryA, LoadBitmapA and FreeLibrary.
#include <windows.h>

#include "resmod.h"

resmod *resmod_load(void) {
    return reinterpret_cast<resmod *>(LoadLibraryA("bvres.dll"));
}

uint32_t resmod_bitmap(resmod *module, int id) {
    if (module == nullptr) return 0;
    HBITMAP bitmap = LoadBitmapA(reinterpret_cast<HINSTANCE>(module), MAKEINTRESOURCEA(id));
    // GDI handles carry their meaning in the low 32 bits on both pointer widths.
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(bitmap) & 0xFFFFFFFFu);
}

void resmod_free(resmod *module) {
    if (module != nullptr) FreeLibrary(reinterpret_cast<HMODULE>(module));
}
