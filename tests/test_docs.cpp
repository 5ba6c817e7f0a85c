// The README and the guide against what the program and tools/deps really
// hold: every setting the program reads is in both settings tables, and
// every package tools/deps installs is in the README's lists for other
// distributions.  Both drifted before: the guide's table lacked the
// records' settings and the README's lists lacked five packages.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The lines of a Markdown file that are rows of a table.
std::string table_rows(const fs::path& file) {
    std::istringstream in(read_text(file));
    std::string rows;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("| `", 0) == 0) rows += line + '\n';
    return rows;
}

// Every IICADJUST_ name written in the program's sources, but a test's
// hooks, the prefix of a family (IICADJUST_TARGET_ of _1 and _2) and what
// the program sets for a process of its own (the records' sender), which
// nobody sets.
std::set<std::string> settings_read() {
    const std::regex name("IICADJUST_[A-Z0-9_]*[A-Z0-9]");
    std::set<std::string> names;
    for (const char* room : {"app", "src", "protocol", "platform", "sim", "view", "commands",
                             "records", "colour", "common", "serve"}) {
        const fs::path dir = fs::path(IIC_SOURCE_DIR) / room;
        if (!fs::is_directory(dir)) continue;
        for (const auto& e : fs::recursive_directory_iterator(dir)) {
            const std::string ext = e.path().extension().string();
            if (ext != ".cpp" && ext != ".h") continue;
            const std::string text = read_text(e.path());
            for (std::sregex_iterator m(text.begin(), text.end(), name), end; m != end; ++m)
                if (m->str().find("_TEST_HOOK_") == std::string::npos &&
                    m->str() != "IICADJUST_RECORDS_SENDER")
                    names.insert(m->str());
        }
    }
    return names;
}

TEST(Docs, EverySettingTheProgramReadsIsInBothSettingsTables) {
    const std::set<std::string> names = settings_read();
    ASSERT_GT(names.size(), 10u) << "the sources were not found";
    for (const char* doc : {"README.md", "docs/guide.md"}) {
        const std::string rows = table_rows(fs::path(IIC_SOURCE_DIR) / doc);
        for (const std::string& n : names)
            EXPECT_NE(rows.find(n), std::string::npos) << n << " is not in " << doc << "'s tables";
    }
}

TEST(Docs, EveryPackageToolsDepsInstallsIsInTheReadme) {
    const std::string deps = read_text(fs::path(IIC_SOURCE_DIR) / "tools" / "deps");
    const std::string readme = read_text(fs::path(IIC_SOURCE_DIR) / "README.md");
    const std::regex list(R"(\n([a-z]+)_packages=\(\n([^)]*)\))");
    const std::regex word(R"([A-Za-z0-9.+-]+)");
    int lists = 0;
    for (std::sregex_iterator m(deps.begin(), deps.end(), list), end; m != end; ++m, ++lists) {
        const std::string packages = (*m)[2];
        for (std::sregex_iterator p(packages.begin(), packages.end(), word); p != end; ++p) {
            const std::regex named(
                "[\\s(,;]" + std::regex_replace(p->str(), std::regex("[.+]"), "\\$&") + "[\\s),;]");
            EXPECT_TRUE(std::regex_search(readme, named))
                << (*m)[1] << " package " << p->str() << " is not in the README";
        }
    }
    EXPECT_EQ(lists, 3) << "tools/deps's lists were not found";
}

}  // namespace
