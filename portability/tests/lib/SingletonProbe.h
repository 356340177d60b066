#pragma once
// A type that two test libraries and the test program all instantiate.
#include "portability/BedrockSingleton.h"

class CSharedProbe {
public:
    int m_value = 42;

private:
    friend class CBedrockSingleton<CSharedProbe>;
    CSharedProbe() = default;
};

#define SIDE_API __attribute__((visibility("default")))
extern "C" SIDE_API void* SideA_SharedProbe();
extern "C" SIDE_API void* SideB_SharedProbe();
// The singleton of a type with internal linkage named like one in the test program.
extern "C" SIDE_API void* SideA_LocalProbe();
