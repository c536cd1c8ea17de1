#pragma once

#include <map>
#include <memory>
#include <vector>

#include "kernel/FListener.h"
#include "qor/IContinuousFrameGrabber.h"

namespace qor {
namespace capi {

// Which frame listener each continuous grabber holds. A grabber keeps its listener as a plain
// pointer and may have loaded it for a delivery just before it is replaced or detached, so every
// listener a grabber has held stays alive until that grabber is gone. Used under the API lock.
class ListenerAttachments {
public:
    // Gives the grabber the listener (null: none) and keeps it alive meanwhile.
    void Attach(const std::shared_ptr<IContinuousFrameGrabber>& grabber, const std::shared_ptr<FListener>& listener);
    // Takes the listener off every grabber that holds it.
    void Detach(const FListener* listener);
    // Takes every listener off its grabber.
    void DetachAll();

private:
    struct Holder {
        std::weak_ptr<IContinuousFrameGrabber> grabber;
        std::shared_ptr<FListener> current;
        std::vector<std::shared_ptr<FListener>> earlier;
    };
    // Releases the listeners of grabbers that are gone.
    void Prune();
    static void Clear(Holder& holder);

    std::map<const IContinuousFrameGrabber*, Holder> holders_;
};

ListenerAttachments& Attachments();

} // namespace capi
} // namespace qor
