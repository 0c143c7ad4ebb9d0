// A suite fixture with the certificates, keys, CA and CRL that the openssl
// tool makes for the run (KESTRUND_TLS_FILES_SCRIPT), removed at the end.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/testclient/kestrund_process.h"

namespace kestrun::testing {

class TlsFilesTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        files_ = new std::string(makeTempDir("kestrund-tls-files-"));
        std::string make = std::string(KESTRUND_TLS_FILES_SCRIPT) + " " + *files_;
        ASSERT_EQ(system(make.c_str()), 0);
    }
    static void TearDownTestSuite() {
        std::string cleanup = "rm -rf " + *files_;
        (void)system(cleanup.c_str());
        delete files_;
        files_ = nullptr;
    }
    static std::string file(const std::string& name) { return *files_ + "/" + name; }

  private:
    static inline std::string* files_ = nullptr;
};

}  // namespace kestrun::testing
