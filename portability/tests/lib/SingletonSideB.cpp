#include "SingletonProbe.h"

void* SideB_SharedProbe() { return &CBedrockSingleton<CSharedProbe>::Instance(); }
