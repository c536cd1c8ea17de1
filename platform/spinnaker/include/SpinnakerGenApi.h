#pragma once

#include <cstdint>
#include <string>

#include "SpinnakerException.h"

// GenICam-style feature nodes of the camera SDK: node maps hand out nodes by name, and typed node
// pointers view a node as a boolean, integer, float, string, enumeration or enumeration entry.
namespace Spinnaker::GenApi {

// GenICam access modes, in the standard's order.
enum EAccessMode { NI = 0, NA, WO, RO, RW };

enum EInterfaceType { intfIBoolean, intfIInteger, intfIFloat, intfIString, intfIEnumeration, intfIEnumEntry };

class INode {
public:
    virtual ~INode() = default;
    virtual std::string GetName() const = 0;
    virtual EAccessMode GetAccessMode() const = 0;
    virtual EInterfaceType GetPrincipalInterfaceType() const = 0;
};

// Value reads and writes throw Exception: SPINNAKER_ERR_ACCESS when the node is not readable or
// writable now, SPINNAKER_ERR_OUT_OF_RANGE for a value outside its range or entries. Writes are
// always verified; `verify` is accepted for the SDK's signature.
class IBoolean : public INode {
public:
    virtual bool GetValue() const = 0;
    virtual void SetValue(bool value, bool verify = true) = 0;
};

class IInteger : public INode {
public:
    virtual std::int64_t GetValue() const = 0;
    virtual void SetValue(std::int64_t value, bool verify = true) = 0;
    virtual std::int64_t GetMin() const = 0;
    virtual std::int64_t GetMax() const = 0;
};

class IFloat : public INode {
public:
    virtual double GetValue() const = 0;
    virtual void SetValue(double value, bool verify = true) = 0;
    virtual double GetMin() const = 0;
    virtual double GetMax() const = 0;
};

class IString : public INode {
public:
    virtual std::string GetValue() const = 0;
    virtual void SetValue(const std::string& value, bool verify = true) = 0;
};

class IEnumEntry : public INode {
public:
    // The entry's integer value.
    virtual std::int64_t GetValue() const = 0;
    virtual std::string GetSymbolic() const = 0;
};

class IEnumeration : public INode {
public:
    virtual std::int64_t GetIntValue() const = 0;
    virtual void SetIntValue(std::int64_t value, bool verify = true) = 0;
    // Null when the enumeration has no entry of that name.
    virtual IEnumEntry* GetEntryByName(const std::string& name) const = 0;
    virtual IEnumEntry* GetCurrentEntry() const = 0;
};

class INodeMap {
public:
    virtual ~INodeMap() = default;
    // Null when the camera does not implement the node.
    virtual INode* GetNode(const std::string& name) const = 0;
};

inline bool IsImplemented(const INode* node)
{
    return node != nullptr && node->GetAccessMode() != NI;
}

inline bool IsAvailable(const INode* node)
{
    return IsImplemented(node) && node->GetAccessMode() != NA;
}

inline bool IsReadable(const INode* node)
{
    return node != nullptr && (node->GetAccessMode() == RO || node->GetAccessMode() == RW);
}

inline bool IsWritable(const INode* node)
{
    return node != nullptr && (node->GetAccessMode() == WO || node->GetAccessMode() == RW);
}

// A node viewed as one interface: null when the node is null or of another kind, and using a
// null pointer throws SPINNAKER_ERR_INVALID_ADDRESS.
template <class Interface> class CPointer {
public:
    // Node maps hand out nodes that may be changed, so a const view of one is only a view.
    CPointer(const INode* node = nullptr) : node_(dynamic_cast<Interface*>(const_cast<INode*>(node))) {}

    bool IsValid() const { return node_ != nullptr; }
    operator Interface*() const { return node_; }
    Interface* operator->() const
    {
        if (node_ == nullptr)
            throw Exception(SPINNAKER_ERR_INVALID_ADDRESS, "Node pointer is null or of another kind");
        return node_;
    }
    Interface& operator*() const { return *operator->(); }

private:
    Interface* node_;
};

using CBooleanPtr = CPointer<IBoolean>;
using CIntegerPtr = CPointer<IInteger>;
using CFloatPtr = CPointer<IFloat>;
using CStringPtr = CPointer<IString>;
using CEnumerationPtr = CPointer<IEnumeration>;
using CEnumEntryPtr = CPointer<IEnumEntry>;
using CNodePtr = CPointer<INode>;

} // namespace Spinnaker::GenApi
