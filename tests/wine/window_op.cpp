// Does to the program's window what a person does from outside it, for the Wine
// suite: `minimize` or `restore`. Ends with 1 when there is no such window.
#include <windows.h>

#include <cstring>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const HWND window = ::FindWindowW(L"KestroPOSWindow", nullptr);
  if (!window) return 1;
  if (std::strcmp(argv[1], "minimize") == 0) {
    ::ShowWindow(window, SW_MINIMIZE);
  } else if (std::strcmp(argv[1], "restore") == 0) {
    ::ShowWindow(window, SW_RESTORE);
  } else {
    return 2;
  }
  return 0;
}
