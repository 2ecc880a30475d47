// Which logo file the Dashboard shows: the working folder's candidates first,
// then the installed ones.
#include "app/logo.h"
#include "support/temp_dir.h"

#include <QObject>
#include <QTest>

#include <fstream>
#include <optional>

namespace {

namespace fs = std::filesystem;

// Runs find_logo over a pair of real temporary folders, the working one listed before the
// installed one. Each table row says which files exist and which path, if any, must come back.
class LogoTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void anyCandidateOfTheWorkingFolderBeatsTheInstalledLogo() {
        struct Case {
            const char* label;
            std::vector<const char*> in_work;
            std::vector<const char*> in_installed;
            std::optional<std::pair<int, const char*>> expected;  // folder index, name
        };
        // The second row creates vrax.png first yet expects image (1).jpg, so the preference comes
        // from the lookup and not from the order in which the files are made.
        const Case cases[] = {
            {"work's last candidate over installed first",
             {"vrax.png"},
             {"morvane.png"},
             std::pair{0, "vrax.png"}},
            {"candidate order inside a folder",
             {"vrax.png", "image (1).jpg"},
             {},
             std::pair{0, "image (1).jpg"}},
            {"installed when work has none", {}, {"vrax.png"}, std::pair{1, "vrax.png"}},
            {"none anywhere", {}, {}, std::nullopt},
        };
        for (const Case& c : cases) {
            // A new pair of folders for each row keeps the files of earlier rows from being found.
            vrax::testing::TempDir dir;
            const std::vector<fs::path> folders = {dir / "work", dir / "installed"};
            for (const fs::path& f : folders) {
                fs::create_directory(f);
            }
            for (const char* name : c.in_work) {
                std::ofstream(folders[0] / name) << "x";
            }
            for (const char* name : c.in_installed) {
                std::ofstream(folders[1] / name) << "x";
            }
            const std::optional<fs::path> found = vrax::app::find_logo(folders);
            // Checked first: QVERIFY2 returns on a mismatch, so found holds a path where it is
            // dereferenced below.
            QVERIFY2(found.has_value() == c.expected.has_value(), c.label);
            if (c.expected) {
                QVERIFY2(*found == folders[c.expected->first] / c.expected->second, c.label);
            }
        }
    }
};

}  // namespace

QTEST_MAIN(LogoTest)
#include "logo_test.moc"
