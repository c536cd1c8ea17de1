/*
 * Keeps frame listeners alive for as long as a grabber might still call them. Attach and Clear
 * move a replaced listener from current to earlier instead of releasing it, and Prune frees both
 * once the weak pointer shows that the grabber is gone.
 */
#include "kernel/ListenerAttachments.h"

namespace qor {
namespace capi {

ListenerAttachments& Attachments()
{
    static ListenerAttachments attachments;
    return attachments;
}

void ListenerAttachments::Attach(const std::shared_ptr<IContinuousFrameGrabber>& grabber,
                                 const std::shared_ptr<FListener>& listener)
{
    // Runs before the lookup, so a new grabber at a dead one's address does not inherit its entry.
    Prune();
    Holder& holder = holders_[grabber.get()];
    holder.grabber = grabber;
    grabber->SetFrameListener(listener.get());
    if (holder.current)
        holder.earlier.push_back(holder.current);
    holder.current = listener;
}

void ListenerAttachments::Detach(const FListener* listener)
{
    Prune();
    for (auto& entry : holders_) {
        if (entry.second.current.get() == listener)
            Clear(entry.second);
    }
}

void ListenerAttachments::DetachAll()
{
    for (auto& entry : holders_)
        Clear(entry.second);
    Prune();
}

void ListenerAttachments::Clear(Holder& holder)
{
    if (const auto grabber = holder.grabber.lock())
        grabber->SetFrameListener(nullptr);
    if (holder.current)
        holder.earlier.push_back(std::move(holder.current));
    holder.current.reset();
}

void ListenerAttachments::Prune()
{
    for (auto entry = holders_.begin(); entry != holders_.end();) {
        if (entry->second.grabber.expired())
            entry = holders_.erase(entry);
        else
            ++entry;
    }
}

} // namespace capi
} // namespace qor
