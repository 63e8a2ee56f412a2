// libFuzzer target: check_brevane's readers of outside text (member file, port list, seconds and
// the whole command line, threshold ranges) on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "plugin_logic.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *text = reinterpret_cast<const char *>(data);
    member_login member;
    char err[256];
    parse_member_file(text, size, &member, err, sizeof err);

    std::string whole(text, size);
    plugin_options options;
    parse_port_list(whole.c_str(), &options, err, sizeof err);
    double seconds = 0;
    parse_seconds(whole.c_str(), &seconds);
    threshold_range range;
    if (parse_range(whole.c_str(), &range)) range_alerts(range, seconds);

    // The bytes as a command line, split at NULs.
    std::vector<std::string> words(1, "check_brevane");
    words.emplace_back();
    for (char c : whole) {
        if (c == '\0')
            words.emplace_back();
        else
            words.back() += c;
    }
    std::vector<const char *> argv;
    for (const std::string &w : words) argv.push_back(w.c_str());
    if (parse_plugin_args(static_cast<int>(argv.size()), argv.data(), &options, err, sizeof err) &&
        !options.show_help && !options.show_version) {
        check_result results[max_checks] = {};
        for (int i = 0; i < options.port_count; ++i) {
            results[i].target = options.ports[i];
            results[i].answered = i % 2;
            results[i].seconds = options.warn.end;
        }
        plugin_state state;
        format_report(options, results, options.port_count, &state);
    }
    return 0;
}
