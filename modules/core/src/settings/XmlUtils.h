#pragma once

#include <string>

#include <pugixml.hpp>

namespace qor {
namespace utils {

// The first child element of node with that name, appended as the last child when there is none.
pugi::xml_node AppendXMLNodeNotExsist(pugi::xml_node node, const std::string& name);
// The attribute of that name, appended as the last attribute when there is none.
pugi::xml_attribute AppendXMLAttributeNotExist(pugi::xml_node node, const std::string& name);
// Always appends a new child element holding value as text; returns the new element.
pugi::xml_node AppendXMLChildrenWithValue(pugi::xml_node node, const std::string& name, const std::string& value);

} // namespace utils
} // namespace qor
