// The settings object's XML forms: the internal settings file (settings as attributes) and the
// "device" texts of the user and factory settings (settings as elements holding their value).
#include <cstring>
#include <sstream>

#include <boost/filesystem/operations.hpp>

#include "core/ExceptionImpl.h"
#include "core/RegularFile.h"
#include "settings/DeviceModeHelper.h"
#include "settings/SensorSettingsImpl.h"
#include "settings/Utils.h"
#include "settings/XmlUtils.h"

namespace qor {

namespace {

// Attribute form: each sub-section an element, each of its settings an attribute.
void CreateXMLStruct(const SensorSection& section, pugi::xml_node node)
{
    // Settings are written for the sub-sections only; any held directly by the section passed in
    // are left out. The recursion makes each sub-section the parent for the next level.
    for (const auto& sub : section.SubSections()) {
        pugi::xml_node element = utils::AppendXMLNodeNotExsist(node, sub->Name());
        for (const auto& setting : sub->Settings())
            utils::AppendXMLAttributeNotExist(element, setting->Name()).set_value(setting->value.c_str());
        CreateXMLStruct(*sub, element);
    }
}

// Walks the tree rather than the document, so elements and attributes unknown to the tree are
// ignored, and settings absent from the document keep their current values. A file with a single
// attribute therefore changes a single setting.
void ReadXMLStruct(const SensorSection& section, pugi::xml_node node)
{
    for (const auto& sub : section.SubSections()) {
        // Returns the first child of that name; a repeated element further on is not read.
        const pugi::xml_node element = node.child(sub->Name().c_str());
        if (!element)
            continue;
        for (const auto& setting : sub->Settings()) {
            // Presence decides, not content: an attribute with an empty value overwrites the
            // setting with empty text.
            if (const pugi::xml_attribute attribute = element.attribute(setting->Name().c_str()))
                setting->value = attribute.value();
        }
        ReadXMLStruct(*sub, element);
    }
}

// Element form: each sub-section an element holding first its settings' elements, then its
// own sub-sections.
void createSensorSettingsXMLStruct(const SensorSection& section, pugi::xml_node node)
{
    for (const auto& sub : section.SubSections()) {
        pugi::xml_node element = utils::AppendXMLNodeNotExsist(node, sub->Name());
        for (const auto& setting : sub->Settings())
            utils::AppendXMLChildrenWithValue(element, setting->Name(), setting->value.c_str());
        createSensorSettingsXMLStruct(*sub, element);
    }
}

// Follows the same merge rule as the attribute reader: what the text leaves out stays as it was in
// the tree.
void readSensorSettingsXMLStruct(const SensorSection& section, pugi::xml_node node)
{
    for (const auto& sub : section.SubSections()) {
        const pugi::xml_node element = node.child(sub->Name().c_str());
        if (!element)
            continue;
        for (const auto& setting : sub->Settings()) {
            // An element that is present but empty yields empty text, which replaces the old
            // value.
            if (const pugi::xml_node value = element.child(setting->Name().c_str()))
                setting->value = value.child_value();
        }
        readSensorSettingsXMLStruct(*sub, element);
    }
}

std::string ToDeviceText(const pugi::xml_document& document)
{
    std::ostringstream text;
    // Without the no-declaration flag, pugixml puts an XML declaration before the device element,
    // unlike the file written by Save.
    document.save(text, "  ", pugi::format_indent, pugi::encoding_utf8);
    return text.str();
}

} // namespace

// Takes no lock, which lets Load call it while holding the tree lock. The name as given wins over
// a file of the same name in the install folder.
std::string SensorSettingsImpl::ConstructSensorParametersPath(const std::string& fileName) const
{
    if (IsRegularFile(fileName))
        return fileName;
    const std::string installed = (utils::InstallFolder() / fileName).string();
    if (IsRegularFile(installed))
        return installed;
    throw ExceptionImpl(CannotOpenSensorParameters, fileName);
}

void SensorSettingsImpl::Save(const std::string& fileName)
{
    // Guards fileDocument_ as well as the tree, since Save and Load are its users and neither
    // takes the XML lock. It is held until the file is written.
    std::lock_guard<std::mutex> lock(treeMutex_);
    // The document is not cleared first, so elements that came with the last loaded file and have
    // no counterpart in the tree remain in what is saved.
    CreateXMLStruct(*internalTree_, utils::AppendXMLNodeNotExsist(fileDocument_, "SensorSettings"));
    if (!fileDocument_.save_file(fileName.c_str(), "\t", pugi::format_indent | pugi::format_no_declaration,
                                 pugi::encoding_utf8))
        throw ExceptionImpl("Cannot write the settings file " + fileName);
}

void SensorSettingsImpl::Load(const std::string& fileName)
{
    std::lock_guard<std::mutex> lock(treeMutex_);
    const std::string path = ConstructSensorParametersPath(fileName);
    // Parsing into a local document means that a missing, malformed or foreign file throws before
    // fileDocument_ or the internal tree has changed.
    pugi::xml_document parsed;
    const pugi::xml_parse_result result = parsed.load_file(path.c_str());
    if (!result)
        throw ExceptionImpl(InvalidFileStructure, fileName + ": " + result.description());
    // A file of another kind (a "device" text, say) would load and apply nothing.
    if (std::strcmp(parsed.document_element().name(), "SensorSettings") != 0)
        throw ExceptionImpl(InvalidFileStructure, fileName + ": the document element is not SensorSettings");
    // Makes a deep copy, so fileDocument_ does not depend on the local document after the return.
    fileDocument_.reset(parsed);
    ReadXMLStruct(*internalTree_, fileDocument_.child("SensorSettings"));
    // Set last, so a rejected file does not raise the flag. The call is static and thus not tied
    // to this settings object.
    DeviceModeHelper::SetCamSettingsLoaded(true);
}

// The caller must hold the XML lock, which guards the document, but not the tree lock, which is
// taken here and is not recursive.
void SensorSettingsImpl::BuildFactoryDocument()
{
    // Without the reset, each call would append another device element after the previous one.
    factoryDocument_.reset();
    pugi::xml_node device = factoryDocument_.append_child("device");
    std::lock_guard<std::mutex> lock(treeMutex_);
    createSensorSettingsXMLStruct(*factoryTree_, device);
}

std::string SensorSettingsImpl::GetFactorySettingsBuffer()
{
    std::lock_guard<std::mutex> lock(xmlMutex_);
    BuildFactoryDocument();
    return ToDeviceText(factoryDocument_);
}

std::string SensorSettingsImpl::GetSensorSettingsBuffer()
{
    std::lock_guard<std::mutex> lock(xmlMutex_);
    // Must come before the user tree is written out, so that the text carries the current internal
    // values. It runs before the tree lock is taken, in keeping with the lock order.
    CopyInternalToUserSettings();
    BuildFactoryDocument();
    userDocument_.reset();
    pugi::xml_node device = userDocument_.append_child("device");
    {
        // Needed only while the tree is read; the copy and the conversion to text below work on
        // documents guarded by the XML lock.
        std::lock_guard<std::mutex> treeLock(treeMutex_);
        createSensorSettingsXMLStruct(*userTree_, device);
    }
    // Relies on the factory document built above. When it has no general section, the null node
    // makes pugixml append nothing.
    device.append_copy(factoryDocument_.child("device").child("general"));
    return ToDeviceText(userDocument_);
}

// The caller must hold the XML lock and not the tree lock. Both failures throw before the tree is
// touched, so its values survive a bad text, although the document has already been replaced.
void SensorSettingsImpl::ReadDeviceText(pugi::xml_document& document, const std::string& text,
                                        const SensorSection::Ptr& tree, bool deviceRequired)
{
    document.reset();
    // Text without any element, empty text included, counts as a parse failure, so it throws
    // whatever deviceRequired says.
    if (!document.load_buffer(text.data(), text.size()))
        throw ExceptionImpl(InvalidFileStructure);
    const pugi::xml_node device = document.child("device");
    if (!device) {
        if (deviceRequired)
            throw ExceptionImpl(InvalidFileStructure);
        return;
    }
    // Released on return, so the callers can run their mapping to the internal tree afterwards.
    std::lock_guard<std::mutex> lock(treeMutex_);
    readSensorSettingsXMLStruct(*tree, device);
}

void SensorSettingsImpl::SetUserSettings(const std::string& text)
{
    std::lock_guard<std::mutex> lock(xmlMutex_);
    // A throw here skips the mapping, leaving the internal settings as they were.
    ReadDeviceText(userDocument_, text, userTree_, true);
    CopyUserSettingsToInternal();
}

void SensorSettingsImpl::SetFactorySettings(const std::string& text)
{
    std::lock_guard<std::mutex> lock(xmlMutex_);
    // Well-formed text without a device element is accepted and changes nothing in the factory
    // tree; the mapping below still runs.
    ReadDeviceText(factoryDocument_, text, factoryTree_, false);
    CopyFactorySettingsToInternal();
}

} // namespace qor
