#pragma once

#include <atomic>
#include <mutex>
#include <new>
#include <type_traits>

namespace qor {

// Registration record of one process-wide singleton: how to destroy it and where it stands in the
// destruction order (ascending priority; among equal priorities the newest first).
struct singleton_manager_context {
    void (*destroy)(singleton_manager_context&) = nullptr;
    int priority = 0;
    singleton_manager_context* next = nullptr;
};

// The process-wide list of created singletons. Creation and destruction both run under its
// mutex, so a creation that starts during a destruction waits for it to finish.
class singleton_manager {
public:
    static singleton_manager& get()
    {
        static singleton_manager manager;
        return manager;
    }
    std::recursive_mutex& mutex() { return mutex_; }

    // Caller holds the mutex.
    void link(singleton_manager_context& context)
    {
        singleton_manager_context** slot = &head_;
        while (*slot && (*slot)->priority < context.priority)
            slot = &(*slot)->next;
        context.next = *slot;
        *slot = &context;
    }

    // Destroys every registered singleton, unlinking each after its destruction.
    void destroy_all()
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        while (head_) {
            singleton_manager_context* context = head_;
            context->destroy(*context);
            head_ = context->next;
            context->next = nullptr;
        }
    }

private:
    singleton_manager() = default;
    // Recursive: a singleton's constructor may itself ask for another singleton.
    std::recursive_mutex mutex_;
    singleton_manager_context* head_ = nullptr;
};

// Base of a process-wide singleton T, built in static storage on first use of instance() and
// destroyed by singleton_manager::destroy_all(); a later instance() builds a new one. T's
// constructor takes a restrictor, which only this template can make.
template <class T, int Priority> class singleton {
protected:
    class restrictor {
        friend class singleton;
        restrictor() = default;
    };

public:
    singleton(const singleton&) = delete;
    singleton& operator=(const singleton&) = delete;

    static T* instance()
    {
        if (T* existing = proxy().instance.load(std::memory_order_acquire))
            return existing;
        return create_instance();
    }

protected:
    singleton() = default;
    ~singleton() = default;

private:
    struct instance_proxy {
        singleton_manager_context context;
        std::atomic<T*> instance{nullptr};
        typename std::aligned_storage<sizeof(T), alignof(T)>::type buffer;
    };

    static instance_proxy& proxy()
    {
        static instance_proxy p;
        return p;
    }

    static T* create_instance()
    {
        singleton_manager& manager = singleton_manager::get();
        std::lock_guard<std::recursive_mutex> lock(manager.mutex());
        instance_proxy& p = proxy();
        if (T* existing = p.instance.load(std::memory_order_acquire))
            return existing;
        // A constructor that throws leaves nothing registered; the next call tries again.
        T* created = new (&p.buffer) T(restrictor());
        p.context.priority = Priority;
        p.context.destroy = &call_dtor;
        manager.link(p.context);
        p.instance.store(created, std::memory_order_release);
        return created;
    }

    // Clears the instance pointer before the destructor runs, so that no caller is handed the
    // object while it is being destroyed.
    static void call_dtor(singleton_manager_context&)
    {
        instance_proxy& p = proxy();
        T* existing = p.instance.exchange(nullptr, std::memory_order_acq_rel);
        existing->~T();
    }
};

} // namespace qor
