#include "kernel/ObjectRegistry.h"

#include <utility>

namespace qor {
namespace capi {

ObjectRegistry& Objects()
{
    static ObjectRegistry registry;
    return registry;
}

void* ObjectRegistry::Register(const std::shared_ptr<Instance>& object)
{
    if (!object)
        Fail(NULL_POINTER, "Core returned NULL pointer");
    objects_[object.get()] = object;
    return object.get();
}

void ObjectRegistry::Remove(void* handle)
{
    const auto entry = objects_.find(static_cast<Instance*>(handle));
    if (entry == objects_.end())
        Fail(NOT_FOUND, "Object with specified id not found");
    // The object may die here; its destructor runs after the entry is gone.
    const std::shared_ptr<Instance> released = std::move(entry->second);
    objects_.erase(entry);
}

void ObjectRegistry::Clear()
{
    std::map<Instance*, std::shared_ptr<Instance>> released;
    released.swap(objects_);
}

} // namespace capi
} // namespace qor
