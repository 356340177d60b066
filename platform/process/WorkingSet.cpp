#include "platform/process/WorkingSet.h"

#include <malloc.h>

namespace Platform {

bool TrimWorkingSet()
{
    // 0: keep no pad at the top of the heap; every arena is trimmed.
    return ::malloc_trim(0) != 0;
}

} // namespace Platform
