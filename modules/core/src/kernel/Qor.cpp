/*
 * Reaches the process's one kernel and destroys the managed singletons.
 */
#include "kernel/KernelImpl.h"

namespace qor {

IKernel* Kernel()
{
    return KernelImpl::instance();
}

void Terminate()
{
    singleton_manager::get().destroy_all();
}

} // namespace qor
