// Resource module seam: load bvres.dll by its file name, look up its bitmaps, release it.
#ifndef BV_RESMOD_H
#define BV_RESMOD_H

#include <cstdint>

// The loaded module; opaque above the seam.
struct resmod;

// Loads "bvres.dll" the way the platform finds a module by file name; null when it cannot.
resmod *resmod_load(void);

// Loads the bitmap with integer id from the module and returns its handle's low 32 bits,
// 0 when the module has no such bitmap. The bitmap stays loaded until the process ends.
uint32_t resmod_bitmap(resmod *module, int id);

// Releases the module; a null module is ignored.
void resmod_free(resmod *module);

#endif
