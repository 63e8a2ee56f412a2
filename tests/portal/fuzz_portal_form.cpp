// libFuzzer target: the portal's form, query and Cookie decoding on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "http/form.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *text = reinterpret_cast<const char *>(data);
    form_fields fields;
    if (form_parse(text, size, &fields)) {
        // What decoded holds no NUL and is never longer than what came in.
        size_t decoded = 0;
        for (const auto &field : fields) {
            if (field.first.find('\0') != std::string::npos ||
                field.second.find('\0') != std::string::npos)
                __builtin_trap();
            decoded += field.first.size() + field.second.size();
        }
        if (decoded > size || fields.size() > FORM_FIELDS_MAX) __builtin_trap();
        std::string value;
        form_value(fields, "csrf", &value);
    } else if (!fields.empty()) {
        __builtin_trap();
    }
    // The same bytes as a Cookie header, cut at the first NUL as the framing leaves it.
    std::string header(text, strnlen(text, size));
    std::string value;
    if (cookie_value(header.c_str(), "bvsession", &value) && value.size() > header.size())
        __builtin_trap();
    std::vector<std::string> values;
    cookie_values(header.c_str(), "bvform", 4, &values);
    size_t total = 0;
    for (const std::string &v : values) total += v.size();
    if (values.size() > 4 || total > header.size()) __builtin_trap();
    return 0;
}
