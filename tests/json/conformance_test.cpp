// Runs the reader over the JSONTestSuite parser cases and compares every
// outcome with the recorded expectation: the canonical text of the value read,
// or null for a refusal.
#include "json/file.h"
#include "json/reader.h"
#include "json/writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

namespace vrax::json {
namespace {

// The folder is set by the build as a macro. It holds expected.json and the folder "cases", with
// one file per name in expected.json.
const std::filesystem::path kDir = VRAX_JSON_CONFORMANCE_DIR;

TEST(Conformance, EveryCaseHasAnExpectation) {
    const Value expected = parse(read_file(kDir / "expected.json"));
    std::set<std::string> cases;
    for (const auto& entry : std::filesystem::directory_iterator(kDir / "cases")) {
        cases.insert(entry.path().filename().string());
    }
    std::set<std::string> named;
    for (const auto& [name, outcome] : expected.as_object()) {
        named.insert(name);
    }
    // Comparing both sets finds a case without an expectation as well as an expectation without
    // its file. The count below keeps two equally shortened sets from passing.
    EXPECT_EQ(cases, named);
    EXPECT_EQ(cases.size(), 318u);
}

TEST(Conformance, EveryCaseIsReadAsExpected) {
    const Value expected = parse(read_file(kDir / "expected.json"));
    std::size_t checked = 0;
    for (const auto& [name, outcome] : expected.as_object()) {
        SCOPED_TRACE(name);
        const std::string text = read_file(kDir / "cases" / name);
        std::string error;
        const std::optional<Value> value = try_parse(text, &error);
        // A null outcome means the reader must refuse the text and also say why. The canonical
        // text in the message is built only when the check fails, so *value is then present.
        if (outcome.is_null()) {
            EXPECT_FALSE(value.has_value()) << "accepted as " << canonical_json(*value);
            if (!value) {
                EXPECT_FALSE(error.empty());
            }
        } else {
            ASSERT_TRUE(outcome.is_string());
            // ASSERT leaves the whole test here, because the next line reads *value; the remaining
            // cases are then not run.
            ASSERT_TRUE(value.has_value()) << "refused: " << error;
            EXPECT_EQ(canonical_json(*value), outcome.as_string());
        }
        ++checked;
    }
    EXPECT_EQ(checked, 318u);
}

}  // namespace
}  // namespace vrax::json
