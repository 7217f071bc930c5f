// footprint_probe: starts a program and reports, in milliseconds from just
// before its exec, when top-level windows of given names were first mapped
// on the X display.
//
//   footprint_probe [-t seconds] NAME[,NAME...] -- program [args...]
//
// A name written "!NAME" waits instead until the window NAME, once mapped,
// is unmapped again. Prints "pid <pid>" and then "<name> <ms>" for each name
// as it appears ("<name> timeout" after the time limit, 10 s by default), and
// exits leaving the program running.
//
//   footprint_probe [-t seconds] --close NAME
//
// Waits for a mapped window named NAME, asks it to close as a window manager's
// close button does (WM_DELETE_WINDOW), and waits until it is unmapped or gone.
// Prints "<NAME> <ms>" from the request, or "<NAME> timeout" (exit code 1).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::optional<std::string> WindowName(Display* display, Window window) {
  // _NET_WM_NAME (UTF-8) first, then WM_NAME.
  const Atom netName = XInternAtom(display, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, netName, 0, 1024, False, utf8, &type, &format, &count,
                         &after, &data) == Success &&
      data) {
    std::string name(reinterpret_cast<char*>(data), count);
    XFree(data);
    return name;
  }
  char* name = nullptr;
  if (XFetchName(display, window, &name) && name) {
    std::string result(name);
    XFree(name);
    return result;
  }
  return std::nullopt;
}

int IgnoreErrors(Display*, XErrorEvent*) { return 0; }  // windows may go away meanwhile

bool Viewable(Display* display, Window window) {
  XWindowAttributes attributes;
  return XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable;
}

// The first mapped window named `name`, breadth first from the root (top-level
// windows are the root's children, or its grandchildren under a window manager).
Window FindWindow(Display* display, const std::string& name) {
  std::vector<Window> level{DefaultRootWindow(display)};
  while (!level.empty()) {
    std::vector<Window> next;
    for (Window parent : level) {
      Window root = None, up = None, *children = nullptr;
      unsigned count = 0;
      if (!XQueryTree(display, parent, &root, &up, &children, &count)) continue;
      next.insert(next.end(), children, children + count);
      if (children) XFree(children);
    }
    for (Window window : next) {
      if (WindowName(display, window) == name && Viewable(display, window)) return window;
    }
    level = std::move(next);
  }
  return None;
}

int Close(const std::string& name, double limit) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "footprint_probe: cannot open the display\n");
    return 2;
  }
  XSetErrorHandler(IgnoreErrors);
  const Clock::time_point deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                        std::chrono::duration<double>(limit));
  Window window = None;
  while ((window = FindWindow(display, name)) == None && Clock::now() < deadline) {
    usleep(20000);
  }
  bool closed = false;
  Clock::time_point start = Clock::now();
  if (window != None) {
    XSelectInput(display, window, StructureNotifyMask);
    XEvent request{};
    request.xclient.type = ClientMessage;
    request.xclient.window = window;
    request.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    request.xclient.format = 32;
    request.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    request.xclient.data.l[1] = CurrentTime;
    start = Clock::now();
    XSendEvent(display, window, False, NoEventMask, &request);
    XFlush(display);
    while (!closed && Clock::now() < deadline) {
      if (XPending(display) == 0) {
        pollfd fd{ConnectionNumber(display), POLLIN, 0};
        poll(&fd, 1, 20);
        // Also covers an unmap that came before the selection took effect.
        closed = !Viewable(display, window);
        continue;
      }
      XEvent event;
      XNextEvent(display, &event);
      closed = event.type == UnmapNotify || event.type == DestroyNotify;
    }
  }
  if (closed) {
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::printf("%s %.1f\n", name.c_str(), ms);
  } else {
    std::printf("%s timeout\n", name.c_str());
  }
  XCloseDisplay(display);
  return closed ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  double limit = 10;
  int arg = 1;
  if (arg + 1 < argc && std::strcmp(argv[arg], "-t") == 0) {
    limit = std::atof(argv[arg + 1]);
    arg += 2;
  }
  if (arg + 2 == argc && std::strcmp(argv[arg], "--close") == 0) return Close(argv[arg + 1], limit);
  if (arg + 2 >= argc || std::strcmp(argv[arg + 1], "--") != 0) {
    std::fprintf(stderr,
                 "usage: %s [-t seconds] NAME[,NAME...] -- program [args...]\n"
                 "       %s [-t seconds] --close NAME\n",
                 argv[0], argv[0]);
    return 2;
  }
  std::vector<std::string> names;
  for (std::string list = argv[arg]; !list.empty();) {
    const auto comma = list.find(',');
    names.push_back(list.substr(0, comma));
    list = comma == std::string::npos ? "" : list.substr(comma + 1);
  }
  std::vector<bool> seen(names.size(), false);
  std::vector<Window> mapped(names.size(), None);  // of the "!NAME" entries

  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "footprint_probe: cannot open the display\n");
    return 2;
  }
  XSetErrorHandler(IgnoreErrors);
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  XSync(display, False);

  const Clock::time_point start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    close(ConnectionNumber(display));
    execvp(argv[arg + 2], argv + arg + 2);
    std::perror("exec");
    _exit(127);
  }
  std::printf("pid %d\n", static_cast<int>(pid));
  std::fflush(stdout);

  auto print = [&](std::size_t i, Clock::time_point when) {
    seen[i] = true;
    const double ms = std::chrono::duration<double, std::milli>(when - start).count();
    std::printf("%s %.1f\n", names[i].c_str(), ms);
    std::fflush(stdout);
  };
  auto reportMap = [&](Window window, Clock::time_point when) {
    const auto name = WindowName(display, window);
    if (!name) return;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (seen[i]) continue;
      if (*name == names[i]) print(i, when);
      if (names[i][0] == '!' && *name == names[i].substr(1)) mapped[i] = window;
    }
  };
  auto reportUnmap = [&](Window window, Clock::time_point when) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (!seen[i] && mapped[i] == window && window != None) print(i, when);
    }
  };
  auto allSeen = [&] {
    for (bool s : seen)
      if (!s) return false;
    return true;
  };
  const Clock::time_point deadline =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limit));
  while (!allSeen() && Clock::now() < deadline) {
    if (XPending(display) == 0) {
      pollfd fd{ConnectionNumber(display), POLLIN, 0};
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      poll(&fd, 1, static_cast<int>(std::max<long>(1, left.count())));
      continue;
    }
    XEvent event;
    XNextEvent(display, &event);
    const Clock::time_point when = Clock::now();
    if (event.type == MapNotify) reportMap(event.xmap.window, when);
    if (event.type == UnmapNotify) reportUnmap(event.xunmap.window, when);
    if (event.type == DestroyNotify) reportUnmap(event.xdestroywindow.window, when);
  }
  for (std::size_t i = 0; i < names.size(); ++i)
    if (!seen[i]) std::printf("%s timeout\n", names[i].c_str());
  XCloseDisplay(display);
  return 0;
}
