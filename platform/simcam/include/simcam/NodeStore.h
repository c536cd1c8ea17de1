#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "simcam/Types.h"

namespace simcam {

class Camera;

enum class NodeKind { Boolean, Integer, Float, String, Enumeration };
// GenICam access modes, in the standard's order.
enum class NodeAccess { NotImplemented, NotAvailable, WriteOnly, ReadOnly, ReadWrite };
// The camera's node maps: its own features, the transport layer's device information (readable
// before the camera is initialised) and the transport layer's stream counters.
enum class NodeMap { Camera, Device, Stream };

enum class NodeStatus {
    Ok,
    NotImplemented, // the camera has no such node
    NotAccessible,  // not readable or not writable now
    WrongKind,      // a value of another kind than the node's
    OutOfRange,     // outside the node's range, or no such enumeration entry
    NotConnected,   // the camera is not connected or has gone away
    Failed,         // failure injected by the camera's fault table
};

// The value of a pixel format in the PixelFormat node (0 Mono8, 1 Mono16, 11 Mono12Packed).
std::int64_t PixelFormatNodeValue(PixelFormat format);

// Booleans, integers and enumeration values (int64), floats, strings.
using NodeValue = std::variant<bool, std::int64_t, double, std::string>;

struct NodeEntry {
    std::string name;
    std::int64_t value = 0;
};

struct NodeDefinition {
    std::string name;
    NodeMap map = NodeMap::Camera;
    NodeKind kind = NodeKind::Integer;
    NodeValue initial;
    double minimum = 0.0; // integer and float nodes
    double maximum = 0.0;
    std::vector<NodeEntry> entries; // enumeration nodes
    std::string selector;           // an enumeration choosing which of several values the node shows
    bool writable = true;
    bool lockedWhileCapturing = false; // read-only while the camera captures
};

// The GenICam-style feature nodes of one simulated camera (see SpinnakerFeatures.h for the
// names). Values live here; region, pixel format and trigger nodes also change the camera's own
// state, so frames follow them. Successful writes are logged in the camera's write log as
// "SetNode <name>[<selector entry>] <value>[ <entry>]". Thread-safe.
class NodeStore {
public:
    explicit NodeStore(Camera& camera);

    std::vector<std::string> Names(NodeMap map) const;
    // A copy of the node's definition; false when the camera does not implement the node.
    bool Find(const std::string& name, NodeDefinition& definition) const;
    // Camera nodes are available while the camera is initialised, the others while it is present.
    NodeAccess Access(const std::string& name) const;
    // The node's range now: the region's nodes depend on each other and on the binning.
    NodeStatus Range(const std::string& name, double& minimum, double& maximum) const;
    NodeStatus Read(const std::string& name, NodeValue& value) const;
    // Checks access, kind and range, applies the value to the camera and logs it.
    NodeStatus Write(const std::string& name, const NodeValue& value);

    // The camera reading its own value of a number node: no checks (nor injected faults), nothing
    // logged; 0 when the camera has no such node. Not to be called under the camera's lock.
    double Peek(const std::string& name) const;

    // The camera changing its own values, and faults for tests: no checks, nothing logged.
    void Put(const std::string& name, const NodeValue& value);
    void Increase(const std::string& name, std::int64_t delta);
    void SetAccess(const std::string& name, NodeAccess access);
    void SetRange(const std::string& name, double minimum, double maximum);
    void Remove(const std::string& name);

private:
    const NodeDefinition* FindLocked(const std::string& name) const;
    NodeAccess AccessLocked(const NodeDefinition& node) const;
    void RangeLocked(const NodeDefinition& node, double& minimum, double& maximum) const;
    // The key of the value a node shows under its selector's current entry.
    std::string KeyLocked(const NodeDefinition& node) const;
    NodeValue ValueLocked(const NodeDefinition& node) const;
    std::int64_t IntegerLocked(const std::string& name) const;
    double NumberLocked(const std::string& name) const;
    NodeStatus CheckWriteLocked(const NodeDefinition& node, const NodeValue& value) const;
    // Hands region, format and trigger values to the camera.
    NodeStatus ApplyLocked(const NodeDefinition& node, const NodeValue& value);
    NodeStatus ApplyRegionLocked(const std::string& name, std::int64_t value);
    NodeStatus ApplyTriggerLocked(const std::string& name, std::int64_t value);
    std::string LogLineLocked(const NodeDefinition& node, const NodeValue& value) const;

    Camera& camera_;
    mutable std::mutex mutex_;
    std::map<std::string, NodeDefinition> nodes_;
    std::vector<std::string> order_;
    std::map<std::string, NodeValue> values_;
    std::map<std::string, NodeAccess> accessOverrides_;
};

} // namespace simcam
