// parse_vesk on any env file text: the value it finds is the text between the
// quotes of a line that starts with `export VESK="`, and it finds one whenever
// such a line has a closing quote.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "check.hpp"
#include "host/plugin_session_start.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    using vesk::fuzz::require;
    constexpr std::string_view prefix = "export VESK=\"";
    const std::string_view content = vesk::fuzz::as_text(data, size);
    const auto value = vesk::parse_vesk(content);

    // Whether some line qualifies, looked at line start by line start.
    bool qualifies = false;
    for (std::size_t start = 0; start < content.size();) {
        const std::size_t end = std::min(content.find('\n', start), content.size());
        const std::string_view line = content.substr(start, end - start);
        if (line.starts_with(prefix) && line.find('"', prefix.size()) != std::string_view::npos) {
            qualifies = true;
        }
        start = end + 1;
    }
    require(value.has_value() == qualifies, "a value exactly when a line qualifies");
    if (!value) return 0;
    require(value->find('"') == std::string::npos, "the value holds no quote");
    require(value->find('\n') == std::string::npos, "the value holds no line feed");
    const std::string line = std::string(prefix) + *value + '"';
    bool at_line_start = false;
    for (auto at = content.find(line); at != std::string_view::npos && !at_line_start;
         at = content.find(line, at + 1)) {
        at_line_start = at == 0 || content[at - 1] == '\n';
    }
    require(at_line_start, "the value stands between the quotes at the start of a line");
    return 0;
}
