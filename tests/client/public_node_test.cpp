/*
 * Checks how the node URL is built: from the built-in host, or from public_node_host in a
 * settings.json, with the http scheme and port 8080 around it. Each fixture test writes the file
 * into its own directory, loads it from there and compares host, URL and warning. A missing file
 * or member gives no warning, while an unusable one does.
 */
#include "client/public_node.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

namespace vrax::client {
namespace {

namespace fs = std::filesystem;

class PublicNodeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The random number keeps runs that share the temporary directory apart.
        dir_ = fs::temp_directory_path() /
               ("vrax-public-node-" + std::to_string(std::random_device{}()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    void write_settings(const std::string& text) {
        // Opening truncates the file, so one test can write several settings in turn.
        std::ofstream(dir_ / "settings.json", std::ios::binary) << text;
    }
    fs::path dir_;
};

TEST(PublicNodeHost, IsThisMachineUnlessTheBuildNamesAnother) {
    // Nothing may leave the machine before the user names a host.
    EXPECT_EQ(default_public_node_host(), "127.0.0.1");
}

TEST_F(PublicNodeTest, UsesTheBuiltInHostWithoutASettingsFile) {
    const auto s = load_public_node_setting(dir_);
    EXPECT_EQ(s.url, "http://" + std::string(default_public_node_host()) + ":8080");
    EXPECT_EQ(s.warning, "");
    EXPECT_EQ(PUBLIC_NODE_URL(dir_), s.url);
}

TEST_F(PublicNodeTest, TheSettingsFileOverridesTheHost) {
    write_settings(R"({"public_node_host": "seed.example.org", "other": 1})");
    EXPECT_EQ(PUBLIC_NODE_URL(dir_), "http://seed.example.org:8080");
    write_settings(R"({"public_node_host": "[::1]"})");
    EXPECT_EQ(PUBLIC_NODE_URL(dir_), "http://[::1]:8080");
    write_settings(R"({"theme": "dark"})");
    EXPECT_EQ(load_public_node_setting(dir_).warning, "");
}

TEST_F(PublicNodeTest, AnUnusableSettingFallsBackWithAWarning) {
    const char* bad[] = {"not json",
                         "[1]",
                         R"({"public_node_host": 5})",
                         R"({"public_node_host": ""})",
                         R"({"public_node_host": "h:9090"})",
                         R"({"public_node_host": "h/evil"})",
                         R"({"public_node_host": "http://h"})"};
    // A host with a port, a path or a scheme is refused, though the bracketed "[::1]" above is
    // accepted despite its colons.
    for (const char* text : bad) {
        write_settings(text);
        const auto s = load_public_node_setting(dir_);
        EXPECT_EQ(s.host, default_public_node_host()) << text;
        EXPECT_FALSE(s.warning.empty()) << text;
    }
}

}  // namespace
}  // namespace vrax::client
