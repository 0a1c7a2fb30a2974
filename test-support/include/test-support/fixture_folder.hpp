// A folder of fixtures shared by all tests of one process.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "test-support/temporary_folder.hpp"

namespace lumetra::test {

// Made (and filled by `fill`) on first use, removed when the tests end. Register it once with
// ::testing::AddGlobalTestEnvironment, which takes ownership.
class FixtureFolderEnvironment : public ::testing::Environment {
 public:
  using Fill = std::function<void(const std::filesystem::path& folder)>;

  FixtureFolderEnvironment(std::string prefix, Fill fill = {})
      : prefix_(std::move(prefix)), fill_(std::move(fill)) {}

  const std::filesystem::path& path() {
    std::call_once(created_, [this] {
      path_ = make_temporary_folder(prefix_);
      if (fill_) {
        fill_(path_);
      }
    });
    return path_;
  }

  void TearDown() override {
    if (!path_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(path_, ignored);
    }
  }

 private:
  const std::string prefix_;
  const Fill fill_;
  std::once_flag created_;
  std::filesystem::path path_;
};

}  // namespace lumetra::test
