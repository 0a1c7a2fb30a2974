#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "dj-exchange/exports.hpp"

namespace lumetra::dj {
namespace {

// Adds `delta` to a decimal attribute, written with as many decimals as it had (at least
// three, a millisecond in seconds); a value that is not a number stays as it is.
void shift_attribute(Element& element, std::string_view name, double delta) {
  const std::string* text = element.attribute(name);
  if (text == nullptr || text->empty()) {
    return;
  }
  double value = 0.0;
  const char* end = text->data() + text->size();
  if (std::from_chars(text->data(), end, value).ptr != end) {
    return;
  }
  const std::size_t dot = text->find('.');
  const int decimals =
      std::max(3, dot == std::string::npos ? 0 : static_cast<int>(text->size() - dot - 1));
  element.set_attribute(name, fmt::format("{:.{}f}", value + delta, decimals));
}

}  // namespace

void shift_positions(Element& entry, double seconds) {
  if (seconds == 0.0) {
    return;
  }
  for (Element& child : entry.children) {
    if (child.name == "TEMPO") {
      shift_attribute(child, "Inizio", seconds);
    } else if (child.name == "POSITION_MARK") {
      shift_attribute(child, "Start", seconds);
      shift_attribute(child, "End", seconds);
    } else if (child.name == "CUE_V2") {
      shift_attribute(child, "START", seconds * 1000.0);
    }
  }
}

}  // namespace lumetra::dj
