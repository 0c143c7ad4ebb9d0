/*
 * Makes a uniquely named directory with mkdtemp. On destruction it restores owner permissions on
 * every directory beneath it, then removes the tree. Also holds whole-file read and write helpers
 * and an entry counter, all of which swallow errors.
 */
#include "tests/support/temp_dir.h"

#include <dirent.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kestrun::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    // If the temporary directory cannot be determined, /tmp is used. If mkdtemp fails, path_ stays
    // empty and the destructor does nothing.
    if (ec) base = "/tmp";
    std::string pattern = (base / "kestrund-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
    if (path_.empty()) return;
    // A test may have made a directory unreadable; remove_all needs it back.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(
             path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Symlinks to directories are skipped, so permissions on targets outside the tree are left
        // alone.
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
    }
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

int countEntries(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return -1;
    int n = 0;
    while (dirent* e = readdir(d)) {
        // Skips every name that starts with a dot, hidden files included.
        if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    return n;
}

void writeFile(const std::string& path, const std::string& content) {
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

}  // namespace kestrun::testing
