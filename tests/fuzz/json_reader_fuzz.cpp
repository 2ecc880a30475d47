// Feeds arbitrary bytes to the JSON reader. Whatever it accepts must come out
// of every writer, and the compact text must read back to the same text.
#include "json/reader.h"
#include "json/writer.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = vrax::json::try_parse(text);
    if (!value) {
        return 0;
    }
    using vrax::json::Style;
    const std::string compact = vrax::json::to_text(*value, Style::Compact);
    (void)vrax::json::to_text(*value, Style::Canonical);
    (void)vrax::json::to_text(*value, Style::File);
    auto again = vrax::json::try_parse(compact);
    if (!again || vrax::json::to_text(*again, Style::Compact) != compact) {
        std::abort();  // the writer produced a text the reader does not give back
    }
    return 0;
}
