/*
 * Small find-or-append helpers over pugixml; the returned handles refer to nodes inside the
 * caller's document, so changes made through them alter that document.
 */
#include "settings/XmlUtils.h"

namespace qor {
namespace utils {

pugi::xml_node AppendXMLNodeNotExsist(pugi::xml_node node, const std::string& name)
{
    pugi::xml_node child = node.child(name.c_str());
    return child ? child : node.append_child(name.c_str());
}

pugi::xml_attribute AppendXMLAttributeNotExist(pugi::xml_node node, const std::string& name)
{
    pugi::xml_attribute attribute = node.attribute(name.c_str());
    return attribute ? attribute : node.append_attribute(name.c_str());
}

pugi::xml_node AppendXMLChildrenWithValue(pugi::xml_node node, const std::string& name, const std::string& value)
{
    pugi::xml_node child = node.append_child(name.c_str());
    // The text goes into a child node of its own because a pugixml element cannot hold a value
    // itself.
    child.append_child(pugi::node_pcdata).set_value(value.c_str());
    return child;
}

} // namespace utils
} // namespace qor
