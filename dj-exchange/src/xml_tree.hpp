// Between pugixml's tree and our own elements, for the two XML collections.
#pragma once

#include <expected>
#include <pugixml.hpp>
#include <string_view>

#include "dj-exchange/collection.hpp"

namespace lumetra::dj::xml {

// Parses the whole text; a failure names the file's kind, the line and pugixml's reason.
std::expected<void, ExchangeError> parse(pugi::xml_document& document, std::string_view bytes,
                                         std::string_view kind);

Element to_element(const pugi::xml_node& node);
void append(pugi::xml_node parent, const Element& element);

// The text of a whole document with the XML declaration, indented by two spaces.
std::string text_of(const pugi::xml_document& document);

}  // namespace lumetra::dj::xml
