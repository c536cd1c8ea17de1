#pragma once

#include <memory>

namespace Spinnaker {

// The SDK's reference-counted handles (images, cameras, the system instance).
template <class T> class SmartPtr : public std::shared_ptr<T> {
public:
    using std::shared_ptr<T>::shared_ptr;
    SmartPtr(std::shared_ptr<T> object) : std::shared_ptr<T>(std::move(object)) {}
    bool IsValid() const { return this->get() != nullptr; }
};

} // namespace Spinnaker
