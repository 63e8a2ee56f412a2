// Test helper where records are UTF-8: texts stay as written.
#include "record_text.h"

std::string record_text(const std::string &utf8) {
    return utf8;
}
