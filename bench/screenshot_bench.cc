// The screenshot path, timed for bench/screenshot_compare.sh, which runs the same steps in
// Pillow in the same run and prints both.
//
//   screenshot_bench show FIXTURE.png   paints the fixture as the $DISPLAY root background
//   screenshot_bench action N           N screenshot actions of ComputerTool() on $DISPLAY
//   screenshot_bench pipeline FIXTURE N N x (resize to the model's size + PNG + base64)
//
// Each timing mode prints one line: "median_ms=... cpu_ms=... png_bytes=... peak_rss_kb=...".
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/image_png_reader.h"
#include "tavoxa/common/base64.h"
#include "tavoxa/platform/image.h"
#include "tavoxa/platform/process.h"
#include "tavoxa/tools/computer.h"

namespace {

using Clock = std::chrono::steady_clock;

long peak_rss_kb() { return static_cast<long>(tavoxa::platform::peak_resident_bytes() / 1024); }

double median(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return ms.size() % 2 ? ms[ms.size() / 2] : (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2;
}

// Wall time and this process's CPU time of each run: on a shared machine the CPU time shows
// the work done, the wall time also the waiting for a core.
struct Timer {
  std::vector<double> wall, cpu;
  Clock::time_point start;
  std::clock_t cpu_start = 0;
  void begin() {
    start = Clock::now();
    cpu_start = std::clock();
  }
  void end() {
    wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    cpu.push_back(1000.0 * static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC);
  }
  void report(size_t png_bytes) const {
    std::printf("median_ms=%.2f cpu_ms=%.2f png_bytes=%zu peak_rss_kb=%ld\n", median(wall),
                median(cpu), png_bytes, peak_rss_kb());
  }
};

// Puts the fixture on the root window and keeps it there after this client leaves.
int show(const std::string& path) {
  const tavoxa::platform::Image image = tavoxa::testing::read_png_file(path);
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    std::cerr << "cannot open $DISPLAY\n";
    return 1;
  }
  const int screen = DefaultScreen(d);
  const Window root = RootWindow(d, screen);
  std::vector<char> bgrx(static_cast<size_t>(image.width) * image.height * 4);
  for (int y = 0; y < image.height; ++y) {
    const std::uint8_t* p = image.row(y);
    char* o = bgrx.data() + static_cast<size_t>(y) * image.width * 4;
    for (int x = 0; x < image.width; ++x, p += 3, o += 4) {
      o[0] = static_cast<char>(p[2]);
      o[1] = static_cast<char>(p[1]);
      o[2] = static_cast<char>(p[0]);
      o[3] = 0;
    }
  }
  XImage* ximage = XCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap, 0,
                                bgrx.data(), image.width, image.height, 32, 0);
  Pixmap pixmap = XCreatePixmap(d, root, image.width, image.height, DefaultDepth(d, screen));
  XPutImage(d, pixmap, DefaultGC(d, screen), ximage, 0, 0, 0, 0, image.width, image.height);
  XSetWindowBackgroundPixmap(d, root, pixmap);
  XClearWindow(d, root);
  XSetCloseDownMode(d, RetainPermanent);
  ximage->data = nullptr;
  XDestroyImage(ximage);
  XCloseDisplay(d);
  return 0;
}

int action(int runs) {
  tavoxa::ComputerTool tool;
  std::ostringstream console;
  tool.set_console(&console);
  const tavoxa::Json input = {{"action", "screenshot"}};
  Timer timer;
  size_t bytes = 0;
  for (int i = 0; i < runs; ++i) {
    timer.begin();
    const tavoxa::ToolResult result = tool(input);
    timer.end();
    if (!result.base64_image()) {
      std::cerr << result.error().value_or("no image") << '\n';
      return 1;
    }
    bytes = tavoxa::base64_decode(*result.base64_image())->size();
  }
  timer.report(bytes);
  return 0;
}

int pipeline(const std::string& path, int runs) {
  const tavoxa::platform::Image screen = tavoxa::testing::read_png_file(path);
  // The model's size, as the tool computes it.
  const bool wide = screen.width > tavoxa::ComputerTool::MAX_WIDTH;
  const double factor = wide ? 1280.0 / screen.width : 1.0;
  const int width = wide ? 1280 : screen.width;
  const int height = wide ? static_cast<int>(screen.height * factor) : screen.height;
  // Buffers reused from one image to the next, as the tool does.
  tavoxa::platform::PngEncoder encoder;
  tavoxa::platform::Image resized;
  Timer timer;
  size_t bytes = 0;
  for (int i = 0; i < runs; ++i) {
    timer.begin();
    std::string png;
    if (wide) {
      tavoxa::platform::resize_into(screen, width, height, resized);
      png = encoder.encode(resized);
    } else {
      png = encoder.encode(screen);
    }
    const std::string text = tavoxa::base64_encode(png);
    timer.end();
    bytes = png.size();
    if (text.empty()) return 1;
  }
  timer.report(bytes);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() == 2 && args[0] == "show") return show(args[1]);
    if (args.size() == 2 && args[0] == "action") return action(std::stoi(args[1]));
    if (args.size() == 3 && args[0] == "pipeline") return pipeline(args[1], std::stoi(args[2]));
  } catch (const std::exception& e) {
    std::cerr << e.what() << '\n';
    return 1;
  }
  std::cerr << "usage: screenshot_bench show FIXTURE | action N | pipeline FIXTURE N\n";
  return 2;
}
