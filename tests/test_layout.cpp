// The layout keeps its rule: the folders below the programs include nothing of the folders
// above them, the Qt-free folders no Qt header, and the server programs link no Qt library.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Each folder and the folders of ours that it may include from.
const std::map<std::string, std::set<std::string>> kMayInclude = {
    {"base", {"base"}},
    {"modem", {"modem"}},
    {"service", {"service"}},
    {"settings", {"settings", "base", "modem"}},
    {"receiver", {"receiver", "settings", "base", "modem", "service"}},
    {"forms", {"forms", "base", "modem"}},
    {"kavosmsd", {"kavosmsd", "receiver", "settings", "base", "modem", "service"}},
};
// Of the folders in kMayInclude only forms is left out, so its angled includes go unchecked.
const std::set<std::string> kQtFree = {"base", "modem", "service", "settings", "receiver", "kavosmsd"};

struct Include {
    std::string file;
    std::string target;  // what the directive names
    bool angled;
};

// Reads the folder's own .h and .cpp files line by line and does not descend into subfolders.
// Nothing is preprocessed, so a directive inside an inactive #if counts too.
std::vector<Include> IncludesOf(const std::string& folder)
{
    // Group 1 is the opening mark and group 2 the target: #include "modem/at_exchange.h" gives a
    // quote and modem/at_exchange.h. The anchor keeps out directives behind //.
    static const std::regex directive(R"(^\s*#\s*include\s*([<"])([^>"]+)[>"])");
    std::vector<Include> found;
    for (const auto& entry : fs::directory_iterator(fs::path(KAVO_SOURCE_DIR) / folder)) {
        const std::string ext = entry.path().extension().string();
        if (ext != ".h" && ext != ".cpp")
            continue;
        std::ifstream in(entry.path());
        std::string line;
        std::smatch m;
        while (std::getline(in, line))
            if (std::regex_search(line, m, directive))
                found.push_back({folder + "/" + entry.path().filename().string(), m[2], m[1] == "<"});
    }
    return found;
}

// Returns what the shell command writes to standard output, or an empty string if popen fails. The
// exit status is dropped, so callers must judge the text.
std::string Output(const std::string& command)
{
    std::string text;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, pipe)) > 0)
            text.append(buf, n);
        pclose(pipe);
    }
    return text;
}

} // namespace

TEST(Layout, FoldersIncludeOnlyWhatLiesBelowThem)
{
    for (const auto& [folder, allowed] : kMayInclude) {
        const auto includes = IncludesOf(folder);
        // With no includes found, the loop below would pass without checking anything.
        EXPECT_FALSE(includes.empty()) << folder;
        for (const auto& inc : includes) {
            if (inc.angled) {
                if (kQtFree.count(folder)) {
                    // rfind from position 0 can match only at the start: <QString> gives 0 and
                    // fails, <vector> gives npos and passes.
                    EXPECT_NE(inc.target.rfind('Q', 0), 0u) << inc.file << " includes Qt's <" << inc.target << ">";
                }
                continue;
            }
            // "modem/line_framer.h" gives modem. Without a slash the whole name is kept, which is
            // no folder in the set, so even a neighbour must be included with its folder.
            const std::string top = inc.target.substr(0, inc.target.find('/'));
            EXPECT_TRUE(allowed.count(top)) << inc.file << " includes \"" << inc.target << "\"";
        }
    }
}

TEST(Layout, ServerProgramsLinkNoQt)
{
    for (const char* program : {"kavosmsd", "kavo-settings", "kavo-status", "kavo-handover", "kavo-pdu"}) {
        const std::string path = std::string(KAVO_BIN_DIR) + "/" + program;
        ASSERT_TRUE(fs::exists(path)) << path;
        const std::string needed = Output("readelf -d '" + path + "' 2>&1");
        // Proves that readelf ran and listed libraries; an error message would also lack libQt and
        // pass the next check. Only the program's direct dependencies are listed.
        EXPECT_NE(needed.find("(NEEDED)"), std::string::npos) << needed;
        EXPECT_EQ(needed.find("libQt"), std::string::npos) << program << " links Qt:\n" << needed;
    }
    // The check sees Qt where it is linked.
    EXPECT_NE(Output("readelf -d '" KAVO_BIN_DIR "/kavosms' 2>&1").find("libQt6Widgets"), std::string::npos);
}
