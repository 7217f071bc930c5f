// What the desktop lets a program do with its windows, and bringing the
// main window back to the user.
#pragma once

class QWidget;

namespace selvora {

// The program runs on a Wayland compositor (Qt's wayland platform), where a
// client can neither place its windows nor raise them itself, and a window
// mask clips input only.
bool OnWayland();

// Whether the program's window positions mean anything: everywhere but on
// Wayland, where the compositor places every window.
bool PlacesWindows();

// Brings a top-level window back to the user wherever it is: shown when it
// is hidden (in the tray), restored when it is minimised, in front of the
// other windows, and asked for the focus (which a desktop may refuse; the
// window shows all the same).
void BringForward(QWidget& window);

}  // namespace selvora
