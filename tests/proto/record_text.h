// Test helper: a text written in UTF-8 as it stands in a record on this platform.
#ifndef BV_RECORD_TEXT_H
#define BV_RECORD_TEXT_H

#include <string>

// The UTF-8 text in the records' encoding: unchanged where records are UTF-8, in the ANSI code
// page on Windows ('?' for a character the code page lacks).
std::string record_text(const std::string &utf8);

#endif
