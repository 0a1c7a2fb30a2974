/*
 * Carries XML between pugixml's nodes and the program's own Element values. Readers call parse and
 * then to_element on the nodes they keep; writers hand edited elements to append and finish with
 * text_of. The two conversions recurse and keep the order of attributes and children, so an entry
 * can be copied, changed and written back.
 */
#include "xml_tree.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <sstream>

namespace lumetra::dj::xml {

std::expected<void, ExchangeError> parse(pugi::xml_document& document, std::string_view bytes,
                                         std::string_view kind) {
  // No DOCTYPE processing: entities other than the five of XML are never expanded.
  const pugi::xml_parse_result result =
      document.load_buffer(bytes.data(), bytes.size(), pugi::parse_default, pugi::encoding_auto);
  if (result) {
    return {};
  }
  // Keeps a reported offset inside the buffer before it is used to form an iterator.
  const auto offset =
      static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(result.offset, 0, bytes.size()));
  const auto line = 1 + std::count(bytes.begin(), bytes.begin() + offset, '\n');
  return std::unexpected(ExchangeError{
      fmt::format("Not a valid {} file: line {}: {}", kind, line, result.description())});
}

Element to_element(const pugi::xml_node& node) {
  Element element{node.name(), {}, {}};
  for (const pugi::xml_attribute& attribute : node.attributes()) {
    element.attributes.push_back({attribute.name(), attribute.value()});
  }
  for (const pugi::xml_node& child : node.children()) {
    // Text, comments and other node types are dropped, as Element has no place for them.
    if (child.type() == pugi::node_element) {
      element.children.push_back(to_element(child));
    }
  }
  return element;
}

void append(pugi::xml_node parent, const Element& element) {
  pugi::xml_node node = parent.append_child(element.name.c_str());
  for (const Attribute& attribute : element.attributes) {
    node.append_attribute(attribute.name.c_str()).set_value(attribute.value.c_str());
  }
  for (const Element& child : element.children) {
    append(node, child);
  }
}

std::string text_of(const pugi::xml_document& document) {
  std::ostringstream out;
  document.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
  return out.str();
}

}  // namespace lumetra::dj::xml
