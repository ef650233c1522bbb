// Settings, paths beside the plug-in and the overlay process check. Free functions without state
// of their own; all of them are reentrant and may run on any thread. The settings file is read anew
// at every call, so a change applies to the next use without a restart.
//
// CheckOverlayProcesses and CountChildProcesses walk the system's process list: call them only
// on the reporter thread, never on the host thread, the keyboard thread or a library callback.
#pragma once

#include <cstdint>
#include <string>

// "OverlayRecreateOnResize" of section "Quiren" is non-zero.
bool ReadRecreateOnResize();
// "WebMode" of section "Quiren", default 0.
int32_t ReadWebMode();

// Folder of the module that holds this code, with its final separator; empty when it cannot be
// told. Looked up once, while the module loads.
const std::u16string& OwnModuleDirectory() noexcept;
// The folder the overlay's files are looked for in: OwnModuleDirectory (module_directory.cpp).
// Bridge tests link the bridge into the test program, whose folder is not an install folder:
// they link tests/seams/module_directory_override.cpp in place of module_directory.cpp.
std::u16string ModuleDirectory();
// ModuleDirectory + "MorvikOverlay.dll", or the bare name when the folder is empty.
std::u16string OverlayLibraryPath();
// ModuleDirectory + "qel_helper_btn" + separator; empty when the folder is empty.
std::u16string ButtonImageDirectory();
// True for an existing path that is not a directory.
bool FileExists(const std::u16string& path);
// Bit 0: the overlay library, bit 1: "MorvikOverlayHost.exe", bit 2: "WebView2Loader.dll".
int32_t FilePresenceMask();

// 0 when the library is loaded, its host process runs as a child of this process and has web
// engine children; -1 library not loaded, -2 no host process, -3 no engine process.
int32_t CheckOverlayProcesses(int32_t* hostPid, int32_t* engineCount);
// Children of parentPid whose executable is named `name` (letter case ignored); the first one's
// id goes to *firstPid.
int32_t CountChildProcesses(uint32_t parentPid, const std::u16string& name, uint32_t* firstPid);
