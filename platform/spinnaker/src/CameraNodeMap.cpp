/*
 * Presents a camera's node store as GenApi nodes. The map's constructor asks the store for its
 * node names and definitions and builds one typed node object for each definition it finds;
 * GetNode then looks these objects up by name. Nodes keep no value, access mode or range of their
 * own: each such query goes to the store under the node's name, and a failing status passes
 * through Check, which turns it into an Exception. Nodes and map hold the store by reference, so
 * the store must outlive them, and pointers handed out stay owned by the map.
 */
#include "CameraNodeMap.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "SimcamErrors.h"

namespace Spinnaker::detail {

namespace {

using namespace GenApi;

// The enumerations of access modes are in the same (GenICam) order.
EAccessMode AccessOf(simcam::NodeAccess access)
{
    // The cast relies on equal numbering, NI = 0 up to RW = 4; reordering either enumeration would
    // silently report wrong access modes.
    return static_cast<EAccessMode>(static_cast<int>(access));
}

// Turns a bound the store gives as a double into an integer: 1e19 becomes the largest int64, -1e19
// the smallest, and values between the limits lose their fraction, so 2.7 gives 2.
std::int64_t ToInteger(double value)
{
    constexpr double limit = 9.2e18; // beyond this a double does not convert to int64
    return value >= limit    ? std::numeric_limits<std::int64_t>::max()
           : value <= -limit ? std::numeric_limits<std::int64_t>::min()
                             : static_cast<std::int64_t>(value);
}

// Common part of the nodes that hold a value. The derived class chooses the interface and the C++
// type it reads; the name is the only key to the store.
template <class Interface> class StoreNode : public Interface {
public:
    StoreNode(simcam::NodeStore& store, std::string name) : store_(store), name_(std::move(name)) {}

    std::string GetName() const override { return name_; }
    EAccessMode GetAccessMode() const override { return AccessOf(store_.Access(name_)); }

protected:
    template <class Value> Value Read() const
    {
        simcam::NodeValue value;
        // Check must come first: it throws on a failed read, so the value is only unpacked after a
        // successful one.
        Check(store_.Read(name_, value), name_);
        // Value must be the very type the store holds for this node, as std::get does not convert
        // between alternatives. MakeNode ensures the match by choosing the class from the
        // definition's kind.
        return std::get<Value>(value);
    }
    void Write(const simcam::NodeValue& value) { Check(store_.Write(name_, value), name_); }
    // The node's current minimum or maximum.
    double Bound(bool maximum) const
    {
        double low = 0.0, high = 0.0;
        // The store fills both bounds in one call; they are fetched anew each time, so a range
        // that changes with other settings is seen.
        Check(store_.Range(name_, low, high), name_);
        return maximum ? high : low;
    }

    simcam::NodeStore& store_;
    const std::string name_;
};

class BooleanNode : public StoreNode<IBoolean> {
public:
    using StoreNode::StoreNode;
    EInterfaceType GetPrincipalInterfaceType() const override { return intfIBoolean; }
    bool GetValue() const override { return Read<bool>(); }
    void SetValue(bool value, bool) override { Write(value); }
};

class IntegerNode : public StoreNode<IInteger> {
public:
    using StoreNode::StoreNode;
    EInterfaceType GetPrincipalInterfaceType() const override { return intfIInteger; }
    std::int64_t GetValue() const override { return Read<std::int64_t>(); }
    void SetValue(std::int64_t value, bool) override { Write(value); }
    std::int64_t GetMin() const override { return ToInteger(Bound(false)); }
    std::int64_t GetMax() const override { return ToInteger(Bound(true)); }
};

class FloatNode : public StoreNode<IFloat> {
public:
    using StoreNode::StoreNode;
    EInterfaceType GetPrincipalInterfaceType() const override { return intfIFloat; }
    double GetValue() const override { return Read<double>(); }
    void SetValue(double value, bool) override { Write(value); }
    double GetMin() const override { return Bound(false); }
    double GetMax() const override { return Bound(true); }
};

class StringNode : public StoreNode<IString> {
public:
    using StoreNode::StoreNode;
    EInterfaceType GetPrincipalInterfaceType() const override { return intfIString; }
    std::string GetValue() const override { return Read<std::string>(); }
    void SetValue(const std::string& value, bool) override { Write(value); }
};

// An entry is readable while its enumeration is available.
class EntryNode : public IEnumEntry {
public:
    // Takes its own copy of the entry, because the definition it comes from is a local of the
    // map's constructor and is gone once the node is built.
    EntryNode(const simcam::NodeStore& store, std::string enumeration, simcam::NodeEntry entry)
        : store_(store), enumeration_(std::move(enumeration)), entry_(std::move(entry))
    {
    }

    // For an enumeration "Mode" with an entry "Fast" this gives "EnumEntry_Mode_Fast"; GetSymbolic
    // gives just "Fast".
    std::string GetName() const override { return "EnumEntry_" + enumeration_ + "_" + entry_.name; }
    EAccessMode GetAccessMode() const override
    {
        const simcam::NodeAccess access = store_.Access(enumeration_);
        // An entry is a constant, so it is RO even where its enumeration is writable; only the two
        // unavailable modes carry over.
        return access == simcam::NodeAccess::NotImplemented || access == simcam::NodeAccess::NotAvailable
                   ? AccessOf(access)
                   : RO;
    }
    EInterfaceType GetPrincipalInterfaceType() const override { return intfIEnumEntry; }
    std::int64_t GetValue() const override { return entry_.value; }
    std::string GetSymbolic() const override { return entry_.name; }

private:
    const simcam::NodeStore& store_;
    const std::string enumeration_;
    const simcam::NodeEntry entry_;
};

class EnumerationNode : public StoreNode<IEnumeration> {
public:
    // Entries are built once, in the definition's order, and keep that order for lookups.
    EnumerationNode(simcam::NodeStore& store, const simcam::NodeDefinition& definition)
        : StoreNode(store, definition.name)
    {
        for (const simcam::NodeEntry& entry : definition.entries)
            entries_.push_back(std::make_unique<EntryNode>(store, definition.name, entry));
    }

    EInterfaceType GetPrincipalInterfaceType() const override { return intfIEnumeration; }
    // The store holds an enumeration as its entry's integer value; symbolic names are resolved
    // only through the entries here.
    std::int64_t GetIntValue() const override { return Read<std::int64_t>(); }
    void SetIntValue(std::int64_t value, bool) override { Write(value); }
    IEnumEntry* GetEntryByName(const std::string& name) const override
    {
        return Find([&name](const EntryNode& entry) { return entry.GetSymbolic() == name; });
    }
    IEnumEntry* GetCurrentEntry() const override
    {
        // Reads the store, so this throws when the enumeration cannot be read, and returns null
        // when no entry has the current value.
        const std::int64_t value = GetIntValue();
        return Find([value](const EntryNode& entry) { return entry.GetValue() == value; });
    }

private:
    // The first match wins if entries share a name or value. The pointer returned belongs to this
    // node and must not be deleted.
    template <class Predicate> IEnumEntry* Find(Predicate matches) const
    {
        auto found = std::find_if(entries_.begin(), entries_.end(), [&](const auto& entry) { return matches(*entry); });
        return found == entries_.end() ? nullptr : found->get();
    }

    // Held by pointer so that entry addresses handed out do not depend on the vector's storage.
    std::vector<std::unique_ptr<EntryNode>> entries_;
};

std::unique_ptr<INode> MakeNode(simcam::NodeStore& store, const simcam::NodeDefinition& definition)
{
    switch (definition.kind) {
    case simcam::NodeKind::Boolean:
        return std::make_unique<BooleanNode>(store, definition.name);
    case simcam::NodeKind::Integer:
        return std::make_unique<IntegerNode>(store, definition.name);
    case simcam::NodeKind::Float:
        return std::make_unique<FloatNode>(store, definition.name);
    case simcam::NodeKind::String:
        return std::make_unique<StringNode>(store, definition.name);
    case simcam::NodeKind::Enumeration:
        return std::make_unique<EnumerationNode>(store, definition);
    }
    // Reached only for a kind outside the cases above; the map then stores a null node, which
    // GetNode returns as null.
    return nullptr;
}

} // namespace

CameraNodeMap::CameraNodeMap(simcam::NodeStore& store, simcam::NodeMap map) : store_(store)
{
    for (const std::string& name : store.Names(map)) {
        simcam::NodeDefinition definition;
        // A name without a definition gets no node, so looking it up later gives null.
        if (store.Find(name, definition))
            nodes_.emplace(name, MakeNode(store, definition));
    }
}

CameraNodeMap::~CameraNodeMap() = default;

GenApi::INode* CameraNodeMap::GetNode(const std::string& name) const
{
    auto found = nodes_.find(name);
    // Access is asked at each lookup, since the camera may stop implementing a node after the map
    // was built. The object stays in the map, so pointers handed out earlier remain valid; a node
    // that is merely NotAvailable is still returned.
    if (found == nodes_.end() || store_.Access(name) == simcam::NodeAccess::NotImplemented)
        return nullptr;
    return found->second.get();
}

} // namespace Spinnaker::detail
