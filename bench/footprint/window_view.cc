// The footprint benchmark's eye on the window (bench/footprint_program.sh): the picture
// of the program's shown window ("KELVO…", from the window manager's client list),
// kept once the page has settled, and the wait until the window shows it again.
//
//   kelvo_footprint_window_view keep FILE
//       waits (up to 60 s) until two pictures of the window 1 s apart are the same and
//       writes the last one to FILE (width, height, then 32-bit pixels); exit 1 if they
//       never were (the last picture written all the same, when there was one).
//   kelvo_footprint_window_view wait FILE LIMIT_S PROGRAM [ARGS...]
//       starts PROGRAM (a second launch of kelvon), then polls the window until, right of
//       its first third (the file, its timeline and the version's panel; the recent
//       files' column is drawn after them) and left of the page's scroll bar (shown a
//       few seconds while the page's height changes), at most one pixel in a thousand
//       differs from FILE's (the
//       panel's picture drawn again at its own scale differs by a few hundred; a part of
//       the view missing by hundreds of thousands); prints the milliseconds from the
//       start of PROGRAM to the window first shown, to the view drawn (at most one pixel
//       in a hundred differing: the version's panel may still show the row's small
//       picture scaled up) and to the view back whole ("none" when not within LIMIT_S),
//       and the polls made.
//   kelvo_footprint_window_view manager LIMIT_S
//       waits until a window manager manages the screen (it names its check window on
//       the root window, _NET_SUPPORTING_WM_CHECK); exit 1 when none does within LIMIT_S.
#include <spawn.h>
#include <sys/wait.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> pixels;
};

std::string window_name(Display* display, Window window) {
  static const Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
  static const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string name;
  if (XGetWindowProperty(display, window, net_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
          Success &&
      data != nullptr) {
    name.assign(reinterpret_cast<char*>(data), count);
  }
  if (data != nullptr) XFree(data);
  if (name.empty()) {
    char* old = nullptr;
    if (XFetchName(display, window, &old) && old != nullptr) {
      name = old;
      XFree(old);
    }
  }
  return name;
}

// The first viewable client window whose name starts with "KELVO".
std::optional<Window> kelvo_window(Display* display) {
  const Atom list = XInternAtom(display, "_NET_CLIENT_LIST", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<Window> found;
  if (XGetWindowProperty(display, DefaultRootWindow(display), list, 0, 4096, False, XA_WINDOW, &type, &format, &count,
                         &after, &data) != Success || data == nullptr) {
    return found;
  }
  const auto* windows = reinterpret_cast<const Window*>(data);
  for (unsigned long i = 0; i < count && !found; ++i) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, windows[i], &attributes) && attributes.map_state == IsViewable &&
        window_name(display, windows[i]).rfind("KELVO", 0) == 0) {
      found = windows[i];
    }
  }
  XFree(data);
  return found;
}

std::optional<Picture> picture_of(Display* display, Window window) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable) return std::nullopt;
  XImage* image = XGetImage(display, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
  if (image == nullptr) return std::nullopt;
  Picture picture{attributes.width, attributes.height, {}};
  picture.pixels.resize(static_cast<size_t>(picture.width) * picture.height);
  // The rows copied as they are where the image holds 32-bit pixels in this machine's
  // order (a poll then costs a few ms, not the tens of ms of a call per pixel that
  // the programs timed would wait for on the same cores); pixel by pixel otherwise.
  const bool host_lsb = [] {
    const uint32_t one = 1;
    return *reinterpret_cast<const unsigned char*>(&one) == 1;
  }();
  if (image->bits_per_pixel == 32 && (image->byte_order == LSBFirst) == host_lsb) {
    for (int y = 0; y < picture.height; ++y) {
      std::memcpy(&picture.pixels[static_cast<size_t>(y) * picture.width],
                  image->data + static_cast<size_t>(y) * image->bytes_per_line,
                  static_cast<size_t>(picture.width) * sizeof(uint32_t));
    }
  } else {
    for (int y = 0; y < picture.height; ++y) {
      for (int x = 0; x < picture.width; ++x) {
        picture.pixels[static_cast<size_t>(y) * picture.width + x] = static_cast<uint32_t>(XGetPixel(image, x, y));
      }
    }
  }
  XDestroyImage(image);
  return picture;
}

// The page's overlay scroll bar: drawn at the window's right edge while the page's
// height changes (the recent files' column filling in) and faded out a few seconds
// later, whatever the view shows.
constexpr int kScrollBarStripPx = 16;

// The pixels from column `from_x` up to `to_x` (excluded; the width when none) that
// differ by more than a little in any channel; all of them when the sizes differ.
size_t differing(const Picture& a, const Picture& b, int from_x = 0, int to_x = -1) {
  if (a.width != b.width || a.height != b.height) return a.pixels.size() + b.pixels.size();
  if (to_x < 0) to_x = a.width;
  size_t count = 0;
  for (size_t i = 0; i < a.pixels.size(); ++i) {
    const int x = static_cast<int>(i % static_cast<size_t>(a.width));
    if (x < from_x || x >= to_x) continue;
    const uint32_t p = a.pixels[i], q = b.pixels[i];
    for (int shift = 0; shift < 24; shift += 8) {
      const int d = static_cast<int>((p >> shift) & 0xff) - static_cast<int>((q >> shift) & 0xff);
      if (d > 5 || d < -5) {
        ++count;
        break;
      }
    }
  }
  return count;
}

bool write_picture(const char* path, const Picture& picture) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(&picture.width), sizeof picture.width);
  out.write(reinterpret_cast<const char*>(&picture.height), sizeof picture.height);
  out.write(reinterpret_cast<const char*>(picture.pixels.data()),
            static_cast<std::streamsize>(picture.pixels.size() * sizeof(uint32_t)));
  return static_cast<bool>(out);
}

std::optional<Picture> read_picture(const char* path) {
  std::ifstream in(path, std::ios::binary);
  Picture picture;
  in.read(reinterpret_cast<char*>(&picture.width), sizeof picture.width);
  in.read(reinterpret_cast<char*>(&picture.height), sizeof picture.height);
  if (!in || picture.width <= 0 || picture.height <= 0) return std::nullopt;
  picture.pixels.resize(static_cast<size_t>(picture.width) * picture.height);
  in.read(reinterpret_cast<char*>(picture.pixels.data()),
          static_cast<std::streamsize>(picture.pixels.size() * sizeof(uint32_t)));
  if (!in) return std::nullopt;
  return picture;
}

int keep(Display* display, const char* path) {
  const auto until = Clock::now() + std::chrono::seconds(60);
  std::optional<Picture> last;
  while (Clock::now() < until) {
    std::optional<Picture> now;
    if (auto window = kelvo_window(display)) now = picture_of(display, *window);
    if (now && last && differing(*now, *last) == 0) return write_picture(path, *now) ? 0 : 1;
    last = std::move(now);
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (last) (void)write_picture(path, *last);  // the last one all the same
  return 1;
}

// KELVO_OPENING_TRACE (the program's switch, src/shell/desktop/opening_trace.h): the
// launch and what was seen, as lines of the same form as the program's.
void trace(const char* step) {
  if (const char* on = std::getenv("KELVO_OPENING_TRACE"); on == nullptr || *on == '\0' || std::strcmp(on, "0") == 0) {
    return;
  }
  const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  std::fprintf(stderr, "[opening] %.3f eye %s\n", static_cast<double>(now.count()) / 1000.0, step);
}

int wait(Display* display, const char* path, int limit_s, char** program) {
  const auto reference = read_picture(path);
  if (!reference) return 1;
  trace("launch");
  const auto start = Clock::now();
  pid_t child = -1;
  if (posix_spawnp(&child, program[0], nullptr, nullptr, program, environ) != 0) {
    std::fprintf(stderr, "kelvo_footprint_window_view: cannot start %s\n", program[0]);
    return 1;
  }
  // The file and version in view: the page's centre and right columns (the file, its
  // timeline, the version's panel), right of the navigation and the side column of the
  // recent files, which the page draws after the view.
  const int from_x = reference->width / 3;
  const size_t allowed = reference->pixels.size() / 1000;
  // The view drawn, its panel's picture perhaps still the row's small one scaled up (a
  // few thousand pixels; the page before the view differs by hundreds of thousands).
  const size_t drawn = reference->pixels.size() / 100;
  std::optional<long> drawn_at;
  auto ms = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(); };
  std::optional<long> mapped;
  int polls = 0;
  while (Clock::now() - start < std::chrono::seconds(limit_s)) {
    if (auto window = kelvo_window(display)) {
      if (!mapped) {
        mapped = ms();
        trace("window found");
      }
      ++polls;
      auto now = picture_of(display, *window);
      const size_t differ =
          now ? differing(*now, *reference, from_x, reference->width - kScrollBarStripPx) : reference->pixels.size();
      // KELVO_FOOTPRINT_VIEW_TRACE=1: each poll's time and differing pixels on standard error.
      if (std::getenv("KELVO_FOOTPRINT_VIEW_TRACE") != nullptr) std::fprintf(stderr, "%ld ms: %zu\n", static_cast<long>(ms()), differ);
      if (now && !drawn_at && differ <= drawn) {
        drawn_at = ms();
        trace("file and version drawn");
      }
      if (now && differ <= allowed) {
        trace("view back");
        std::printf("%ld\t%ld\t%ld\t%d\n", *mapped, *drawn_at, static_cast<long>(ms()), polls);
        (void)waitpid(child, nullptr, 0);
        return 0;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::printf("%s\t%s\tnone\t%d\n", mapped ? std::to_string(*mapped).c_str() : "none",
              drawn_at ? std::to_string(*drawn_at).c_str() : "none", polls);
  (void)waitpid(child, nullptr, 0);
  return 0;
}

int manager(Display* display, int limit_s) {
  const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
  const auto until = Clock::now() + std::chrono::seconds(limit_s);
  while (Clock::now() < until) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const bool named = XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, XA_WINDOW, &type,
                                          &format, &count, &after, &data) == Success &&
                       data != nullptr && count == 1;
    if (data != nullptr) XFree(data);
    if (named) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "kelvo_footprint_window_view: no display\n");
    return 1;
  }
  int code = 2;
  if (argc == 3 && std::strcmp(argv[1], "keep") == 0) code = keep(display, argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "manager") == 0) code = manager(display, std::atoi(argv[2]));
  if (argc >= 5 && std::strcmp(argv[1], "wait") == 0) code = wait(display, argv[2], std::atoi(argv[3]), argv + 4);
  XCloseDisplay(display);
  return code;
}
