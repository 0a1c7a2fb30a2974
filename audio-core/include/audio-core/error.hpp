// The error of plan calculation.
#pragma once

#include <string>
#include <variant>

namespace lumetra::core {

struct AudioCoreError {
  struct InvalidValue {
    std::string value;
  };
  struct TargetOutOfRange {
    double target_lufs;
  };
  struct CeilingOutOfRange {
    double ceiling_dbtp;
  };
  std::variant<InvalidValue, TargetOutOfRange, CeilingOutOfRange> kind;

  // The display text; values in their shortest decimal form ("-35", "0.5").
  std::string message() const;
};

}  // namespace lumetra::core
