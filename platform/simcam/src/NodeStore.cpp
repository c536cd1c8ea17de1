/*
 * Keeps a table of named camera settings, built from the camera's spec, and answers reads, writes
 * and range queries by name. A write is checked for access, kind and range, passed on to the
 * camera where the node has an effect there, and then stored and logged. Reads mix stored values,
 * initial values and live camera state. One mutex guards the table, the stored values and the
 * access overrides; methods ending in Locked expect the caller to hold it. That mutex is not
 * recursive and stays held during calls to the camera, so those calls must not come back into the
 * public methods on the same thread.
 */
#include "simcam/NodeStore.h"

#include <algorithm>
#include <iomanip>
#include <limits>
#include <sstream>

#include "simcam/Camera.h"
#include "simcam/SpinnakerFeatures.h"

namespace simcam {

namespace f = feature;

namespace {

// The conversion rounds to 2^63, because a double cannot hold 2^63 - 1 exactly. It serves as the
// upper bound of the read-only stream counters.
constexpr double kInt64Max = static_cast<double>(std::numeric_limits<std::int64_t>::max());

const std::vector<NodeEntry> kAutoEntries{{"Off", 0}, {"Once", 1}, {"Continuous", 2}};
const std::vector<NodeEntry> kCounterSignals{{"Off", 0},           {"AcquisitionStart", 1},
                                             {"FrameTrigger", 2},  {"ExposureEnd", 3},
                                             {"Line0", 4},         {"Line1", 5},
                                             {"Line2", 6},         {"Line3", 7},
                                             {"Counter0Start", 8}, {"Counter1Start", 9},
                                             {"Counter0End", 10},  {"Counter1End", 11},
                                             {"Timer0Start", 12},  {"Timer0End", 13},
                                             {"UserOutput0", 14},  {"AcquisitionActive", 15},
                                             {"ExposureStart", 16}};
const std::vector<NodeEntry> kCounterActivations{
    {"LevelLow", 0}, {"LevelHigh", 1}, {"FallingEdge", 2}, {"RisingEdge", 3}, {"AnyEdge", 4}};

// Supplies the entry names of the pixel format node. A value outside the enumeration falls through
// the switch and gives an empty name.
const char* PixelFormatName(PixelFormat format)
{
    switch (format) {
    case PixelFormat::Mono8:
        return "Mono8";
    case PixelFormat::Mono16:
        return "Mono16";
    case PixelFormat::Mono12Packed:
        return "Mono12Packed";
    }
    return "";
}

NodeDefinition Boolean(const char* name, bool initial)
{
    NodeDefinition node;
    node.name = name;
    node.kind = NodeKind::Boolean;
    node.initial = initial;
    return node;
}

NodeDefinition Integer(const char* name, std::int64_t initial, double minimum, double maximum)
{
    NodeDefinition node;
    node.name = name;
    node.kind = NodeKind::Integer;
    node.initial = initial;
    node.minimum = minimum;
    node.maximum = maximum;
    return node;
}

// Borrows name and bounds from Integer, then replaces the initial value, so that the variant holds
// a double. KindMatches looks at the held type, so an integer left here would differ from what a
// write must supply.
NodeDefinition Float(const char* name, double initial, double minimum, double maximum)
{
    NodeDefinition node = Integer(name, 0, minimum, maximum);
    node.kind = NodeKind::Float;
    node.initial = initial;
    return node;
}

// Sets no bounds: a write is checked against the entry list instead, and Range answers WrongKind
// for this kind.
NodeDefinition Enumeration(const char* name, std::int64_t initial, std::vector<NodeEntry> entries)
{
    NodeDefinition node;
    node.name = name;
    node.kind = NodeKind::Enumeration;
    node.initial = initial;
    node.entries = std::move(entries);
    return node;
}

NodeDefinition Text(NodeMap map, const char* name, std::string value)
{
    NodeDefinition node;
    node.name = name;
    node.map = map;
    node.kind = NodeKind::String;
    node.initial = std::move(value);
    node.writable = false;
    return node;
}

// The map is assigned even when the argument is left out, so a node wrapped without one ends up in
// the Camera map whatever it had before.
NodeDefinition ReadOnly(NodeDefinition node, NodeMap map = NodeMap::Camera)
{
    node.writable = false;
    node.map = map;
    return node;
}

// Concerns capturing, not the mutex: AccessLocked reports such a node as ReadOnly while the camera
// captures.
NodeDefinition Locked(NodeDefinition node)
{
    node.lockedWhileCapturing = true;
    return node;
}

// Gives the node one stored value per selector setting; KeyLocked builds the separate keys.
NodeDefinition Selected(NodeDefinition node, const char* selector)
{
    node.selector = selector;
    return node;
}

std::vector<NodeDefinition> Definitions(const CameraSpec& spec)
{
    std::vector<NodeEntry> formats;
    for (PixelFormat format : spec.pixelFormats)
        formats.push_back({PixelFormatName(format), PixelFormatNodeValue(format)});
    const bool gigE = spec.interfaceType == InterfaceType::GigE;

    // The order here is the order in which Names lists the nodes. The zero bounds and initial
    // values of the offset and size nodes are never reported, since RangeLocked and ValueLocked
    // work them out from the camera. WidthMax and HeightMax likewise get their value, though not
    // their bounds, from ValueLocked.
    std::vector<NodeDefinition> nodes{
        Text(NodeMap::Device, f::DeviceModelName, spec.model),
        Text(NodeMap::Device, f::DeviceSerialNumber, std::to_string(spec.serial)),
        Text(NodeMap::Device, f::DeviceVendorName, spec.vendor),

        Float(f::ExposureTime, 10000.0, 8.0, 30000000.0),
        Enumeration(f::ExposureAuto, 0, kAutoEntries),
        Float(f::Gain, 0.0, 0.0, 47.99),
        Enumeration(f::GainAuto, 0, kAutoEntries),
        Float(f::Brightness, 0.0, 0.0, 10.0),
        Enumeration(f::TestPattern, 0, {{"Off", 0}, {"Increment", 1}, {"SensorTestPattern", 2}}),
        Boolean(f::GammaEnable, true),
        Boolean(f::IspEnable, true),
        Boolean(f::Sharpening, true),
        Enumeration(f::AdcBitDepth, 1, {{"Bit8", 0}, {"Bit10", 1}, {"Bit12", 2}}),

        ReadOnly(Integer(f::SensorWidth, spec.sensorWidth, spec.sensorWidth, spec.sensorWidth)),
        ReadOnly(Integer(f::SensorHeight, spec.sensorHeight, spec.sensorHeight, spec.sensorHeight)),
        ReadOnly(Integer(f::WidthMax, 0, 1, spec.sensorWidth)),
        ReadOnly(Integer(f::HeightMax, 0, 1, spec.sensorHeight)),
        Locked(Integer(f::BinningHorizontal, 1, 1, 4)),
        Locked(Integer(f::BinningVertical, 1, 1, 4)),
        Locked(Integer(f::OffsetX, 0, 0, 0)),
        Locked(Integer(f::OffsetY, 0, 0, 0)),
        Locked(Integer(f::Width, 0, 0, 0)),
        Locked(Integer(f::Height, 0, 0, 0)),
        Locked(Enumeration(f::PixelFormat, 0, formats)),
        Integer(f::ThroughputLimit, gigE ? 125000000 : 380000000, 1000000, gigE ? 125000000.0 : 500000000.0),

        Enumeration(f::TriggerMode, 0, {{"Off", 0}, {"On", 1}}),
        Enumeration(f::TriggerSelector, 1, {{"AcquisitionStart", 0}, {"FrameStart", 1}, {"FrameBurstStart", 2}}),
        Enumeration(f::TriggerActivation, 1, {{"FallingEdge", 0}, {"RisingEdge", 1}, {"AnyEdge", 2}}),
        Enumeration(f::TriggerSource, 0, {{"Software", 0}, {"Line0", 1}, {"Line1", 2}, {"Line2", 3}, {"Line3", 4}}),
        Enumeration(f::TriggerOverlap, 0, {{"Off", 0}, {"ReadOut", 1}}),

        Enumeration(f::CounterSelector, 0, {{"Counter0", 0}, {"Counter1", 1}}),
        Selected(Enumeration(f::CounterEventSource, 0, kCounterSignals), f::CounterSelector),
        Selected(Enumeration(f::CounterEventActivation, 3, kCounterActivations), f::CounterSelector),
        Selected(Integer(f::CounterDuration, 0, 0, 65535), f::CounterSelector),
        Selected(Enumeration(f::CounterTriggerSource, 0, kCounterSignals), f::CounterSelector),
        Selected(Enumeration(f::CounterTriggerActivation, 3, kCounterActivations), f::CounterSelector),
        Selected(ReadOnly(Integer(f::CounterValue, 0, 0, 4294967295.0)), f::CounterSelector),

        Enumeration(f::AcquisitionMode, 0, {{"Continuous", 0}, {"SingleFrame", 1}, {"MultiFrame", 2}}),
        Enumeration(f::LineSelector, 0, {{"Line0", 0}, {"Line1", 1}, {"Line2", 2}, {"Line3", 3}}),
        Selected(Enumeration(f::LineMode, 0, {{"Input", 0}, {"Output", 1}}), f::LineSelector),
        Selected(Enumeration(f::LineSource, 0, {{"Off", 0}, {"ExposureActive", 1}, {"UserOutput0", 2}}),
                 f::LineSelector),
    };
    // On other interfaces these nodes do not exist at all, so looking them up gives NotImplemented
    // rather than NotAccessible.
    if (gigE) {
        nodes.push_back(Integer(f::HeartbeatTimeout, 3000, 500, 600000));
        nodes.push_back(Boolean(f::HeartbeatDisable, false));
        nodes.push_back(Locked(Integer(f::PacketSize, 1500, 576, 9000)));
    }
    // Being read-only, these counters refuse Write by default; Put and Increase skip that check
    // and can move them.
    for (const char* counter : {f::StreamTotalPacketCount, f::StreamFailedPacketCount, f::StreamResendPacketCount,
                                f::StreamFailedBufferCount, f::StreamBufferUnderrunCount, f::StreamResendRequestCount})
        nodes.push_back(ReadOnly(Integer(counter, 0, 0, kInt64Max), NodeMap::Stream));
    return nodes;
}

bool IsRegionNode(const std::string& name)
{
    return name == f::OffsetX || name == f::OffsetY || name == f::Width || name == f::Height;
}

bool IsBinningNode(const std::string& name)
{
    return name == f::BinningHorizontal || name == f::BinningVertical;
}

// Lists the nodes whose change is sent to the camera as trigger state. The trigger selector and
// overlap nodes are absent, so writing them just stores the value.
bool IsTriggerNode(const std::string& name)
{
    return name == f::TriggerMode || name == f::TriggerSource || name == f::TriggerActivation;
}

// No conversion takes place: an int64 offered to a Float node is refused, and an enumeration is
// written by its numeric value, not by its entry name.
bool KindMatches(NodeKind kind, const NodeValue& value)
{
    switch (kind) {
    case NodeKind::Boolean:
        return std::holds_alternative<bool>(value);
    case NodeKind::Integer:
    case NodeKind::Enumeration:
        return std::holds_alternative<std::int64_t>(value);
    case NodeKind::Float:
        return std::holds_alternative<double>(value);
    case NodeKind::String:
        return std::holds_alternative<std::string>(value);
    }
    return false;
}

// Booleans and strings give 0.0, which lets ApplyLocked call this for a value of any kind.
// Integers beyond 2^53 may lose their lowest digits.
double Number(const NodeValue& value)
{
    if (const auto* integer = std::get_if<std::int64_t>(&value))
        return static_cast<double>(*integer);
    if (const auto* real = std::get_if<double>(&value))
        return *real;
    return 0.0;
}

// The result points into the node's own entry list, so it must not outlive the definition. Null
// means that no entry has this value.
const NodeEntry* EntryOf(const NodeDefinition& node, std::int64_t value)
{
    auto found = std::find_if(node.entries.begin(), node.entries.end(),
                              [value](const NodeEntry& entry) { return entry.value == value; });
    return found == node.entries.end() ? nullptr : &*found;
}

// Incomplete counts as success here, and a status without a case of its own becomes OutOfRange.
NodeStatus FromStatus(Status status)
{
    switch (status) {
    case Status::Ok:
    case Status::Incomplete:
        return NodeStatus::Ok;
    case Status::NotConnected:
        return NodeStatus::NotConnected;
    case Status::Failed:
        return NodeStatus::Failed;
    default:
        return NodeStatus::OutOfRange;
    }
}

} // namespace

// The numbers must stay distinct for each format, because ApplyLocked finds the format again by
// comparing them. They need not be consecutive: Mono12Packed is 11. A value outside the
// enumeration gives 0, the same as Mono8.
std::int64_t PixelFormatNodeValue(PixelFormat format)
{
    switch (format) {
    case PixelFormat::Mono8:
        return 0;
    case PixelFormat::Mono16:
        return 1;
    case PixelFormat::Mono12Packed:
        return 11;
    }
    return 0;
}

NodeStore::NodeStore(Camera& camera) : camera_(camera)
{
    for (NodeDefinition& node : Definitions(camera.Spec())) {
        // The name must be copied before the next statement moves the node away.
        order_.push_back(node.name);
        nodes_.emplace(node.name, std::move(node));
    }
}

std::vector<std::string> NodeStore::Names(NodeMap map) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> names;
    for (const std::string& name : order_) {
        // Remove leaves the name in order_, so names without a definition are skipped here.
        const NodeDefinition* node = FindLocked(name);
        if (node != nullptr && node->map == map)
            names.push_back(name);
    }
    return names;
}

// The pointer leads into nodes_ and is good only while the mutex is held, since Remove may erase
// the node afterwards.
const NodeDefinition* NodeStore::FindLocked(const std::string& name) const
{
    auto found = nodes_.find(name);
    return found == nodes_.end() ? nullptr : &found->second;
}

// Hands out a copy, so the caller can use it without the lock. An unknown name leaves the output
// untouched.
bool NodeStore::Find(const std::string& name, NodeDefinition& definition) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const NodeDefinition* node = FindLocked(name);
    if (node != nullptr)
        definition = *node;
    return node != nullptr;
}

NodeAccess NodeStore::AccessLocked(const NodeDefinition& node) const
{
    // An override set by SetAccess wins over everything below, even when the camera is absent or
    // capturing.
    auto overridden = accessOverrides_.find(node.name);
    if (overridden != accessOverrides_.end())
        return overridden->second;
    // Device and Stream nodes need just a present camera, so the model and serial number can be
    // read before initialisation. Camera nodes need both.
    if (!camera_.Present() || (node.map == NodeMap::Camera && !camera_.Initialised()))
        return NodeAccess::NotAvailable;
    if (!node.writable || (node.lockedWhileCapturing && camera_.Capturing()))
        return NodeAccess::ReadOnly;
    return NodeAccess::ReadWrite;
}

NodeAccess NodeStore::Access(const std::string& name) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const NodeDefinition* node = FindLocked(name);
    return node == nullptr ? NodeAccess::NotImplemented : AccessLocked(*node);
}

std::int64_t NodeStore::IntegerLocked(const std::string& name) const
{
    return static_cast<std::int64_t>(NumberLocked(name));
}

// An unknown or removed node counts as 0.0; callers that divide by the result have to allow for
// that.
double NodeStore::NumberLocked(const std::string& name) const
{
    const NodeDefinition* node = FindLocked(name);
    return node == nullptr ? 0.0 : Number(ValueLocked(*node));
}

// Skips the access rules and the camera's own check that Read applies, so it gives a number even
// when Read would refuse.
double NodeStore::Peek(const std::string& name) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return NumberLocked(name);
}

// Offsets leave room for one pixel; sizes fit beside the offset (an offset that leaves no room for
// the current size shrinks it, so offsets can be written before sizes).
void NodeStore::RangeLocked(const NodeDefinition& node, double& minimum, double& maximum) const
{
    // The definition's bounds, which SetRange can change, hold for nodes other than the four
    // region nodes. For those the limits follow binning and the current offset: with a sensor
    // width of 1440 and horizontal binning 2, WidthMax is 720, OffsetX may be 0 to 719, and at
    // OffsetX 100 the width may be 1 to 620.
    minimum = node.minimum;
    maximum = node.maximum;
    const double widthMax = static_cast<double>(IntegerLocked(f::WidthMax));
    const double heightMax = static_cast<double>(IntegerLocked(f::HeightMax));
    if (node.name == f::OffsetX || node.name == f::OffsetY) {
        minimum = 0.0;
        maximum = (node.name == f::OffsetX ? widthMax : heightMax) - 1.0;
    } else if (node.name == f::Width) {
        minimum = 1.0;
        maximum = widthMax - static_cast<double>(camera_.GetRegion().offsetX);
    } else if (node.name == f::Height) {
        minimum = 1.0;
        maximum = heightMax - static_cast<double>(camera_.GetRegion().offsetY);
    }
}

NodeStatus NodeStore::Range(const std::string& name, double& minimum, double& maximum) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const NodeDefinition* node = FindLocked(name);
    if (node == nullptr)
        return NodeStatus::NotImplemented;
    if (node->kind != NodeKind::Integer && node->kind != NodeKind::Float)
        return NodeStatus::WrongKind;
    RangeLocked(*node, minimum, maximum);
    return NodeStatus::Ok;
}

// With the counter selector at 1, a counter node is stored under its name plus "#1", so the value
// kept under "#0" survives. Reading the selector goes back through ValueLocked and into this
// method; the recursion ends because a selector node has no selector of its own.
std::string NodeStore::KeyLocked(const NodeDefinition& node) const
{
    return node.selector.empty() ? node.name : node.name + "#" + std::to_string(IntegerLocked(node.selector));
}

// Region and format come from the camera itself, so they follow changes made through other
// layers too.
NodeValue NodeStore::ValueLocked(const NodeDefinition& node) const
{
    const Region region = camera_.GetRegion();
    if (node.name == f::OffsetX)
        return std::int64_t{region.offsetX};
    if (node.name == f::OffsetY)
        return std::int64_t{region.offsetY};
    if (node.name == f::Width)
        return std::int64_t{region.width};
    if (node.name == f::Height)
        return std::int64_t{region.height};
    // The division rounds down, so a width of 1000 at binning 3 gives 333. The lower limit of 1
    // prevents a division by zero when the binning node has been removed, or was set to 0 through
    // Put.
    if (node.name == f::WidthMax)
        return std::int64_t{camera_.Spec().sensorWidth /
                            std::max<std::int64_t>(1, IntegerLocked(f::BinningHorizontal))};
    if (node.name == f::HeightMax)
        return std::int64_t{camera_.Spec().sensorHeight / std::max<std::int64_t>(1, IntegerLocked(f::BinningVertical))};
    if (node.name == f::PixelFormat)
        return PixelFormatNodeValue(camera_.GetPixelFormat());
    // A node that was never stored, or not yet under the current selector setting, shows its
    // initial value.
    auto found = values_.find(KeyLocked(node));
    return found == values_.end() ? node.initial : found->second;
}

NodeStatus NodeStore::Read(const std::string& name, NodeValue& value) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const NodeDefinition* node = FindLocked(name);
    if (node == nullptr)
        return NodeStatus::NotImplemented;
    const NodeAccess access = AccessLocked(*node);
    if (access != NodeAccess::ReadOnly && access != NodeAccess::ReadWrite)
        return NodeStatus::NotAccessible;
    // Device and Stream nodes are answered without asking the camera, so a failure it reports for
    // GetFeature affects Camera nodes alone.
    if (node->map == NodeMap::Camera) {
        const NodeStatus status = FromStatus(camera_.Check(Operation::GetFeature));
        if (status != NodeStatus::Ok)
            return status;
    }
    value = ValueLocked(*node);
    return NodeStatus::Ok;
}

NodeStatus NodeStore::CheckWriteLocked(const NodeDefinition& node, const NodeValue& value) const
{
    const NodeAccess access = AccessLocked(node);
    if (access != NodeAccess::WriteOnly && access != NodeAccess::ReadWrite)
        return NodeStatus::NotAccessible;
    // Must come before the enumeration test, because std::get throws if the variant holds another
    // type.
    if (!KindMatches(node.kind, value))
        return NodeStatus::WrongKind;
    if (node.kind == NodeKind::Enumeration && EntryOf(node, std::get<std::int64_t>(value)) == nullptr)
        return NodeStatus::OutOfRange;
    if (node.kind == NodeKind::Integer || node.kind == NodeKind::Float) {
        double minimum = 0.0, maximum = 0.0;
        RangeLocked(node, minimum, maximum);
        if (Number(value) < minimum || Number(value) > maximum)
            return NodeStatus::OutOfRange;
    }
    // The camera is asked last, so writes already refused for access, kind or range do not reach
    // its check.
    return node.map == NodeMap::Camera ? FromStatus(camera_.Check(Operation::SetFeature)) : NodeStatus::Ok;
}

// Changes one field of the current region and submits the whole region with the unchanged pixel
// format. Moving an offset may shrink the size: with WidthMax 1440 and width 1440, OffsetX 400
// leaves a width of 1040. Moving the offset back to 0 does not widen it again.
NodeStatus NodeStore::ApplyRegionLocked(const std::string& name, std::int64_t value)
{
    Region region = camera_.GetRegion();
    const auto number = static_cast<std::uint32_t>(value);
    const auto widthMax = static_cast<std::uint32_t>(IntegerLocked(f::WidthMax));
    const auto heightMax = static_cast<std::uint32_t>(IntegerLocked(f::HeightMax));
    if (name == f::OffsetX) {
        region.offsetX = number;
        // The subtraction is unsigned and would wrap if the offset exceeded the maximum.
        // CheckWriteLocked has already limited the offset to one less than that maximum.
        region.width = std::min(region.width, widthMax - number);
    } else if (name == f::OffsetY) {
        region.offsetY = number;
        region.height = std::min(region.height, heightMax - number);
    } else if (name == f::Width) {
        region.width = number;
    } else if (name == f::Height) {
        region.height = number;
    }
    return FromStatus(camera_.SetImageFormat(region, camera_.GetPixelFormat()));
}

NodeStatus NodeStore::ApplyTriggerLocked(const std::string& name, std::int64_t value)
{
    // The camera takes mode, source and polarity together, but the new value is not stored until
    // the camera accepts it. So the written node uses the new value and the other two their stored
    // ones: writing source 2 with the mode On and activation RisingEdge gives on, source 2,
    // polarity 1.
    auto valueOf = [&](const char* node) { return name == node ? value : IntegerLocked(node); };
    TriggerState trigger;
    trigger.on = valueOf(f::TriggerMode) == 1;
    trigger.source = static_cast<unsigned>(valueOf(f::TriggerSource));
    trigger.polarity = static_cast<unsigned>(valueOf(f::TriggerActivation));
    return FromStatus(camera_.SetTrigger(trigger));
}

// Passes on the nodes that change the image or the trigger. Any other node returns Ok and has no
// effect beyond the value that Write then stores.
NodeStatus NodeStore::ApplyLocked(const NodeDefinition& node, const NodeValue& value)
{
    const std::int64_t number = static_cast<std::int64_t>(Number(value));
    if (IsRegionNode(node.name))
        return ApplyRegionLocked(node.name, number);
    if (IsTriggerNode(node.name))
        return ApplyTriggerLocked(node.name, number);
    if (node.name == f::PixelFormat) {
        // Turns the node number back into a format by searching those the camera supports.
        for (PixelFormat format : camera_.Spec().pixelFormats) {
            if (PixelFormatNodeValue(format) == number)
                return FromStatus(camera_.SetImageFormat(camera_.GetRegion(), format));
        }
        return NodeStatus::OutOfRange;
    }
    if (IsBinningNode(node.name)) {
        // A new binning shows the whole binned sensor.
        const bool horizontal = node.name == f::BinningHorizontal;
        // Computed from the sensor size because WidthMax still reflects the old binning until
        // Write stores the new one. On a 1440 by 1080 sensor with both at 1, writing horizontal 2
        // gives a region of 720 by 1080 at offset 0, 0.
        const std::uint32_t width =
            camera_.Spec().sensorWidth /
            static_cast<std::uint32_t>(horizontal ? number : IntegerLocked(f::BinningHorizontal));
        const std::uint32_t height =
            camera_.Spec().sensorHeight /
            static_cast<std::uint32_t>(horizontal ? IntegerLocked(f::BinningVertical) : number);
        return FromStatus(camera_.SetImageFormat(Region{0, 0, width, height}, camera_.GetPixelFormat()));
    }
    return NodeStatus::Ok;
}

// The line reads name, selector entry in brackets, value, and entry name for enumerations, so a
// counter duration of 500 for the second counter ends in "[Counter1] 500". Booleans print as 1 or
// 0.
std::string NodeStore::LogLineLocked(const NodeDefinition& node, const NodeValue& value) const
{
    std::ostringstream line;
    // The default of six digits would turn 1234567.5 into 1.23457e+06; fifteen keep such values
    // readable in full.
    line << std::setprecision(15) << "SetNode " << node.name;
    if (!node.selector.empty()) {
        const NodeDefinition* selector = FindLocked(node.selector);
        // A selector value without a matching entry gives empty brackets instead of a failure.
        const NodeEntry* entry = selector == nullptr ? nullptr : EntryOf(*selector, IntegerLocked(node.selector));
        line << "[" << (entry == nullptr ? std::string() : entry->name) << "]";
    }
    line << " ";
    std::visit([&line](const auto& shown) { line << shown; }, value);
    if (const NodeEntry* entry =
            node.kind == NodeKind::Enumeration ? EntryOf(node, std::get<std::int64_t>(value)) : nullptr)
        line << " " << entry->name;
    return line.str();
}

// The order matters: checking comes first, then the camera, and the value is stored and logged
// after both succeed. A refused write therefore leaves the stored value as it was and adds no log
// line.
NodeStatus NodeStore::Write(const std::string& name, const NodeValue& value)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const NodeDefinition* node = FindLocked(name);
    if (node == nullptr)
        return NodeStatus::NotImplemented;
    NodeStatus status = CheckWriteLocked(*node, value);
    if (status == NodeStatus::Ok)
        status = ApplyLocked(*node, value);
    if (status != NodeStatus::Ok)
        return status;
    // For region and pixel format nodes this entry is not read back, since ValueLocked asks the
    // camera for them.
    values_[KeyLocked(*node)] = value;
    camera_.LogWrite(LogLineLocked(*node, value));
    return NodeStatus::Ok;
}

// Stores a value without checks, camera call or log line. An unknown name is ignored. Because
// region and pixel format nodes read from the camera, putting a value there does not change what
// they show.
void NodeStore::Put(const std::string& name, const NodeValue& value)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (const NodeDefinition* node = FindLocked(name))
        values_[KeyLocked(*node)] = value;
}

// Reading and adding under one lock keeps simultaneous increases from losing each other. The sum
// is stored as an int64, which fits Integer nodes; no upper bound is applied.
void NodeStore::Increase(const std::string& name, std::int64_t delta)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (const NodeDefinition* node = FindLocked(name))
        values_[KeyLocked(*node)] = IntegerLocked(name) + delta;
}

// The override stays until another call replaces it. This is also how a node becomes WriteOnly, as
// AccessLocked never derives that from the camera state. For a name without a definition, Access
// still answers NotImplemented.
void NodeStore::SetAccess(const std::string& name, NodeAccess access)
{
    std::lock_guard<std::mutex> lock(mutex_);
    accessOverrides_[name] = access;
}

// Affects later checks of Integer and Float nodes; a value already stored is not adjusted to the
// new bounds. The offset and size nodes ignore it, because RangeLocked computes their limits
// afresh.
void NodeStore::SetRange(const std::string& name, double minimum, double maximum)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = nodes_.find(name);
    if (found != nodes_.end()) {
        found->second.minimum = minimum;
        found->second.maximum = maximum;
    }
}

// Stored values and access overrides remain, but lookups by name now fail with NotImplemented.
// Nodes that used the removed one as selector fall back to the key ending in "#0".
void NodeStore::Remove(const std::string& name)
{
    std::lock_guard<std::mutex> lock(mutex_);
    nodes_.erase(name);
}

} // namespace simcam
