// The plug-in's only way to reach the host: wrappers around the four host functions. Each reads
// its slot afresh, tolerates a null slot and never throws. Callable from any plug-in thread.
#pragma once

#include <cstdint>
#include <string>

#include "host/host_tables.h"
#include "platform/module.h"

// The plug-in's own module and the tick count, both recorded at process attach and afterwards
// only read (the module's file version, its folder, the keyboard hook, the start-up report).
extern platform::ModuleHandle g_moduleHandle;
extern uint32_t g_attachTick;

// The storage whose address IA hands to the host; zero at load.
QelHostFunctions& HostFunctionTable();

// Empty when the slot is null or the host returns null; else a copy of the returned text.
std::u16string AddTeam(const std::u16string& teamName, const std::u16string& teamCode);
// False when the slot is null; else the low byte of the host's result.
bool DeleteTeam(const std::u16string& teamId);
// Null when the slot is null.
void* GetSwapChain();
// Size from the swap chain's GetDesc (slot 12 of its interface table); false, outputs
// unchanged, when there is no swap chain, the call fails or a size is 0.
bool QuerySwapChainSize(int32_t* width, int32_t* height);
// The window's size from the host; 1920 x 1080 and false when the host has no answer.
bool GetWindowSize(int32_t* width, int32_t* height);
