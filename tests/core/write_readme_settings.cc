// Writes the settings table into the README between its markers:
//   write_readme_settings README.md
#include <cstdio>
#include <fstream>
#include <sstream>

#include "core/settings_table.h"
#include "tests/core/readme_settings.h"

using namespace kestrun;

// Exit status 2 means a wrong argument count. Status 1 means missing markers or a failed write.
int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s README.md\n", argv[0]);
        return 2;
    }
    std::stringstream in;
    in << std::ifstream(argv[1]).rdbuf();
    std::string readme = in.str();
    std::optional<std::string> block = readmeSettingsBlock(readme);
    if (!block) {
        fprintf(stderr, "%s: no settings table markers\n", argv[1]);
        return 1;
    }
    // The old table is taken to start right after the begin marker and to run block->size() bytes.
    // That span is replaced by the freshly generated table, leaving both markers in place.
    size_t at = readme.find(kReadmeSettingsBegin) + std::string(kReadmeSettingsBegin).size();
    readme.replace(at, block->size(), settingsReadmeTable());
    std::ofstream out(argv[1], std::ios::trunc);
    out << readme;
    // The status reflects whether the stream is still good after the whole README was written
    // back.
    return out.good() ? 0 : 1;
}
