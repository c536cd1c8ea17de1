/*
 * Narrows a node to the GenICam interface a value needs, checks its access mode, and only then
 * reads or writes it. A locked node therefore surfaces as an ExceptionImpl that names it, before
 * the value is touched.
 */
#include "device/GenApiUtils.h"

#include "core/ExceptionImpl.h"

namespace qor::genapi_utils {

namespace GenApi = Spinnaker::GenApi;

namespace {

[[noreturn]] void ThrowInaccessible(const INode* node)
{
    throw ExceptionImpl("Node " + node->GetName() + "is not available/writable");
}

} // namespace

void FailNonWritable(const INode* node)
{
    if (!GenApi::IsWritable(node))
        ThrowInaccessible(node);
}

void FailNonReadable(const INode* node)
{
    if (!GenApi::IsReadable(node))
        ThrowInaccessible(node);
}

void TrySetProperty(INode* node, int value)
{
    const GenApi::CEnumerationPtr enumeration(node);
    FailNonWritable(&*enumeration);
    enumeration->SetIntValue(value, true);
}

void TrySetProperty(INode* node, bool value)
{
    const GenApi::CBooleanPtr boolean(node);
    FailNonWritable(&*boolean);
    boolean->SetValue(value, true);
}

void TryGetProperty(const INode* node, int& value)
{
    // Expects the entry, not its enumeration; the value obtained can then go to the integer
    // TrySetProperty.
    const GenApi::CEnumEntryPtr entry(node);
    FailNonReadable(&*entry);
    value = static_cast<int>(entry->GetValue());
}

void TryGetProperty(const INode* node, std::string& value)
{
    const GenApi::CStringPtr text(node);
    FailNonReadable(&*text);
    value = text->GetValue();
}

} // namespace qor::genapi_utils
