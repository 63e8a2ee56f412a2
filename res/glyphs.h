// The asset generator's own bitmap font: printable ASCII on a 5 x 9 grid (7 rows above the
// baseline).
#ifndef BVRES_GLYPHS_H
#define BVRES_GLYPHS_H

#include <cstdint>

constexpr int glyph_cols = 5;
constexpr int glyph_rows = 9;      // two rows below the baseline for descenders
constexpr int glyph_cap_rows = 7;  // capitals and digits fill rows 0 to 6

// Nine rows of the glyph of c, bit 4 the leftmost column; NULL for characters outside the font.
const uint8_t *glyph_bits(char c);

// Whether the cell at column col (0 left) and row row (0 top) of c is set; false outside the grid.
bool glyph_cell(char c, int col, int row);

// The leftmost and rightmost columns that c uses; an empty glyph (space) gives 0 and -1.
void glyph_extent(char c, int *first_col, int *last_col);

#endif  // BVRES_GLYPHS_H
