// The launcher's entry on Windows and its progress window. The main thread owns the window and
// paints it; one worker thread runs the install sequence and talks to the window only by posting
// messages. The process always ends with exit code 0.
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <thread>
#include <vector>

#include "launcher.hpp"
#include "wide.hpp"
#include "win32_platform.hpp"

namespace {

// Posted by the platform's progressChanged from the worker thread. win32_platform.cpp defines the
// same value, and the two must stay equal or repaints stop arriving.
constexpr UINT progressChangedMessage = WM_APP + 1;
// The class registered below and the class the window is then created from; both read this one
// constant.
constexpr const wchar_t* className = L"ZandrelDeviceBridgeLauncher";

// Process-wide state, written on the main thread before the worker starts.
zdb::Launcher* launcher = nullptr;
// Loaded from a file in the temporary folder. When loading fails it stays null, and the class, the
// title bar and paint all go without an icon.
HICON windowIcon = nullptr;

COLORREF rgb(BYTE red, BYTE green, BYTE blue) { return RGB(red, green, blue); }

std::wstring utf16Ptr(std::string_view text) { return zdb::win::widen(text); }

// A negative height asks GDI for that character height in logical units rather than cell height.
// The caller owns the font and must delete it, as paint does after drawing.
HFONT createFont(int height, int weight) {
  return CreateFontW(height, 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET, 0, 0, CLEARTYPE_QUALITY, 0,
                     L"Segoe UI");
}

// Puts the DC's previous font back, so the caller may delete the font it passed. The text is
// widened on every call.
void drawText(HDC dc, std::string_view text, int left, int top, int right, int bottom, HFONT font, COLORREF colour,
              UINT format) {
  HGDIOBJ previous = SelectObject(dc, font);
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, colour);
  const std::wstring wide = utf16Ptr(text);
  RECT rect{left, top, right, bottom};
  DrawTextW(dc, wide.c_str(), static_cast<int>(wide.size()), &rect, format);
  SelectObject(dc, previous);
}

// A brush is created and deleted on each call, so nothing is held between paints.
void fill(HDC dc, int left, int top, int right, int bottom, COLORREF colour) {
  HBRUSH brush = CreateSolidBrush(colour);
  RECT rect{left, top, right, bottom};
  FillRect(dc, &rect, brush);
  DeleteObject(brush);
}

// Has no owner window, because it is used when the class or the window could not be made.
void messageBox(const std::wstring& caption, const std::wstring& text) {
  MessageBoxW(nullptr, text.c_str(), caption.c_str(), MB_OK | MB_ICONERROR);
}

// Fonts are made on each paint and deleted before EndPaint, after drawText has restored the
// previous font.
void paint(HWND window) {
  PAINTSTRUCT paintStruct;
  HDC dc = BeginPaint(window, &paintStruct);
  if (dc == nullptr) return;
  RECT client;
  GetClientRect(window, &client);
  // The client rectangle starts at 0, so its right edge is the width.
  const int w = client.right;

  fill(dc, 0, 0, client.right, client.bottom, rgb(248, 246, 241));
  fill(dc, 0, 0, w, 6, rgb(241, 90, 42));
  HFONT heading = createFont(-25, 700);
  HFONT status = createFont(-17, 600);
  if (windowIcon != nullptr) {
    DrawIconEx(dc, 26, 22, windowIcon, 54, 54, 0, nullptr, DI_NORMAL);
  }
  drawText(dc, "Device Bridge", 94, 24, w - 24, 72, heading, rgb(20, 37, 63), 0x824);

  // Read once, so the status line and the bar show the same state.
  const zdb::ProgressSnapshot progress = launcher->progressState.read();
  drawText(dc, zdb::statusText(progress, launcher->statusMode), 26, 82, w - 26, 111, status, rgb(20, 37, 63), 0x825);
  fill(dc, 28, 123, w - 28, 129, rgb(221, 217, 209));
  const auto percent = static_cast<std::int32_t>(progress.progress);  // the low 32 bits
  // The bar spans w - 56 pixels from x = 28. With w = 400 and percent = 50 it ends at 28 + (344 *
  // 50) / 100 = 200; percent 0 draws nothing.
  fill(dc, 28, 123, 28 + ((w - 56) * percent) / 100, 129, progress.failed ? rgb(183, 56, 56) : rgb(241, 90, 42));

  DeleteObject(status);
  DeleteObject(heading);
  EndPaint(window, &paintStruct);
}

LRESULT CALLBACK wndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    case WM_PAINT:
      paint(window);
      return 0;
    case WM_CLOSE:
      // The loop ends and with it the process; the window is not destroyed first.
      PostQuitMessage(0);
      return 0;
    case progressChangedMessage:
      // Marks the whole client area dirty without erasing, since paint fills every pixel itself;
      // the repaint then happens on this thread.
      InvalidateRect(window, nullptr, FALSE);
      return 0;
    default:
      return DefWindowProcW(window, message, wParam, lParam);
  }
}

// Index 0 is the program itself and is skipped. When splitting fails the list is empty, the same
// as with no arguments.
std::vector<std::string> argumentsAfterProgram() {
  int count = 0;
  LPWSTR* words = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> arguments;
  for (int i = 1; words != nullptr && i < count; ++i) arguments.push_back(zdb::win::narrow(words[i]));
  if (words != nullptr) LocalFree(words);
  return arguments;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  zdb::Win32Platform platform;
  zdb::LauncherConfig config;
  config.port = zdb::servicePort(platform);
  config.payloadArchive = zdb::embeddedPayloadArchive();
  zdb::Launcher sequence(platform, std::move(config));
  // Set before any thread starts, so paint and the worker can read it. It points into this frame,
  // which ExitProcess never unwinds.
  launcher = &sequence;

  const std::vector<std::string> arguments = argumentsAfterProgram();
  const zdb::LaunchFlags flags = sequence.startUp(arguments);
  // In background mode no window is made and no message loop runs.
  if (flags.background) {
    sequence.runBackground();
    return 0;
  }

  HINSTANCE instance = GetModuleHandleW(nullptr);
  HCURSOR cursor = LoadCursorW(nullptr, IDC_ARROW);

  const auto icon = zdb::embeddedLauncherIcon();
  // LoadImageW with LR_LOADFROMFILE reads only from a file, so the embedded icon is written out
  // first. A failed write just leaves windowIcon null.
  const std::string iconPath = zdb::joinPath(platform.temporaryFolder(), "zandrel-device-bridge-launcher.ico");
  (void)zdb::sys::writeFile(iconPath, std::string_view(reinterpret_cast<const char*>(icon.data()), icon.size()), 0600);
  windowIcon = static_cast<HICON>(LoadImageW(nullptr, utf16Ptr(iconPath).c_str(), IMAGE_ICON, 0, 0,
                                             LR_LOADFROMFILE | LR_DEFAULTSIZE));

  WNDCLASSEXW wndClassEx{};
  wndClassEx.cbSize = sizeof wndClassEx;
  wndClassEx.style = CS_VREDRAW | CS_HREDRAW;
  wndClassEx.lpfnWndProc = wndProc;
  wndClassEx.hInstance = instance;
  wndClassEx.hIcon = windowIcon;
  wndClassEx.hIconSm = windowIcon;
  wndClassEx.hCursor = cursor;
  // A system colour brush is given as the colour index plus one.
  wndClassEx.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
  wndClassEx.lpszClassName = className;
  if (RegisterClassExW(&wndClassEx) == 0) {
    messageBox(L"Zandrel Device Bridge could not open.", utf16Ptr(zdb::win::systemMessage(GetLastError())));
    return 0;
  }

  // Centres the 430 by 180 window: on a 1920-wide screen, x = (1920 - 430) / 2 = 745.
  const int x = (GetSystemMetrics(SM_CXSCREEN) - 430) / 2;
  const int y = (GetSystemMetrics(SM_CYSCREEN) - 180) / 2;
  HWND window = CreateWindowExW(0, className, L"Zandrel Device Bridge", 0x10C80000, x, y, 430, 180, nullptr, nullptr,
                                instance, nullptr);
  if (window == nullptr) {
    messageBox(L"Zandrel Device Bridge could not open.", utf16Ptr(zdb::win::systemMessage(GetLastError())));
    return 0;
  }
  // Must be set before the worker starts, or its progress and close messages go nowhere.
  platform.mainWindow = window;
  if (windowIcon != nullptr) {
    SendMessageW(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(windowIcon));
    SendMessageW(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(windowIcon));
  }
  ShowWindow(window, SW_SHOW);
  UpdateWindow(window);

  // Closing the window ends the process while the worker may still run a step; nothing waits for it.
  std::thread([launchOnly = flags.launchOnly] {
    // An error from any step is passed to launcher->fail, on this worker thread.
    if (auto done = launcher->installAndLaunch(launchOnly, true); !done) {
      launcher->fail(done.error());
    }
  }).detach();

  MSG msg;
  // GetMessageW returns 0 for WM_QUIT and -1 on error; both end the loop.
  while (static_cast<int>(GetMessageW(&msg, nullptr, 0, 0)) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  // End at once, worker included: returning would run destructors under the worker's feet.
  ExitProcess(0);
}
