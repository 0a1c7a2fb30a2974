/*
 * Runs the backend's label functions over a JSON table of cases and compares every label with the
 * one the table gives.
 */
#include "backend/dj_labels.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

namespace {

// The page's own cases (dj-label-cases.json): both sides word every name the same way.
TEST(DjLabelsTest, WordsEveryCaseOfTheSharedTableAsThePageDoes) {
  std::ifstream file(LUMETRA_DJ_LABEL_CASES);
  // Prints the path, since a wrong build definition is the likeliest cause.
  ASSERT_TRUE(file) << LUMETRA_DJ_LABEL_CASES;
  const auto cases = nlohmann::json::parse(file);
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(cases.at("methods").empty());
  for (const auto& c : cases.at("methods")) {
    EXPECT_EQ(lumetra::backend::method_label(c.at("method").get<std::string>(),
                                             c.at("codec").get<std::string>(),
                                             c.at("container").get<std::string>()),
              c.at("label").get<std::string>())
        << c.dump();
  }
  for (const auto& c : cases.at("checks")) {
    EXPECT_EQ(lumetra::backend::check_label(c.at("status").get<std::string>()),
              c.at("label").get<std::string>())
        << c.dump();
  }
}

}  // namespace
