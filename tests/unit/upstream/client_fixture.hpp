// Shared set-up for tests that run the upstream client against TestServer:
// stderr is captured for the whole test and must never contain the key.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "upstream/client.hpp"
#include "unit/upstream/test_server.hpp"

namespace velloran::upstream {

inline constexpr std::string_view kKey = "tk-9d2f0c7a41be";
// The key as the client's calls take it.
inline const std::string K(kKey);

class ClientFixture : public ::testing::Test {
 protected:
  void SetUp() override { ::testing::internal::CaptureStderr(); }
  void TearDown() override { takeStderr(); }

  // takeStderr(): what reached stderr since the last call (checked for the
  // key); capturing goes on unless `again` is false.
  std::string takeStderr(bool again = false) {
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find(kKey), std::string::npos) << "the API key reached stderr:\n" << err;
    if (again) ::testing::internal::CaptureStderr();
    return err;
  }

  // A client for `baseURL` with the server-wide key, no limiter, and retry
  // waits recorded instead of slept.
  std::shared_ptr<Client> makeClient(const std::string& baseURL, ClientConfig config = {},
                                     ClientOptions options = {}) {
    if (config.APIKey.empty()) config.APIKey = std::string(kKey);
    config.BaseURL = baseURL;
    if (config.Timeout == core::Duration::zero()) config.Timeout = std::chrono::seconds(10);
    if (config.Channel.empty()) config.Channel = "test";
    if (!options.sleep) {
      options.sleep = [this](const core::Context& ctx, core::Duration d) {
        std::lock_guard lock(waitsMu_);
        waits_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
        return ctx.err();
      };
    }
    return std::make_shared<Client>(config, "1.16.1", "", std::move(options));
  }

  std::vector<long long> waits() {
    std::lock_guard lock(waitsMu_);
    return waits_;
  }

  core::Context bg = core::Context::background();

 private:
  std::mutex waitsMu_;
  std::vector<long long> waits_;
};

}  // namespace velloran::upstream
