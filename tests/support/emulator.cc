/*
 * Prefixes the argv of a program a test starts with the cross build's emulator words, then turns
 * it into a NULL-ended exec array before forking.
 */
#include "tests/support/emulator.h"

#include <sstream>

namespace kestrun::testing {

std::vector<std::string> emulated(std::vector<std::string> argv) {
    // The build's CMAKE_CROSSCOMPILING_EMULATOR, words separated by spaces.
    std::istringstream words(KESTRUND_TEST_EMULATOR);
    std::vector<std::string> command;
    // An empty emulator string yields no words, so a native build gets argv unchanged.
    for (std::string word; words >> word;) command.push_back(word);
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
}

bool underEmulator() {
    return KESTRUND_TEST_EMULATOR[0] != '\0';
}

std::vector<char*> execArgv(std::vector<std::string>& storage) {
    std::vector<char*> argv;
    // Each pointer stays valid only while storage and its strings are left unchanged.
    for (std::string& word : storage) argv.push_back(word.data());
    argv.push_back(nullptr);
    return argv;
}

}  // namespace kestrun::testing
