// A fixture that runs the real kestrund (KESTRUND_BINARY) in a scratch
// directory of its own, removed after each test. The server dies with the
// test process. A client the test does not read from while it waits on
// something else (a log line, a file, another client's flood) answers its
// pings through a PingAnswerer meanwhile, or on a slow host the server
// removes it for silence.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "tests/testclient/kestrund_process.h"
#include "tests/testclient/test_client.h"

namespace kestrun::testing {

class ServerProcessTest : public ::testing::Test {
  protected:
    explicit ServerProcessTest(std::string dirPrefix) : dirPrefix_(std::move(dirPrefix)) {}
    void SetUp() override {
        dir_ = makeTempDir(dirPrefix_);
        server_ = std::make_unique<KestrundProcess>(dir_);
    }
    void TearDown() override {
        server_.reset();
        std::string cleanup = "rm -rf " + dir_;
        (void)system(cleanup.c_str());
    }
    void start() { ASSERT_TRUE(server_->start(KESTRUND_BINARY)) << server_->log(); }
    // A client; from another host when from is given (loopback: any
    // 127.0.0.x).
    std::unique_ptr<TestClient> client(const std::string& from = "") {
        auto c = std::make_unique<TestClient>();
        EXPECT_TRUE(c->connect("127.0.0.1", server_->port(), 10000, from)) << from;
        return c;
    }

    std::string dir_;
    std::unique_ptr<KestrundProcess> server_;

  private:
    std::string dirPrefix_;
};

}  // namespace kestrun::testing
