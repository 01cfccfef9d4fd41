// SPDX-License-Identifier: MIT OR Apache-2.0
// The module that holds the wave input's callbacks stays loaded for the life of the process: a
// recording runs its code on winmm's thread, and a host that frees the library while one runs
// would leave that thread in code that is gone. The DLL pins itself when it is loaded (the Linux
// library is linked with -z nodelete for the same reason).
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(instance), &self);
  }
  return TRUE;
}
