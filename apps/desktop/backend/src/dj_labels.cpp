/*
 * Turns method, check, status and reason codes into readable wording taken from one JSON table.
 * Lookups by code go through entry, which takes a section and a key. When the table has no text,
 * the label functions fall back on the code itself or a phrase built from it, so an unlisted code
 * still shows as something. Placeholders in braces are replaced after the lookup.
 */
#include "backend/dj_labels.hpp"

#include <algorithm>
#include <cctype>

#include "audio-core/json.hpp"

namespace lumetra::backend {

extern const std::string_view kDjLabelsJson;

namespace {

const core::Json& table() {
  // Parsed on first use, so it does not depend on the order in which globals are initialised. The
  // object lives until the program ends, which keeps the pointers returned by entry valid.
  static const core::Json parsed = core::Json::parse(kDjLabelsJson);
  return parsed;
}

// The text under `key` in the table's `section`, if any.
const std::string* entry(const char* section, std::string_view key) {
  // The section has to exist, since at() throws for a missing one. A missing key or a value that
  // is not text gives null.
  const core::Json& part = table().at(section);
  const auto found = part.find(std::string(key));
  return found != part.end() && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
}

std::string lower_trimmed(std::string_view text) {
  // The casts to unsigned char are needed because isspace and tolower are undefined for negative
  // char values, which non-ASCII bytes can be.
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())) != 0) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())) != 0) {
    text.remove_suffix(1);
  }
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

// `text` with each {key} of `figures` replaced by its value.
std::string filled(std::string text, const Figures& figures) {
  for (const auto& [key, value] : figures) {
    const std::string slot = "{" + key + "}";
    for (auto at = text.find(slot); at != std::string::npos; at = text.find(slot, at)) {
      text.replace(at, slot.size(), value);
      // Moving past the inserted value keeps a value that contains its own slot from being
      // replaced without end.
      at += value.size();
    }
  }
  return text;
}

}  // namespace

// A label is plain text, text with a {format} slot, or exactly {frameGain} or {limited}, which
// redirect to another section. The codec is compared trimmed and in lower case, but the method
// must match as given.
std::string method_label(std::string_view method, std::string_view codec,
                         std::string_view container) {
  const std::string* label = entry("methods", method);
  if (label == nullptr) {
    return std::string(method);
  }
  std::string text = *label;
  const std::string by_codec = lower_trimmed(codec);
  if (text == "{frameGain}") {
    // A plan's frame gain serves MP3 and AAC: the codec names which.
    const std::string* gain = entry("frameGain", by_codec);
    if (gain == nullptr) {
      gain = entry("frameGain", "mp3");
    }
    return gain != nullptr ? *gain : std::string(method);
  }
  if (text == "{limited}") {
    // The limiter's output is PCM only for a PCM source; any other is re-encoded in its format.
    const std::string* limited = entry("limited", by_codec.starts_with("pcm_") ? "pcm" : "encoded");
    if (limited == nullptr) {
      return std::string(method);
    }
    // Not returned yet, because the text found here may hold a {format} slot of its own.
    text = *limited;
  }
  const std::size_t slot = text.find("{format}");
  if (slot == std::string::npos) {
    return text;
  }
  // The source's format by its codec, else by its container.
  const std::string by_container = lower_trimmed(container);
  const std::string* format = entry("formats", by_codec);
  if (format == nullptr) {
    format = entry("formats", by_container);
  }
  // Last resorts when neither codec nor container is listed: wording kept for this method, then
  // the container name in capitals, so ogg shows as OGG.
  if (format == nullptr) {
    format = entry("unknownFormat", method);
  }
  std::string shown = format != nullptr ? *format : by_container;
  if (format == nullptr) {
    std::ranges::transform(shown, shown.begin(),
                           [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  }
  return text.replace(slot, std::string_view("{format}").size(), shown);
}

std::string check_label(std::string_view status) {
  const std::string* label = entry("checks", status);
  return label != nullptr ? *label : std::string(status);
}

std::string status_label(std::string_view kind, std::string_view reason_check) {
  // A failed check gets the wording for that particular check if there is one, otherwise the
  // general text for the kind.
  if (kind == "CheckFailed") {
    if (const std::string* by_check = entry("failedCheckStatuses", reason_check)) {
      return *by_check;
    }
  }
  const std::string* label = entry("statuses", kind);
  return label != nullptr ? *label : std::string(kind);
}

std::string reason_text(std::string_view name, const Figures& figures) {
  const std::string* reason = entry("reasons", name);
  return filled(reason != nullptr ? *reason : std::string(name), figures);
}

std::string tag_items_text(std::string_view kind, const std::vector<std::string>& names) {
  const std::string* tag_items = entry("tagItems", kind);
  std::string joined;
  for (const std::string& name : names) {
    joined += (joined.empty() ? "" : ", ") + name;
  }
  // Without a table entry, kind "cue" with the names a and b gives "2 cue (a, b)".
  return filled(tag_items != nullptr ? *tag_items : "{count} " + std::string(kind) + " ({names})",
                {{"count", std::to_string(names.size())}, {"names", joined}});
}

const core::Json& error_rules() {
  return table().at("errors");
}

}  // namespace lumetra::backend
