#include "SingletonProbe.h"

namespace {
struct CLocalProbe {
    int m_side = 'A';
};
} // namespace

void* SideA_SharedProbe() { return &CBedrockSingleton<CSharedProbe>::Instance(); }
void* SideA_LocalProbe() { return &CBedrockSingleton<CLocalProbe>::Instance(); }
