#pragma once

#include <map>
#include <memory>

#include "kernel/CApiBoundary.h"
#include "qor/Instance.h"

namespace qor {
namespace capi {

// The object C API's handles: one shared reference per object handed out, keyed by the address
// of the object's Instance base. Used only under the API lock.
class ObjectRegistry {
public:
    // Enters the object (again: one object, one handle) and answers its handle; an empty object
    // fails with 101 "Core returned NULL pointer".
    void* Register(const std::shared_ptr<Instance>& object);

    // The object of a registered handle as the interface an operation needs; 102 when the handle
    // is unknown or of another kind.
    template <class T> std::shared_ptr<T> Find(void* handle) const
    {
        const auto entry = objects_.find(static_cast<Instance*>(handle));
        if (entry != objects_.end()) {
            if (auto object = std::dynamic_pointer_cast<T>(entry->second))
                return object;
        }
        Fail(NOT_FOUND, "Object with specified id not found");
    }

    // Drops the registry's reference (the object may die now); 102 for an unknown handle.
    void Remove(void* handle);
    // Drops every reference.
    void Clear();

private:
    std::map<Instance*, std::shared_ptr<Instance>> objects_;
};

// The object C API's one registry.
ObjectRegistry& Objects();

} // namespace capi
} // namespace qor
