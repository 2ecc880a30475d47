// What every program answers before it does anything else: --help and
// --version, also without a display and without touching the data folder
// (the manual pages are made from these answers at build time).
#include "support/process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace vrax::e2e {
namespace {

struct Program {
    const char* name;
    const char* binary;
};

std::vector<Program> programs() {
    std::vector<Program> list = {{"vrax-node", VRAX_NODE_BIN}, {"vrax-cli", VRAX_CLI_BIN}};
#ifdef VRAX_WALLET_BIN
    list.push_back({"vrax-wallet", VRAX_WALLET_BIN});
#endif
    return list;
}

class ProgramsTest : public ::testing::Test {
protected:
    ProgramsTest() {
        // Children inherit this: no display to open, and a home with nothing in it.
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
            unsetenv(name);
        }
        setenv("HOME", home_.path().c_str(), 1);
    }

    vrax::testing::TempDir home_;
};

TEST_F(ProgramsTest, VersionPrintsNameAndReleaseAndTouchesNothing) {
    for (const Program& p : programs()) {
        SCOPED_TRACE(p.name);
        vrax::testing::Process run(p.binary, {"--version"});
        EXPECT_EQ(run.finish(std::chrono::seconds(30)), 0) << run.err();
        EXPECT_EQ(run.out(), std::string(p.name) + " " VRAX_EXPECTED_VERSION "\n");
        EXPECT_FALSE(std::filesystem::exists(home_.path() / "VRAX"));
    }
}

TEST_F(ProgramsTest, HelpPrintsTheUsageAndTouchesNothing) {
    for (const Program& p : programs()) {
        SCOPED_TRACE(p.name);
        vrax::testing::Process run(p.binary, {"--help"});
        EXPECT_EQ(run.finish(std::chrono::seconds(30)), 0) << run.err();
        EXPECT_TRUE(run.out().starts_with(std::string("Usage: ") + p.name)) << run.out();
        EXPECT_NE(run.out().find("--version"), std::string::npos) << run.out();
        EXPECT_FALSE(std::filesystem::exists(home_.path() / "VRAX"));
    }
}

}  // namespace
}  // namespace vrax::e2e
